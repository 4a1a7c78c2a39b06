// A model provider on loopback for scripts/test-hosts: the smallest OpenAI-compatible chat
// completions endpoint, so that a host can run one prompt offline with no account. Every answer is
// the text "ok" with no tool call; nothing the host sends is acted on.
//
//   node loopback-model.mjs LOG
//
// Listens on a free port of 127.0.0.1 and prints its base URL (http://127.0.0.1:PORT/v1) as the
// first line of standard output. Appends one JSON line per request to LOG: the method, the path
// and, for a completion, the names of the tools the host offered the model.
import { appendFileSync } from 'node:fs';
import http from 'node:http';

const [log] = process.argv.slice(2);
const model = 'loopback';

function completion(request) {
  const message = { role: 'assistant', content: 'ok' };
  const usage = { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 };
  const head = { id: 'loopback-1', created: 0, model };
  if (!request.stream) {
    return {
      type: 'application/json',
      body: JSON.stringify({ ...head, object: 'chat.completion', choices: [{ index: 0, message, finish_reason: 'stop' }], usage }),
    };
  }
  const chunk = (choice, extra = {}) =>
    `data: ${JSON.stringify({ ...head, object: 'chat.completion.chunk', choices: [{ index: 0, ...choice }], ...extra })}\n\n`;
  return {
    type: 'text/event-stream',
    body:
      chunk({ delta: message, finish_reason: null }) +
      chunk({ delta: {}, finish_reason: 'stop' }, { usage }) +
      'data: [DONE]\n\n',
  };
}

const server = http.createServer((req, res) => {
  let text = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => {
    text += chunk;
  });
  req.on('end', () => {
    const entry = { method: req.method, path: req.url };
    let answer = null;
    if (req.method === 'POST' && req.url.endsWith('/chat/completions')) {
      let request = {};
      try {
        request = JSON.parse(text);
      } catch {
        entry.unparsable = true;
      }
      entry.tools = (request.tools ?? []).map((tool) => tool.function?.name ?? tool.name ?? '?');
      answer = completion(request);
    } else if (req.method === 'GET' && req.url.endsWith('/models')) {
      answer = {
        type: 'application/json',
        body: JSON.stringify({ object: 'list', data: [{ id: model, object: 'model', created: 0, owned_by: model }] }),
      };
    }
    appendFileSync(log, `${JSON.stringify(entry)}\n`);
    if (answer) {
      res.writeHead(200, { 'content-type': answer.type });
      res.end(answer.body);
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not served here"}}');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/v1`);
});
