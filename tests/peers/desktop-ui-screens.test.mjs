// Screens of the web UI in Chromium against a stub bridge, as a user meets them at the window's
// default and minimum sizes: revocation by the sections the user ticks, the chat at narrow widths,
// results of actions kept in sight, and the smaller matters of the frame (titles, focus, the lock
// screen, the toast, labels, the own card).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { nip19 } from 'nostr-tools';
import { callsOf, emit, hit, key, node, skip, startUi } from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const DEFAULT = { width: 1200, height: 780 };
const MINIMUM = { width: 920, height: 620 };
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

// Where an element sits against the window: its first line must be visible without scrolling.
const inView = (loc) => loc.evaluate((e) => {
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.top + Math.min(r.height, 20) <= window.innerHeight + 1 && r.left >= 0 && r.right <= window.innerWidth + 1;
});
// Scrolls so that the control sits at the window's bottom edge, as a user leaves it, and presses it.
async function pressAtBottom(loc) {
  await loc.evaluate((e) => e.scrollIntoView({ block: 'end' }));
  await loc.click();
}
const sideways = (page) => page.evaluate(() => {
  const main = document.querySelector('main');
  return main.scrollWidth - main.clientWidth + Math.max(0, document.documentElement.scrollWidth - window.innerWidth);
});

const section = (id, title, over = {}) => ({ id, title, size: 10, hash: 'h', ...over });
const PACK = {
  exists: true, packId: 'pk1', updatedAt: '2026-02-01T09:00:00+00:00', path: '/d/pack.enc.json',
  sections: [section('summary', 'О себе и контакты'), section('experience', 'Опыт работы'), section('education', 'Образование'),
    section('files', 'Файлы (CV, дипломы)', { filesCount: 2, bytes: 900, hasPhoto: false })],
};
const ROTATED = { rotatedSections: ['files'], rotatedFiles: 2, rotatedChunks: 4, revokedGrants: 1, manifest: {} };

test('revocation: the boxes hold section ids, «Файлы (CV, дипломы)» included; the files go with their section; the plan is said before the button', { skip }, async () => {
  const page = await ui.open(node({ answers: { pack_status: PACK, pack_rotate: ROTATED } }), { view: 'pack', viewport: DEFAULT });
  const form = page.locator('.card', { has: page.getByRole('heading', { name: 'Отзыв доступа' }) });
  const box = (id) => form.locator(`input[name="rotate-section-${id}"]`);
  const files = form.getByLabel('включить файлы (пересобрать чанки новыми ключами)');
  const plan = form.locator('[data-rotate-plan]');
  const press = async () => {
    const calls = (await callsOf(page, 'pack_rotate')).length;
    await button(form, 'Отозвать доступ (сменить ключи)').click();
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'pack_rotate').length > n
      && document.querySelector('[data-msg="rotate"]'), calls);
    return (await callsOf(page, 'pack_rotate')).at(-1);
  };
  await box('experience').waitFor();
  assert.equal(await form.locator('input[name="rotate-scope"]').count(), 0, 'no comma-separated field');
  assert.deepEqual(await form.locator('[data-rotate-sections] .check-row').allTextContents(),
    ['О себе и контакты', 'Опыт работы', 'Образование', 'Файлы (CV, дипломы)']);

  // Nothing ticked: every section, the files with them.
  assert.equal(await files.isChecked(), true);
  assert.match(await plan.textContent(), /^Будут сменены ключи: О себе и контакты, Опыт работы, Образование, Файлы \(CV, дипломы\) — файлы \(2\) будут перешифрованы/);
  assert.deepEqual(await press(), { password: '', scope: ['summary', 'experience', 'education', 'files'], files: true });

  // The files section alone: its box stays ticked, the files go too.
  await box('files').check();
  assert.equal(await box('files').isChecked(), true);
  assert.equal(await files.isChecked(), true);
  assert.equal(await form.locator('[data-msg="rotate"]').count(), 0, 'the last result leaves with the change');
  assert.match(await plan.textContent(), /^Будут сменены ключи: Файлы \(CV, дипломы\) — файлы \(2\) будут перешифрованы/);
  assert.deepEqual(await press(), { password: '', scope: ['files'], files: true });
  assert.equal(await form.locator('[data-msg="rotate"]').textContent(), 'Ключи сменены: секции Файлы (CV, дипломы), файлов 2 (4 чанков); отозвано грантов: 1');

  // A section without the files leaves the files as they are; the two boxes never disagree.
  await box('files').uncheck();
  await box('experience').check();
  assert.equal(await files.isChecked(), false);
  assert.match(await plan.textContent(), /^Будут сменены ключи: Опыт работы — файлы не перешифровываются\./);
  assert.deepEqual(await press(), { password: '', scope: ['experience'], files: false });
  await box('experience').check();
  await files.check();
  assert.equal(await box('files').isChecked(), true);
  await files.uncheck();
  assert.equal(await box('files').isChecked(), false);
  assert.equal(await box('experience').isChecked(), true);
  await box('experience').uncheck();
  // Nothing ticked again, and «включить файлы» taken off: every section but the files.
  await files.uncheck();
  assert.deepEqual(await Promise.all(['summary', 'experience', 'education', 'files'].map((id) => box(id).isChecked())), [true, true, true, false]);
  assert.deepEqual(await press(), { password: '', scope: ['summary', 'experience', 'education'], files: false });
  await ui.shot(page, 'screens-revocation');
  await page.close();
});

