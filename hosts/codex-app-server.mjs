// Codex's check for scripts/test-hosts: drives `codex app-server` (JSON-RPC, one message per line
// on standard input and output) as an editor would, and prints what Codex says of the server.
//
//   node codex-app-server.mjs SERVER TOOL CODEX [ARG...]
//
// CODEX [ARG...] is the codex command. The steps: "initialize"; "thread/start" (an ephemeral
// thread, which starts the configured MCP servers) and the startup status Codex then reports for
// SERVER; "mcpServerStatus/list" for that thread and SERVER; "mcpServer/tool/call" of TOOL with no
// arguments. One line per step:
//
//   startup SERVER: ready
//   status SERVER: connected, 38 tools
//   call TOOL: isError false; {"ok":true,...}
//
// A step that fails or gets no answer prints its error and ends the check; exits 0 only when
// every step was answered. No model is asked: Codex reaches a model provider only for a turn.
import { spawn } from 'node:child_process';

const [serverName, toolName, ...codex] = process.argv.slice(2);
const stepTimeoutMs = 20000;

const child = spawn(codex[0], [...codex.slice(1), 'app-server'], { stdio: ['pipe', 'pipe', 'inherit'] });
const pending = new Map();
const notificationWaiters = [];
let nextId = 0;
let buffered = '';

function fail(message) {
  console.log(message);
  child.kill();
  process.exit(1);
}

child.on('exit', (code, signal) => fail(`codex app-server ended (${signal ?? `status ${code}`})`));
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, end);
    buffered = buffered.slice(end + 1);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      continue;
    }
    if ('id' in message && pending.has(message.id) && !('method' in message)) {
      pending.get(message.id)(message);
      pending.delete(message.id);
    } else if (typeof message.method === 'string' && !('id' in message)) {
      for (const waiter of [...notificationWaiters]) waiter(message);
    }
  }
});

function send(message) {
  child.stdin.write(`${JSON.stringify(message)}\n`);
}

function withTimeout(promise, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer to ${what} in ${stepTimeoutMs / 1000} s`)), stepTimeoutMs);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The result of one request; an error reply ends the check.
async function request(method, params) {
  const id = ++nextId;
  const reply = new Promise((resolve) => pending.set(id, resolve));
  send({ id, method, params });
  const message = await withTimeout(reply, method).catch((error) => fail(`${method}: ${error.message}`));
  if (message.error) fail(`${method}: error ${message.error.code} ${message.error.message}`);
  return message.result;
}

// The first notification that `matches`; it may be sent before the request that causes it is
// answered, so the wait starts before that request is sent.
function notification(matches, what) {
  let stop;
  const seen = new Promise((resolve) => {
    const waiter = (message) => {
      if (!matches(message)) return;
      notificationWaiters.splice(notificationWaiters.indexOf(waiter), 1);
      resolve(message);
    };
    notificationWaiters.push(waiter);
    stop = () => notificationWaiters.splice(notificationWaiters.indexOf(waiter), 1);
  });
  return withTimeout(seen, what).catch((error) => {
    stop();
    fail(`${what}: ${error.message}`);
  });
}

await request('initialize', { clientInfo: { name: 'revozo-test-hosts', version: '0' } });
send({ method: 'initialized' });

const settled = notification(
  (message) =>
    message.method === 'mcpServer/startupStatus/updated' &&
    message.params?.name === serverName &&
    message.params?.status !== 'starting',
  `startup of ${serverName}`,
);
const started = await request('thread/start', { cwd: process.cwd(), ephemeral: true });
const threadId = started.thread.id;
const startup = (await settled).params;
console.log(`startup ${serverName}: ${startup.status}${startup.error ? ` (${startup.error})` : ''}`);

const status = await request('mcpServerStatus/list', { threadId, serverName });
const entry = status.data.find((server) => server.name === serverName);
if (!entry) fail(`status ${serverName}: not listed`);
const tools = Object.keys(entry.tools ?? {}).length;
console.log(`status ${serverName}: ${entry.runtimeStatus ?? 'no runtime status'}, ${tools} tools`);

const call = await request('mcpServer/tool/call', { server: serverName, threadId, tool: toolName, arguments: {} });
const text = (call.content ?? []).filter((item) => item.type === 'text').map((item) => item.text).join('');
let compact = text;
try {
  compact = JSON.stringify(JSON.parse(text));
} catch {
  // Not JSON: shown as it came.
}
console.log(`call ${toolName}: isError ${call.isError ?? false}; ${compact}`);

child.removeAllListeners('exit');
child.stdin.end();
const ended = setTimeout(() => child.kill(), 5000);
child.on('exit', () => {
  clearTimeout(ended);
  process.exit(0);
});
