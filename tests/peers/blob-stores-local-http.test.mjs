// Local folder and HTTP pin stores through twctl, and the worker and rate settings.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { password, tempDir, node, ok, fails, nodeWithPack, meta, assertNotStored, fileRows, closedPort } from './lib/blob-peer.mjs';
import { startPinServer } from './lib/pin-server.mjs';

const servers = [];
after(() => Promise.all(servers.map((s) => s.stop())));

function storeFiles(folder) {
  return Object.fromEntries(fs.readdirSync(folder).sort().map((n) => [n, fs.readFileSync(path.join(folder, n))]));
}

test('local folder: set, status, ensure, upload byte-exact, a second upload adds nothing', async () => {
  const pack = await nodeWithPack();
  const { dir } = pack;
  assert.deepEqual(await ok(dir, ['blob-status']), { configured: false });
  assert.equal(await fails(dir, ['blob-ensure', '--password', password]), 'ошибка: хранилище не настроено: blob-set\n');
  assert.equal(await fails(dir, ['files-upload', '--password', password]),
    'ошибка: хранилище не настроено: blob-set --kind local|s3|http …\n');

  const folder = path.join(tempDir(), 'store', 'deep');
  const set = await ok(dir, ['blob-set', '--password', password, '--kind', 'local', '--dir', `  ${folder} `]);
  assert.equal(set.ok, true);
  assert.equal(set.hasSecrets, false);
  assert.equal(set.store.kind, 'local');
  assert.deepEqual(await ok(dir, ['blob-ensure', '--password', password]), { ok: true, store: `локальная папка ${folder}` });
  assert.ok(fs.statSync(folder).isDirectory());

  const report = await ok(dir, ['files-upload', '--password', password]);
  assert.deepEqual(report, { bytes: pack.bytes, chunks: 6, files: 4, skipped: 0, store: `локальная папка ${folder}`, uploaded: 6, workers: 4 });
  const first = storeFiles(folder);
  assert.deepEqual(Object.keys(first), [...pack.chunkIds].sort());
  for (const [id, bytes] of pack.sealed) assert.ok(first[id].equals(bytes), `chunk ${id}`);
  assert.deepEqual(new Set(fileRows(dir)), new Set(['uploaded']));
  assert.equal(fs.existsSync(path.join(dir, 'pack.presigned.json')), false);

  assert.deepEqual(await ok(dir, ['files-upload', '--password', password]), report);
  assert.deepEqual(storeFiles(folder), first);

  // A missing cache chunk stops the upload before anything is put.
  const other = path.join(tempDir(), 'other');
  await ok(dir, ['blob-set', '--password', password, '--kind', 'local', '--dir', other]);
  const gone = pack.chunkIds[3];
  fs.rmSync(path.join(dir, 'pack-files', gone));
  const e = await fails(dir, ['files-upload', '--password', password]);
  assert.match(e, new RegExp(`^ошибка: чанк ${gone} отсутствует в кэше: .+\n$`));
  assert.deepEqual(fs.readdirSync(other), []);
});

