// The hiring errand's screens in Chromium against a stub bridge: who is asking and who is it
// (names of requesters and chat partners, short keys on identical cards), a chat message no relay
// took, the chat at the window's minimum size, and the smaller faults of those screens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { nip19 } from 'nostr-tools';
import { OWN, callsOf, grant, hit, incoming, key, node, outgoing, skip, startUi } from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const DEFAULT = { width: 1200, height: 780 };
const MINIMUM = { width: 920, height: 620 };
const PEER_HEX = '3c'.repeat(32);
const PEER_NPUB = nip19.npubEncode(PEER_HEX);
const old = { profiles: 0, moderation: 0, qualifications: 0, lastSyncAt: null };

// A card event carrying a worker side and a company side, as profile_detail answers its raw text.
const rawCard = (pubkey, worker, company) => JSON.stringify({
  id: 'e'.repeat(64), pubkey, kind: 0, created_at: 1, tags: [], sig: 's'.repeat(128),
  content: JSON.stringify({ name: worker, tarnwick: { worker: { headline: worker }, ...(company ? { employer: { name: company } } : {}) } }),
});

test('the inbox names the requester by its company without «Рынок»: one sync when the index misses it', { skip }, async () => {
  const state = node({ answers: { requests_list: [incoming()], grants_list: [], inbox_list: [], pack_files_report: { files: 0, bytes: 0, photo: null, rows: [] }, profiles_stats: old } });
  state.raw = rawCard(key('2'), 'Product manager', 'ООО «Ромашка»');
  const page = await ui.open(state, {
    view: 'inbox',
    handlers: () => {
      // Not in the index until the sync ran.
      window.__handlers.profiles_sync = (_a, s) => { s.synced = true; return { relays: [], profilesTotal: 1, summary: '' }; };
      window.__handlers.profile_detail = (a, s) => (s.synced
        ? { hit: { headline: 'Product manager' }, raw: s.raw }
        : null);
    },
  });
  await page.locator('.mk-incoming b', { hasText: 'ООО «Ромашка»' }).waitFor();
  assert.equal((await callsOf(page, 'profiles_sync')).length, 1);
  assert.equal(await page.getByText('Product manager').count(), 0, 'the worker headline does not name an employer');
  await page.close();
});

test('chat: «Написать» with an npub names the partner before the first message; conversations name the card', { skip }, async () => {
  const h = hit({ pubkey: PEER_HEX, npub: PEER_NPUB, headline: 'Инженер данных' });
  const state = node({
    role: 'employer',
    answers: {
      profiles_stats: { ...old, lastSyncAt: new Date().toISOString() }, profiles_search: [h], profile_detail: { hit: h, raw: null },
      grants_list: [], requests_outgoing: [], profile_get: null, search_hidden: [], rating_list: [],
      chat_conversations: [{ peer: key('4'), npub: 'npub1other', lastText: 'привет', lastAt: '2026-01-01T00:00:00+00:00', lastDirection: 'in', unread: 0 }],
      chat_list: [], watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null }, chat_ttl_get: 30,
      watch_start: { running: true, relays: [], lastEventAt: null, startedAt: null },
    },
  });
  const page = await ui.open(state, {
    view: 'search',
    handlers: () => {
      window.__handlers.profile_detail = (a) => (a.pubkey === '4'.repeat(64)
        ? { hit: { headline: 'Аналитик' }, raw: null }
        : { hit: window.__stub.answers.profiles_search[0], raw: null });
    },
  });
  await page.locator('.mk-hit').first().click();
  await page.getByRole('button', { name: 'Написать кандидату в чат' }).click();
  await page.locator('.mk-peer-name', { hasText: 'Инженер данных' }).waitFor();
  await page.locator('.mk-conv-name', { hasText: 'Аналитик' }).waitFor();
  await page.close();
});

