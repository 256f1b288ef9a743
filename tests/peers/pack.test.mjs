// The private pack and its files through twctl, checked by an independent peer: the sections
// and every chunk are opened from the files on disk with @noble/ciphers and @noble/hashes, and a
// pack sealed here is opened by the node.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { runProgram } from './lib/peer-process.mjs';

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const secretHex = '5d'.repeat(32);
const password = 'пароль-для-пакета';
const dirs = [];
after(() => dirs.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-pack-'));
  dirs.push(d);
  return d;
}
const run = (dir, args) => runProgram(twctl, ['--data-dir', dir, ...args]);
async function ok(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}
async function fails(dir, args) {
  const r = await run(dir, args);
  assert.equal(r.code, 1, `${args.join(' ')} should fail: ${r.out}`);
  return r.err;
}
async function node() {
  const dir = tempDir();
  await ok(dir, ['identity-import', '--secret', secretHex, '--password', password]);
  return dir;
}

const b64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const enc = (u8) => Buffer.from(u8).toString('base64');
const keysKey = () => sha256(concatBytes(hexToBytes(secretHex), utf8ToBytes('tarnwick-pack-keys-v1')));
const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));

// The peer's own opening of the node's files.
function openKeys(dir) {
  const kf = readJson(path.join(dir, 'pack.keys.json'));
  const inner = xchacha20poly1305(keysKey(), b64(kf.nonce), utf8ToBytes(`pack-keys:v1:${kf.packId}`)).decrypt(b64(kf.ciphertext));
  return { packId: kf.packId, keys: JSON.parse(Buffer.from(inner).toString('utf8')).keys };
}
function openSection(dir, id) {
  const pack = readJson(path.join(dir, 'pack.enc.json'));
  const { packId, keys } = openKeys(dir);
  assert.equal(packId, pack.id);
  const env = pack.envelopes.find((e) => e.id === id);
  const plain = xchacha20poly1305(b64(keys[id]), b64(env.nonce), utf8ToBytes(`pack:v1:${pack.id}:${id}`)).decrypt(b64(env.ciphertext));
  assert.equal(bytesToHex(sha256(plain)), env.hash);
  assert.equal(env.size, plain.length);
  return Buffer.from(plain).toString('utf8');
}
function openFile(dir, entry) {
  const pack = readJson(path.join(dir, 'pack.enc.json'));
  const parts = entry.chunks.map((id, i) => {
    const sealed = new Uint8Array(fs.readFileSync(path.join(dir, 'pack-files', id)));
    assert.equal(bytesToHex(sha256(sealed)), id);
    const aad = utf8ToBytes(`pack:v1:${pack.id}:file:${entry.id}:chunk:${i}`);
    return xchacha20poly1305(b64(entry.key), sealed.subarray(0, 24), aad).decrypt(sealed.subarray(24));
  });
  const whole = Buffer.concat(parts);
  assert.equal(bytesToHex(sha256(whole)), entry.sha256);
  return whole;
}

