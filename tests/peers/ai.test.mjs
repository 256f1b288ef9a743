// The AI client against a loopback chat-completions mock and a loopback HTTP proxy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startAiMock } from './ai-mock.mjs';
import { startHttpProxy } from './http-proxy.mjs';
import { runProgram } from './lib/peer-process.mjs';

const BIN = process.env.TW_BINARY_DIR;
const probe = path.join(BIN, 'tw_ai_probe');

let mock;
let proxy;
const dirs = [];

before(async () => {
  mock = await startAiMock();
  proxy = await startHttpProxy();
});
after(async () => {
  await mock?.close();
  await proxy?.close();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

function dataDir(cfg) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ai-'));
  dirs.push(d);
  if (cfg !== undefined) fs.writeFileSync(path.join(d, 'ai.json'), typeof cfg === 'string' ? cfg : JSON.stringify(cfg));
  return d;
}

// A clean environment: no proxy or AI variables from the outside.
function baseEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy',
    'NO_PROXY', 'no_proxy', 'OPENROUTER_API_KEY', 'ZOZERADI_VA_ZOZAZ']) delete env[k];
  return { ...env, ...extra };
}

// The peers live in this process, so the program runs asynchronously.
async function run(dir, { env = {}, timeout = 10000, prompt = 'привет' } = {}) {
  const r = await runProgram(probe, [dir, String(timeout), prompt], { env: baseEnv(env), killAfterMs: 60000 });
  return { ...r, err: r.err.trim() };
}

const cfgFor = (scenario, extra = {}) => ({ apiKey: 'sk-test', model: `mock/${scenario}`, baseUrl: mock.baseUrl, ...extra });

test('a plain request: headers, body and reply record', async () => {
  const dir = dataDir({ apiKey: 'sk-test', model: 'mock/ok', baseUrl: mock.baseUrl + '//' });
  const before = mock.requests.length;
  const r = await run(dir, { prompt: 'Как дела?' });
  assert.equal(r.code, 0, r.err);
  const reply = JSON.parse(r.out);
  assert.equal(reply.content, 'Да, интеграция работает.');
  assert.equal(reply.model, 'mock/answered');
  assert.deepEqual([reply.promptTokens, reply.completionTokens, reply.totalTokens], [11, 7, 18]);
  assert.ok(Number.isInteger(reply.elapsedMs) && reply.elapsedMs >= 0);
  const req = mock.requests[before];
  assert.equal(req.url, '/api/v1/chat/completions');
  assert.equal(req.headers.authorization, 'Bearer sk-test');
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.headers['x-title'], 'tarnwick Node');
  assert.ok(req.headers['http-referer']);
  const names = req.rawHeaders.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase());
  const order = ['authorization', 'content-type', 'http-referer', 'x-title'].map((n) => names.indexOf(n));
  assert.deepEqual([...order].sort((a, b) => a - b), order, `header order ${names}`);
  assert.equal(
    req.raw,
    '{"max_tokens":1500,"messages":[{"content":"probe","role":"system"},{"content":"Как дела?","role":"user"}],' +
      '"model":"mock/ok","temperature":0.4}',
  );
});

test('key and model from the environment; no key fails before any request', async () => {
  const before = mock.requests.length;
  const none = await run(dataDir());
  assert.equal(none.code, 1);
  assert.equal(none.err, 'ошибка: не задан API-ключ OpenRouter (Настройки ИИ → «Ключ API»)');
  const numeric = await run(dataDir({ apiKey: 5, baseUrl: mock.baseUrl }));
  assert.equal(numeric.err, 'ошибка: не задан API-ключ OpenRouter (Настройки ИИ → «Ключ API»)');
  assert.equal(mock.requests.length, before);

  const dir = dataDir({ baseUrl: mock.baseUrl, model: 'mock/401' });
  const r = await run(dir, { env: { OPENROUTER_API_KEY: ' sk-env ', ZOZERADI_VA_ZOZAZ: ' mock/no-usage ' } });
  assert.equal(r.code, 0, r.err);
  const reply = JSON.parse(r.out);
  assert.equal(reply.model, 'mock/no-usage');
  assert.equal(reply.totalTokens, 0);
  assert.equal(mock.requests.at(-1).headers.authorization, 'Bearer sk-env');
});