test('pack: a pack file that is there but cannot be read is shown as there, with the reason', { skip }, async () => {
  const why = '/d/pack.enc.json: не обычный файл';
  const broken = { exists: true, packId: 'pk1', updatedAt: null, path: '/d/pack.enc.json', sections: [], error: why };
  const page = await ui.open(node({ answers: { pack_status: broken } }), { view: 'pack', viewport: DEFAULT });
  await page.locator('[data-pack="error"]').waitFor();
  assert.equal(await page.locator('[data-pack="error"]').textContent(), `Файл пакета есть, но не читается: ${why}`);
  assert.equal(await page.locator('[data-pack="exists"]').textContent(), 'да');
  await page.close();
});

test('revocation: a file added shows the «Файлы» box at once; a pack without files offers no file re-keying', { skip }, async () => {
  const bare = { ...PACK, sections: PACK.sections.slice(0, 3) };
  const entry = { id: 'f1', kind: 'file', name: 'cv.pdf', mime: 'application/pdf', size: 900, chunks: ['c1'], key: 'k' };
  const report = { files: 1, bytes: 900, store: null, photo: null, rows: [{ id: 'f1', kind: 'file', name: 'cv.pdf', mime: 'application/pdf', size: 900, chunks: 1, state: 'local' }] };
  const page = await ui.open(node({ answers: { pack_status: bare, pack_file_add: entry, pack_files_report: report, pack_rotate: ROTATED } }), { view: 'pack', viewport: DEFAULT });
  const form = page.locator('.card', { has: page.getByRole('heading', { name: 'Отзыв доступа' }) });
  await form.locator('input[name="rotate-section-experience"]').waitFor();
  assert.equal(await form.locator('input[name="rotate-section-files"]').count(), 0);
  assert.equal(await form.getByLabel('включить файлы (пересобрать чанки новыми ключами)').isDisabled(), true);
  assert.match(await form.locator('[data-rotate-plan]').textContent(), /^Будут сменены ключи: О себе и контакты, Опыт работы, Образование\. /);

  await page.evaluate((p) => { window.__stub.answers.pack_status = p; }, PACK);
  await page.locator('input[name="file-path"]').fill('/tmp/cv.pdf');
  await button(page, 'Добавить файл').click();
  await page.getByText('Файл добавлен: cv.pdf (900 Б, чанков 1)').waitFor();
  await form.locator('input[name="rotate-section-files"]').waitFor();
  assert.equal(await form.getByLabel('включить файлы (пересобрать чанки новыми ключами)').isChecked(), true);
  await page.close();
});

