// revozo-mcp driven by the official TypeScript client package over stdio, in each of its ways of
// choosing a protocol generation: its default (the handshake), "auto" (a server/discover probe on
// a short-lived second server, then the stateless revision) and pinned to 2026-07-28. The client
// checks every reply against the schemas of the generation it speaks.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
  agentReply, binaryFromEnv, closedPort, requireInstalledClients, serverVersionFromEnv, startDemoAgent,
} from './support.mjs';

requireInstalledClients();
const serverBinary = binaryFromEnv('REVOZO_MCP_BINARY');
const demoBinary = binaryFromEnv('REVOZO_AGENT_DEMO_BINARY');
const { Client } = await import('@modelcontextprotocol/client');
const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');

const STATELESS = '2026-07-28';
const modes = [
  { name: 'default', options: undefined, era: 'legacy' },
  { name: 'auto', options: { mode: 'auto' }, era: 'modern' },
  { name: `pinned to ${STATELESS}`, options: { mode: { pin: STATELESS } }, era: 'modern' },
];

// Starts revozo-mcp with these variables and connects a client in `mode`. `wire` collects every
// message each way: { sent: [...], received: [...] }.
async function connect(mode, env, wire = { sent: [], received: [] }) {
  const transport = new StdioClientTransport({ command: serverBinary, args: [], env, stderr: 'inherit' });
  const send = transport.send.bind(transport);
  transport.send = (message, options) => { wire.sent.push(message); return send(message, options); };
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    get: () => handler,
    set: (h) => { handler = h && ((message, extra) => { wire.received.push(message); h(message, extra); }); },
  });
  const client = new Client({ name: 'revozo-interop', version: '1.0.0' },
    mode.options ? { versionNegotiation: mode.options } : undefined);
  await client.connect(transport);
  return client;
}

async function withClient(mode, env, body, wire) {
  const client = await connect(mode, env, wire);
  try {
    return await body(client);
  } finally {
    await client.close();
  }
}

const homeSnapshot = { name: 'revozo_get_page_tresk_snapshot', arguments: { page: { title: 'Home' } } };
const serverInfo = { name: 'revozo-native-agent', version: serverVersionFromEnv() };

// An HTTP agent that never answers "ping" (it holds the request open and notes when the server
// closes the connection) and answers anything else at once.
async function startStallingAgent() {
  const stalls = [];
  const server = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (JSON.parse(body).command === 'ping') {
        const stall = { at: Date.now(), closedAt: undefined };
        stalls.push(stall);
        request.socket.once('close', () => { stall.closedAt = Date.now(); });
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end('{"ok":true,"projects":[]}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/agent`,
    stalls,
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

describe('official client package', () => {
  let agent;
  let handshakeTools;
  before(async () => {
    agent = await startDemoAgent(demoBinary);
    // The handshake's list, in its order, as this client reads it in its default mode.
    handshakeTools = await withClient(modes[0], { REVOZO_AGENT_URL: agent.url },
      async (client) => (await client.listTools()).tools.map((t) => t.name));
  });
  after(async () => { await agent?.stop(); });

  for (const mode of modes) {
    test(`${mode.name}: the ${mode.era} generation, 38 tools, a call over HTTP and one over the socket`, async () => {
      const wire = { sent: [], received: [] };
      await withClient(mode, { REVOZO_AGENT_URL: agent.url }, async (client) => {
        assert.equal(client.getProtocolEra(), mode.era);
        assert.deepEqual(client.getServerVersion(), serverInfo);
        assert.ok(client.getServerCapabilities()?.tools, 'tools capability advertised');
        if (mode.era === 'modern') {
          assert.equal(client.getNegotiatedProtocolVersion(), STATELESS);
          const discover = client.getDiscoverResult();
          assert.deepEqual(discover.supportedVersions, [STATELESS]);
          assert.equal(discover.cacheScope, 'public');
        } else {
          assert.ok(['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'].includes(client.getNegotiatedProtocolVersion()));
        }

        const { tools, nextCursor } = await client.listTools();
        assert.equal(nextCursor, undefined);
        assert.equal(tools.length, 38);
        assert.equal(new Set(tools.map((t) => t.name)).size, 38);
        assert.deepEqual(tools.map((t) => t.name), handshakeTools, 'the same tools in the same order');

        const result = await client.callTool(homeSnapshot);
        assert.equal(result.isError, false);
        assert.equal(agentReply(result).page.uid, 'page-home');
      }, wire);

      // What went over the wire: in the stateless revision every request names it in _meta and
      // every result says it is complete and who answered; the handshake's carry neither.
      const requests = wire.sent.filter((m) => m.id !== undefined);
      const results = wire.received.filter((m) => m.result !== undefined);
      assert.ok(requests.length >= 2 && results.length === requests.length, JSON.stringify(wire).slice(0, 2000));
      for (const request of requests) {
        const version = request.params?._meta?.['io.modelcontextprotocol/protocolVersion'];
        assert.equal(version, mode.era === 'modern' ? STATELESS : undefined, request.method);
      }
      for (const { result } of results) {
        if (mode.era === 'modern') {
          assert.equal(result.resultType, 'complete');
          assert.deepEqual(result._meta['io.modelcontextprotocol/serverInfo'], serverInfo);
        } else {
          assert.equal(result.resultType, undefined);
        }
      }
      const list = results.find((m) => Array.isArray(m.result.tools));
      if (mode.era === 'modern') {
        assert.equal(list.result.cacheScope, 'public');
        assert.ok(Number.isInteger(list.result.ttlMs) && list.result.ttlMs >= 0);
      }

      const deadUrl = `http://127.0.0.1:${await closedPort()}/agent`;
      await withClient(mode, { REVOZO_AGENT_SOCKET: agent.socketPath, REVOZO_AGENT_URL: deadUrl }, async (client) => {
        const result = await client.callTool(homeSnapshot);
        assert.equal(result.isError, false);
        assert.equal(agentReply(result).page.uid, 'page-home');
      });
    });
  }

  for (const mode of [modes[0], modes[2]]) {
    test(`${mode.name}: a stalled call timed out by the client is stopped, and the next call is answered at once`, async () => {
      const stalling = await startStallingAgent();
      try {
        await withClient(mode, { REVOZO_AGENT_URL: stalling.url }, async (client) => {
          const started = Date.now();
          await assert.rejects(client.callTool({ name: 'revozo_ping', arguments: {} }, { timeout: 500 }), /timed out|timeout/i);
          assert.equal(stalling.stalls.length, 1, 'the stalled call reached the agent');

          const next = await client.callTool({ name: 'revozo_list_projects', arguments: {} });
          const took = Date.now() - started;
          assert.equal(next.isError, false);
          assert.deepEqual(agentReply(next), { ok: true, projects: [] });
          assert.ok(took < 5000, `the next call was answered ${took} ms after the first began`);
          for (let i = 0; i < 40 && stalling.stalls[0].closedAt === undefined; i++) await new Promise((r) => setTimeout(r, 50));
          assert.ok(stalling.stalls[0].closedAt !== undefined, 'the agent saw the stalled connection closed');
        });
      } finally {
        await stalling.stop();
      }
    });
  }
});
