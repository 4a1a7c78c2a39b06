// Reads the wire logs that scripts/test-hosts records for one host and prints that host's line:
// whether it connected, the protocol revision it ended on and what it sent on the way there.
//
//   node wire-summary.mjs WIRE_DIR LABEL VERDICT [HOST_TOOLS EXPECTED_TOOLS]
//
// WIRE_DIR holds one session per start of the server: STAMP.in (every line the host sent),
// STAMP.out (every line the server answered) and STAMP.env (the REVOZO_AGENT_* variables the
// server was started with). LABEL names the host and its check; VERDICT is "connected" when the
// host's own check said so. HOST_TOOLS, for a host whose check counts the server's tools, is that
// count ("none" when it gave none), and EXPECTED_TOOLS the count it must be. Exits 0 when the host
// said so, saw the tools expected of it, and the wire shows a handshake that the server answered
// with a result.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const discoverVersionKey = 'io.modelcontextprotocol/protocolVersion';

function jsonLines(file) {
  let text = '';
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  const messages = [];
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    try {
      messages.push(JSON.parse(line));
    } catch {
      messages.push({ unparsable: line });
    }
  }
  return messages;
}

function replyText(reply) {
  if (!reply) return 'no reply';
  if (reply.error) return `error ${reply.error.code}`;
  return 'result';
}

// A tool result in a few words: isError and the start of its text, JSON made compact.
function callText(result) {
  let text = (result.content ?? []).map((item) => item.text ?? '').join('');
  try {
    text = JSON.stringify(JSON.parse(text));
  } catch {
    // Not JSON: shown as it came.
  }
  const shown = text.length > 100 ? `${text.slice(0, 100)}...` : text;
  return `isError ${result.isError ?? false}, ${shown}`;
}

// What one start of the server saw: the requests in the order sent, each with its reply.
function readSession(base) {
  const sent = jsonLines(`${base}.in`);
  const replies = new Map();
  for (const message of jsonLines(`${base}.out`)) {
    if (message && typeof message === 'object' && 'id' in message && ('result' in message || 'error' in message)) {
      replies.set(JSON.stringify(message.id), message);
    }
  }
  const requests = sent
    .filter((message) => message && typeof message.method === 'string' && 'id' in message)
    .map((message) => ({ message, reply: replies.get(JSON.stringify(message.id)) }));
  const methods = sent.map((message) => (message && typeof message.method === 'string' ? message.method : '(not a request)'));

  const session = { methods, discover: null, initialize: null, revision: null, tools: null, calls: [], errors: [] };
  const discover = requests.find(({ message }) => message.method === 'server/discover');
  if (discover) {
    session.discover = {
      first: requests[0] === discover,
      version: discover.message.params?._meta?.[discoverVersionKey] ?? null,
      reply: replyText(discover.reply),
    };
  }
  const initialize = requests.find(({ message }) => message.method === 'initialize');
  // An answered discovery settles the revision, unless the host went on to initialize after it.
  const initializedAfter = initialize && requests.indexOf(initialize) > requests.indexOf(discover);
  if (discover?.reply?.result && session.discover.version && !initializedAfter) {
    session.revision = session.discover.version;
  }
  if (initialize) {
    session.initialize = {
      asked: initialize.message.params?.protocolVersion ?? null,
      reply: replyText(initialize.reply),
      answered: initialize.reply?.result?.protocolVersion ?? null,
    };
    if (!session.revision && session.initialize.answered) session.revision = session.initialize.answered;
  }
  for (const { message, reply } of requests) {
    if (message.method === 'tools/list' && Array.isArray(reply?.result?.tools)) {
      session.tools = (session.tools ?? 0) + reply.result.tools.length;
    }
    if (message.method === 'tools/call' && reply?.result) {
      session.calls.push(`tools/call ${message.params?.name}: ${callText(reply.result)}`);
    }
    if (reply?.error && message.method !== 'server/discover') {
      session.errors.push(`${message.method}: error ${reply.error.code}`);
    }
  }
  let env = '';
  try {
    env = readFileSync(`${base}.env`, 'utf8');
  } catch {
    // The logger writes it first; a missing file means the session never started.
  }
  session.endpoint = env.split('\n').filter((line) => line.startsWith('REVOZO_AGENT_'));
  return session;
}

function readSessions(dir) {
  const bases = [...new Set(readdirSync(dir).map((name) => name.replace(/\.(in|out|env)$/, '')))].sort();
  return bases.map((base) => readSession(path.join(dir, base)));
}

// How the session got to its revision, in a few words.
function describeHandshake(session) {
  if (session.methods.length === 0) return 'sent nothing';
  const parts = [];
  if (session.discover) {
    const where = session.discover.first ? 'first' : 'after other requests';
    parts.push(`server/discover ${where} (${session.discover.version ?? 'no version in _meta'}): ${session.discover.reply}`);
  } else {
    parts.push('no server/discover');
  }
  if (session.initialize) {
    const { asked, answered, reply } = session.initialize;
    parts.push(answered ? `initialize ${asked} -> ${answered}` : `initialize ${asked}: ${reply}`);
  }
  if (session.errors.length > 0) parts.push(session.errors.join(', '));
  return parts.join('; ');
}

function distinct(values) {
  return [...new Set(values)];
}

function main([dir, label, verdict, hostTools, expectedTools]) {
  const sessions = readSessions(dir);
  const handshaken = sessions.filter((session) => session.revision);
  const hostSays = verdict === 'connected';
  const toolsSeen = hostTools === undefined || hostTools === expectedTools;
  let status;
  if (hostSays && handshaken.length > 0 && toolsSeen) status = 'connected';
  else if (hostSays && handshaken.length > 0) {
    status = `NOT CONNECTED (the host sees ${hostTools === 'none' ? 'no' : hostTools} tools, not ${expectedTools})`;
  }
  else if (hostSays) status = 'NOT CONNECTED (the host says connected, but no handshake was answered)';
  else status = 'NOT CONNECTED';

  const revisions = distinct(handshaken.map((session) => session.revision));
  const tools = distinct(sessions.map((session) => session.tools).filter((count) => count !== null));
  const handshakes = distinct(sessions.map(describeHandshake));
  const endpoints = distinct(sessions.map((session) => session.endpoint.join(' ') || 'none'));
  if (endpoints.length === 0) endpoints.push('none');
  const fields = [
    label,
    status,
    `revision ${revisions.join(', ') || 'none'}`,
    tools.length > 0 ? `tools/list: ${tools.join(', ')} tools` : 'no tools/list',
    ...(hostTools === undefined ? [] : [`the host sees ${hostTools === 'none' ? 'no' : hostTools} tools`]),
    ...distinct(sessions.flatMap((session) => session.calls)),
    `${sessions.length} session(s): ${handshakes.join(' | ') || 'the server was never started'}`,
    `endpoint ${endpoints.join(' | ')}`,
  ];
  console.log(fields.join('  ·  '));
  process.exitCode = status === 'connected' ? 0 : 1;
}

main(process.argv.slice(2));