const PEER = key('c');
const NAMED = key('d');
const watch = { running: true, relays: [{ url: 'ws://127.0.0.1:7000', state: 'online', message: '', lastEventAt: null }], lastEventAt: null, startedAt: null };
const chatAnswers = {
  chat_conversations: [
    { peer: PEER, npub: '', lastText: 'Добрый день! ' + 'очень длинное сообщение '.repeat(8), lastAt: '2026-02-01T10:00:00+00:00', lastDirection: 'in', unread: 0 },
    { peer: NAMED, npub: '', lastText: 'Есть вопрос', lastAt: '2026-02-01T09:00:00+00:00', lastDirection: 'in', unread: 1 },
  ],
  watch_status: watch, watch_start: watch, chat_ttl_get: 30, chat_read: null,
};
function chatHandlers() {
  const msg = (id, peer, text, direction) => ({
    id, peer, peerNpub: '', direction, text, createdAt: '2026-02-01T10:00:00+00:00', eventId: 'e' + id, read: true, expiresAt: 0,
  });
  window.__handlers.chat_list = (a) => (a.peer === 'd'.repeat(64)
    ? [msg('3', a.peer, 'Есть вопрос', 'in')]
    : [msg('1', 'c'.repeat(64), 'Здравствуйте', 'in'), msg('2', 'c'.repeat(64), 'x'.repeat(300), 'out')]);
  window.__handlers.profile_detail = (a) => (a.pubkey === 'd'.repeat(64) ? { hit: { headline: 'Анна, дизайнер интерфейсов' }, raw: null } : null);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__copied = t; return Promise.resolve(); } } });
}

test('the chat holds from the minimum size up: long keys shortened and copied whole, no sideways scroll, people named by their card', { skip }, async () => {
  for (const viewport of [MINIMUM, { width: 1050, height: 700 }, DEFAULT]) {
    const page = await ui.open(node({ role: 'both', answers: chatAnswers }), { view: 'chat', viewport, handlers: chatHandlers });
    await page.locator('.mk-msg').nth(1).waitFor();
    const where = `${viewport.width}×${viewport.height}`;
    assert.equal(await sideways(page), 0, `${where}: sideways scroll`);
    for (const loc of [page.locator('textarea.mk-compose'), button(page, 'Отправить'), page.locator('.mk-peer')]) {
      const r = await loc.boundingBox();
      assert.ok(r.x >= 0 && r.x + r.width <= viewport.width, `${where}: cut off at the right`);
    }
    // The peer's key is shortened; the copy button gives it whole.
    assert.equal(await page.locator('.mk-peer-name').textContent(), short(nip19.npubEncode(PEER)));
    await button(page, 'копировать ключ').click();
    await page.getByText('ключ собеседника скопирован').waitFor();
    assert.equal(await page.evaluate(() => window.__copied), nip19.npubEncode(PEER));
    // A person whose card is in the directory is named by it, the key beside the name.
    const named = page.locator(`.mk-conv[data-peer="${NAMED}"]`);
    await named.getByText('Анна, дизайнер интерфейсов').waitFor();
    assert.match(await named.textContent(), new RegExp(`Анна, дизайнер интерфейсов1d{18}…`));
    await named.click();
    await page.locator('.mk-peer-name').getByText('Анна, дизайнер интерфейсов').waitFor();
    if (viewport === MINIMUM) await ui.shot(page, 'screens-chat-minimum');
    await page.close();
  }
});

// Whole inside the window and inside every ancestor that clips it.
const wholeInView = (loc) => loc.evaluate((e) => {
  const r = e.getBoundingClientRect();
  if (r.height === 0 || r.top < 0 || r.left < 0 || r.bottom > window.innerHeight + 0.5 || r.right > window.innerWidth + 0.5) return false;
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowY === 'visible' && s.overflowX === 'visible') continue;
    const b = a.getBoundingClientRect();
    if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) return false;
  }
  return true;
});

