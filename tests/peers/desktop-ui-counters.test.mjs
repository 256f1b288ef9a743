// The header's "✉" pill and the side bar counts in Chromium against a stub bridge that keeps
// the inbox rows and unread messages: each screen counts the rows it shows, marks them read
// and refreshes the overview, so the counts follow without "↻ Обновить".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, emit, grant, incoming, key, node, skip, startUi } from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const pillShows = (page, text) => page.locator('.pill[title="непрочитанные заявки"]', { hasText: new RegExp(`^${text}$`) }).waitFor();
const navCount = (page, view, n) => page.locator(`.nav-item[data-view="${view}"] .count`, n === undefined ? {} : { hasText: new RegExp(`^${n}$`) });
// Counts come from the stub's rows: unread inbox rows and s.chatUnread.
function liveCounts() {
  window.__handlers.node_overview = (_a, s) => ({
    ...s.overview,
    counts: { ...s.overview.counts, inboxUnread: s.inbox.filter((r) => !r.read).length, chatUnread: s.chatUnread },
  });
  window.__handlers.inbox_list = (_a, s) => structuredClone(s.inbox);
  window.__handlers.inbox_mark_read = (a, s) => { for (const r of s.inbox) if (r.id === a.id) r.read = true; return null; };
}
const row = (id, kind = 'access_request') => ({ id, from: key('2'), kind, preview: '', read: false, receivedAt: '2026-01-02T09:30:00+00:00' });

test('each screen counts and clears the rows it shows: requests and other request rows on «Заявки», received grants on «Резюме»', { skip }, async () => {
  const state = node({
    role: 'both',
    answers: {
      requests_list: [incoming({ id: 'r1' })], grants_list: [grant({ id: 'g1' }), grant({ id: 'g2', role: 'issued' })],
      pack_files_report: { files: 0, bytes: 0, store: null, photo: null, rows: [] }, profile_detail: null,
    },
  });
  state.inbox = [row('request:r1'), row('request:r-elsewhere'), row('demo-inbox-1'), row('grant:g1', 'grant')];
  state.chatUnread = 0;
  const page = await ui.open(state, { handlers: liveCounts });
  await pillShows(page, '✉ 4');
  await navCount(page, 'inbox', 3).waitFor();
  await navCount(page, 'resumes', 1).waitFor();

  await page.locator('.nav-item[data-view="inbox"]').click();
  await pillShows(page, '✉ 1');
  assert.deepEqual(await callsOf(page, 'inbox_mark_read'), [{ id: 'request:r1' }, { id: 'request:r-elsewhere' }, { id: 'demo-inbox-1' }]);
  await navCount(page, 'inbox').waitFor({ state: 'detached' });
  assert.equal(await navCount(page, 'resumes').textContent(), '1', 'a grant is not cleared where it is not shown');
  assert.equal(await page.locator('.mk-notes [data-row]').count(), 2, 'the rows of no listed request are listed too');

  await page.locator('.nav-item[data-view="resumes"]').click();
  await pillShows(page, '✉ 0');
  assert.deepEqual((await callsOf(page, 'inbox_mark_read')).at(-1), { id: 'grant:g1' });
  await navCount(page, 'resumes').waitFor({ state: 'detached' });

  // Read rows are not marked again.
  const marks = (await callsOf(page, 'inbox_mark_read')).length;
  await page.locator('.nav-item[data-view="inbox"]').click();
  await page.locator('.mk-notes').waitFor();
  await page.locator('.nav-item[data-view="resumes"]').click();
  await page.locator('.mk-grant').waitFor();
  assert.equal((await callsOf(page, 'inbox_mark_read')).length, marks);
  await page.close();
});

test('employer: a received grant counts on «Резюме»; its toast and the "✉" pill open «Резюме», which clears it', { skip }, async () => {
  const state = node({ role: 'employer', answers: { grants_list: [grant({ id: 'g1' })], profile_detail: null } });
  state.inbox = [row('grant:g1', 'grant')];
  state.chatUnread = 0;
  const notify = () => { window.__handlers.notify_settings_get = () => ({ desktop: false, chat: true, requests: true, quals: true, sound: false }); };
  let page = await ui.open(state, { view: 'trust', handlers: `(${liveCounts})(); (${notify})();` });
  await pillShows(page, '✉ 1');
  await navCount(page, 'resumes', 1).waitFor();
  await page.waitForFunction(() => window.__listening('app-event') === 1);
  await emit(page, 'app-event', { kind: 'grant', title: 'Получен грант доступа', body: 'Разделы: summary', peer: key('1'), at: '' });
  await page.locator('.toast').click();
  assert.equal(await page.locator('.view').getAttribute('data-view'), 'resumes');
  await pillShows(page, '✉ 0');
  assert.deepEqual(await callsOf(page, 'inbox_mark_read'), [{ id: 'grant:g1' }]);
  await page.close();

  state.inbox = [row('grant:g1', 'grant')];
  page = await ui.open(state, { view: 'trust', handlers: liveCounts });
  await pillShows(page, '✉ 1');
  await page.locator('.pill[title="непрочитанные заявки"]').click();
  assert.equal(await page.locator('.view').getAttribute('data-view'), 'resumes');
  await pillShows(page, '✉ 0');
  await page.close();
});