test('sections round-trip and open with an independent cipher', async () => {
  const dir = await node();
  const empty = await ok(dir, ['pack-status']);
  assert.deepEqual({ ...empty, path: undefined }, { exists: false, packId: null, updatedAt: null, sections: [], path: undefined });
  assert.match(await fails(dir, ['pack-set', '--password', password]), /укажите хотя бы одну секцию \(--summary/);
  assert.equal(await fails(dir, ['pack-load', '--password', 'не тот']), 'ошибка: неверный пароль или повреждённый keystore\n');
  assert.equal(await fails(dir, ['pack-load', '--password', password]), 'ошибка: приватный пакет ещё не создан\n');

  const summary = 'Иван Петров, инженер. Связь: ivan@example.org\n«кавычки» и ё';
  const m = await ok(dir, ['pack-set', '--password', password, '--summary', summary, '--experience', 'Пять лет в разработке']);
  assert.deepEqual(m.sections.map((s) => s.id), ['experience', 'summary']);
  assert.equal(m.sections[1].title, 'О себе и контакты');
  const loaded = await ok(dir, ['pack-load', '--password', password]);
  assert.deepEqual(loaded.map((s) => [s.id, s.content]), [['summary', summary], ['experience', 'Пять лет в разработке']]);
  const status = await ok(dir, ['pack-status']);
  assert.equal(status.exists, true);
  assert.equal(status.packId, m.id);
  assert.equal(status.path, path.join(dir, 'pack.enc.json'));

  assert.equal(openSection(dir, 'summary'), summary);
  assert.equal(fs.statSync(path.join(dir, 'pack.keys.json')).mode & 0o777, 0o600);
  const out = path.join(tempDir(), 'pack-copy.json');
  const exp = await ok(dir, ['pack-export', '--out', out]);
  assert.deepEqual(exp, { from: path.join(dir, 'pack.enc.json'), ok: true, to: out });
  assert.deepEqual(fs.readFileSync(out), fs.readFileSync(path.join(dir, 'pack.enc.json')));
  const missing = path.join(dir, 'no-such-dir', 'x.json');
  assert.match(await fails(dir, ['pack-export', '--out', missing]), new RegExp(`^ошибка: ${path.join(dir, 'pack.enc.json')}: No such file`));

  // Only --files: the note changes, the sections stay, the storage report is printed.
  const report = await ok(dir, ['pack-set', '--password', password, '--files', 'дипломы по запросу']);
  assert.deepEqual(report, { bytes: 0, files: 0, photo: null, rows: [], store: null });
  assert.equal(JSON.parse(openSection(dir, 'files')).note, 'дипломы по запросу');
  await ok(dir, ['pack-set', '--password', password, '--files', '   ']);
  assert.equal(openSection(dir, 'files'), '{"v":"1","files":[]}');
  assert.equal(openSection(dir, 'summary'), summary);
});

test('files of 0 B, 256 KiB, 256 KiB + 1 and 100 MiB round-trip and every chunk opens independently', async () => {
  const dir = await node();
  await ok(dir, ['pack-set', '--password', password, '--summary', 'с']);
  const inDir = tempDir();
  assert.equal(await fails(dir, ['file-add', '--password', password, '--path', inDir]), `ошибка: ${inDir} — не файл\n`);
  const big = path.join(inDir, 'too-big.bin');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 104857601);
  assert.equal(await fails(dir, ['file-add', '--password', password, '--path', big]),
    'ошибка: файл 104857601 байт превышает лимит одного файла 104857600 байт\n');

  const entries = [];
  for (const size of [0, 262144, 262145, 104857600]) {
    const p = path.join(inDir, `f${size}.bin`);
    fs.writeFileSync(p, crypto.randomBytes(size));
    const e = await ok(dir, ['file-add', '--password', password, '--path', p, '--name', `файл ${size}`]);
    assert.equal(e.size, size);
    assert.equal(e.chunks.length, Math.ceil(size / 262144));
    assert.equal(e.mime, 'application/octet-stream');
    assert.deepEqual(openFile(dir, e), fs.readFileSync(p));
    const out = path.join(inDir, `out${size}`);
    assert.deepEqual(await ok(dir, ['file-export', '--password', password, '--file', e.id, '--out', out]), { bytes: size, ok: true, to: out });
    assert.ok(fs.readFileSync(out).equals(fs.readFileSync(p)), `export of ${size} bytes`);
    entries.push(e);
  }
  if (entries[2].chunks.length === 2) assert.equal(fs.statSync(path.join(dir, 'pack-files', entries[2].chunks[1])).size, 41);

  const index = JSON.parse(openSection(dir, 'files'));
  assert.deepEqual(index.files.map((f) => f.id), entries.map((e) => e.id));
  const listed = await ok(dir, ['file-list', '--password', password]);
  assert.equal(listed.files, 4);
  assert.equal(listed.bytes, 0 + 262144 + 262145 + 104857600);
  const mirror = await ok(dir, ['file-list']);
  assert.equal(mirror.note, 'без пароля — только локальное зеркало');
  assert.deepEqual(new Set(mirror.rows.map((r) => r.state)), new Set(['local']));

  assert.deepEqual(await ok(dir, ['file-remove', '--password', password, '--file', entries[3].id]), { ok: true, removed: entries[3].id });
  assert.ok(!fs.existsSync(path.join(dir, 'pack-files', entries[3].chunks[0])));
  assert.equal(await fails(dir, ['file-remove', '--password', password, '--file', entries[3].id]), `ошибка: файл ${entries[3].id} не найден\n`);

  // A missing or damaged cache chunk: the Russian message, nothing else changes.
  fs.renameSync(path.join(dir, 'pack-files', entries[2].chunks[1]), path.join(inDir, 'aside'));
  assert.match(await fails(dir, ['file-export', '--password', password, '--file', entries[2].id, '--out', path.join(inDir, 'x')]),
    new RegExp(`^ошибка: чанк ${entries[2].chunks[1]} не найден в кэше: `));
  fs.writeFileSync(path.join(dir, 'pack-files', entries[2].chunks[1]), Buffer.alloc(39));
  assert.equal(await fails(dir, ['file-export', '--password', password, '--file', entries[2].id, '--out', path.join(inDir, 'x')]),
    `ошибка: чанк ${entries[2].chunks[1]} не сходится по адресу (повреждён кэш)\n`);

  // Rotation re-seals the files; the peer opens the new chunks with the new keys.
  fs.renameSync(path.join(inDir, 'aside'), path.join(dir, 'pack-files', entries[2].chunks[1]));
  const rot = await ok(dir, ['pack-rotate', '--password', password]);
  assert.deepEqual(rot.rotatedSections, ['summary', 'files']);
  assert.equal(rot.rotatedFiles, 3);
  assert.equal(rot.rotatedChunks, 3);
  const rotated = JSON.parse(openSection(dir, 'files')).files;
  assert.notEqual(rotated[2].key, entries[2].key);
  assert.equal(openFile(dir, rotated[2]).length, 262145);
});