test('a chat message no relay took: at the minimum size its mark, warning and «Повторить» are in view in every role; the retry alone says it sends', { skip }, async () => {
  for (const [role, side] of [['worker'], ['employer'], ['both', 'worker'], ['both', 'employer']]) {
    const where = `${role}/${side ?? role}`;
    const page = await ui.open(node({ role, answers: chatAnswers }), { view: 'chat', viewport: MINIMUM, side, handlers: () => {
      const rows = Array.from({ length: 12 }, (_, i) => ({
        id: `m${i}`, peer: 'c'.repeat(64), peerNpub: '', direction: i % 2 ? 'out' : 'in', text: `сообщение ${i}`,
        createdAt: '2026-02-01T10:00:00+00:00', eventId: `e${i}`, read: true, expiresAt: 0,
      }));
      window.__handlers.chat_list = () => rows;
      window.__handlers.chat_send = (a) => {
        if (a.retryId) return { ...rows.find((r) => r.id === a.retryId), eventId: 'e-new' };
        rows.push({ ...rows[1], id: 'lost', text: a.text, eventId: 'e-lost' });
        throw 'сообщение не принято релеями: ws://127.0.0.1:7000: blocked';
      };
    } });
    await page.locator('.mk-msg').nth(11).waitFor();
    await page.locator('textarea.mk-compose').fill('не дошло');
    await pressAtBottom(button(page, 'Отправить'));
    const warning = page.locator('[data-unsent="chat"]');
    await warning.waitFor();
    const mark = page.locator('.mk-msg[data-id="lost"] .warn');
    await mark.waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const [what, loc] of [['warning', warning], ['«Повторить»', button(warning, 'Повторить')], ['mark', mark], ['«Отправить»', button(page, 'Отправить')]])
      assert.ok(await wholeInView(loc), `${where}: ${what} out of view`);
    if (role === 'both' && side === 'employer') await ui.shot(page, 'screens-chat-unsent-minimum');

    // The retry names the stored message; while it runs only «Повторить» says so.
    await page.evaluate(() => window.__hold('chat_send'));
    await button(warning, 'Повторить').click();
    await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'chat_send').length === 2);
    assert.equal(await page.locator('.mk-thread button', { hasText: 'Отправляю…' }).count(), 1, `${where}: one button sends`);
    assert.equal(await button(page, 'Отправить').count(), 1, `${where}: «Отправить» keeps its label`);
    await page.evaluate(() => window.__release('chat_send'));
    await page.getByText('сообщение отправлено').waitFor();
    assert.equal((await callsOf(page, 'chat_send')).at(-1).retryId, 'lost');
    assert.equal(await warning.count(), 0);
    await page.close();
  }
});

// The npub's head and tail, as the chat header shows a peer without a card.
const short = (npub) => `${npub.slice(0, 10)}…${npub.slice(-6)}`;

test('the chat header names the peer one way before and after the first message: the card\'s name, else the short npub', { skip }, async () => {
  for (const [peer, name] of [[key('e'), null], [NAMED, 'Анна, дизайнер интерфейсов']]) {
    const npub = nip19.npubEncode(peer);
    const page = await ui.open(node({ answers: { ...chatAnswers, chat_conversations: [] } }), {
      view: 'chat', viewport: MINIMUM, storage: { tarnwick_chat_peer: npub }, handlers: () => {
        const rows = [];
        window.__handlers.chat_list = () => rows;
        window.__handlers.chat_send = (a) => {
          const hex = a.peer.startsWith('npub') ? window.__hexOf : a.peer;
          rows.push({ id: 'm1', peer: hex, peerNpub: '', direction: 'out', text: a.text, createdAt: '2026-02-01T10:00:00+00:00', eventId: 'e1', read: true, expiresAt: 0 });
          return rows[0];
        };
        window.__handlers.profile_detail = (a) => (a.pubkey === 'd'.repeat(64) ? { hit: { headline: 'Анна, дизайнер интерфейсов' }, raw: null } : null);
      } });
    await page.evaluate((h) => { window.__hexOf = h; }, peer);
    const header = page.locator('.mk-peer-name');
    const want = name ?? short(npub);
    await header.getByText(want, { exact: true }).waitFor();
    await page.locator('textarea.mk-compose').fill('первое');
    await button(page, 'Отправить').click();
    await page.locator('.mk-msg[data-id="m1"]').waitFor();
    assert.equal(await header.textContent(), want, 'the header changed its name after the first message');
    assert.equal(await page.locator('.mk-peer code').count(), 0, 'a second name for the same peer');
    await page.close();
  }
});