test('demo data: the unread demo request row is listed on «Заявки» and cleared there', { skip }, async () => {
  const state = node({ answers: { requests_list: [], grants_list: [], pack_files_report: { files: 0, bytes: 0, store: null, photo: null, rows: [] } } });
  state.inbox = [];
  state.chatUnread = 0;
  const seed = () => {
    window.__handlers.demo_seed = (_a, s) => {
      s.inbox.push(
        { id: 'demo-inbox-1', from: 'did:key:z6MkEmployerDemo444', kind: 'access_request', preview: 'Просит CV и контакты для вакансии backend, срок доступа 7 дней', read: false, receivedAt: '2026-01-02T09:30:00+00:00' },
        { id: 'demo-inbox-2', from: 'did:key:z6MkHRDemo555', kind: 'access_request', preview: 'Запрос только на подтверждение квалификации CKA', read: true, receivedAt: '2026-01-02T09:30:00+00:00' },
      );
      return 'Демо-данные добавлены: заказы, гранты, квитанция, входящие, события доверия, файлы пакета.';
    };
  };
  const page = await ui.open(state, { view: 'settings', handlers: `(${liveCounts})(); (${seed})();` });
  await pillShows(page, '✉ 0');
  await page.getByRole('button', { name: 'Загрузить демо-данные' }).click();
  await pillShows(page, '✉ 1');
  await navCount(page, 'inbox', 1).waitFor();
  await page.locator('.pill[title="непрочитанные заявки"]').click();
  await page.getByText('Просит CV и контакты для вакансии backend').waitFor();
  assert.match(await page.locator('.mk-notes [data-row="demo-inbox-1"]').textContent(), /новое.*демо/);
  await pillShows(page, '✉ 0');
  await navCount(page, 'inbox').waitFor({ state: 'detached' });
  await page.close();
});

test('chat: the side bar count follows opening a dialogue, messages arriving and sending', { skip }, async () => {
  const state = node({
    answers: {
      watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null }, watch_start: { running: false, relays: [], lastEventAt: null, startedAt: null },
      chat_ttl_get: 30, chat_list: [],
    },
  });
  state.inbox = [];
  state.chatUnread = 2;
  const chatHandlers = () => {
      window.__handlers.chat_conversations = (_a, s) => [{ peer: 'a'.repeat(64), npub: 'npub1aaa', lastText: 'т', lastAt: '', lastDirection: 'in', unread: s.chatUnread }];
      window.__handlers.chat_read = (_a, s) => { s.chatUnread = 0; return null; };
      window.__handlers.chat_send = (a) => ({ id: 'm2', peer: 'a'.repeat(64), peerNpub: 'npub1aaa', direction: 'out', text: a.text, createdAt: '', eventId: 'w', read: true, expiresAt: 0 });
  };
  const page = await ui.open(state, { handlers: `(${liveCounts})(); (${chatHandlers})();` });
  await navCount(page, 'chat', 2).waitFor();
  await page.locator('.nav-item[data-view="chat"]').click();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_read'));
  await navCount(page, 'chat').waitFor({ state: 'detached' });

  // A message of another peer arrives (stored by the node, not read): the count shows it.
  await page.waitForFunction(() => window.__listening('chat-message') === 1);
  await page.evaluate(() => { window.__stub.chatUnread = 1; });
  await page.evaluate(() => window.__emit('chat-message', { id: 'm9', peer: 'b'.repeat(64), peerNpub: 'npub1bbb', direction: 'in', text: 'x', createdAt: '', eventId: 'w9', read: false, expiresAt: 0 }));
  await navCount(page, 'chat', 1).waitFor();

  // Sending refreshes too (here the node had counted one more meanwhile).
  await page.evaluate(() => { window.__stub.chatUnread = 3; });
  const box = page.getByPlaceholder('сообщение');
  await box.fill('ответ');
  await box.press('Enter');
  await page.getByText('сообщение отправлено').waitFor();
  await navCount(page, 'chat', 3).waitFor();
  await page.close();
});
