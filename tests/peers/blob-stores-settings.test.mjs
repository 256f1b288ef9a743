// Worker and rate settings through twctl, the throughput probe, and probe reads of an HTTP pin
// service that answers badly.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { password, tempDir, node, ok, fails, meta } from './lib/blob-peer.mjs';
import { startPinServer } from './lib/pin-server.mjs';

const servers = [];
after(() => Promise.all(servers.map((s) => s.stop())));

test('HTTP pin answers that are redirects, too large, cut short or errors fail the probe read with a message', async () => {
  const pin = await startPinServer();
  servers.push(pin);
  const dir = await node();
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--base', pin.base]);
  const cases = [
    ['redirect', (res) => { res.writeHead(302, { location: 'http://127.0.0.1:1/x' }); res.end(); }, /^HTTP-пин GET [0-9a-f]{64}: HTTP status 302/],
    ['error', (res) => { res.writeHead(500); res.end('boom'); }, /^HTTP-пин GET [0-9a-f]{64}: HTTP status 500$/],
    ['too large', (res) => { res.writeHead(200); res.end(Buffer.alloc(300000)); }, /^HTTP-пин чтение ответа: /],
    ['cut short', (res) => { res.writeHead(200, { 'content-length': '100000' }); res.write(Buffer.alloc(10)); setTimeout(() => res.destroy(), 20); }, /^HTTP-пин GET [0-9a-f]{64}: .+/],
  ];
  for (const [name, answer, message] of cases) {
    pin.hook = (req, res) => (req.method === 'GET' ? (answer(res), true) : false);
    const r = await ok(dir, ['workers-auto', '--probe-kb', '16', '--apply']);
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
