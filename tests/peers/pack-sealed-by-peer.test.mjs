// The node opens a pack and a file sealed by an independent peer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { password, tempDir, ok, fails, node, enc, keysKey, readJson, openSection, openFile, packSignedBy } from './lib/pack-peer.mjs';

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
  // The peer's file carries no signature; the node's rotation writes it signed.
  assert.equal(packSignedBy(path.join(dir, 'pack.enc.json')), false);
  const rot = await ok(dir, ['pack-rotate', '--password', password, '--scope', 'summary']);
  assert.deepEqual(rot.rotatedSections, ['summary']);
  assert.equal(openSection(dir, 'summary'), sections.summary);
  assert.ok(packSignedBy(path.join(dir, 'pack.enc.json')));
});