// Each action and where its result shows.
const READY = {
  role: 'worker', roleLabel: 'работник', done: 1, total: 6, requiredDone: 1, requiredTotal: 3, percent: 16, next: 'card', nextHint: '',
  items: ['identity', 'card', 'relays', 'published', 'pack', 'security', 'quals', 'photo'].map((id, i) => ({
    id, title: `Шаг ${id}`, hint: 'Подсказка к шагу: что сделать и зачем это нужно работодателю, который ищет по навыкам, городу и вилке.',
    done: i === 0, optional: i > 2, view: 'profile', action: 'Открыть',
  })),
  profile: { filled: 0, total: 6, missing: [] }, company: { filled: 0, total: 6, missing: [] }, counts: { published: false, relaysWrite: 1 },
};
const PUBLISHED = {
  event: { id: 'e1' }, publishedCount: 1, readBackCount: 1, summary: 'принято релеями: 1 из 1', merge: null,
  relays: [{ url: 'ws://127.0.0.1:7001', publishOk: true, publishMessage: '', readBackId: 'e1', readBackVerified: true, latencyMs: 40 }],
  pow: { bits: 20, miningMs: 812, cached: false, attempts: 1, detectedBits: null, note: '' },
};
const IDENT = { exists: true, pubkey: 'ab'.repeat(32), npub: 'npub1x', did: 'did:key:z', label: 'узел', createdAt: '2026-01-05T10:00:00+00:00', keystorePath: '/d/keystore.json' };
const relayRow = (id) => ({ id, url: `ws://127.0.0.1:${7000 + id}`, read: true, write: true, status: 'unknown', latencyMs: null, lane: 'public' });
const TWELVE = Array.from({ length: 12 }, (_, i) => relayRow(i + 1));

test('the result of each action shows in the window without scrolling, at the minimum size', { skip }, async () => {
  const hidden = [];
  const check = async (what, loc) => { if (!(await loc.count()) || !(await inView(loc))) hidden.push(what); };
  // The wizard's publish on its last step.
  const wizard = node({ answers: { node_readiness: READY, profile_publish: PUBLISHED, identity_status: IDENT, relays_list: [], session_autolock_get: { seconds: 0 } } });
  wizard.prefs = { ...wizard.prefs, wizardDone: false, wizardStep: 6, wizardRole: 'worker' };
  let page = await ui.open(wizard, { viewport: MINIMUM, ready: '.wizard-frame' });
  await page.locator('.readiness li').nth(7).waitFor();
  await pressAtBottom(button(page, 'Опубликовать карточку'));
  await page.getByText('принято релеями: 1 из 1').waitFor();
  await check('wizard publish', page.locator('[data-msg="publish"]'));
  await page.close();

  // The card's publishing panel.
  page = await ui.open(node({ answers: { identity_status: IDENT, profile_get: null, profile_publish: PUBLISHED, settings_get: {}, cards_paused: { sides: [] } } }),
    { view: 'profile', viewport: MINIMUM });
  const publish = button(page, 'Подписать и опубликовать');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'identity_status'));
  await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === 'Подписать и опубликовать')?.disabled);
  await pressAtBottom(publish);
  await page.locator('[data-result="publish"]').waitFor();
  await check('card publish', page.locator('[data-result="publish"]'));
  await page.close();

  // The access request from the card detail (employer side).
  const h = hit();
  page = await ui.open(node({
    role: 'employer',
    answers: { profiles_stats: { profiles: 1, moderation: 0, qualifications: 0, lastSyncAt: new Date().toISOString() }, profiles_search: [h],
      profile_detail: { hit: h, raw: null }, grants_list: [], requests_outgoing: [], profile_get: null, search_hidden: [], rating_list: [],
      request_send: { okCount: 1, total: 1, readBack: 1, summary: 'принято 1 из 1', relays: [] } },
  }), { view: 'search', viewport: MINIMUM });
  await page.locator('.mk-hit').first().click();
  await pressAtBottom(page.locator('.mk-request').getByRole('button', { name: 'Отправить заявку' }));
  const sent = page.getByText('Заявка отправлена (14 дн.): принято 1 из 1');
  await sent.waitFor();
  await check('access request', sent);
  await page.close();

  // «Добавить» on the Relays screen: a message, and the new row at the end of a long list.
  page = await ui.open(node({ answers: { relays_list: TWELVE, relay_add: [...TWELVE, relayRow(13)] } }), { view: 'relays', viewport: MINIMUM });
  await page.locator('tr[data-id="12"]').waitFor();
  await page.getByPlaceholder('wss://relay.example').fill(' ws://127.0.0.1:7013 ');
  await button(page, 'Добавить').click();
  await page.locator('tr[data-id="13"]').waitFor();
  await check('relay added: message', page.getByText('Релей добавлен: ws://127.0.0.1:7013 (публичный слой)'));
  await check('relay added: the new row', page.locator('tr[data-id="13"]'));
  await ui.shot(page, 'screens-relay-added');
  await page.close();
  assert.deepEqual(hidden, []);
});

