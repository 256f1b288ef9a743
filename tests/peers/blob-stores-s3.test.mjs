// The S3 store through twctl against s3rver behind a front that checks every SigV4 signature.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { password, tempDir, ok, fails, nodeWithPack, meta, assertNotStored, fileRows } from './lib/blob-peer.mjs';
import { startS3Front } from './lib/s3-front.mjs';

let s3;
before(async () => { s3 = await startS3Front({ bucket: null, accessKey: 'AKIDNODE', secretKey: `sk/${crypto.randomBytes(16).toString('base64')}` }); });
after(() => s3 && s3.stop());

const sidecarOf = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'pack.presigned.json'), 'utf8'));

async function assertLinksServe(sidecar, pack) {
  assert.deepEqual(Object.keys(sidecar.urls), [...pack.chunkIds].sort());
  for (const [id, url] of Object.entries(sidecar.urls)) {
    assert.ok(url.startsWith(`${s3.endpoint}/tarnwick/tarnwick-chunks/${id}?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDNODE%2F`), url);
    const res = await fetch(url);
    assert.equal(res.status, 200, url);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(pack.sealed.get(id)), `link of ${id}`);
  }
}

test('S3: sealed secret, bucket made, signed uploads read back, presigned links valid at the front, refresh', async () => {
  const pack = await nodeWithPack();
  const { dir } = pack;
  const secrets = [s3.secretKey];
  const set = await ok(dir, ['blob-set', '--password', password, '--kind', 's3', '--endpoint', ` ${s3.endpoint}/ `, '--bucket', 'tarnwick',
    '--access-key', s3.accessKey, '--secret-key', s3.secretKey, '--presign', '--presign-secs', '3600'], { secrets });
  assert.equal(set.hasSecrets, true);
  assert.equal(set.store.kind, 's3');
  assertNotStored(dir, s3.secretKey);
  assert.ok(!meta(dir, 'blob_store').includes(s3.secretKey));
  const status = await ok(dir, ['blob-status', '--password', password], { secrets });
  assert.deepEqual([status.configured, status.hasSecretKey, status.hasToken], [true, true, false]);

  const ensured = await ok(dir, ['blob-ensure', '--password', password], { secrets });
  assert.deepEqual(ensured, { ok: true, store: `S3 ${s3.endpoint}/tarnwick` });
  // Again, on the bucket that exists now.
  assert.deepEqual(await ok(dir, ['blob-ensure', '--password', password], { secrets }), ensured);

  const report = await ok(dir, ['files-upload', '--password', password], { secrets });
  assert.equal(report.uploaded, 6);
  assert.equal(report.bytes, pack.bytes);
  assert.equal(report.store, `S3 ${s3.endpoint}/tarnwick · presigned-ссылок: 6`);
  assert.equal(s3.refusals, 0, 'the front accepted every signature');
  for (const [id, bytes] of pack.sealed) {
    const stored = await s3.objectBytes(`tarnwick-chunks/${id}`, 'tarnwick');
    assert.ok(stored && stored.equals(bytes), `object of ${id}`);
  }
  const puts = s3.requests.filter((r) => r.method === 'PUT' && r.url.includes('/tarnwick-chunks/'));
  for (const r of puts) {
    assert.equal(r.headers['x-amz-content-sha256'], r.bodySha256);
    assert.match(r.headers.authorization, /^AWS4-HMAC-SHA256 Credential=AKIDNODE\/\d{8}\/us-east-1\/s3\/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=[0-9a-f]{64}$/);
  }
  assert.deepEqual(new Set(fileRows(dir)), new Set(['uploaded']));

  const sidecarPath = path.join(dir, 'pack.presigned.json');
  assert.equal(fs.statSync(sidecarPath).mode & 0o777, 0o600);
  const sidecar = sidecarOf(dir);
  assert.equal(sidecar.v, '1');
  assert.equal(sidecar.expiresAt - sidecar.updatedAt, 3600);
  await assertLinksServe(sidecar, pack);
  const [someId, someUrl] = Object.entries(sidecar.urls)[0];
  const forged = someUrl.replace(/X-Amz-Signature=(.)/, (m, c) => `X-Amz-Signature=${c === '0' ? '1' : '0'}`);
  assert.equal((await fetch(forged)).status, 403);
  assert.equal((await fetch(someUrl.replace('X-Amz-Expires=3600', 'X-Amz-Expires=7200'))).status, 403);
  assert.equal((await fetch(someUrl, { headers: { range: 'bytes=-40' } })).status, 206);
  assert.equal(s3.refusals, 2, 'only the two altered links were refused');

  // A second upload puts the same objects again and nothing else.
  s3.requests.length = 0;
  await ok(dir, ['files-upload', '--password', password], { secrets });
  const again = s3.requests.filter((r) => r.method === 'PUT' && r.url.includes('/tarnwick-chunks/'));
  assert.deepEqual(new Set(again.map((r) => r.url)), new Set(puts.map((r) => r.url)));
  for (const r of again) assert.equal(r.bodySha256, r.url.split('/').pop());

  // Refresh: keys from an owner-only file; a file that others can read is refused first.
  fs.chmodSync(sidecarPath, 0o644);
  assert.equal(await fails(dir, ['s3-presign-refresh']),
    'ошибка: нужны ключи S3: --creds-file/--access-key+--secret-key или TARNWICK_S3_ACCESS_KEY/TARNWICK_S3_SECRET_KEY (иначе --password)\n');
  const creds = path.join(tempDir(), 'creds.json');
  fs.writeFileSync(creds, JSON.stringify({ accessKey: s3.accessKey, secretKey: s3.secretKey }));
  fs.chmodSync(creds, 0o644);
  assert.equal(await fails(dir, ['s3-presign-refresh', '--creds-file', creds], { secrets }),
    `ошибка: ${creds}: права 644 — файл с ключами должен быть доступен только владельцу (chmod 600)\n`);
  fs.chmodSync(creds, 0o600);
  const refreshed = await ok(dir, ['s3-presign-refresh', '--creds-file', creds, '--secs', '600'], { secrets });
  assert.deepEqual({ ...refreshed, expiresAt: 0 },
    { chunks: 6, credsSource: 'file', errors: [], expiresAt: 0, secs: 600, sidecar: sidecarPath, urls: 6 });
  assert.equal(fs.statSync(sidecarPath).mode & 0o777, 0o600);
  const renewed = sidecarOf(dir);
  assert.equal(renewed.expiresAt, refreshed.expiresAt);
  assert.equal(renewed.expiresAt - renewed.updatedAt, 600);
  assert.ok(renewed.urls[someId].includes('X-Amz-Expires=600&'));
  await assertLinksServe(renewed, pack);

  const env = await ok(dir, ['s3-presign-refresh'], { env: { TARNWICK_S3_ACCESS_KEY: ` ${s3.accessKey} `, TARNWICK_S3_SECRET_KEY: `${s3.secretKey}\n` }, secrets });
  assert.equal(env.credsSource, 'env');
  assert.equal((await ok(dir, ['s3-presign-refresh', '--password', password], { secrets })).credsSource, 'config');
  await assertLinksServe(sidecarOf(dir), pack);
  assert.equal(s3.refusals, 2);
});