test('results tell identical cards from different keys apart by a short key; the own card offers no hiding', { skip }, async () => {
  const npubs = [key('1'), key('2'), OWN].map((k) => nip19.npubEncode(k));
  const hits = [key('1'), key('2'), OWN].map((k, i) => hit({ pubkey: k, npub: npubs[i] }));
  const state = node({
    answers: {
      profiles_stats: { ...old, lastSyncAt: new Date().toISOString() }, profiles_search: hits, grants_list: [], requests_outgoing: [],
      profile_get: null, search_hidden: [], rating_list: [], profile_detail: { hit: hits[2], raw: null },
    },
  });
  const page = await ui.open(state, { view: 'search' });
  await page.locator('.mk-hit').nth(2).waitFor();
  const keys = await page.locator('.mk-hit .mk-key').allTextContents();
  assert.equal(new Set(keys).size, 3, keys.join(' | '));
  assert.ok(keys[0].includes(npubs[0].slice(-6)));
  assert.equal(await page.locator(`.mk-hit[data-pubkey="${OWN}"] .mk-hide`).count(), 0);
  await page.locator(`.mk-hit[data-pubkey="${OWN}"]`).click();
  await page.locator('.mk-own-card').waitFor();
  assert.equal(await page.getByRole('button', { name: 'скрыть из поиска' }).count(), 0);
  await page.close();
});

// The message box, «Отправить» and its hint, measured from the page without scrolling.
const composeFacts = (page) => page.evaluate(() => {
  const els = [document.querySelector('.mk-compose'), [...document.querySelectorAll('.mk-thread button')].find((b) => b.textContent === 'Отправить'),
    [...document.querySelectorAll('.mk-thread span')].find((s) => s.textContent.startsWith('Enter — отправить'))];
  return {
    found: els.every(Boolean),
    inside: els.filter(Boolean).every((e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth; }),
    scrolled: document.querySelector('main').scrollTop,
  };
});

