// The market, access, chat, trust and tool screens of the web UI in Chromium against a stub
// bridge: the calls each screen makes with their arguments, the events it follows, its errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  NPUB, callNames, callsOf, emit, grant, hit, incoming, key, node, outgoing, skip, startUi, summary,
} from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const text = (page, sel) => page.locator(sel).first().textContent();
const DIR = ['profiles_stats', 'profiles_sync', 'profiles_search'];
const stats = { profiles: 3, moderation: 0, qualifications: 1, lastSyncAt: null };
const syncReport = {
  relays: [
    { url: 'ws://127.0.0.1:7000', profiles: 3, pruned: 2, moderation: 1, qualifications: 1, statusLists: 0, ratings: 0, error: null, latencyMs: 12 },
    { url: 'ws://127.0.0.1:7001', profiles: 0, pruned: 0, moderation: 0, qualifications: 0, statusLists: 0, ratings: 0, error: 'таймаут', latencyMs: 4000 },
  ],
  profilesTotal: 3, profilesUpdated: 3, profilesPruned: 2, moderationUpdated: 1, qualificationsUpdated: 1,
  statusListsUpdated: 0, ratingsUpdated: 0, summary: 'карточек: 3',
};
const marketAnswers = (over = {}) => ({
  profiles_stats: stats, profiles_sync: syncReport, grants_list: [], requests_outgoing: [], profile_get: null,
  search_hidden: [], rating_list: [], ...over,
});
// Search answers by query: "rust" finds nothing, anything else the three fixture cards.
function searchHandlers() {
  window.__handlers.profiles_search = (a, s) => (a.query === 'rust' ? [] : structuredClone(s.hits));
  window.__handlers.card_picture = () => 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
}
const threeHits = [
  hit({
    pictureRef: 'cache:' + 'c'.repeat(64) + ':image/gif', matchMode: 'partial', rating: 4.5, ratingCount: 2,
    moderation: [{ operator: key('9'), action: 'warn', reason: '', until: 0, relay: 'ws://m', eventId: 'm1' }],
    qualifications: [{ eventId: 'q1', subject: key('1'), issuer: key('8'), issuerName: 'Учебный центр', issuerDomain: '', qtype: 'certificate',
      title: 'CKA', tags: [], issuedAt: 1, validUntil: 4102444800, expired: false, trusted: true, relay: 'ws://q' }],
  }),
  hit({ pubkey: key('2'), headline: '', roles: ['frontend dev'], newcomer: true, remote: false, location: '', salary: '', verified: false }),
  hit({ pubkey: key('3'), headline: '<img src=x onerror="window.__xss=1">Верстальщик', location: 'Казань', salary: 'от 100 000 ₽' }),
];