test('every error status and reply shape maps to its text', async () => {
  const cases = [
    ['401', 'неверный API-ключ (401): No auth credentials found'],
    ['402', 'недостаточно средств на счёте OpenRouter (402): Insufficient credits'],
    ['403', 'доступ запрещён (403): Moderation'],
    ['404', 'модель или endpoint не найдены (404): No endpoints found'],
    ['429', 'слишком много запросов (429): Rate limit exceeded'],
    ['500', 'ошибка провайдера (500): Internal error'],
    ['503-text', 'ошибка провайдера (503): ' + 'x'.repeat(200)],
    ['418', 'ошибка API (418): I am a teapot'],
    ['empty-choices', 'пустой ответ модели: {"choices":[],"model":"x"}'],
    ['null-content', 'пустой ответ модели: {"choices":[{"message":{"content":null}}]}'],
  ];
  for (const [sc, text] of cases) {
    const r = await run(dataDir(cfgFor(sc)));
    assert.equal(r.code, 1, sc);
    assert.equal(r.err, `ошибка: ${text}`, sc);
  }
  for (const sc of ['not-json', 'truncated']) {
    const r = await run(dataDir(cfgFor(sc)));
    assert.equal(r.code, 1, sc);
    assert.match(r.err, /^ошибка: ответ API: \S/, sc);
  }
  const huge = await run(dataDir(cfgFor('huge')));
  assert.equal(huge.code, 1);
  assert.equal(huge.err, 'ошибка: ответ API: ответ больше 2097152 байт');
});

test('time-out and connection failures are network errors', async () => {
  const slow = await run(dataDir(cfgFor('slow')), { timeout: 400 });
  assert.equal(slow.code, 1);
  assert.match(slow.err, /^ошибка: сеть: .*timed out/i);
  const patient = await run(dataDir(cfgFor('slow')), { timeout: 5000 });
  assert.equal(patient.code, 0, patient.err);
  assert.equal(JSON.parse(patient.out).content, 'медленно, но верно');

  const dead = await run(dataDir({ apiKey: 'k', baseUrl: 'http://127.0.0.1:9/api/v1' }));
  assert.equal(dead.code, 1);
  assert.match(dead.err, /^ошибка: сеть: /);
});

test('proxy variables are honoured in order, only http:// values', async () => {
  const dir = dataDir(cfgFor('ok'));
  let hits = proxy.hits.length;
  let r = await run(dir, { env: { HTTPS_PROXY: 'socks5://127.0.0.1:1', https_proxy: proxy.url + '/' } });
  assert.equal(r.code, 0, r.err);
  assert.equal(proxy.hits.length, hits + 1);
  assert.equal(proxy.hits.at(-1).url, `${mock.baseUrl}/chat/completions`);

  hits = proxy.hits.length;
  r = await run(dir, { env: { http_proxy: proxy.url } });
  assert.equal(r.code, 0, r.err);
  assert.equal(proxy.hits.length, hits + 1);

  // ALL_PROXY is not read; an https:// value is not taken either.
  hits = proxy.hits.length;
  r = await run(dir, { env: { ALL_PROXY: proxy.url, HTTPS_PROXY: 'https://127.0.0.1:1' } });
  assert.equal(r.code, 0, r.err);
  assert.equal(proxy.hits.length, hits);

  // The proxy of "ai.json" wins over the variables.
  hits = proxy.hits.length;
  r = await run(dataDir(cfgFor('ok', { proxy: ` ${proxy.url}// ` })), { env: { HTTP_PROXY: 'http://127.0.0.1:9' } });
  assert.equal(r.code, 0, r.err);
  assert.equal(proxy.hits.length, hits + 1);

  // A dead proxy is a network error, not a silent direct request.
  r = await run(dir, { env: { HTTP_PROXY: 'http://127.0.0.1:9' } });
  assert.equal(r.code, 1);
  assert.match(r.err, /^ошибка: сеть: /);
  const refused = await run(dataDir(cfgFor('ok', { proxy: 'gopher://127.0.0.1:1' })));
  assert.equal(refused.err, 'ошибка: прокси gopher://127.0.0.1:1: unsupported proxy scheme `gopher`');
});

// twctl's AI commands.
const twctl = path.join(BIN, 'twctl');

async function runTwctl(args, env = {}) {
  const r = await runProgram(twctl, args, { env: baseEnv(env), killAfterMs: 150000 });
  return { ...r, err: r.err.trim() };
}

function sql(dir, statement) {
  return new Promise((resolve, reject) => {
    const child = spawn('sqlite3', [path.join(dir, 'tarnwick.db'), statement]);
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`sqlite3 exit ${code}`))));
  });
}