test('chat at 920×620 and 1200×780, every role: the message box, «Отправить» and its hint are in view; a message no relay took is a warning', { skip }, async () => {
  const many = Array.from({ length: 40 }, (_, i) => ({
    id: `m${i}`, peer: key('4'), peerNpub: 'npub1x', direction: i % 2 ? 'out' : 'in', text: `сообщение номер ${i} `.repeat(3),
    createdAt: '2026-01-01T00:00:00+00:00', eventId: 'e'.repeat(64), read: true, expiresAt: 4102444800,
  }));
  const convs = Array.from({ length: 15 }, (_, i) => ({ peer: key(String.fromCharCode(97 + (i % 6))) .slice(0, 62) + String(i).padStart(2, '0'), npub: `npub1conv${i}`, lastText: 'привет', lastAt: '2026-01-01T00:00:00+00:00', lastDirection: 'in', unread: 1 }));
  for (const viewport of [MINIMUM, DEFAULT]) {
    for (const [role, side] of [['worker'], ['employer'], ['both', 'worker'], ['both', 'employer']]) {
      const state = node({
        role,
        answers: {
          chat_conversations: convs, chat_list: many, chat_ttl_get: 30, watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null },
          watch_start: { running: true, relays: [], lastEventAt: null, startedAt: null }, profile_detail: null, profiles_stats: { ...old, lastSyncAt: new Date().toISOString() },
        },
      });
      const page = await ui.open(state, { view: 'chat', viewport, side });
      await page.locator('.mk-msg').nth(39).waitFor();
      const f = await composeFacts(page);
      const where = `${role}/${side ?? role} at ${viewport.width}×${viewport.height}`;
      assert.ok(f.found, where);
      assert.ok(f.inside && f.scrolled === 0, `${where}: the message box or «Отправить» is out of view`);
      if (viewport === MINIMUM && role === 'both' && side === 'worker') await ui.shot(page, 'errand-chat-minimum');
      await page.close();
    }
  }

  // A message no relay took: stored as sent, shown marked, said as a warning with «Повторить».
  const state = node({
    answers: {
      chat_conversations: [], chat_ttl_get: 30, watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null },
      watch_start: { running: true, relays: [], lastEventAt: null, startedAt: null }, profile_detail: null,
      profiles_stats: { ...old, lastSyncAt: new Date().toISOString() },
    },
  });
  const page = await ui.open(state, {
    view: 'chat', viewport: MINIMUM, storage: { tarnwick_chat_peer: key('4') },
    handlers: () => {
      window.__stub.stored = [];
      window.__handlers.chat_list = (_a, s) => structuredClone(s.stored);
      window.__handlers.chat_send = (a, s) => {
        s.stored.push({ id: `s${s.stored.length}`, peer: a.peer, peerNpub: '', direction: 'out', text: a.text, createdAt: '2026-01-01T00:00:00+00:00', eventId: 'e'.repeat(64), read: true, expiresAt: 0 });
        throw 'сообщение не принято релеями: ws://127.0.0.1:9: нет TCP-соединения с 127.0.0.1:9: Connection refused';
      };
    },
  });
  await page.locator('.mk-compose').fill('Добрый день');
  await page.getByRole('button', { name: 'Отправить' }).click();
  const warning = page.locator('[data-unsent="chat"]');
  await warning.waitFor();
  assert.match(await warning.textContent(), /Сообщение не принял ни один релей.*ws:\/\/127\.0\.0\.1:9: нет TCP-соединения/);
  assert.match(await page.locator('.mk-msg[data-id="s0"]').textContent(), /не принято релеями/);
  assert.equal(await page.locator('.mk-compose').inputValue(), '', 'the text is in the journal, not left to be sent twice');
  await warning.getByRole('button', { name: 'Повторить' }).click();
  await page.locator('.mk-msg[data-id="s1"]').waitFor();
  assert.deepEqual((await callsOf(page, 'chat_send')).map((a) => a.text), ['Добрый день', 'Добрый день']);
  assert.equal(await page.getByText('сообщение отправлено').count(), 0);
  await page.close();
});