test('search: a never-synced index syncs first; an empty result within 300 s syncs once more, then shows the empty state', { skip }, async () => {
  const state = node({ answers: marketAnswers() });
  state.hits = threeHits;
  const page = await ui.open(state, { view: 'search', handlers: searchHandlers });
  await page.locator('.mk-hit').nth(2).waitFor();
  assert.deepEqual((await callNames(page)).filter((n) => DIR.includes(n)), ['profiles_stats', 'profiles_sync', 'profiles_stats', 'profiles_search']);
  assert.deepEqual((await callsOf(page, 'profiles_search'))[0], {
    query: '', remoteOnly: false, location: '', limit: 50, qualification: null, qualifiedOnly: false, trustedIssuersOnly: false, side: 'worker',
  });
  // The sync report per relay.
  assert.match(await text(page, '.mk-sync'), /синхронизировано.*ок ws:\/\/127\.0\.0\.1:7000 · карточек: 3 · модерация: 1 · квалификаций: 1 · 12 мс · убрано удалённых: 2.*ошибка ws:\/\/127\.0\.0\.1:7001 · таймаут/);

  // The cards: picture from card_picture, monograms, badges, chips; remote text stays text.
  const first = page.locator('.mk-hit').nth(0);
  assert.deepEqual(await callsOf(page, 'card_picture'), [{ pubkey: key('1') }]);
  await first.locator('img.mk-pic').waitFor();
  assert.match(await first.textContent(), /частичное совпадение.*ограничен релеем.*подпись ок.*★ 4\.5 \(2\)/);
  assert.match(await first.textContent(), /Казань · удалённо · от 200 000 ₽/);
  assert.match(await first.locator('.mk-quals').textContent(), /🎓 CKA · Учебный центр · сертификат · до 01\.01\.2100 доверенный/);
  const second = page.locator('.mk-hit').nth(1);
  assert.equal(await second.locator('.mk-mono').textContent(), 'FD');
  assert.match(await second.textContent(), /\(без заголовка\)новичок.*локация не указана · офис\/гибрид/);
  assert.equal(await page.locator('.mk-hit').nth(2).locator('.mk-headline').textContent(), '<img src=x onerror="window.__xss=1">Верстальщик');
  assert.equal(await page.locator('.mk-hits img:not(.mk-pic)').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await ui.shot(page, 'market-search');

  // Filters go into the call; a blank qualification is null.
  await page.getByText('только удалёнка').click();
  await page.getByPlaceholder('квалификация').fill('   ');
  await page.getByPlaceholder('навыки, роль, технологии').fill('rust');
  const before = (await callsOf(page, 'profiles_sync')).length;
  await page.getByPlaceholder('навыки, роль, технологии').press('Enter');
  await page.getByText('Ничего не найдено').waitFor();
  await page.getByRole('button', { name: 'Искать' }).waitFor();
  const searches = await callsOf(page, 'profiles_search');
  assert.equal(searches.length, 3, 'the empty result is searched once more after one sync');
  assert.deepEqual(searches[2], { ...searches[1] });
  assert.equal(searches[1].remoteOnly, true);
  assert.equal(searches[1].qualification, null);
  assert.equal((await callsOf(page, 'profiles_sync')).length, before + 1);

  // Every new search that finds nothing without a sync of its own syncs once.
  await page.getByPlaceholder('квалификация').fill('CKA');
  await page.getByRole('button', { name: 'Искать' }).click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'profiles_search').length === 5);
  await page.getByRole('button', { name: 'Искать' }).waitFor();
  assert.equal((await callsOf(page, 'profiles_sync')).length, before + 2);
  assert.equal((await callsOf(page, 'profiles_search'))[3].qualification, 'CKA');
  await page.getByText('Ничего не найдено').waitFor();
  await page.close();
});

test('search: worker shortcuts, a recent sync skips the sync, a failing sync shows its text and the search still runs', { skip }, async () => {
  const recent = { ...stats, lastSyncAt: new Date(Date.now() - 60_000).toISOString() };
  const own = { headline: 'x', skills: 'Go, Kubernetes , PostgreSQL, Redis', location: 'Пермь' };
  const state = node({ answers: marketAnswers({ profiles_stats: recent, profile_get: own, profile_detail: { hit: threeHits[0], raw: null } }), fail: { profiles_sync: 'нет релеев с включённым чтением — добавьте на вкладке «Релеи»' } });
  state.hits = threeHits;
  const page = await ui.open(state, { view: 'search', handlers: searchHandlers });
  await page.locator('.mk-hit').nth(2).waitFor();
  assert.equal((await callsOf(page, 'profiles_sync')).length, 0, 'synced a minute ago');
  assert.match(await text(page, '.mk-nearby'), /карточек: 3 · удалённо: 2 · с квалификациями: 1.*локации: Казань.*ожидания: от 200 000 ₽ · от 100 000 ₽/);

  await page.getByRole('button', { name: 'по моим навыкам' }).click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'profiles_search').length === 2);
  assert.equal((await callsOf(page, 'profiles_search'))[1].query, 'Go Kubernetes PostgreSQL');
  await page.getByRole('button', { name: 'по моей локации' }).click();
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'profiles_search').length === 3);
  assert.equal((await callsOf(page, 'profiles_search'))[2].location, 'Пермь');
  assert.equal(await page.getByPlaceholder('локация').inputValue(), 'Пермь');

  await page.getByRole('button', { name: 'Обновить индекс' }).click();
  await page.locator('.mk-sync-error').waitFor();
  assert.equal(await text(page, '.mk-sync-error'), 'нет релеев с включённым чтением — добавьте на вкладке «Релеи»');
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'profiles_search').length === 4);

  // The worker's detail has the "what is visible" card, no request form and no grants block.
  await page.locator('.mk-hit').nth(0).click();
  await page.locator('.mk-detail').waitFor();
  assert.equal(await page.locator('.mk-visible h3').textContent(), 'Что отсюда видно');
  assert.equal(await page.locator('.mk-request').count(), 0);
  assert.equal(await page.locator('.mk-my-grants').count(), 0);
  await page.close();
});

