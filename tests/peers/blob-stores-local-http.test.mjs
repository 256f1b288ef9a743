// Local folder and HTTP pin stores through twctl.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { password, tempDir, node, ok, fails, nodeWithPack, meta, assertNotStored, fileRows, refusedPort } from './lib/blob-peer.mjs';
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
  const { port } = await refusedPort();
  await ok(dir, ['blob-set', '--password', password, '--kind', 'http', '--token', token, '--proxy', `http://127.0.0.1:${port}`], { secrets });
  assert.match(await fails(dir, ['files-upload', '--password', password], { secrets }),
    /^ошибка: загрузка в хранилище не удалась \(([0-9a-f]{64}): HTTP-пин PUT \1: .+\)\n$/);
});

test('store URLs are printed with their passwords hidden by blob-set and blob-status, and stored sealed', async () => {
  const dir = await node();
  const secret = `Zq9${crypto.randomBytes(6).toString('hex')}`;
  const secrets = [secret];
  const cases = [
    [['--kind', 'http', '--base', `http://user:${secret}@127.0.0.1:1/`], { base: 'http://user:***@127.0.0.1:1' }],
    [['--kind', 's3', '--endpoint', `http://key:${secret}@127.0.0.1:2`], { endpoint: 'http://key:***@127.0.0.1:2' }],
    [['--kind', 'ipfs', '--api', `http://op:${secret}@127.0.0.1:3`, '--gateway', `http://${secret}@127.0.0.1:4`],
      { api: 'http://op:***@127.0.0.1:3', gateway: 'http://***@127.0.0.1:4' }],
  ];
  for (const [args, shown] of cases) {
    const set = await ok(dir, ['blob-set', '--password', password, ...args], { secrets });
    // Stored as shown; the password is sealed with the store's key and token.
    const stored = JSON.parse(meta(dir, 'blob_store'));
    for (const [k, v] of Object.entries(shown)) assert.equal(stored[k].replace(/\/+$/, ''), v, `${args[1]} stored ${k}`);
    assertNotStored(dir, secret);
    for (const store of [set.store, (await ok(dir, ['blob-status'], { secrets })).store,
      (await ok(dir, ['blob-status', '--password', password], { secrets })).store]) {
      for (const [k, v] of Object.entries(shown)) assert.equal(store[k], v, `${args[1]} ${k}`);
    }
  }
});