test('smaller: «загрузка…» until the inbox is read, the grant\'s time on open requests, one bracket pair, removal and lane at 920 px, Russian leads', { skip }, async () => {
  // The inbox says «загрузка…» while its lists are read.
  let page = await ui.open(node({ answers: { requests_list: [incoming()], grants_list: [], inbox_list: [], pack_files_report: { files: 0, bytes: 0, photo: null, rows: [] }, profile_detail: null, profiles_stats: { ...old, lastSyncAt: new Date().toISOString() } } }), {
    view: 'overview', handlers: () => window.__hold('requests_list'),
  });
  await page.locator('.nav-item[data-view="inbox"]').click();
  await page.getByText('загрузка…').waitFor();
  assert.equal(await page.getByText('Заявок пока нет').count(), 0);
  await page.evaluate(() => window.__release('requests_list'));
  await page.locator('.mk-incoming').waitFor();
  await page.close();

  // «Мои заявки»: an open request shows its grant's days; a repeated send is one request.
  const in30 = new Date(Date.now() + 30 * 86400_000 - 3600_000).toISOString();
  page = await ui.open(node({
    role: 'employer',
    answers: {
      requests_outgoing: [
        outgoing({ id: 'o1', state: 'granted', grantId: 'g1', expiresAt: Math.floor(Date.now() / 1000) + 14 * 86400 }),
        outgoing({ id: 'o2', candidate: key('5'), createdAt: '2026-01-03T10:00:00+00:00' }),
        outgoing({ id: 'o3', candidate: key('5'), createdAt: '2026-01-04T10:00:00+00:00' }),
      ],
      grants_list: [grant({ id: 'g1', expiresAt: in30 })], profile_detail: null, profiles_stats: { ...old, lastSyncAt: new Date().toISOString() },
    },
  }), { view: 'requests', handlers: () => window.__hold('requests_outgoing') });
  await page.getByText('загрузка…').waitFor();
  assert.equal(await page.getByText('Заявок ещё нет').count(), 0);
  await page.evaluate(() => window.__release('requests_outgoing'));
  await page.locator('tr[data-id="o1"]').waitFor();
  assert.equal(await page.locator('tr[data-id="o1"] td').nth(5).textContent(), '30 дн.');
  assert.equal(await page.locator('.mk-counters').textContent(), '2Отправлено1Ждут ответа1Доступ открыт0Истекли');
  assert.equal(await page.locator('tbody tr').count(), 2);
  assert.equal(await page.locator('tr[data-id="o3"]').count(), 1, 'the newest send stands for the request');
  await page.close();

  // Relays at the minimum width: one pair of brackets, the lane whole, the removal question in a row of its own.
  const relay = (id, url, lane) => ({ id, url, read: true, write: true, status: 'unknown', latencyMs: null, lane });
  const list = [relay(1, 'wss://relay.with.a.rather.long.address.example/path/of/some/length', 'private'), relay(2, 'ws://127.0.0.1:7000', 'public')];
  page = await ui.open(node({ answers: { relays_list: list, relay_add: [...list, relay(3, 'ws://127.0.0.1:7003', 'private')] } }), { view: 'relays', viewport: MINIMUM });
  await page.locator('tr[data-id="2"]').waitFor();
  await page.getByPlaceholder('wss://relay.example').fill('ws://127.0.0.1:7003');
  await page.locator('.mk-relays select').first().selectOption('private');
  await page.getByRole('button', { name: 'Добавить' }).click();
  const added = await page.locator('.ok.note').textContent();
  assert.equal(added, 'Релей добавлен: ws://127.0.0.1:7003 (приватный, gift wrap)');
  const laneFacts = () => page.evaluate(() => [...document.querySelectorAll('select.mk-lane')].map((s) => {
    const c = document.createElement('canvas').getContext('2d');
    c.font = getComputedStyle(s).font;
    const r = s.getBoundingClientRect();
    return { whole: r.width >= c.measureText(s.selectedOptions[0].textContent).width + 20, inside: r.right <= innerWidth && r.left >= 0 };
  }));
  for (const f of await laneFacts()) assert.deepEqual(f, { whole: true, inside: true });
  const widths = () => page.evaluate(() => [...document.querySelectorAll('.mk-relays thead th')].map((th) => Math.round(th.getBoundingClientRect().width)));
  const before = await widths();
  await page.locator('tr[data-id="1"]').getByRole('button', { name: 'удалить' }).click();
  const ask = page.locator('tr[data-confirm="1"]');
  await ask.getByRole('button', { name: 'Отмена' }).waitFor();
  assert.deepEqual(await widths(), before, 'the question squeezes the table');
  const cancel = await ask.getByRole('button', { name: 'Отмена' }).evaluate((b) => { const r = b.getBoundingClientRect(); return r.right <= innerWidth && b.scrollWidth <= b.clientWidth + 1; });
  assert.ok(cancel, '«Отмена» is cut');
  await ui.shot(page, 'errand-relay-remove-minimum');
  await page.close();

  // System texts in English get a Russian lead that says what failed.
  page = await ui.open(node({
    role: 'employer',
    answers: { grants_list: [grant({ id: 'g1' })], profile_detail: null, profiles_stats: { ...old, lastSyncAt: new Date().toISOString() } },
    fail: { grant_open: 'No such file or directory (os error 2)' },
  }), { view: 'resumes' });
  await page.locator('[data-pack-path="g1"]').fill('/нет/pack.enc.json');
  await page.getByRole('button', { name: 'Открыть резюме' }).first().click();
  await page.getByText('не удалось открыть резюме: No such file or directory (os error 2)').waitFor();
  await page.close();
});