test('HTTP pin store: the token is sealed and never shown; objects read back through the service', async () => {
  const token = `tok-${crypto.randomBytes(12).toString('hex')}`;
  const pin = await startPinServer({ token });
  servers.push(pin);
  const pack = await nodeWithPack();
  const { dir } = pack;
  const secrets = [token];

  const set = await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--base', ` ${pin.base}// `, '--token', token], { secrets });
  assert.equal(set.hasSecrets, true);
  assertNotStored(dir, token);
  assert.ok(!meta(dir, 'blob_store').includes(token));
  const status = await ok(dir, ['blob-status', '--password', password], { secrets });
  assert.deepEqual([status.configured, status.hasSecretKey, status.hasToken], [true, false, true]);
  assert.deepEqual(Object.keys(await ok(dir, ['blob-status'], { secrets })).sort(), ['configured', 'store']);
  assert.match(await fails(dir, ['blob-status', '--password', 'не тот'], { secrets }), /^ошибка: /);

  assert.deepEqual(await ok(dir, ['blob-ensure', '--password', password], { secrets }), { ok: true, store: `HTTP-пин ${pin.base}` });
  assert.equal(pin.requests.length, 0, 'ensure of an HTTP pin store makes no request');

  const report = await ok(dir, ['files-upload', '--password', password], { secrets });
  assert.equal(report.uploaded, 6);
  assert.equal(report.store, `HTTP-пин ${pin.base}`);
  assert.deepEqual([...pin.objects.keys()].sort(), pack.chunkIds.map((id) => `/${id}`).sort());
  for (const r of pin.requests) {
    assert.equal(r.method, 'PUT');
    assert.equal(r.headers.authorization, `Bearer ${token}`);
    assert.equal(r.headers['content-type'], 'application/octet-stream');
  }
  for (const [id, bytes] of pack.sealed) {
    const got = Buffer.from(await (await fetch(`${pin.base}/${id}`, { headers: { authorization: `Bearer ${token}` } })).arrayBuffer());
    assert.ok(got.equals(bytes), `chunk ${id}`);
  }
  const before = new Map(pin.objects);
  pin.requests.length = 0;
  await ok(dir, ['files-upload', '--password', password], { secrets });
  assert.deepEqual(new Set(pin.requests.map((r) => r.url)), new Set([...before.keys()]));
  assert.equal(pin.objects.size, before.size);
  for (const [k, v] of before) assert.ok(pin.objects.get(k).equals(v));

  // A wrong token: the service refuses, the message names the chunk and the status, not the token.
  const wrong = `bad-${crypto.randomBytes(8).toString('hex')}`;
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--token', wrong], { secrets: [wrong] });
  const e = await fails(dir, ['files-upload', '--password', password], { secrets: [wrong, token] });
  assert.match(e, /^ошибка: загрузка в хранилище не удалась \(([0-9a-f]{64}): HTTP-пин PUT \1: HTTP status 401\)\n$/);

  // A proxy that refuses the connection.
  const port = await closedPort();
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--token', token, '--proxy', `http://127.0.0.1:${port}`], { secrets });
  assert.match(await fails(dir, ['files-upload', '--password', password], { secrets }),
    /^ошибка: загрузка в хранилище не удалась \(([0-9a-f]{64}): HTTP-пин PUT \1: .+\)\n$/);
});

test('HTTP pin answers that are redirects, too large, cut short or errors fail the probe read with a message', async () => {
  const pin = await startPinServer();
  servers.push(pin);
  const dir = await node();
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--base', pin.base]);
  const cases = [
    ['redirect', (res) => { res.writeHead(302, { location: 'http://127.0.0.1:1/x' }); res.end(); }, /^HTTP-пин GET [0-9a-f]{64}: HTTP status 302/],
    ['error', (res) => { res.writeHead(500); res.end('boom'); }, /^HTTP-пин GET [0-9a-f]{64}: HTTP status 500$/],
    ['too large', (res) => { res.writeHead(200); res.end(Buffer.alloc((4 << 20) + 4096)); }, /^HTTP-пин чтение ответа: /],
    ['cut short', (res) => { res.writeHead(200, { 'content-length': '100000' }); res.write(Buffer.alloc(10)); setTimeout(() => res.destroy(), 20); }, /^HTTP-пин GET [0-9a-f]{64}: .+/],
  ];
  for (const [name, answer, message] of cases) {
    pin.hook = (req, res) => (req.method === 'GET' ? (answer(res), true) : false);
    const r = await ok(dir, ['workers-auto', '--probe-kb', '4096', '--apply']);
    assert.equal(r.errors.length, 1, name);
    assert.ok(r.errors[0].startsWith('проба чтения: '), name);
    assert.match(r.errors[0].slice('проба чтения: '.length), message, name);
    assert.deepEqual([r.downloadKbps, r.recommendedDownload, r.applied], [0, 1, undefined], name);
  }
  assert.deepEqual(await ok(dir, ['workers-get']), { downloadWorkers: 4, uploadWorkers: 4 });
});

