// A loopback chat-completions server (OpenRouter-compatible) for the AI client tests.
// The scenario is picked by the request's model: "mock/<scenario>"; "mock/say:<text>" answers
// <text> and "mock/echo" answers the request's messages as JSON. "mock/hold" (run as a program)
// prints {"held": n} and answers as "mock/improve" once a line "release" comes on stdin.
// Run as a program it serves until stopped and prints {"port": P} on one line.
import http from 'node:http';
import { pathToFileURL } from 'node:url';
import { announce, exitOnSignal, onStdinLines } from './lib/peer-server.mjs';

const completion = (content, extra = {}) =>
  JSON.stringify({
    id: 'gen-1',
    model: 'mock/answered',
    choices: [{ index: 0, message: { role: 'assistant', content } }],
    usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 },
    ...extra,
  });

const PLAN = { q: 'golang postgres', remote: true, location: 'Казань', explain: 'Ищем Go-разработчика' };
const SUGGESTION = {
  headline: 'Backend-разработчик на Go',
  about: 'Пишу сервисы на Go.',
  roles: ['backend', ' sre ', ''],
  skills: [' Docker ', 7, '', 'Go'],
  salary: '250–300 тыс. ₽',
  location: 'Пермь',
  tips: ['Добавьте опыт'],
};

const held = [];

// Each scenario: [status, content-type, body] or a function (req, res) for special shapes.
export const scenarios = {
  ok: [200, 'application/json', completion('Да, интеграция работает.')],
  fenced: [200, 'application/json', completion('```json\n' + JSON.stringify(PLAN) + '\n```')],
  prose: [200, 'application/json', completion('Вот план поиска: ' + JSON.stringify(PLAN) + ' Удачи!')],
  'plan-text': [200, 'application/json', completion('Не могу помочь с этим запросом.')],
  'plan-empty-q': [200, 'application/json', completion('{"q":"","remote":false,"location":"","explain":"всё"}')],
  improve: [200, 'application/json', completion('Предложение:\n```json\n' + JSON.stringify(SUGGESTION) + '\n```')],
  'improve-text': [200, 'application/json', completion('Карточка уже хороша, менять нечего.')],
  'no-usage': [200, 'application/json', JSON.stringify({ choices: [{ message: { content: 'ok' } }] })],
  'empty-choices': [200, 'application/json', JSON.stringify({ model: 'x', choices: [] })],
  'null-content': [200, 'application/json', JSON.stringify({ choices: [{ message: { content: null } }] })],
  'not-json': [200, 'text/html', '<html><body>Bad gateway page</body></html>'],
  truncated: [200, 'application/json', completion('обрезано').slice(0, 40)],
  401: [401, 'application/json', JSON.stringify({ error: { message: 'No auth credentials found', code: 401 } })],
  402: [402, 'application/json', JSON.stringify({ error: { message: 'Insufficient credits', code: 402 } })],
  403: [403, 'application/json', JSON.stringify({ error: { message: 'Moderation', code: 403 } })],
  404: [404, 'application/json', JSON.stringify({ error: { message: 'No endpoints found', code: 404 } })],
  429: [429, 'application/json', JSON.stringify({ error: { message: 'Rate limit exceeded', code: 429 } })],
  500: [500, 'application/json', JSON.stringify({ error: { message: 'Internal error', code: 500 } })],
  '503-text': [503, 'text/plain', 'x'.repeat(1000)],
  418: [418, 'text/plain', 'I am a teapot'],
  'huge': (req, res) => {
    // A reply far larger than any completion: 8 MiB of one string.
    res.writeHead(200, { 'content-type': 'application/json' });
    const chunk = 'a'.repeat(1 << 20);
    res.write('{"choices":[{"message":{"content":"');
    let i = 0;
    const more = () => {
      while (i < 8) {
        i += 1;
        if (!res.write(chunk)) return res.once('drain', more);
      }
      res.end('"}}]}');
    };
    res.on('error', () => {});
    more();
  },
  hold: (req, res) => {
    held.push(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(completion('```json\n' + JSON.stringify({ ...SUGGESTION, ...PLAN }) + '\n```'));
    });
    process.stdout.write(JSON.stringify({ held: held.length }) + '\n');
  },
  slow: (req, res) => {
    const t = setTimeout(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(completion('медленно, но верно'));
    }, 1500);
    res.on('close', () => clearTimeout(t));
  },
};

export async function startAiMock() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {}
      requests.push({ method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, raw, body });
      if (req.method !== 'POST' || req.url !== '/api/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'text/plain' });
        return res.end('not found');
      }
      const model = body && typeof body.model === 'string' ? body.model : '';
      const name = model.startsWith('mock/') ? model.slice(5) : 'ok';
      if (name.startsWith('say:')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(completion(name.slice(4)));
      }
      if (name === 'echo') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(completion(JSON.stringify(body.messages)));
      }
      const sc = scenarios[name];
      if (!sc) {
        res.writeHead(404, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ error: { message: `unknown model ${model}` } }));
      }
      if (typeof sc === 'function') return sc(req, res);
      const [status, type, text] = sc;
      res.writeHead(status, { 'content-type': type });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/api/v1`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const mock = await startAiMock();
  exitOnSignal(() => mock.close());
  onStdinLines((line) => {
    if (line === 'release') held.splice(0).forEach((f) => f());
  });
  announce({ port: mock.port, baseUrl: mock.baseUrl });
}
