// Shared by the interop tests: the binaries under test and the server's version (named by ctest
// through the environment), the check that the pinned client packages are installed, and a demo
// agent bridge per test file.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const interopDir = path.dirname(fileURLToPath(import.meta.url));

export function binaryFromEnv(name) {
  const file = process.env[name];
  if (!file) {
    throw new Error(`${name} is not set: run the interop tests through ctest (ctest -R Interop), which names the built binaries`);
  }
  if (!existsSync(file)) throw new Error(`${name}=${file} does not exist: build it first`);
  return file;
}

// The version the build gives the server, which ctest passes alongside the binaries.
export function serverVersionFromEnv() {
  const version = process.env.REVOZO_VERSION;
  if (!version) {
    throw new Error('REVOZO_VERSION is not set: run the interop tests through ctest (ctest -R Interop), which names the built version');
  }
  return version;
}

// scripts/setup runs "npm ci" and then writes the lock file's SHA-256 into node_modules/.lock-hash;
// a missing or different stamp means the clients under test are absent or not the pinned ones.
// That is a failure, never a skip: CI must not pass without having run the clients.
export function requireInstalledClients() {
  const stamp = path.join(interopDir, 'node_modules', '.lock-hash');
  if (!existsSync(stamp)) {
    throw new Error(`The MCP client packages are not installed (${stamp} is missing): run scripts/setup, which runs "npm ci" in interop/`);
  }
  const lockHash = createHash('sha256').update(readFileSync(path.join(interopDir, 'package-lock.json'))).digest('hex');
  if (readFileSync(stamp, 'utf8').trim() !== lockHash) {
    throw new Error('interop/node_modules was installed from another package-lock.json: run scripts/setup again');
  }
}

// A loopback port with nothing listening on it (taken from the system, then released).
export async function closedPort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts revozo-agent-demo on a free loopback port and on a socket in a fresh temporary folder;
// resolves once it has printed both endpoints.
export async function startDemoAgent(binary) {
  const dir = mkdtempSync(path.join(tmpdir(), 'revozo-interop-'));
  const socketPath = path.join(dir, 'agent.sock');
  const child = spawn(binary, ['--port', '0', '--socket', socketPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  let exited = false;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => { exited = true; resolve({ code, signal }); }));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`revozo-agent-demo printed no endpoints within 10 s:\n${log}`)), 10_000);
    child.once('error', (error) => { clearTimeout(timer); reject(error); });
    exit.then(({ code, signal }) => { clearTimeout(timer); reject(new Error(`revozo-agent-demo ended (${code ?? signal}):\n${log}`)); });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      log += text;
      const http = /HTTP on (http:\/\/127\.0\.0\.1:\d+\/agent)/.exec(log);
      if (http && log.includes(`socket at ${socketPath}`)) {
        clearTimeout(timer);
        resolve(http[1]);
      }
    });
  });
  return {
    url,
    socketPath,
    async stop() {
      if (!exited) child.kill('SIGTERM');
      await exit;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The tool reply's only content item, which must be text, parsed as the agent's JSON.
export function agentReply(result) {
  if (!Array.isArray(result.content) || result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`expected one text content item, got ${JSON.stringify(result.content)}`);
  }
  return JSON.parse(result.content[0].text);
}
