// Pack files through twctl: every chunk opens with an independent cipher, limits, damage, rotation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { password, tempDir, ok, fails, node, enc, keysKey, readJson, openSection, openFile } from './lib/pack-peer.mjs';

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