test('twctl ai-test: default prompt, dated system message, blank prompt refused', async () => {
  const dir = dataDir(cfgFor('ok'));
  const before = mock.requests.length;
  const blank = await runTwctl(['ai-test', '--data-dir', dir, '--prompt', '   ']);
  assert.equal(blank.code, 1);
  assert.equal(blank.err, 'ошибка: пустой запрос');
  assert.equal(mock.requests.length, before);

  const r = await runTwctl(['ai-test', '--data-dir', dir]);
  assert.equal(r.code, 0, r.err);
  assert.ok(r.out.startsWith('{\n  "completionTokens": 7,\n  "content": '), r.out);
  const reply = JSON.parse(r.out);
  assert.deepEqual(Object.keys(reply), ['completionTokens', 'content', 'elapsedMs', 'model', 'promptTokens', 'totalTokens']);
  const [system, user] = mock.requests.at(-1).body.messages;
  assert.match(system.content, /^Ты помощник в приложении tarnwick Node \(поиск работы\)\. Сегодня \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\. Отвечай по-русски, кратко и по делу\.$/);
  assert.equal(user.content, 'Ответь одним коротким предложением: интеграция работает?');

  const viaProxy = proxy.hits.length;
  const p = await runTwctl(['ai-test', '--data-dir', dir, '--prompt', ' да? '], { HTTPS_PROXY: proxy.url });
  assert.equal(p.code, 0, p.err);
  assert.equal(proxy.hits.length, viaProxy + 1);
  assert.equal(mock.requests.at(-1).body.messages[1].content, ' да? ');

  const denied = await runTwctl(['ai-test', '--data-dir', dataDir(cfgFor('402'))]);
  assert.equal(denied.code, 1);
  assert.equal(denied.err, 'ошибка: недостаточно средств на счёте OpenRouter (402): Insufficient credits');
});

// A proxy password holding what ends an authority for a parser never shows in twctl's message,
// whether the client refuses the address or fails on it.
test('twctl ai-test: a proxy password with "#", "/", "?", a space or "@" is never shown', async () => {
  for (const scheme of ['http', 'ftp', 'socks5h']) {
    for (const sep of ['#', '/', '?', ' ', '@', '%23']) {
      const proxyUrl = `${scheme}://user:Zq9${sep}s3cr3t@127.0.0.1:1`;
      const r = await runTwctl(['ai-test', '--data-dir', dataDir(cfgFor('ok', { proxy: proxyUrl }))]);
      assert.equal(r.code, 1, `${proxyUrl}: ${r.out}`);
      assert.ok(!r.err.includes('s3cr3t') && !r.err.includes('Zq9'), `${proxyUrl}: ${r.err}`);
      if (r.err.startsWith('ошибка: прокси ')) assert.ok(r.err.startsWith(`ошибка: прокси ${scheme}://user:***@127.0.0.1:1: `), r.err);
      else assert.match(r.err, /^ошибка: сеть: /, `${proxyUrl}: ${r.err}`);
    }
  }
  const r = await runTwctl(['ai-test', '--data-dir', dataDir(cfgFor('ok', { proxy: 'http://user:Zq9#secret@127.0.0.1:1' }))]);
  assert.equal(r.err, 'ошибка: прокси http://user:***@127.0.0.1:1: Port number was not a decimal number between 0 and 65535');
});

test('twctl ai-improve: needs the own card, reads the suggestion', async () => {
  const dir = dataDir(cfgFor('improve'));
  const before = mock.requests.length;
  const none = await runTwctl(['ai-improve', '--data-dir', dir]);
  assert.equal(none.code, 1);
  assert.equal(none.err, 'ошибка: сначала заполните и сохраните карточку в разделе «Профиль»');
  assert.equal(mock.requests.length, before);

  await sql(dir, "INSERT INTO profile(id, headline, roles, skills, location, remote, salary) " +
    "VALUES (1, 'Go dev', 'backend', 'Go, SQL', 'Пермь', 0, '')");
  const r = await runTwctl(['ai-improve', '--data-dir', dir]);
  assert.equal(r.code, 0, r.err);
  const s = JSON.parse(r.out);
  assert.deepEqual(s.skills, ['Docker', 'Go']);
  assert.deepEqual(s.roles, ['backend', 'sre']);
  assert.equal(s.headline, 'Backend-разработчик на Go');
  assert.equal(s.totalTokens, 18);
  assert.ok(s.raw.startsWith('Предложение:'));
  const user = mock.requests.at(-1).body.messages[1].content.split('\n');
  assert.equal(user[1], '{"headline":"Go dev","location":"Пермь","remote":false,"roles":"backend","salary":"","skills":"Go, SQL"}');

  fs.writeFileSync(path.join(dir, 'ai.json'), JSON.stringify(cfgFor('improve-text')));
  const bad = await runTwctl(['ai-improve', '--data-dir', dir]);
  assert.equal(bad.code, 1);
  assert.equal(bad.err, 'ошибка: модель вернула не JSON: Карточка уже хороша, менять нечего.');
});