test('search: hiding a card, the hidden block, bringing cards back', { skip }, async () => {
  const state = node({ answers: marketAnswers() });
  state.hits = threeHits;
  const page = await ui.open(state, {
    view: 'search',
    handlers: () => {
      window.__handlers.profiles_search = (a, s) => structuredClone(s.hits);
      window.__handlers.search_hide = (a, s) => {
        s.hidden = [{ pubkey: a.pubkey, npub: 'npub1hidden', headline: 'Скрытый', until: 4102444800, reason: '', createdAt: '' }];
        return s.hidden[0];
      };
      window.__handlers.search_hidden = (a, s) => structuredClone(s.hidden ?? []);
      window.__handlers.search_unhide = (a, s) => { s.hidden = []; return true; };
      window.__handlers.search_hidden_clear = (a, s) => { const n = (s.hidden ?? []).length; s.hidden = []; return n; };
    },
  });
  await page.locator('.mk-hit').nth(2).waitFor();
  await page.locator('.mk-hit').nth(1).getByRole('button', { name: 'скрыть' }).click();
  await page.getByText('Скрыто из поиска до 01.01.2100').waitFor();
  assert.deepEqual(await callsOf(page, 'search_hide'), [{ pubkey: key('2'), days: 30, reason: '' }]);
  assert.equal(await page.locator('.mk-hit').count(), 2);
  assert.equal(await page.locator('.mk-detail').count(), 0, 'the hide button does not open the card');
  assert.equal(await text(page, '.mk-hidden h3'), 'Скрытые из поиска (1)');

  const searches = (await callsOf(page, 'profiles_search')).length;
  await page.getByRole('button', { name: 'вернуть в поиск' }).click();
  await page.getByText('Карточка снова в поиске').waitFor();
  assert.deepEqual(await callsOf(page, 'search_unhide'), [{ pubkey: key('2') }]);
  assert.equal((await callsOf(page, 'profiles_search')).length, searches + 1, 'searched again');
  assert.equal(await page.locator('.mk-hidden').count(), 0);

  // Hiding for ever, then clearing all.
  await page.evaluate(() => {
    window.__handlers.search_hide = (a, s) => { s.hidden = [{ pubkey: a.pubkey, npub: 'n', headline: '', until: 0, reason: '', createdAt: '' }]; return s.hidden[0]; };
  });
  await page.locator('.mk-hit').nth(0).getByRole('button', { name: 'скрыть' }).click();
  await page.getByText('Скрыто из поиска, пока не вернёте вручную').waitFor();
  await page.getByRole('button', { name: 'снять все скрытия' }).click();
  await page.getByText('Все скрытия сняты').waitFor();
  assert.equal((await callsOf(page, 'search_hidden_clear')).length, 1);
  await page.close();
});

