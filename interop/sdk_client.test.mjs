// revozo-mcp driven by the official TypeScript SDK client over stdio. The SDK checks every
// reply against the protocol's schemas, so any malformed result fails the call that received it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  agentReply, binaryFromEnv, closedPort, requireInstalledClients, serverVersionFromEnv, startDemoAgent,
} from './support.mjs';

requireInstalledClients();
const serverBinary = binaryFromEnv('REVOZO_MCP_BINARY');
const demoBinary = binaryFromEnv('REVOZO_AGENT_DEMO_BINARY');
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { ErrorCode, LATEST_PROTOCOL_VERSION, McpError, SUPPORTED_PROTOCOL_VERSIONS } =
  await import('@modelcontextprotocol/sdk/types.js');
const { AjvJsonSchemaValidator } = await import('@modelcontextprotocol/sdk/validation/ajv');

// Starts revozo-mcp with exactly these variables on top of the SDK's default inherited set
// (which holds no REVOZO_ variable) and completes the handshake. `seen` collects every message
// the server sent.
async function connect(env, seen = []) {
  const transport = new StdioClientTransport({ command: serverBinary, args: [], env, stderr: 'inherit' });
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    get: () => handler,
    set: (h) => { handler = h && ((message, extra) => { seen.push(message); h(message, extra); }); },
  });
  const client = new Client({ name: 'revozo-interop', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function withClient(env, body) {
  const client = await connect(env);
  try {
    return await body(client);
  } finally {
    await client.close();
  }
}

const homeSnapshot = { name: 'revozo_get_page_tresk_snapshot', arguments: { page: { title: 'Home' } } };

describe('official SDK client', () => {
  let agent;
  let deadUrl;
  before(async () => {
    agent = await startDemoAgent(demoBinary);
    deadUrl = `http://127.0.0.1:${await closedPort()}/agent`;
  });
  after(async () => { await agent?.stop(); });

  test('initialize: server identity, tools capability, the client\'s protocol version accepted', async () => {
    const seen = [];
    const client = await connect({ REVOZO_AGENT_URL: agent.url }, seen);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'revozo-native-agent', version: serverVersionFromEnv() });
      assert.ok(client.getServerCapabilities()?.tools, 'tools capability advertised');
      const init = seen.find((m) => m.id !== undefined && m.result?.protocolVersion !== undefined);
      assert.ok(init, 'initialize result seen');
      assert.equal(init.result.protocolVersion, LATEST_PROTOCOL_VERSION);
      assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(init.result.protocolVersion));
      // Replies come in request order, so a reply to the initialized notification would arrive
      // before the tools/list result.
      await client.listTools();
      assert.deepEqual(seen.map((m) => m.id), [init.id, init.id + 1], JSON.stringify(seen).slice(0, 2000));
    } finally {
      await client.close();
    }
  });

  test('tools/list: 38 distinct tools, every input schema compiles and accepts the calls made here', async () => {
    const { tools, nextCursor } = await withClient({ REVOZO_AGENT_URL: agent.url }, (c) => c.listTools());
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 38);
    assert.equal(new Set(tools.map((t) => t.name)).size, 38, 'tool names are unique');
    const validator = new AjvJsonSchemaValidator();
    const byName = new Map();
    for (const tool of tools) {
      assert.match(tool.name, /^revozo_[a-z_]+$/);
      assert.ok(typeof tool.description === 'string' && tool.description.length > 0, `${tool.name} has a description`);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      byName.set(tool.name, validator.getValidator(tool.inputSchema));
    }
    for (const call of [homeSnapshot, { name: 'revozo_get_item', arguments: { uid: 'img-logo' } }, { name: 'revozo_ping', arguments: {} }]) {
      const verdict = byName.get(call.name)(call.arguments);
      assert.ok(verdict.valid, `${call.name}: ${verdict.errorMessage}`);
    }
    assert.equal(byName.get('revozo_get_item')({}).valid, false, 'a required argument is enforced by the schema');
  });

  test('tools/call over HTTP returns the agent\'s reply as text', async () => {
    await withClient({ REVOZO_AGENT_URL: agent.url }, async (client) => {
      const result = await client.callTool(homeSnapshot);
      assert.equal(result.isError, false);
      const reply = agentReply(result);
      assert.equal(reply.page.uid, 'page-home');
      assert.ok(reply.revozo.length > 0);
    });
  });

  test('tools/call over the socket, with the HTTP endpoint dead', async () => {
    await withClient({ REVOZO_AGENT_SOCKET: agent.socketPath, REVOZO_AGENT_URL: deadUrl }, async (client) => {
      const result = await client.callTool(homeSnapshot);
      assert.equal(result.isError, false);
      assert.equal(agentReply(result).page.uid, 'page-home');
    });
  });

  test('calls sent without waiting are each answered with their own reply', async () => {
    const uids = ['page-home', 'page-about', 'page-team', 'img-logo', 'img-hero', 'asset-brochure', 'partial-footer'];
    await withClient({ REVOZO_AGENT_URL: agent.url }, async (client) => {
      const results = await Promise.all(uids.map((uid) => client.callTool({ name: 'revozo_get_item', arguments: { uid } })));
      assert.deepEqual(results.map((r) => agentReply(r).item.uid), uids);
    });
  });

  test('unknown tool: the SDK surfaces -32602 "Unknown tool: ..." and the session goes on', async () => {
    await withClient({ REVOZO_AGENT_URL: agent.url }, async (client) => {
      await assert.rejects(client.callTool({ name: 'revozo_no_such_tool', arguments: {} }), (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, ErrorCode.InvalidParams);
        assert.match(error.message, /Unknown tool: revozo_no_such_tool/);
        return true;
      });
      assert.equal((await client.callTool({ name: 'revozo_ping', arguments: {} })).isError, false);
    });
  });

  test('failures reach the client as error results with a text', async (t) => {
    const cases = [
      { name: 'HTTP endpoint with nothing listening', env: () => ({ REVOZO_AGENT_URL: deadUrl }), call: homeSnapshot, text: /connect/i },
      { name: 'socket path with nothing listening', env: () => ({ REVOZO_AGENT_SOCKET: `${agent.socketPath}.absent` }), call: homeSnapshot, text: /socket/i },
      {
        name: 'agent refuses the arguments',
        env: () => ({ REVOZO_AGENT_URL: agent.url }),
        call: { name: 'revozo_get_page_tresk_snapshot', arguments: { page: { title: 'No Such Page' } } },
        text: /"ok": false/,
      },
    ];
    for (const c of cases) {
      await t.test(c.name, () => withClient(c.env(), async (client) => {
        const result = await client.callTool(c.call);
        assert.equal(result.isError, true);
        assert.equal(result.content.length, 1);
        assert.equal(result.content[0].type, 'text');
        assert.match(result.content[0].text, c.text);
      }));
    }
  });
});
