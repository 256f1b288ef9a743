// Granted files end to end on two data directories and a real relay: the candidate uploads to
// each store kind (local folder, HTTP pin, S3 behind a SigV4 front, offline js-ipfs) and grants
// whole files and a chunk range; the employer fetches them, again from its cache, and resumes a
// presigned download cut in the middle. Hostile grants from an independent peer, the profile
// photo with ImageMagick's own Lanczos resize as the reference, and both collectors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { getPublicKey } from 'nostr-tools/pure';
import { wrapEvent } from 'nostr-tools/nip59';
import { hexToBytes, randomBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { runProgram, startPeer } from './lib/peer-process.mjs';
import { sharedX, wrapKey, seal } from './lib/grant-peer.mjs';
import { startS3Front } from './lib/s3-front.mjs';
import { startPinServer } from './lib/pin-server.mjs';
import { startIpfsDaemon } from './lib/ipfs-daemon.mjs';

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const password = 'файлы-пароль';
const sk = { cand: '3a'.repeat(32), emp: '4b'.repeat(32) };
const pk = Object.fromEntries(Object.entries(sk).map(([k, v]) => [k, getPublicKey(hexToBytes(v))]));
const EMP_ACCESS = 'AKEMPLOYEROWN';
const EMP_SECRET = 'employer-own-s3-secret-never-sent';
const EMP_TOKEN = 'employer-own-bearer-token';
const secrets = [EMP_SECRET, EMP_TOKEN, password];
const dirs = [];
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-granted-'));
  dirs.push(d);
  return d;
}

async function run(dir, args) {
  const r = await runProgram(twctl, ['--data-dir', dir, ...args]);
  for (const s of secrets.slice(0, 2)) assert.ok(!r.out.includes(s) && !r.err.includes(s), `${args[0]} printed a secret`);
  return r;
}
async function ok(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
async function fails(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err.trim();
}

let relay;
let cand;
let emp;
let requestId;
const files = {};
const plain = {};

async function node(secret, url) {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secret, '--password', password]);
  await ok(dir, ['relays-replace', '--url', url]);
  await ok(dir, ['rate-set', '--kbps', '0']);
  return dir;
}

async function publish(event) {
  const r = await Relay.connect(relay.info.urls[0]);
  try { await r.publish(event); } finally { r.close(); }
}

before(async () => {
  relay = await startPeer('real-relay.mjs', ['--count', '1', '--auth']);
  const url = relay.info.urls[0];
  [cand, emp] = await Promise.all([node(sk.cand, url), node(sk.emp, url)]);
  await ok(cand, ['pack-set', '--password', password, '--summary', 'кандидат']);
  const src = tempDir();
  for (const [name, size] of [['резюме.bin', 600000], ['письмо.txt', 5000], ['архив.bin', 1100000]]) {
    const p = path.join(src, name);
    plain[name] = crypto.randomBytes(size);
    fs.writeFileSync(p, plain[name]);
    files[name] = await ok(cand, ['file-add', '--password', password, '--path', p]);
  }
  assert.equal(files['архив.bin'].chunks.length, 5);
  await ok(emp, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'files', '--purpose', 'файлы']);
  const rows = await ok(cand, ['requests-fetch', '--password', password]);
  assert.equal(rows.length, 1);
  requestId = rows[0].id;
});