test('S3 with a wrong secret: the front refuses the signature and the node says what failed', async () => {
  const pack = await nodeWithPack();
  const { dir } = pack;
  const wrong = `wrong-${crypto.randomBytes(8).toString('hex')}`;
  const secrets = [wrong, s3.secretKey];
  await ok(dir, ['blob-set', '--password', password, '--kind', 's3', '--endpoint', s3.endpoint, '--bucket', 'wrongkey',
    '--access-key', s3.accessKey, '--secret-key', wrong, '--presign'], { secrets });
  const refusedBefore = s3.refusals;
  assert.equal(await fails(dir, ['blob-ensure', '--password', password], { secrets }), 'ошибка: S3 создать бакет wrongkey: HTTP status 403\n');
  assert.equal(await fails(dir, ['files-upload', '--password', password], { secrets }), 'ошибка: S3 создать бакет wrongkey: HTTP status 403\n');
  const probe = await ok(dir, ['workers-auto', '--password', password, '--probe-kb', '16'], { secrets });
  assert.match(probe.errors[0], /^проба записи: S3 PUT tarnwick-chunks\/[0-9a-f]{64}: HTTP status 403$/);
  assert.match(probe.errors[1], /^проба чтения: S3 GET tarnwick-chunks\/[0-9a-f]{64}: HTTP status 403$/);
  assert.ok(s3.refusals >= refusedBefore + 4);
  assert.ok(s3.requests.filter((r) => r.refused === 'SignatureDoesNotMatch').length >= 4);
  assert.deepEqual(new Set(fileRows(dir)), new Set(['local']));
  assert.equal(fs.existsSync(path.join(dir, 'pack.presigned.json')), false);
});