test('header titles are whole in every role and view, at the default and the minimum size', { skip }, async () => {
  for (const viewport of [DEFAULT, MINIMUM]) {
    for (const [role, side] of [['both', 'worker'], ['both', 'employer'], ['worker'], ['employer']]) {
      const page = await ui.open(node({ role }), { viewport, side });
      // Every view of the side bar in turn, the title measured once the view is drawn.
      const cut = await page.evaluate(async () => {
        const out = [];
        for (const item of document.querySelectorAll('.nav-item')) {
          item.click();
          const view = item.dataset.view;
          for (let i = 0; i < 100 && !document.querySelector(`.view[data-view="${view}"]`); i++) await new Promise((r) => setTimeout(r, 10));
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const h = document.querySelector('header h1');
          if (h.scrollWidth > h.clientWidth) out.push(h.textContent);
        }
        return out;
      });
      assert.deepEqual(cut, [], `titles cut in ${role}/${side ?? role} at ${viewport.width}×${viewport.height}`);
      await page.close();
    }
  }
});

const relayScreen = () => node({ answers: { relays_list: TWELVE, notify_settings_get: { desktop: false, chat: true, requests: true, quals: true, sound: false } } });

test('a side-bar item with keyboard focus never looks like the current one', { skip }, async () => {
  const page = await ui.open(relayScreen(), { view: 'relays', viewport: DEFAULT });
  await page.locator('tr[data-id="12"]').waitFor();
  // Keyboard focus moves on from the current item: the two must not look alike.
  await page.keyboard.press('Tab');
  const look = (sel) => page.locator(sel).evaluate((e) => {
    const c = getComputedStyle(e);
    return { bg: c.backgroundColor, outline: c.outlineStyle, shadow: c.boxShadow };
  });
  const focused = await look('.nav-item:focus');
  const current = await look('.nav-item.current');
  assert.equal(await page.locator('.nav-item:focus').getAttribute('data-view'), 'ai');
  assert.notEqual(focused.bg, current.bg, 'the focused item is filled like the current one');
  assert.notEqual(focused.outline, 'none', 'keyboard focus shows a ring');
  await page.close();
});

test('a toast over a long relay list leaves every «удалить» free', { skip }, async () => {
  const page = await ui.open(relayScreen(), { view: 'relays', viewport: DEFAULT });
  await page.locator('tr[data-id="12"]').waitFor();
  await page.waitForFunction(() => window.__listening('app-event') === 1);
  await emit(page, 'app-event', { kind: 'request', title: 'Новая заявка на доступ', body: 'Разделы: summary, experience', peer: key('2'), at: '' });
  const toast = await page.locator('.toast').boundingBox();
  const hidden = await page.getByRole('button', { name: 'удалить' }).evaluateAll((els, t) => els.filter((e) => {
    const r = e.getBoundingClientRect();
    return r.left < t.x + t.width && r.right > t.x && r.top < t.y + t.height && r.bottom > t.y;
  }).length, toast);
  assert.equal(hidden, 0, 'the toast covers «удалить»');
  await ui.shot(page, 'screens-toast');
  await page.close();
});

test('the lock screen makes the view look again under the pointer: a scroll there and back', { skip }, async () => {
  const page = await ui.open(node(), { viewport: DEFAULT });
  await page.evaluate(() => {
    window.__scrolls = [];
    document.addEventListener('scroll', () => window.__scrolls.push(document.scrollingElement.scrollTop), true);
    window.__handlers.lock_session = (a, s) => { s.lock = { ...s.lock, unlocked: false }; return null; };
  });
  await page.getByRole('button', { name: '🔒 Заблокировать', exact: true }).click();
  await page.getByText('личный узел · разблокировка').waitFor();
  await page.waitForFunction(() => window.__scrolls.length > 0 && document.scrollingElement.scrollTop === 0, null, { timeout: 5000 });
  assert.equal(await page.evaluate(() => document.body.style.minHeight), '');
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
  await page.close();
});

test('every AI settings field has a label, also when it is prefilled', { skip }, async () => {
  const page = await ui.open(node({ answers: { ai_config_get: { hasKey: true, keyHint: '…abcd', model: 'openai/gpt-4o-mini', baseUrl: 'https://openrouter.ai/api/v1', proxy: '' } } }),
    { view: 'ai', viewport: MINIMUM });
  await page.getByText('сохранён (…abcd)').waitFor();
  for (const [label, value] of [['Ключ API', ''], ['Модель', 'openai/gpt-4o-mini'], ['Адрес API (base URL)', 'https://openrouter.ai/api/v1'], ['Прокси (необязательно)', '']]) {
    assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), value, label);
  }
  await page.close();
});

