// The header's "✉" pill and the side bar counts in Chromium against a stub bridge that keeps
// the inbox rows and unread messages: the screens that show requests, grants and chats mark
// them read and refresh the overview, so the counts follow without "↻ Обновить".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, grant, incoming, key, node, skip, startUi } from './lib/ui-stub-market.mjs';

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

test('inbox and resumes mark the rows of the requests and grants they show read; demo and unseen rows stay unread', { skip }, async () => {
  const state = node({
    role: 'both',
    answers: {
      requests_list: [incoming({ id: 'r1' })], grants_list: [grant({ id: 'g1' }), grant({ id: 'g2', role: 'issued' })],
      pack_files_report: { files: 0, bytes: 0, store: null, photo: null, rows: [] }, profile_detail: null,
    },
  });
  state.inbox = [row('request:r1'), row('request:r-elsewhere'), row('demo-inbox-1'), row('grant:g1', 'grant'), row('grant:g2', 'grant')];
  state.chatUnread = 0;
  const page = await ui.open(state, { handlers: liveCounts });
  await pillShows(page, '✉ 5');
  assert.equal(await navCount(page, 'inbox').textContent(), '5');

  await page.locator('.nav-item[data-view="inbox"]').click();
  await pillShows(page, '✉ 4');
  assert.deepEqual(await callsOf(page, 'inbox_mark_read'), [{ id: 'request:r1' }]);

  await page.locator('.nav-item[data-view="resumes"]').click();
  await pillShows(page, '✉ 3');
  assert.deepEqual((await callsOf(page, 'inbox_mark_read')).at(-1), { id: 'grant:g1' }, 'an issued grant is not shown here');

  // Read rows are not marked again.
  await page.locator('.nav-item[data-view="inbox"]').click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'inbox_list').length === 3);
  assert.equal((await callsOf(page, 'inbox_mark_read')).length, 2);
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
