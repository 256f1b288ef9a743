// The own cards through twctl against two real relays, checked with nostr-tools: publishing
// with proof of work and its cache, fill and merge across two data directories of one key,
// pause, resume and delete with NIP-09, and the encrypted bundles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { useWebSocketImplementation } from 'nostr-tools/relay';
import { verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { getPow } from 'nostr-tools/nip13';
import { hexToBytes } from '@noble/hashes/utils.js';
import { runProgram, startPeer } from './lib/peer-process.mjs';
import { query } from './lib/relay-query.mjs';

useWebSocketImplementation(WebSocket);

const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
const secretHex = '3c'.repeat(32);
const pubkey = getPublicKey(hexToBytes(secretHex));
const password = 'пароль-для-карточек';
let relays;
let urls;
let keeper;  // a relay that stores deletion events instead of acting on them

const dirs = [];

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-cards-'));
  dirs.push(d);
  return d;
}

function run(dir, args) {
  return runProgram(twctl, ['--data-dir', dir, ...args]);
}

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

async function node(dir, extra = []) {
  await ok(dir, ['identity-import', '--secret', secretHex, '--password', password]);
  await ok(dir, ['relays-replace', '--url', [...urls, ...extra].join(',')]);
}


before(async () => {
  relays = await startPeer('real-relay.mjs', ['--count', '2']);
  urls = relays.info.urls;
  keeper = await startPeer('relay.mjs');
});
after(async () => {
  await relays?.stop();
  await keeper?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('publish with proof of work, the cache, fill and merge across two nodes', async () => {
  const a = tempDir();
  const b = tempDir();
  await node(a);
  await node(b);
  await ok(a, ['profile-set', '--headline', 'Backend developer', '--skills', 'go,  sql ,', '--roles', 'dev',
    '--location', 'Kazan', '--salary', '300k', '--experience-years', '7']);
  await ok(a, ['company-set', '--name', 'Acme', '--inn', '7707083893', '--size', '51-200', '--cities', 'Moscow, Kazan']);

  const first = await ok(a, ['profile-publish', '--password', password, '--pow-bits', '8']);
  assert.equal(first.publishedCount, 2);
  assert.equal(first.readBackCount, 2);
  assert.equal(first.pow.bits, 8);
  assert.equal(first.pow.cached, false);
  assert.equal(first.merge.summary, 'опубликованная карточка не найдена в релеях — сливать не с чем');

  for (const url of urls) {
    const [ev] = await query(url, { authors: [pubkey], kinds: [0] });
    assert.equal(ev.id, first.event.id);
    assert.ok(verifyEvent(ev));
    assert.ok(getPow(ev.id) >= 8);
    assert.deepEqual(ev.tags.slice(0, 2), [['client', 'tarnwick-node/0.19.2'], ['t', 'tarnwick']]);
    assert.equal(ev.tags[2][0], 'nonce');
    assert.equal(ev.tags[2][2], '8');
    const c = JSON.parse(ev.content);
    assert.deepEqual(Object.keys(c), ['about', 'location', 'name', 'tarnwick']);
    assert.equal(c.name, 'Backend developer');
    assert.equal(c.about, 'dev · go, sql');
    assert.deepEqual(Object.keys(c.tarnwick), ['did', 'employer', 'v', 'worker']);
    assert.equal(c.tarnwick.v, '0.2');
    assert.match(c.tarnwick.did, /^did:key:z/);
    assert.deepEqual(c.tarnwick.worker.skills, ['go', 'sql']);
    assert.equal(c.tarnwick.worker.experienceYears, 7);
    assert.deepEqual(c.tarnwick.employer.format, []);
    assert.equal(c.tarnwick.employer.inn, '7707083893');
  }

  // The same card within 600 s reuses the mined event.
  const again = await ok(a, ['profile-publish', '--password', password, '--pow-bits', '8', '--no-merge']);
  assert.equal(again.pow.cached, true);
  assert.equal(again.pow.miningMs, 0);
  assert.equal(again.event.id, first.event.id);
  assert.equal(again.pow.note, 'PoW 8 бит из кэша (без майнинга)');
  assert.equal(again.merge, null);

  // The second node restores both cards from the relays.
  const fill = await ok(b, ['cards-fill']);
  assert.equal(fill.source, 'relay');
  assert.equal(fill.eventId, first.event.id);
  assert.ok(fill.workerFilled && fill.companyFilled);
  assert.equal(fill.summary, 'заполнено из релея: карточка соискателя, карточка компании');
  const cardA = await ok(a, ['profile-get']);
  const cardB = await ok(b, ['profile-get']);
  // Lists come back normalised; the empty about took the text built from roles and skills.
  assert.deepEqual(cardB, { ...cardA, skills: 'go, sql', about: 'dev · go, sql' });
  assert.deepEqual(await ok(b, ['company-get']), await ok(a, ['company-get']));
  const again2 = await ok(b, ['cards-fill']);
  assert.equal(again2.source, 'local');
  assert.equal(again2.summary,
    'заполнено из локального кэша: карточка соискателя уже заполнена (не перезаписана), карточка компании уже заполнена (не перезаписана)');

  // B changes the salary and publishes; A changed it too: a conflict, decided by --prefer.
  await ok(b, ['profile-set', '--salary', '400k']);
  const fromB = await ok(b, ['profile-publish', '--password', password]);
  assert.equal(fromB.publishedCount, 2);
  assert.equal(fromB.merge.summary, 'слияние применено: расхождений нет');
  await ok(a, ['profile-set', '--salary', '350k', '--location', 'Kazan']);
  const dry = await ok(a, ['cards-merge', '--dry-run']);
  assert.equal(dry.applied, false);
  assert.equal(dry.remoteEventId, fromB.event.id);
  assert.deepEqual(dry.conflicts, [{ card: 'worker', field: 'salary', kept: 'local', local: '350k', remote: '400k' }]);
  assert.equal(dry.summary, 'проверка слияния: конфликтов: 1');
  assert.equal((await ok(a, ['profile-get'])).salary, '350k');
  const merged = await ok(a, ['cards-merge', '--prefer', 'remote']);
  assert.equal(merged.applied, true);
  assert.deepEqual(merged.takenFromRemote, ['worker.salary']);
  assert.equal((await ok(a, ['profile-get'])).salary, '400k');

  const fetched = await ok(a, ['profile-fetch']);
  assert.equal(fetched.relaysOk, 2);
  assert.equal(fetched.relaysTotal, 2);
  assert.equal(fetched.events.length, 1);  // kind 0 is replaceable: the relays keep the newest
  assert.equal(fetched.events[0].id, fromB.event.id);
  assert.equal(fetched.events[0].relay, urls[0]);
  assert.equal(fetched.events[0].verified, true);
  assert.equal(fetched.summary, 'прочитано событий: 1 (подписей верно: 1) с 2 из 2 релеев');
});

test('pause, resume and delete with NIP-09', async () => {
  const a = tempDir();
  const keeperUrl = `${keeper.info.url.replace(/\/$/, '')}/ok`;
  await node(a, [keeperUrl]);
  await ok(a, ['profile-set', '--headline', 'Analyst', '--about', 'SQL']);
  await ok(a, ['company-set', '--name', 'Beta', '--about', 'Hiring']);
  const published = await ok(a, ['profile-publish', '--password', password, '--no-merge']);
  assert.equal(published.publishedCount, 3);

  assert.match(await fails(a, ['cards-resume', '--side', 'worker', '--password', password]),
    /паузы нет: карточка и так публикуется/);

  const pause = await ok(a, ['cards-pause', '--side', 'worker', '--password', password]);
  assert.deepEqual(pause.pausedSides, ['worker']);
  assert.equal(pause.replacementPublished, 3);
  assert.equal(pause.kind5Published, 3);
  assert.match(pause.summary, /карточка сохранена локально/);
  const paused = await ok(a, ['cards-paused']);
  assert.deepEqual(paused.sides, ['worker']);
  assert.ok(paused.pausedAt);
  const [card] = await query(urls[0], { authors: [pubkey], kinds: [0] });
  assert.equal(card.id, pause.replacementEventId);
  const content = JSON.parse(card.content);
  assert.deepEqual(Object.keys(content.tarnwick), ['did', 'employer', 'v']);
  const [del] = await query(keeperUrl, { authors: [pubkey], kinds: [5] });
  assert.ok(verifyEvent(del));
  assert.deepEqual(del.tags, [['e', published.event.id], ['k', '0'], ['a', `0:${pubkey}:`]]);
  assert.equal(del.content, 'карточка удалена автором');
  assert.equal((await ok(a, ['profile-get'])).headline, 'Analyst');  // the local card stays
  // The deletion removed the old card; the replacement, sent after it, stays.
  assert.equal((await query(urls[0], { ids: [published.event.id] })).length, 0);

  const resume = await ok(a, ['cards-resume', '--side', 'company', '--password', password]);
  assert.deepEqual(resume.resumedSides, ['worker']);
  assert.deepEqual(resume.stillPaused, []);
  assert.equal(resume.published, 3);
  assert.equal(resume.error, null);
  assert.deepEqual((await ok(a, ['cards-paused'])).sides, []);

  const gone = await ok(a, ['cards-delete', '--side', ' обе ', '--password', password, '--reason', ' ушёл с рынка ']);
  assert.equal(gone.side, 'both');
  assert.equal(gone.workerDeleted, true);
  assert.equal(gone.companyDeleted, true);
  assert.equal(gone.replacementPublished, 3);
  assert.deepEqual(gone.kind5Targets, [resume.eventId]);
  const [tomb] = await query(urls[0], { authors: [pubkey], kinds: [0] });
  assert.equal(tomb.id, gone.replacementEventId);
  assert.deepEqual(JSON.parse(tomb.content), { about: '', location: '', name: '', tarnwick: JSON.parse(tomb.content).tarnwick });
  assert.deepEqual(Object.keys(JSON.parse(tomb.content).tarnwick), ['did', 'v']);
  const kind5 = (await query(keeperUrl, { authors: [pubkey], kinds: [5] })).find((e) => e.id === gone.kind5EventId);
  assert.ok(verifyEvent(kind5));
  assert.equal(kind5.content, 'ушёл с рынка');
  assert.deepEqual(kind5.tags, [['e', resume.eventId], ['k', '0'], ['a', `0:${pubkey}:`]]);
  assert.equal((await ok(a, ['profile-get'])).headline, '');
  assert.match(await fails(a, ['cards-delete', '--password', password]), /нужна опция --side/);
});

test('bundles move the cards between data directories', async () => {
  const a = tempDir();
  const b = tempDir();
  await node(a);
  await node(b);
  await ok(a, ['profile-set', '--headline', 'Designer', '--languages', 'ru, en', '--remote', 'false']);
  await ok(a, ['company-set', '--name', 'Gamma', '--size', '1-10', '--inn', '500100732259']);
  const file = path.join(a, 'out', 'cards.zarerud.json');
  const exp = await ok(a, ['cards-export', '--password', password, '--path', file, '--hint', 'обычный']);
  assert.equal(exp.hasWorker, true);
  assert.equal(exp.hasCompany, true);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const info = await ok(b, ['cards-bundle-info', '--path', file]);
  assert.equal(info.format, 'ravirada-dored-iruzov');
  assert.equal(info.hint, 'обычный');
  assert.equal(info.pubkey, pubkey);
  assert.deepEqual(Object.keys(info.kdf), ['alg', 'm', 'p', 'salt', 't']);

  assert.match(await fails(b, ['cards-import', '--password', 'не тот пароль', '--path', file]),
    /не удалось расшифровать: неверный пароль или файл повреждён/);
  const truncated = path.join(b, 'truncated.json');
  fs.writeFileSync(truncated, fs.readFileSync(file, 'utf8').slice(0, 60));
  assert.match(await fails(b, ['cards-import', '--password', password, '--path', truncated]),
    /это не файл карточек tarnwick: /);
  const newer = path.join(b, 'newer.json');
  fs.writeFileSync(newer, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), version: 2 }));
  assert.match(await fails(b, ['cards-import', '--password', password, '--path', newer]),
    /файл новее приложения \(версия 2\), обновите tarnwick/);
  assert.equal((await ok(b, ['profile-get'])).headline, '');

  const imp = await ok(b, ['cards-import', '--password', password, '--path', file]);
  assert.equal(imp.sameIdentity, true);
  assert.equal(imp.summary, 'карточка соискателя импортирована; карточка компании импортирована; публикация не выполнялась');
  assert.deepEqual(await ok(b, ['profile-get']), await ok(a, ['profile-get']));
  assert.deepEqual(await ok(b, ['company-get']), await ok(a, ['company-get']));
});

test('a bundle field with terminal controls is printed escaped', async () => {
  const a = tempDir();
  const c = tempDir();
  await node(a);
  await ok(c, ['identity-import', '--secret', '4d'.repeat(32), '--password', password]);
  await ok(c, ['profile-set', '--headline', 'Чужой']);
  const file = path.join(c, 'foreign.zarerud.json');
  await ok(c, ['cards-export', '--password', password, '--path', file]);
  // The npub is not bound to the cipher text: anyone can put any text there.
  const planted = JSON.parse(fs.readFileSync(file, 'utf8'));
  planted.npub = 'npub1\x1b[2J\x1b]0;pwned\x07\u009bя';
  fs.writeFileSync(file, JSON.stringify(planted));
  assert.equal(await fails(a, ['cards-import', '--password', password, '--path', file]),
    'ошибка: файл от другого ключа (npub1\\x1b[2J\\x1b]0;pwned\\x07\\u009bя), ' +
    'для импорта в текущую личность добавьте --overwrite\n');
});