test('Enter in the wizard\'s relay address field adds the relay, as on the Relays screen', { skip }, async () => {
  const wizard = node({ answers: { relays_list: [], relay_add: [relayRow(1)], identity_status: IDENT, session_autolock_get: { seconds: 0 } } });
  wizard.prefs = { ...wizard.prefs, wizardDone: false, wizardStep: 4, wizardRole: 'worker' };
  const page = await ui.open(wizard, { viewport: MINIMUM, ready: '.wizard-frame' });
  await page.locator('input[name="relay-url"]').fill(' ws://127.0.0.1:7001 ');
  await page.locator('input[name="relay-url"]').press('Enter');
  await page.getByText('Релеи добавлен (публичный слой).').waitFor();
  assert.deepEqual(await callsOf(page, 'relay_add'), [{ url: 'ws://127.0.0.1:7001', lane: 'public' }]);
  assert.equal(await page.locator('tr[data-relay="1"]').count(), 1);
  await page.close();
});

test('the own card in the directory is shown as others see it, without rating, chat or an access request', { skip }, async () => {
  const own = hit({ pubkey: 'AB'.repeat(32), headline: 'Моя карточка' });
  const other = hit({ pubkey: key('5'), headline: 'Чужая карточка' });
  const page = await ui.open(node({
    role: 'both',
    answers: { profiles_stats: { profiles: 2, moderation: 0, qualifications: 0, lastSyncAt: new Date().toISOString() }, profiles_search: [own, other],
      grants_list: [], requests_outgoing: [], profile_get: null, search_hidden: [], rating_list: [] },
  }), { view: 'search', side: 'employer', viewport: DEFAULT, handlers: () => {
    window.__handlers.profile_detail = (a, s) => ({ hit: s.answers.profiles_search.find((x) => x.pubkey === a.pubkey), raw: null });
  } });
  for (const [card, offered] of [[own, false], [other, true]]) {
    await page.locator('.mk-hit', { hasText: card.headline }).click();
    await page.locator('.mk-detail .mk-headline', { hasText: card.headline }).waitFor();
    const detail = page.locator('.mk-detail');
    await page.waitForFunction(() => window.__calls.some(([n]) => n === 'lock_status'));
    for (const sel of ['.mk-rate', '.mk-request']) assert.equal(await detail.locator(sel).count(), offered ? 1 : 0, `${card.headline}: ${sel}`);
    assert.equal(await button(detail, 'Написать кандидату в чат').count(), offered ? 1 : 0, `${card.headline}: chat`);
    if (!offered) assert.match(await detail.textContent(), /Это ваша карточка/);
  }
  await page.close();
});

test('the wizard says no relay reached as a warning with the reason: «Проверить связь» with none online, a sync with none answering', { skip }, async () => {
  const offline = TWELVE.slice(0, 4).map((r) => ({ ...r, status: 'offline' }));
  const sync = { summary: 'прочитано карточек: 0 …, релеев: 0 из 4; всего в индексе: 0', profilesTotal: 0,
    relays: offline.map((r) => ({ url: r.url, profiles: 0, pruned: 0, moderation: 0, qualifications: 0, statusLists: 0, ratings: 0, error: 'нет связи с релеем: Connection refused', latencyMs: 2 })) };
  const wizard = node({ answers: { relays_list: offline, relays_check: offline, profiles_sync: sync, node_readiness: READY, identity_status: IDENT, session_autolock_get: { seconds: 0 } } });
  wizard.prefs = { ...wizard.prefs, wizardDone: false, wizardStep: 4, wizardRole: 'employer' };
  const page = await ui.open(wizard, { viewport: MINIMUM, ready: '.wizard-frame' });
  await button(page, 'Проверить связь').click();
  const checked = page.locator('[data-msg="check"]');
  await checked.waitFor();
  assert.equal(await checked.getAttribute('class'), 'warn-msg');
  assert.match(await checked.textContent(), /^Проверено релеев: 4, онлайн: 0\. Ни один релей не ответил: нет сети или релеи недоступны/);

  await page.locator('[data-rail="ready"]').click();
  await button(page, 'Синхронизировать индекс').click();
  const synced = page.locator('[data-msg="sync"]');
  await synced.waitFor();
  assert.equal(await synced.getAttribute('class'), 'warn-msg');
  assert.match(await synced.textContent(), /^Не синхронизировано: ни один релей не ответил \(релеев: 0 из 4\)/);
  await page.close();
});

