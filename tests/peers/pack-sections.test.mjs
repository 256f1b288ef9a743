// The private pack through twctl: sections round-trip and open with an independent cipher.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { password, tempDir, ok, fails, node, enc, keysKey, readJson, openSection, openFile, packSignedBy } from './lib/pack-peer.mjs';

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
  // Signed by the node's key over what the file says: a change of any member breaks it.
  const packFile = path.join(dir, 'pack.enc.json');
  assert.ok(packSignedBy(packFile));
  const edited = path.join(tempDir(), 'edited.json');
  fs.writeFileSync(edited, JSON.stringify({ ...readJson(packFile), updatedAt: '2099-01-01T00:00:00Z' }));
  assert.equal(packSignedBy(edited), false);
  assert.equal(fs.statSync(path.join(dir, 'pack.keys.json')).mode & 0o777, 0o600);
  const out = path.join(tempDir(), 'pack-copy.json');
  const exp = await ok(dir, ['pack-export', '--out', out]);
  assert.deepEqual(exp, { from: path.join(dir, 'pack.enc.json'), ok: true, to: out });
  assert.deepEqual(fs.readFileSync(out), fs.readFileSync(path.join(dir, 'pack.enc.json')));
  const missing = path.join(dir, 'no-such-dir', 'x.json');
  assert.match(await fails(dir, ['pack-export', '--out', missing]), new RegExp(`^ошибка: ${path.join(dir, 'pack.enc.json')}: нет такого файла или каталога \\(No such file or directory, os error 2\\)`));

  // Only --files: the note changes, the sections stay, the storage report is printed.
  const report = await ok(dir, ['pack-set', '--password', password, '--files', 'дипломы по запросу']);
  assert.deepEqual(report, { bytes: 0, files: 0, photo: null, rows: [], store: null });
  assert.equal(JSON.parse(openSection(dir, 'files')).note, 'дипломы по запросу');
  await ok(dir, ['pack-set', '--password', password, '--files', '   ']);
  assert.equal(openSection(dir, 'files'), '{"v":"1","files":[]}');
  assert.ok(packSignedBy(packFile));
  assert.equal(openSection(dir, 'summary'), summary);
});