test('the node opens a pack and a file sealed by the peer', async () => {
  const dir = await node();
  const packId = bytesToHex(crypto.randomBytes(8));
  const seal = (key, aad, plain) => {
    const nonce = crypto.randomBytes(24);
    return { nonce, sealed: xchacha20poly1305(key, nonce, utf8ToBytes(aad)).encrypt(plain) };
  };
  const fileKey = crypto.randomBytes(32);
  const fileId = 'f' + bytesToHex(crypto.randomBytes(8));
  const content = crypto.randomBytes(300000);
  fs.mkdirSync(path.join(dir, 'pack-files'));
  const chunks = [];
  for (let i = 0; i * 262144 < content.length; i++) {
    const { nonce, sealed } = seal(fileKey, `pack:v1:${packId}:file:${fileId}:chunk:${i}`, content.subarray(i * 262144, (i + 1) * 262144));
    const bytes = concatBytes(nonce, sealed);
    const id = bytesToHex(sha256(bytes));
    fs.writeFileSync(path.join(dir, 'pack-files', id), bytes);
    chunks.push(id);
  }
  const index = JSON.stringify({ v: '1', files: [{ id: fileId, kind: 'file', name: 'от пира.bin', mime: 'application/octet-stream',
    size: content.length, sha256: bytesToHex(sha256(content)), chunkSize: 262144, chunks, key: enc(fileKey) }] });
  const sections = { summary: 'Текст, запечатанный пиром', files: index };
  const keys = {};
  const envelopes = [];
  for (const id of Object.keys(sections).sort()) {
    const key = crypto.randomBytes(32);
    keys[id] = enc(key);
    const plain = utf8ToBytes(sections[id]);
    const { nonce, sealed } = seal(key, `pack:v1:${packId}:${id}`, plain);
    envelopes.push({ id, nonce: enc(nonce), ciphertext: enc(sealed), size: plain.length, hash: bytesToHex(sha256(plain)) });
  }
  const now = new Date().toISOString().replace('Z', '+00:00');
  fs.writeFileSync(path.join(dir, 'pack.enc.json'), JSON.stringify({ v: '1', id: packId, owner: '', createdAt: now, updatedAt: now, envelopes }, null, 2));
  const k = seal(keysKey(), `pack-keys:v1:${packId}`, utf8ToBytes(JSON.stringify({ keys })));
  fs.writeFileSync(path.join(dir, 'pack.keys.json'), JSON.stringify({ v: '1', packId, nonce: enc(k.nonce), ciphertext: enc(k.sealed) }, null, 2));

  const loaded = await ok(dir, ['pack-load', '--password', password]);
  assert.deepEqual(loaded.map((s) => [s.id, s.content]), [['summary', sections.summary], ['files', index]]);
  const out = path.join(tempDir(), 'back.bin');
  await ok(dir, ['file-export', '--password', password, '--file', fileId, '--out', out]);
  assert.ok(fs.readFileSync(out).equals(content));
  const listed = await ok(dir, ['file-list', '--password', password]);
  assert.equal(listed.rows[0].name, 'от пира.bin');

  // Tampered key file: the Russian message, the files untouched.
  const before = fs.readFileSync(path.join(dir, 'pack.keys.json'));
  const bad = readJson(path.join(dir, 'pack.keys.json'));
  bad.packId = '0000000000000000';
  fs.writeFileSync(path.join(dir, 'pack.keys.json'), JSON.stringify(bad));
  assert.equal(await fails(dir, ['pack-load', '--password', password]), 'ошибка: не удалось расшифровать ключи пакета (не тот keystore?)\n');
  fs.writeFileSync(path.join(dir, 'pack.keys.json'), before);
  const rot = await ok(dir, ['pack-rotate', '--password', password, '--scope', 'summary']);
  assert.deepEqual(rot.rotatedSections, ['summary']);
  assert.equal(openSection(dir, 'summary'), sections.summary);
});