test('the relay table at the minimum size: the seeded relays whole in their box, each host on one line, the lane and «удалить» beside it', { skip }, async () => {
  const seeded = ['wss://relay.tarnwick.net', 'wss://relay.damus.io', 'wss://nos.lol', 'wss://relay.nostr.band', 'wss://relay.primal.net']
    .map((url, i) => ({ ...relayRow(i + 1), url }));
  const page = await ui.open(node({ answers: { relays_list: seeded } }), { view: 'relays', viewport: MINIMUM });
  await page.locator('tr[data-id="5"]').waitFor();
  const f = await page.evaluate(() => {
    const box = document.querySelector('.mk-relay-list');
    // One line: the pieces of the host (boxes of their own) and their text start within a few pixels.
    const line = (e) => { const tops = [...e.getClientRects()].map((r) => r.top); return Math.max(...tops) - Math.min(...tops) < 4; };
    return {
      scrolls: box.scrollHeight > box.clientHeight + 1 || box.scrollWidth > box.clientWidth + 1,
      bottom: box.getBoundingClientRect().bottom,
      broken: [...document.querySelectorAll('.mk-relays tbody tr[data-id] td:first-child')].filter((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return !line(range);
      }).map((td) => td.textContent),
    };
  });
  assert.equal(f.scrolls, false, 'five relays need no scrolling inside their box');
  assert.ok(f.bottom <= MINIMUM.height, `the box ends below the window: ${f.bottom}`);
  assert.deepEqual(f.broken, [], 'addresses broken inside the host');
  await page.close();
});

test('the revocation form says «загрузка…» until the pack\'s own sections arrive, never the default ones', { skip }, async () => {
  const page = await ui.open(node({ answers: { pack_status: PACK } }), { view: 'overview', viewport: DEFAULT, handlers: () => window.__hold('pack_status') });
  await page.locator('.nav-item[data-view="pack"]').click();
  const form = page.locator('.card', { has: page.getByRole('heading', { name: 'Отзыв доступа' }) });
  await form.locator('[data-rotate-loading]').getByText('загрузка…').waitFor();
  assert.equal(await form.locator('[data-rotate-sections]').count(), 0, 'sections listed before the pack is read');
  assert.equal(await button(form, 'Отозвать доступ (сменить ключи)').isDisabled(), true);
  await page.evaluate(() => window.__release('pack_status'));
  await form.locator('input[name="rotate-section-files"]').waitFor();
  assert.equal(await form.locator('[data-rotate-loading]').count(), 0);
  await page.close();
});

test('a request no relay took: while «Повторить» runs, only it says «Отправляю…»', { skip }, async () => {
  const h = hit();
  const unsent = { okCount: 0, total: 1, readBack: 0, summary: 'принято 0 из 1', relays: [{ url: 'ws://127.0.0.1:7000', publishOk: false, publishMessage: 'blocked' }] };
  const page = await ui.open(node({
    role: 'employer',
    answers: { profiles_stats: { profiles: 1, moderation: 0, qualifications: 0, lastSyncAt: new Date().toISOString() }, profiles_search: [h],
      profile_detail: { hit: h, raw: null }, grants_list: [], requests_outgoing: [], profile_get: null, search_hidden: [], rating_list: [],
      request_send: unsent },
  }), { view: 'search', viewport: MINIMUM });
  await page.locator('.mk-hit').first().click();
  const form = page.locator('.mk-request');
  await button(form, 'Отправить заявку').click();
  await form.locator('.mk-unsent').waitFor();
  await page.evaluate(() => window.__hold('request_send'));
  await button(form.locator('.mk-unsent'), 'Повторить').click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'request_send').length === 2);
  assert.deepEqual(await form.locator('button', { hasText: 'Отправляю…' }).allTextContents(), ['Отправляю…']);
  assert.equal(await button(form, 'Отправить заявку').count(), 1, '«Отправить заявку» keeps its label');
  await page.evaluate(() => window.__release('request_send'));
  await page.waitForFunction(() => !document.querySelector('.mk-request button:disabled'));
  await page.close();
});