test('card detail: raw event, rating rules, the employer access request and hand-overs to chat and requests', { skip }, async () => {
  const h = threeHits[0];
  const state = node({
    role: 'employer',
    answers: marketAnswers({
      profile_detail: { hit: h, raw: '{"kind":0,"content":"<b>сырой</b>"}' },
      rating_list: [{ eventId: 'r', subject: h.pubkey, rater: key('a'), rating: 3, note: '', orderRef: '', createdAt: 1, relay: 'local', verified: true, weight: 1 }],
      requests_outgoing: [outgoing({ candidate: key('7') })],
      chat_conversations: [], chat_list: [], watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null },
      watch_start: { running: false, relays: [], lastEventAt: null, startedAt: null }, chat_ttl_get: 30, chat_read: null,
      grants_list: [grant(), grant({ id: 'g2', role: 'issued' })],
    }),
  });
  state.hits = [h];
  const page = await ui.open(state, {
    view: 'search',
    handlers: () => {
      window.__handlers.profiles_search = (a, s) => structuredClone(s.hits);
      window.__handlers.rating_set = () => ({ eventId: 'x', subject: '', commit: '', revealAfter: 4102444800, summary: '', relays: [], pow: null });
      window.__handlers.request_send = (a, s) => {
        s.answers.requests_outgoing = [{ id: 'o2', candidate: a.candidate, candidateNpub: '', scope: a.scope, purpose: a.purpose, state: 'sent', createdAt: '2026-02-01T00:00:00+00:00', expiresAt: 4102444800, grantId: null }];
        return { okCount: 1, total: 1, readBack: 1, summary: 'принято 1 из 1', relays: [] };
      };
    },
  });
  assert.match(await text(page, '.mk-my-grants'), /Получено грантов: 1/);
  await page.locator('.mk-hit').first().click();
  await page.locator('.mk-detail').waitFor();
  assert.deepEqual(await callsOf(page, 'profile_detail'), [{ pubkey: h.pubkey }]);
  assert.match(await text(page, '.mk-detail'), /ограничение релея: warn · без причины · бессрочно · ws:\/\/m.*подпись проверена/);
  await page.getByRole('button', { name: 'исходное событие (JSON)' }).click();
  assert.equal(await text(page, '.mk-raw'), '{"kind":0,"content":"<b>сырой</b>"}');
  assert.equal(await page.locator('.mk-raw b').count(), 0);
  assert.match(await page.getByText('открыть в Nostr-клиенте').getAttribute('href'), new RegExp(h.npub));

  // Rating: the local row makes it an update; no stars is refused before any call.
  assert.deepEqual(await callsOf(page, 'rating_list'), [{ subject: h.pubkey }]);
  await page.getByRole('button', { name: 'обновить оценку' }).click();
  await page.getByText('поставьте оценку от 1 до 5').waitFor();
  assert.equal((await callsOf(page, 'rating_set')).length, 0);
  await page.locator('.mk-stars [data-star="4"]').click();
  await page.getByPlaceholder('заметка (до 280 символов)').fill('  в срок  ');
  assert.equal(await page.getByPlaceholder('заметка (до 280 символов)').getAttribute('maxlength'), '280');
  await page.getByRole('button', { name: 'обновить оценку' }).click();
  await page.getByText(/обязательство опубликовано; звёзды раскроются не раньше 01\.01\.2100, 00:00:00\. Так оценка не выглядит местью за низкий балл\./).waitFor();
  assert.deepEqual(await callsOf(page, 'rating_set'), [{ subject: h.pubkey, rating: 4, note: 'в срок', order: '', publish: true }]);

  // The request: experience by default; nothing ticked disables sending.
  const req = page.locator('.mk-request');
  assert.equal(await req.locator('[data-section="experience"]').isChecked(), true);
  assert.equal(await req.locator('input[type="checkbox"]:checked').count(), 1);
  const send = req.getByRole('button', { name: 'Отправить заявку' });
  await req.locator('[data-section="experience"]').uncheck();
  assert.equal(await send.isDisabled(), true);
  await req.locator('[data-section="projects"]').check();
  await req.locator('[data-section="summary"]').check();
  await req.getByRole('button', { name: 'Проектная работа' }).click();
  await req.locator('select').selectOption('30');
  await ui.shot(page, 'market-detail-employer');
  await send.click();
  await page.getByText('Заявка отправлена (30 дн.): принято 1 из 1').waitFor();
  assert.deepEqual(await callsOf(page, 'request_send'), [{ password: '', candidate: h.pubkey, scope: ['summary', 'projects'], purpose: 'Проектная работа', ttlSeconds: 2592000 }]);
  // A request to this candidate now waits: sending again is disabled.
  await req.getByText(/Заявка этому кандидату уже есть: 01\.02\.2026 · ждёт ответа/).waitFor();
  assert.equal(await send.isDisabled(), true);

  await page.getByRole('button', { name: 'Написать кандидату в чат' }).click();
  await page.locator('.mk-chat').waitFor();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_read'));
  assert.deepEqual((await callsOf(page, 'chat_list'))[0], { peer: h.npub });
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick_chat_peer')), h.npub);
  await page.close();
});

