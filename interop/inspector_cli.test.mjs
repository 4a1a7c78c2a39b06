// revozo-mcp driven by the Inspector's command-line mode, one Inspector run per request. The
// Inspector is started from its installed bin entry (what npx would run) with the node running
// these tests, never through npx, so that nothing is fetched; it gets a fresh HOME and an
// environment holding no REVOZO_ variable, so the agent settings reach the server only through -e.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  agentReply, binaryFromEnv, closedPort, interopDir, requireInstalledClients, startDemoAgent,
} from './support.mjs';

requireInstalledClients();
const serverBinary = binaryFromEnv('REVOZO_MCP_BINARY');
const demoBinary = binaryFromEnv('REVOZO_AGENT_DEMO_BINARY');

const inspectorDir = path.join(interopDir, 'node_modules', '@modelcontextprotocol', 'inspector');
const inspectorBin = path.join(inspectorDir, JSON.parse(readFileSync(path.join(inspectorDir, 'package.json'), 'utf8')).bin['mcp-inspector']);

// Runs the Inspector CLI; resolves with its exit code and output, whatever the code.
function inspector(home, env, args) {
  const childEnv = {
    // The Inspector starts its second stage as "node" from PATH: make that this very node.
    PATH: `${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH ?? ''}`,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    BROWSER: 'none',
    MCP_AUTO_OPEN_ENABLED: 'false',
  };
  const envArgs = Object.entries(env).flatMap(([key, value]) => ['-e', `${key}=${value}`]);
  return new Promise((resolve) => {
    execFile(process.execPath, [inspectorBin, '--cli', ...envArgs, serverBinary, ...args],
      { cwd: home, env: childEnv, timeout: 60_000, maxBuffer: 16 * 1024 * 1024 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr }));
  });
}

function succeeded(run) {
  assert.equal(run.code, 0, `inspector failed:\n${run.stderr}`);
  return JSON.parse(run.stdout);
}

const homeSnapshot = ['--method', 'tools/call', '--tool-name', 'revozo_get_page_tresk_snapshot', '--tool-arg', 'page={"title":"Home"}'];

describe('Inspector CLI', () => {
  let agent;
  let deadUrl;
  let home;
  before(async () => {
    agent = await startDemoAgent(demoBinary);
    deadUrl = `http://127.0.0.1:${await closedPort()}/agent`;
    home = mkdtempSync(path.join(tmpdir(), 'revozo-inspector-home-'));
  });
  after(async () => {
    await agent?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('tools/list: 38 distinct tools with object input schemas', async () => {
    const { tools } = succeeded(await inspector(home, { REVOZO_AGENT_URL: agent.url }, ['--method', 'tools/list']));
    assert.equal(tools.length, 38);
    assert.equal(new Set(tools.map((t) => t.name)).size, 38);
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
  });

  // The Inspector turns each key=value into the type the tool's input schema gives that key, so
  // these calls also prove the schemas drive it to an object and a boolean.
  test('tools/call over HTTP, with typed arguments', async () => {
    const result = succeeded(await inspector(home, { REVOZO_AGENT_URL: agent.url }, [...homeSnapshot, 'includeProperties=true']));
    assert.equal(result.isError, false);
    const reply = agentReply(result);
    assert.equal(reply.page.uid, 'page-home');
    assert.ok(Array.isArray(reply.revozo[0].properties), 'includeProperties arrived as true');
  });

  test('tools/call over the socket, with the HTTP endpoint dead', async () => {
    const result = succeeded(await inspector(home, { REVOZO_AGENT_SOCKET: agent.socketPath, REVOZO_AGENT_URL: deadUrl }, homeSnapshot));
    assert.equal(result.isError, false);
    assert.equal(agentReply(result).page.uid, 'page-home');
  });

  test('unknown tool: the run fails with -32602 "Unknown tool: ..."', async () => {
    const run = await inspector(home, { REVOZO_AGENT_URL: agent.url }, ['--method', 'tools/call', '--tool-name', 'revozo_no_such_tool']);
    assert.notEqual(run.code, 0);
    assert.match(run.stderr, /-32602/);
    assert.match(run.stderr, /Unknown tool: revozo_no_such_tool/);
  });

  test('unreachable agent: an error result with a text', async () => {
    const result = succeeded(await inspector(home, { REVOZO_AGENT_URL: deadUrl }, homeSnapshot));
    assert.equal(result.isError, true);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.match(result.content[0].text, /connect/i);
  });
});