test('twctl ai-search: the model plans, the search runs locally', async () => {
  const short = await runTwctl(['ai-search', '--data-dir', dataDir(cfgFor('fenced')), '--query', ' ab ']);
  assert.equal(short.code, 1);
  assert.equal(short.err, 'ошибка: опишите, кого ищем (например: «backend разработчик на Go удалённо»)');
  const missing = await runTwctl(['ai-search', '--data-dir', dataDir(cfgFor('fenced'))]);
  assert.equal(missing.err, 'ошибка: нужна опция --query');

  for (const sc of ['fenced', 'prose']) {
    const r = await runTwctl(['ai-search', '--data-dir', dataDir(cfgFor(sc)), '--query', 'Go-разработчик в Казани']);
    assert.equal(r.code, 0, r.err);
    const res = JSON.parse(r.out);
    assert.deepEqual(Object.keys(res), ['explain', 'hits', 'planLocation', 'planQuery', 'planRemoteOnly', 'reply']);
    assert.equal(res.planQuery, 'golang postgres', sc);
    assert.equal(res.planRemoteOnly, true);
    assert.equal(res.planLocation, 'Казань');
    assert.equal(res.explain, 'Ищем Go-разработчика');
    assert.deepEqual(res.hits, []);
    assert.equal(res.reply.model, 'mock/answered');
    const user = mock.requests.at(-1).body.messages[1].content;
    assert.ok(user.startsWith('Запрос работодателя: «Go-разработчик в Казани»\n\nВерни JSON строго такого вида:\n'));
  }

  const text = await runTwctl(['ai-search', '--data-dir', dataDir(cfgFor('plan-text')), '--query', ' abc ']);
  assert.equal(text.code, 0, text.err);
  const plan = JSON.parse(text.out);
  assert.equal(plan.planQuery, ' abc ');
  assert.equal(plan.planRemoteOnly, false);
  assert.equal(plan.planLocation, '');
  assert.equal(plan.explain, '');

  // With cards in the index: the plan's filters pick the matching card; an empty q lists both sides.
  const dir = dataDir(cfgFor('fenced'));
  await runTwctl(['role-get', '--data-dir', dir]);
  const w = 'a'.repeat(64);
  const e = 'b'.repeat(64);
  await sql(dir, `INSERT INTO profiles(pubkey, headline, skills, location, remote, side, created_at, updated_at) VALUES
    ('${w}', 'Go backend', 'golang, postgres', 'Казань', 1, 'worker', 100, '2026-01-01T00:00:00+00:00'),
    ('${e}', 'ООО Ромашка', 'java', 'Москва', 0, 'employer', 200, '2026-01-01T00:00:00+00:00');
    INSERT INTO profiles_fts(rowid, pubkey, headline, about, roles, skills, location, salary)
    SELECT rowid, pubkey, headline, about, roles, skills, location, salary FROM profiles;`);
  const found = JSON.parse((await runTwctl(['ai-search', '--data-dir', dir, '--query', 'Go в Казани'])).out);
  assert.deepEqual(found.hits.map((h) => h.pubkey), [w]);
  fs.writeFileSync(path.join(dir, 'ai.json'), JSON.stringify(cfgFor('plan-empty-q')));
  const listing = JSON.parse((await runTwctl(['ai-search', '--data-dir', dir, '--query', 'все карточки'])).out);
  assert.equal(listing.planQuery, '');
  assert.deepEqual(listing.hits.map((h) => h.pubkey).sort(), [w, e]);

  const failing = await runTwctl(['ai-search', '--data-dir', dataDir(cfgFor('429')), '--query', 'кто угодно']);
  assert.equal(failing.err, 'ошибка: слишком много запросов (429): Rate limit exceeded');
});
