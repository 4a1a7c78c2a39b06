// Reads what one offline prompt run of GitHub Copilot CLI reported (`copilot -p ... --output-format
// json`: one JSON event per line) and what it sent the loopback model provider, and prints
// Copilot's own word on one MCP server for scripts/test-hosts:
//
//   node copilot-events.mjs SERVER EVENTS MODEL_LOG
//
//   status SERVER: pending, connected
//   tools SERVER: 38 loaded
//   model offered 38 tools of SERVER (55 in all)
//   run: exit code 0
//
// The status line lists every status Copilot reported for SERVER, in order; tools are those of
// its "session.mcp_server_tools_loaded" event; the model line counts the tools named
// "SERVER-..." in the last completion request, which is how Copilot offers a server's tools.
import { readFileSync } from 'node:fs';

const [serverName, eventsFile, modelLog] = process.argv.slice(2);

function jsonLines(file) {
  let text = '';
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .flatMap((line) => {
      try {
        return [JSON.parse(line)];
      } catch {
        return [];
      }
    });
}

const events = jsonLines(eventsFile);
const statuses = events
  .filter((event) => event.type === 'session.mcp_server_status_changed' && event.data?.serverName === serverName)
  .map((event) => event.data.status + (event.data.error ? ` (${event.data.error})` : ''));
console.log(`status ${serverName}: ${statuses.join(', ') || 'never reported'}`);

const loaded = events.filter(
  (event) => event.type === 'session.mcp_server_tools_loaded' && event.data?.serverName === serverName,
);
const toolCount = loaded.length > 0 ? loaded[loaded.length - 1].data.toolCount : null;
console.log(`tools ${serverName}: ${toolCount === null ? 'none reported' : `${toolCount} loaded`}`);

const completions = jsonLines(modelLog).filter((entry) => Array.isArray(entry.tools));
if (completions.length === 0) {
  console.log('model was never asked');
} else {
  const offered = completions[completions.length - 1].tools;
  const ours = offered.filter((name) => name.startsWith(`${serverName}-`)).length;
  console.log(`model offered ${ours} tools of ${serverName} (${offered.length} in all)`);
}

const result = events.find((event) => event.type === 'result');
console.log(`run: ${result ? `exit code ${result.exitCode}` : 'no result event'}`);