test('worker and rate settings: clamps, presets, the probe report and --apply', async () => {
  const dir = await node();
  assert.deepEqual(await ok(dir, ['workers-get']), { downloadWorkers: 4, uploadWorkers: 4 });
  assert.deepEqual(await ok(dir, ['workers-set', '--upload', '0', '--download', ' 40 ']), { downloadWorkers: 16, uploadWorkers: 1 });
  assert.equal(await fails(dir, ['workers-set', '--upload', 'x']), 'ошибка: укажите --upload N и/или --download N\n');
  assert.deepEqual(await ok(dir, ['workers-preset', '--name', ' Fast ', '--only', 'СКАЧИВАНИЕ']),
    { downloadWorkers: 12, only: 'скачивание', preset: ' Fast ', uploadWorkers: 1 });
  assert.deepEqual(await ok(dir, ['workers-preset', '--name', 'ЭКОНОМНО']), { downloadWorkers: 2, only: null, preset: 'ЭКОНОМНО', uploadWorkers: 1 });
  assert.equal(await fails(dir, ['workers-preset', '--name', 'turbo']), 'ошибка: неизвестный пресет: economy | normal | fast\n');
  assert.equal(await fails(dir, ['workers-preset', '--name', 'fast', '--only', 'Both']),
    'ошибка: --only должен быть upload или download (получено both)\n');

  assert.deepEqual(await ok(dir, ['rate-get']), { default: 250, max: 100000, rateLimitKbps: 250 });
  assert.deepEqual(await ok(dir, ['rate-set', '--kbps', ' 200000 ']), { default: 250, max: 100000, rateLimitKbps: 100000 });
  assert.equal(await fails(dir, ['rate-set', '--kbps', '-5']), 'ошибка: --kbps: нужно целое число кбит/с (0 — без лимита)\n');
  assert.deepEqual(await ok(dir, ['rate-set', '--kbps', '0']), { default: 250, max: 100000, rateLimitKbps: 0 });
  assert.deepEqual(await ok(dir, ['rate-get']), { default: 250, max: 100000, rateLimitKbps: 0 });

  assert.equal(await fails(dir, ['workers-auto']), 'ошибка: хранилище не настроено (blob-set)\n');
  const folder = path.join(tempDir(), 'probe');
  await ok(dir, ['blob-set', '--password', password, '--kind', 'local', '--dir', folder]);
  const probe = await ok(dir, ['workers-auto', '--probe-kb', '1']);
  assert.equal(probe.probeBytes, 16384);
  assert.equal(probe.store, `локальная папка ${folder}`);
  assert.deepEqual(probe.errors, []);
  assert.equal(probe.applied, undefined);
  assert.ok(probe.uploadKbps > 0 && probe.downloadKbps > 0);
  for (const [speed, n] of [[probe.uploadKbps, probe.recommendedUpload], [probe.downloadKbps, probe.recommendedDownload]])
    assert.equal(n, Math.min(16, Math.max(1, Math.round(speed / 1024))));
  assert.equal(fs.readdirSync(folder).length, 1, 'the probe chunk stays in the store');
  const applied = await ok(dir, ['workers-auto', '--probe-kb', '100000', '--apply']);
  assert.equal(applied.probeBytes, 4194304);
  assert.deepEqual(applied.applied, [applied.recommendedUpload, applied.recommendedDownload]);
  assert.deepEqual(await ok(dir, ['workers-get']), { downloadWorkers: applied.recommendedDownload, uploadWorkers: applied.recommendedUpload });
  assert.deepEqual(JSON.parse(meta(dir, 'workers_auto_report')), applied);

  const token = 'секрет-токен';
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--base', 'http://127.0.0.1:1', '--token', token], { secrets: [token] });
  assert.equal(await fails(dir, ['workers-auto']), 'ошибка: в конфиге хранилища есть зашифрованные секреты (ключ/токен): нужен --password\n');
});