test('outgoing requests: counters, filters, repeat, reload on request and grant events, hand-over to resumes', { skip }, async () => {
  const rows = [
    outgoing({ id: 'o1', purpose: '' }),
    outgoing({ id: 'o2', candidate: key('4'), state: 'granted', grantId: 'g1', scope: ['summary', 'files'], purpose: 'Проверка квалификации' }),
    outgoing({ id: 'o3', candidate: key('5'), state: 'expired', expiresAt: 1700000000 }),
  ];
  const state = node({
    role: 'employer',
    answers: {
      requests_outgoing: rows, profile_detail: null,
      grants_list: [grant(), grant({ id: 'g0', peer: key('6'), state: 'expired', expiresAt: '2026-01-10T00:00:00+00:00' })],
    },
  });
  const page = await ui.open(state, {
    view: 'requests',
    handlers: () => {
      window.__handlers.profile_detail = (a) => (a.pubkey === '1'.repeat(64) ? { hit: { headline: '  Аналитик  ' }, raw: null } : null);
      window.__handlers.request_send = () => ({ okCount: 2, total: 2, readBack: 2, summary: 'принято 2 из 2', relays: [] });
    },
  });
  await page.locator('tr[data-id="o3"]').waitFor();
  assert.equal(await text(page, '.mk-counters'), '3Отправлено1Ждут ответа1Доступ открыт1Истекли');
  await page.getByText('Аналитик').waitFor();
  assert.match(await text(page, 'tr[data-id="o1"]'), /Аналитик.*Опыт работы.*без описания.*ждёт ответа.*03\.01\.2026/);
  assert.match(await text(page, 'tr[data-id="o3"]'), /срок истёк.*истёк/);
  assert.deepEqual((await callsOf(page, 'profile_detail')).map((a) => a.pubkey).sort(), [key('1'), key('4'), key('5')]);

  await page.locator('[data-filter="granted"]').click();
  assert.equal(await page.locator('tbody tr').count(), 1);
  await page.locator('[data-filter="sent"]').click();
  await page.locator('tr[data-id="o1"]').getByRole('button', { name: 'Повторить' }).click();
  await page.getByText('Заявка отправлена заново (принято 2 из 2)').waitFor();
  assert.deepEqual(await callsOf(page, 'request_send'), [{ password: '', candidate: key('1'), scope: ['experience'], purpose: '', ttlSeconds: null }]);

  // Events: request and grant reload the list, chat does not.
  await page.waitForFunction(() => window.__listening('app-event') === 2);
  const loads = (await callsOf(page, 'requests_outgoing')).length;
  await emit(page, 'app-event', { kind: 'chat', title: '', body: '', peer: '', at: '' });
  await emit(page, 'app-event', { kind: 'grant', title: '', body: '', peer: '', at: '' });
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'requests_outgoing').length === n + 1, loads);
  await emit(page, 'app-event', { kind: 'request', title: '', body: '', peer: '', at: '' });
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'requests_outgoing').length === n + 2, loads);
  await page.evaluate(() => { window.__stub.answers.requests_outgoing = []; });
  await page.getByRole('button', { name: 'Обновить' }).last().click();
  await page.getByText('В этом фильтре пусто').waitFor();
  await page.locator('[data-filter="all"]').click();
  await page.getByText('Заявок ещё нет').waitFor();
  await page.evaluate((r) => { window.__stub.answers.requests_outgoing = r; }, rows);
  await page.getByRole('button', { name: 'Обновить' }).last().click();
  await ui.shot(page, 'market-requests');

  // Leaving the view removes its listener; the frame's stays.
  await page.locator('tr[data-id="o2"]').getByRole('button', { name: 'Открыть резюме' }).click();
  await page.locator('.mk-resumes').waitFor();
  assert.equal(await page.evaluate(() => window.__listening('app-event')), 1);
  await page.locator('.mk-focus [data-grant="g1"]').waitFor();
  await page.close();
});