after(async () => {
  await relay?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// Approves the request again with the files as they stand and fetches the grant.
async function grantAndFetch({ wholeSection = false } = {}) {
  const specs = wholeSection ? [] : ['--files', `${files['резюме.bin'].id},${files['письмо.txt'].id},${files['архив.bin'].id}:1-3`];
  const approved = await ok(cand, ['request-approve', '--password', password, '--request', requestId, '--scope', 'files', ...specs]);
  const got = await ok(emp, ['grants-fetch', '--password', password]);
  assert.ok(got.some((g) => g.id === approved.grantId));
  return approved.grantId;
}

function checkFetched(out, list) {
  assert.deepEqual(list.map((f) => f.name), ['резюме.bin', 'письмо.txt', 'архив.bin']);
  assert.ok(fs.readFileSync(path.join(out, 'резюме.bin')).equals(plain['резюме.bin']));
  assert.ok(fs.readFileSync(path.join(out, 'письмо.txt')).equals(plain['письмо.txt']));
  const part = list[2];
  assert.deepEqual([part.partial, part.rangeStart, part.rangeEnd, part.chunks], [true, 1, 3, 3]);
  assert.equal(part.path, path.join(out, 'архив.bin.part-1-3'));
  assert.ok(fs.readFileSync(part.path).equals(plain['архив.bin'].subarray(262144, 4 * 262144)));
  assert.deepEqual(Object.keys(list[0]).sort(), ['bytes', 'chunks', 'id', 'name', 'partial', 'path', 'rangeEnd', 'rangeStart']);
}

const empCache = () => path.join(emp, 'pack-files');
async function fetchInto(grant) {
  const out = tempDir();
  const list = await ok(emp, ['files-fetch', '--password', password, '--grant', grant, '--out', path.join(out, 'new', 'dir')]);
  return { out: path.join(out, 'new', 'dir'), list };
}

test('local folder and HTTP pin stores: whole files, a range, the cache without network', async () => {
  const store = tempDir();
  await ok(cand, ['blob-set', '--password', password, '--kind', 'local', '--dir', store]);
  assert.equal((await ok(cand, ['files-upload', '--password', password])).uploaded, 9);
  // The whole "files" section through the candidate's pack file, then single files.
  const whole = await grantAndFetch({ wholeSection: true });
  assert.match(await fails(emp, ['files-fetch', '--password', password, '--grant', whole, '--out', tempDir()]), /^ошибка: /);
  const viaPack = await ok(emp, ['files-fetch', '--password', password, '--grant', whole, '--out', tempDir(),
    '--pack-file', path.join(cand, 'pack.enc.json')]);
  assert.equal(viaPack.length, 3);
  assert.ok(fs.readFileSync(viaPack[2].path).equals(plain['архив.bin']));
  fs.rmSync(empCache(), { recursive: true, force: true });
  const local = await fetchInto(await grantAndFetch());
  checkFetched(local.out, local.list);

  const pin = await startPinServer({});
  let httpGrant;
  try {
    await ok(cand, ['blob-set', '--password', password, '--kind', 'http', '--base', pin.base]);
    await ok(cand, ['files-upload', '--password', password]);
    httpGrant = await grantAndFetch();
    fs.rmSync(empCache(), { recursive: true, force: true });
    const before = pin.requests.length;
    const got = await fetchInto(httpGrant);
    checkFetched(got.out, got.list);
    assert.equal(pin.requests.slice(before).filter((r) => r.method === 'GET').length, 3 + 1 + 3);
  } finally {
    await pin.stop();
  }
  // The pin service is gone: everything comes from the cache.
  fs.rmSync(store, { recursive: true, force: true });
  const again = await fetchInto(httpGrant);
  checkFetched(again.out, again.list);
});

test('S3 with presigned links: a cut download resumes with Range and 206; own keys stay home', async () => {
  const s3 = await startS3Front({ bucket: 'cand-bucket' });
  try {
    // The employer's own S3 store is another bucket on the same service, with its own keys.
    await ok(emp, ['blob-set', '--password', password, '--kind', 's3', '--endpoint', s3.endpoint, '--bucket', 'emp-bucket',
      '--access-key', EMP_ACCESS, '--secret-key', EMP_SECRET]);
    await ok(cand, ['blob-set', '--password', password, '--kind', 's3', '--endpoint', s3.endpoint, '--bucket', 'cand-bucket',
      '--access-key', s3.accessKey, '--secret-key', s3.secretKey, '--presign']);
    const up = await ok(cand, ['files-upload', '--password', password]);
    assert.match(up.store, /presigned-ссылок: 9/);
    const grant = await grantAndFetch();
    fs.rmSync(empCache(), { recursive: true, force: true });

    const cutId = files['резюме.bin'].chunks[1];
    let cut = 0;
    s3.hook = async (req, res) => {
      if (cut || req.method !== 'GET' || !req.url.includes(cutId)) return false;
      cut = 1;
      const bytes = await s3.objectBytes(`tarnwick-chunks/${cutId}`, 'cand-bucket');
      res.writeHead(200, { 'content-length': bytes.length });
      res.write(bytes.subarray(0, 100000), () => res.socket.destroy());
      return true;
    };
    const first = await fails(emp, ['files-fetch', '--password', password, '--grant', grant, '--out', tempDir()]);
    assert.match(first, new RegExp(`^ошибка: presigned-ссылка не сработала \\(presigned GET: .*\\); своё хранилище: `));
    assert.equal(fs.statSync(path.join(empCache(), `${cutId}.part`)).size, 100000);

    const got = await fetchInto(grant);
    checkFetched(got.out, got.list);
    const resumed = s3.requests.filter((r) => r.url.includes(cutId) && r.method === 'GET').at(-1);
    assert.equal(resumed.headers.range, 'bytes=100000-');
    assert.ok(!fs.existsSync(path.join(empCache(), `${cutId}.part`)));
    // The fallback to the candidate's bucket never carried the employer's own key.
    assert.ok(s3.requests.every((r) => !(r.headers.authorization || '').includes(EMP_ACCESS)));
    assert.ok(s3.requests.every((r) => !r.url.includes(EMP_ACCESS)));
  } finally {
    s3.hook = null;
    await s3.stop();
  }
});

// The pack id of the grants built here (a well-formed one: others are refused on receipt).
const HOSTILE_PACK = 'c0'.repeat(8);

// Chunks sealed the way the candidate would, for grants built here.
function sealChunk(key, packId, fileId, index, bytes) {
  const nonce = randomBytes(24);
  const ad = utf8ToBytes(`pack:v1:${packId}:file:${fileId}:chunk:${index}`);
  return Buffer.concat([nonce, xchacha20poly1305(key, nonce, ad).encrypt(bytes)]);
}

// A grant of one sealed index, gift-wrapped by the candidate for the employer.
async function sendGrant(id, index) {
  const packId = HOSTILE_PACK;
  const shared = sharedX(sk.cand, pk.emp);
  const indexKey = randomBytes(32);
  const keyWrap = seal(wrapKey(shared, packId, 'files:index'), indexKey, packId, 'files:index');
  const sealed = seal(indexKey, utf8ToBytes(JSON.stringify(index)), packId, 'files:index');
  const grant = { v: '1', id, candidate: pk.cand, employer: pk.emp, packId, scope: ['files'], createdAt: 1700000000,
    expiresAt: 0, wraps: [], files: { ids: index.files.map((f) => f.id).sort(), keyNonce: keyWrap.nonce,
      keyCiphertext: keyWrap.ciphertext, nonce: sealed.nonce, ciphertext: sealed.ciphertext } };
  await publish(wrapEvent({ kind: 30080, content: JSON.stringify(grant) }, hexToBytes(sk.cand), pk.emp));
  const rows = await ok(emp, ['grants-fetch', '--password', password]);
  assert.ok(rows.some((g) => g.id === id), `grant ${id} stored`);
}

test('hostile grants: traversal ids and names stay inside, a look-alike store gets no secret', async () => {
  const chunks = new Map();
  const seen = [];
  const evil = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url} ${JSON.stringify(req.headers)}`);
    const id = req.url.split('/').pop();
    const body = chunks.get(id);
    res.writeHead(body ? 200 : 404, { 'content-length': body ? body.length : 0 });
    res.end(body);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const evilUrl = `http://127.0.0.1:${evil.address().port}`;
  try {
    // The employer's own store is an HTTP pin service with a bearer token.
    await ok(emp, ['blob-set', '--password', password, '--kind', 'http', '--base', `${evilUrl}/own`, '--token', EMP_TOKEN]);
    const key = randomBytes(32);
    const entries = ['../../escape.txt', '..', 'dir/../../x', 'dir/../../x'].map((name, i) => {
      const id = `f${String(i).padStart(16, '0')}`;
      const body = Buffer.from(`файл ${i}`);
      const sealed = sealChunk(key, HOSTILE_PACK, id, 0, body);
      chunks.set(sha(sealed), sealed);
      return { id, kind: 'file', name, mime: 'text/plain', size: body.length, sha256: sha(body), chunkSize: 262144,
        chunks: [sha(sealed)], key: Buffer.from(key).toString('base64') };
    });
    // A store on the same service as the employer's own, but not the same store.
    const store = { kind: 'http', base: evilUrl };
    await sendGrant('a1a1a1a1a1a1a1a1', { v: '1', store, files: entries });
    const parent = tempDir();
    const out = path.join(parent, 'out');
    const list = await ok(emp, ['files-fetch', '--password', password, '--grant', 'a1a1a1a1a1a1a1a1', '--out', out]);
    assert.deepEqual(fs.readdirSync(parent), ['out']);
    const names = fs.readdirSync(out).sort();
    assert.equal(names.length, 4);
    assert.ok(names.includes('escape.txt') && names.includes('file') && names.includes('x'));
    assert.ok(list.every((f) => path.dirname(f.path) === out));
    assert.equal(fs.readFileSync(list[3].path, 'utf8'), 'файл 3');
    assert.ok(seen.length > 0 && seen.every((s) => !s.includes(EMP_TOKEN) && !s.toLowerCase().includes('bearer')));

    // Chunk ids that are paths are refused before anything is read or written.
    const victim = path.join(parent, 'victim');
    fs.writeFileSync(victim, 'keep');
    const bad = [{ ...entries[0], chunks: [`../../${path.basename(parent)}/victim`] }];
    await sendGrant('b2b2b2b2b2b2b2b2', { v: '1', store, files: bad });
    const out2 = path.join(parent, 'out2');
    assert.equal(await fails(emp, ['files-fetch', '--password', password, '--grant', 'b2b2b2b2b2b2b2b2', '--out', out2]),
      'ошибка: в индексе недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры');
    assert.equal(fs.readFileSync(victim, 'utf8'), 'keep');
    assert.ok(!fs.existsSync(out2));
  } finally {
    evil.closeAllConnections?.();
    await new Promise((r) => evil.close(r));
  }
});

// CIDv1 (raw, sha2-256) of a chunk id, as the node names its blocks.
function rawCid(idHex) {
  const bytes = Buffer.concat([Buffer.from([0x01, 0x55, 0x12, 0x20]), Buffer.from(idHex, 'hex')]);
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let bits = 0;
  let value = 0;
  let out = 'b';
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  return out;
}

test('IPFS store: fetch through the node, then ipfs-gc unpins what the pack dropped', async () => {
  const ipfs = await startIpfsDaemon();
  try {
    await ok(cand, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', ipfs.api, '--gateway', ipfs.gateway]);
    await ok(cand, ['files-upload', '--password', password]);
    const grant = await grantAndFetch();
    fs.rmSync(empCache(), { recursive: true, force: true });
    const got = await fetchInto(grant);
    checkFetched(got.out, got.list);

    // The letter leaves the pack: its one chunk is the only unreferenced pin.
    const dropped = files['письмо.txt'].chunks[0];
    await ok(cand, ['file-remove', '--password', password, '--file', files['письмо.txt'].id]);
    const pinned = async () => {
      const r = await ipfs.rpc(`/api/v0/pin/ls?arg=${rawCid(dropped)}`);
      return r.ok;
    };
    assert.equal(await pinned(), true);
    const dry = await ok(cand, ['ipfs-gc', '--password', password, '--dry-run', '--repo-gc']);
    assert.deepEqual(dry, { api: ipfs.api, dryRun: true, errors: [], kept: 8, recorded: 9, referenced: 8, repoGc: false, unpinned: 1 });
    assert.equal(await pinned(), true);
    const real = await ok(cand, ['ipfs-gc', '--password', password, '--repo-gc']);
    assert.deepEqual([real.unpinned, real.repoGc, real.errors], [1, true, []]);
    assert.equal(await pinned(), false);
    // The sealed S3 key of an earlier configuration is still stored: without the password a
    // token must come from a source.
    assert.equal(await fails(cand, ['ipfs-gc']),
      'ошибка: в конфиге IPFS есть токен API: нужен --password (или --token-file/--token/TARNWICK_IPFS_TOKEN)');
    const again = await ok(cand, ['ipfs-gc', '--token', 'any']);
    assert.deepEqual([again.recorded, again.unpinned, again.repoGc], [8, 0, false]);
    assert.ok(!('skippedReason' in again));
  } finally {
    await ipfs.stop();
  }
});

test('chunks-gc: ages, dry run, the daily automatic run, and a node without references', async () => {
  const dir = path.join(cand, 'pack-files');
  const now = Date.now() / 1000;
  const orphan = (name, age) => {
    fs.writeFileSync(path.join(dir, name), 'x'.repeat(10));
    fs.utimesSync(path.join(dir, name), now - age, now - age);
  };
  orphan('a'.repeat(64), 590);  // young (the exact 599/600 edge is in the C++ tests)
  orphan('b'.repeat(64), 600);
  orphan(`${'c'.repeat(64)}.part`, 700);
  const dry = await ok(cand, ['chunks-gc', '--dry-run', 'false']);
  assert.deepEqual([dry.dryRun, dry.removed, dry.bytesFreed, dry.skippedYoung, dry.missing], [true, 2, 20, 1, 0]);
  assert.ok(!('skippedReason' in dry));
  assert.ok(fs.existsSync(path.join(dir, 'b'.repeat(64))));
  const real = await ok(cand, ['chunks-gc']);
  assert.deepEqual([real.removed, real.kept, real.scanned], [2, dry.kept, dry.scanned]);
  assert.ok(!fs.existsSync(path.join(dir, 'b'.repeat(64))) && fs.existsSync(path.join(dir, 'a'.repeat(64))));
  assert.equal((await ok(cand, ['chunks-gc', '--min-age-sec', '0'])).removed, 1);

  const auto = await ok(cand, ['chunks-gc', '--auto']);
  assert.equal(auto.ran, true);
  assert.equal(auto.report.dryRun, false);
  assert.deepEqual(await ok(cand, ['chunks-gc', '--auto']), { ran: false, reason: 'автосборка уже запускалась менее 24 часов назад' });
  // The employer never saved a file index: nothing is known to be referenced, nothing goes.
  const blind = await ok(emp, ['chunks-gc', '--min-age-sec', '0']);
  assert.equal(blind.skippedReason, 'нет сведений о ссылках: откройте «Пакет» и сохраните файлы');
  assert.equal(blind.removed, 0);
});

// ImageMagick's PSNR of two images (dB).
function psnr(a, b) {
  const r = spawnSync('compare', ['-metric', 'PSNR', a, b, 'null:'], { encoding: 'utf8' });
  return Number.parseFloat(r.stderr);
}
function identify(p) {
  return execFileSync('identify', ['-format', '%m %w %h', p], { encoding: 'utf8' }).trim();
}
// CRC-32 of PNG chunks.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

test('profile photo: PNG, JPEG, WebP and GIF, the thumbnail table, on and off, remove', async () => {
  const src = tempDir();
  const im = (args) => execFileSync('convert', args, { cwd: src });
  im(['-seed', '7', '-size', '800x600', 'plasma:fractal', '-blur', '0x2', 'wide.png']);
  im(['wide.png', '-quality', '92', 'wide.jpg']);
  im(['wide.png', 'wide.webp']);
  im(['wide.png', '-colors', '128', 'wide.gif']);
  im(['-seed', '8', '-size', '300x400', 'plasma:', 'tall.png']);
  im(['-size', '100x50', 'gradient:red-blue', 'tiny.png']);
  im(['-seed', '9', '-size', '900x900', 'xc:gray', '+noise', 'Random', 'noise.png']);
  const cases = [['wide.png', 192, 144], ['wide.jpg', 192, 144], ['wide.webp', 192, 144], ['wide.gif', 192, 144],
    ['tall.png', 144, 192], ['tiny.png', 100, 50]];
  for (const [name, w, h] of cases) {
    const entry = await ok(cand, ['photo-set', '--password', password, '--path', path.join(src, name)]);
    assert.equal(entry.kind, 'photo', name);
    const thumb = await ok(cand, ['photo-thumb']);
    assert.deepEqual(Object.keys(thumb).sort(), ['bytes', 'enabled', 'height', 'sourceSha256', 'width']);
    assert.deepEqual([thumb.width, thumb.height, thumb.enabled], [w, h, true], name);
    assert.equal(thumb.sourceSha256, sha(fs.readFileSync(path.join(src, name))));
    const out = path.join(src, `${name}.thumb.jpg`);
    const wrote = await ok(cand, ['photo-thumb', '--out', out]);
    assert.deepEqual(wrote, { bytes: thumb.bytes, enabled: true, height: h, ok: true, to: out, width: w });
    assert.equal(fs.statSync(out).size, thumb.bytes);
    assert.ok(thumb.bytes <= 24576);
    assert.equal(identify(out), `JPEG ${w} ${h}`);
    if (name === 'wide.png' || name === 'tall.png') {
      const ref = path.join(src, `${name}.ref.png`);
      im([name, '-filter', 'Lanczos', '-resize', `${w}x${h}!`, ref]);
      const db = psnr(out, ref);
      assert.ok(db >= 30, `${name}: PSNR ${db} dB against ImageMagick's Lanczos`);
    }
  }
  // Noise does not fit at 192 px and quality 80: the search goes on, the result stays in bounds.
  await ok(cand, ['photo-set', '--password', password, '--path', path.join(src, 'noise.png')]);
  const noisy = await ok(cand, ['photo-thumb', '--data-url']);
  assert.ok(noisy.bytes <= 24576);
  assert.match(noisy.dataUrl, /^data:image\/jpeg;base64,/);
  assert.equal(Buffer.from(noisy.dataUrl.split(',')[1], 'base64').length, noisy.bytes);

  const offed = await ok(cand, ['photo-thumb', '--off']);
  assert.equal(offed.ok, true);
  assert.equal(offed.photo.enabled, false);
  assert.deepEqual(Object.keys(offed.photo).sort(), ['bytes', 'dataUrl', 'enabled', 'height', 'sourceSha256', 'width']);
  assert.equal((await ok(cand, ['photo-thumb', '--on', '--off'])).photo.enabled, true);

  const got = await ok(cand, ['photo-get', '--password', password]);
  assert.equal(got.photo.kind, 'photo');
  const back = path.join(src, 'back.png');
  assert.deepEqual(await ok(cand, ['photo-get', '--password', password, '--out', back]),
    { bytes: fs.statSync(path.join(src, 'noise.png')).size, ok: true, to: back });
  assert.ok(fs.readFileSync(back).equals(fs.readFileSync(path.join(src, 'noise.png'))));

  // Bad input: truncated, a text file named .png, another extension, huge declared size.
  const jpg = fs.readFileSync(path.join(src, 'wide.jpg'));
  fs.writeFileSync(path.join(src, 'cut.jpg'), jpg.subarray(0, jpg.length >> 1));
  fs.writeFileSync(path.join(src, 'text.png'), 'не картинка');
  fs.writeFileSync(path.join(src, 'pic.bmp'), 'BM');
  const png = Buffer.from(fs.readFileSync(path.join(src, 'tiny.png')));
  png.writeUInt32BE(60000, 16);
  png.writeUInt32BE(60000, 20);
  png.writeUInt32BE(crc32(png.subarray(12, 29)), 29);
  fs.writeFileSync(path.join(src, 'huge.png'), png);
  for (const name of ['cut.jpg', 'text.png', 'huge.png']) {
    assert.match(await fails(cand, ['photo-set', '--password', password, '--path', path.join(src, name)]), /^ошибка: изображение: /, name);
  }
  assert.match(await fails(cand, ['photo-set', '--password', password, '--path', path.join(src, 'huge.png')]), /60000×60000/);
  assert.equal(await fails(cand, ['photo-set', '--password', password, '--path', path.join(src, 'pic.bmp')]),
    'ошибка: фотография должна быть одним из: image/jpeg, image/png, image/webp, image/gif (получено application/octet-stream)');
  assert.equal((await ok(cand, ['photo-thumb'])).sourceSha256, sha(fs.readFileSync(path.join(src, 'noise.png'))));

  assert.deepEqual(await ok(cand, ['photo-remove', '--password', password]), { ok: true });
  assert.equal(await fails(cand, ['photo-thumb']), 'ошибка: миниатюры нет: сначала установите фотографию (photo-set)');
  assert.deepEqual(await ok(cand, ['photo-get', '--password', password]), { photo: null });
  assert.equal(await fails(cand, ['photo-remove', '--password', password]), 'ошибка: в пакете нет фотографии');
});
