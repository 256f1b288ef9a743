// twctl cards-sync over three real relays seeded by nostr-tools: cards of workers and companies,
// moderation, qualifications, status lists and rating commits/reveals; then search and withdrawal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import { runProgram, startPeer } from './lib/peer-process.mjs';

useWebSocketImplementation(WebSocket);
const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
let relays;
let dataDir;

const sk = (n) => Uint8Array.from(Buffer.from(n.toString(16).padStart(2, '0').repeat(32), 'hex'));
const now = Math.floor(Date.now() / 1000);
const people = [
  { sk: sk(0x21), card: { name: 'Анна', tarnwick: { v: 1, worker: { headline: 'Бухгалтер 1С', about: 'Ведение учёта',
    skills: ['1С', 'Excel'], roles: 'бухгалтер', location: 'Москва', remote: true, experienceYears: 7 } } } },
  { sk: sk(0x22), card: { tarnwick: { v: 1, worker: { headline: 'Сварщик', about: 'Аргонная сварка, ёмкости',
    skills: 'сварка, резка', location: 'Казань' } } } },
  { sk: sk(0x23), card: { tarnwick: { v: 1, employer: { name: 'ООО «Ёлка»', about: 'Производство игрушек',
    industry: ['производство'], cities: ['Пермь', ' Самара '], remote: false } } } },
  { sk: sk(0x24), card: { tarnwick: { v: 1, worker: { headline: 'Go разработчик', about: 'Kubernetes, Terraform',
    skills: ['Go', 'Kubernetes'], remote: true } } } },
];
const pk = (p) => getPublicKey(p.sk);

async function publish(url, events) {
  const relay = await Relay.connect(url);
  try {
    for (const e of events) await relay.publish(e);
  } finally {
    relay.close();
  }
}

function run(args) {
  return runProgram(twctl, ['--data-dir', dataDir, ...args]);
}

async function json(args) {
  const r = await run(args);
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.err}`);
  return JSON.parse(r.out);
}

const sign = (p, kind, tags, content, at = now - 100) =>
  finalizeEvent({ kind, tags, content: typeof content === 'string' ? content : JSON.stringify(content), created_at: at }, p.sk);

before(async () => {
  relays = await startPeer('real-relay.mjs', ['--count', '3']);
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-directory-'));
});
after(async () => {
  await relays?.stop();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

test('cards-sync fills the index from three relays; search, ratings and withdrawal', async () => {
  const urls = relays.info.urls;
  const cards = people.map((p) => sign(p, 0, [['t', 'tarnwick']], p.card));
  const operator = { sk: sk(0x31) };
  const issuer = { sk: sk(0x32) };
  const rater = { sk: sk(0x33) };
  const target = pk(people[1]);
  const attest = sign(operator, 30078, [['d', target.toUpperCase()], ['action', 'warn'], ['antispam', '1'], ['reason', 'спам']], '');
  const qual = sign(issuer, 30081, [['p', target], ['d', 'weld-1']], { type: 'certificate', title: 'Сварщик НАКС', tags: ['сварка'] });
  const status = sign(issuer, 30082, [['d', 'status']], { revoked: ['x'] });
  const salt = 'соль';
  const commitment = crypto.createHash('sha256').update(`${salt}||${target}|5.0`).digest('hex');
  const commit = sign(rater, 30084, [['p', target], ['d', target]], { commit: commitment, order: '', revealAfter: 0 }, now - 50);
  const reveal = sign(rater, 30083, [['p', target], ['d', target]], { rating: 5, salt, note: 'отлично' }, now - 40);
  // Every relay holds the cards; the side lists are spread over them.
  await publish(urls[0], [...cards, attest]);
  await publish(urls[1], [...cards, qual, status]);
  await publish(urls[2], [...cards, reveal, commit]);

  let r = await run(['relays-replace', '--url', urls.join(',')]);
  assert.equal(r.code, 0, r.err);
  const rep = await json(['cards-sync']);
  assert.equal(rep.relays.length, 3);
  for (const rr of rep.relays) {
    assert.equal(rr.error, null);
    assert.equal(rr.profiles, 4);
  }
  assert.equal(rep.profilesTotal, 4);
  assert.equal(rep.profilesUpdated, 4);
  assert.equal(rep.moderationUpdated, 1);
  assert.equal(rep.qualificationsUpdated, 1);
  assert.equal(rep.statusListsUpdated, 1);
  assert.equal(rep.ratingsUpdated, 2);
  assert.match(rep.summary, /^прочитано карточек: 12 \(обновлено 4, убрано удалённых 0\).*релеев: 3 из 3; всего в индексе: 4$/);

  const stats = await json(['profiles-stats']);
  assert.deepEqual([stats.profiles, stats.moderation, stats.qualifications], [4, 1, 1]);
  assert.ok(stats.lastSyncAt);

  // Ё/Е both ways, prefix of the last term, partial pass, filters.
  let hits = await json(['cards-search', '--query', 'емкости']);
  assert.equal(hits.length, 1);
  assert.equal(hits[0].pubkey, target);
  assert.equal(hits[0].moderation[0].action, 'warn');
  assert.equal(hits[0].qualifications[0].title, 'Сварщик НАКС');
  assert.equal(hits[0].ratingCount, 1);
  hits = await json(['cards-search', '--query', 'ёлка', '--side', 'employer']);
  assert.equal(hits.length, 1);
  assert.equal(hits[0].location, 'Пермь, Самара');
  hits = await json(['cards-search', '--query', 'бухгалт']);
  assert.equal(hits[0].matchMode, 'full');
  hits = await json(['cards-search', '--query', 'kubernetes сварщик']);
  assert.deepEqual(hits.map((h) => h.matchMode), ['partial', 'partial']);
  hits = await json(['cards-search', '--remote']);
  assert.equal(hits.length, 2);
  hits = await json(['cards-search', '--qualification', 'накс']);
  assert.equal(hits.length, 1);
  hits = await json(['cards-search', '--query', '" OR headline:* NEAR(']);
  assert.ok(Array.isArray(hits));

  const summary = await json(['rating-summary', '--subject', target]);
  assert.equal(summary.count, 1);
  assert.equal(summary.verified, 1);
  // Stars of one fresh verified 5 from an unrated rater: (0.1 * 5 + 17.5) / 5.1.
  assert.ok(Math.abs(summary.stars - 18 / 5.1) < 1e-6, String(summary.stars));
  const list = await json(['rating-list']);
  assert.equal(list.length, 1);
  assert.equal(list[0].verified, true);

  // A withdrawal on one relay removes the card; the older card elsewhere does not bring it back.
  const tomb = sign(people[3], 0, [['t', 'tarnwick']], { tarnwick: { v: 1 } }, now - 10);
  await publish(urls[0], [tomb]);
  const rep2 = await json(['cards-sync']);
  assert.equal(rep2.profilesTotal, 3);
  assert.equal(rep2.profilesUpdated, 1);
  hits = await json(['cards-search', '--query', 'kubernetes']);
  assert.equal(hits.length, 0);
});