test('resumes: received grants only, opening with or without a pack path, closed grants, failures shown', { skip }, async () => {
  const state = node({
    role: 'employer',
    answers: {
      profile_detail: null,
      grants_list: [
        grant({ files: ['f1', 'f2'], ranges: { f2: [0, 2] } }),
        grant({ id: 'g2', peer: key('4'), expiresAt: 'не дата' }),
        grant({ id: 'g3', role: 'issued' }),
        grant({ id: 'g4', state: 'expired', scope: ['summary'], expiresAt: '2026-01-10T00:00:00+00:00' }),
      ],
      grants_fetch: [grant(), grant({ id: 'g5', role: 'issued' })],
    },
  });
  const page = await ui.open(state, {
    view: 'resumes',
    handlers: () => {
      window.__handlers.grant_open = (a) => {
        if (a.grantId === 'g2') throw 'срок гранта истёк';
        return [{ id: 'summary', title: 'О себе и контакты', content: 'Иван\n<b>контакты</b>' }, { id: 'experience', title: 'Опыт работы', content: '5 лет' }];
      };
    },
  });
  await page.locator('[data-grant="g4"]').waitFor();
  assert.equal(await page.locator('[data-grant="g3"]').count(), 0, 'issued grants are not resumes');
  assert.match(await text(page, '.mk-resumes'), /активных: 2.*закрытых: 1/);
  const g1 = page.locator('.mk-grant').nth(0);
  assert.match(await g1.textContent(), /Резюме кандидата.*активен · \d+ дн\..*О себе и контактыОпыт работы.*файлов: 2 · частично: 1.*выдан 01\.01\.2026 · до 01\.01\.2099 · грант g1/);
  assert.match(await page.locator('.mk-grant').nth(1).textContent(), /активен · бессрочно/);
  assert.match(await text(page, '[data-grant="g4"]'), /истёк.*О себе и контакты · до 10\.01\.2026/);

  await g1.getByRole('button', { name: 'Открыть резюме' }).click();
  await page.getByText('Резюме открыто: секций 2').waitFor();
  assert.deepEqual(await callsOf(page, 'grant_open'), [{ password: '', grantId: 'g1', packPath: null }]);
  assert.equal(await g1.locator('.mk-section .mk-text').first().textContent(), 'Иван\n<b>контакты</b>');
  assert.match(await g1.textContent(), /Открытое резюме гранта g1/);
  await ui.shot(page, 'market-resumes');
  await g1.getByRole('button', { name: 'Свернуть' }).click();
  assert.equal(await page.locator('.mk-opened').count(), 0);

  const g2 = page.locator('.mk-grant').nth(1);
  await g2.getByPlaceholder(/путь\/к\/pack\.enc\.json/).fill('/tmp/other pack.json');
  await g2.getByRole('button', { name: 'Открыть резюме' }).click();
  await g2.getByText('срок гранта истёк').waitFor();
  assert.deepEqual((await callsOf(page, 'grant_open'))[1], { password: '', grantId: 'g2', packPath: '/tmp/other pack.json' });

  await page.getByRole('button', { name: 'Прочитать гранты из релеев' }).click();
  await page.getByText('Грантов в журнале: 1').waitFor();
  assert.deepEqual(await callsOf(page, 'grants_fetch'), [{ password: null }]);

  await g1.getByRole('button', { name: 'Написать' }).click();
  await page.locator('.mk-chat').waitFor();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_list'));
  assert.deepEqual((await callsOf(page, 'chat_list'))[0], { peer: 'npub1peer' });
  await page.close();
});
