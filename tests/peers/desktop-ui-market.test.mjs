// The market, access, chat, trust and tool screens of the web UI in Chromium against a stub
// bridge: the calls each screen makes with their arguments, the events it follows, its errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  NPUB, OWN, callNames, callsOf, emit, grant, hit, incoming, key, node, outgoing, skip, startUi, summary,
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
      window.__handlers.rating_set = () => ({ eventId: 'x', subject: '', commit: '', revealAfter: 4102444800, summary: '',
        relays: [{ url: 'ws://127.0.0.1:7000', publishOk: true, publishMessage: '', readBackId: null, readBackVerified: false, latencyMs: 3 }], pow: null });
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

  // Without the candidate's pack file the screen asks for it (an empty path would open the own pack).
  await g1.getByRole('button', { name: 'Открыть резюме' }).click();
  await g1.getByText(/^Укажите файл пакета кандидата \(pack\.enc\.json\): грант открывает только его\. Файл присылает сам кандидат/).waitFor();
  assert.deepEqual(await callsOf(page, 'grant_open'), []);
  const path = g1.getByLabel('Файл пакета кандидата');
  assert.equal(await path.evaluate((e) => e === document.activeElement), true);
  await path.fill('   ');
  await g1.getByRole('button', { name: 'Открыть резюме' }).click();
  await g1.locator('.error').waitFor();
  assert.deepEqual(await callsOf(page, 'grant_open'), []);
  await path.fill('/home/u/Загрузки/pack.enc.json');
  await g1.getByRole('button', { name: 'Открыть резюме' }).click();
  await page.getByText('Резюме открыто: секций 2').waitFor();
  assert.deepEqual(await callsOf(page, 'grant_open'), [{ password: '', grantId: 'g1', packPath: '/home/u/Загрузки/pack.enc.json' }]);
  assert.equal(await g1.locator('.mk-section .mk-text').first().textContent(), 'Иван\n<b>контакты</b>');
  assert.match(await g1.textContent(), /Открытое резюме гранта g1/);
  await ui.shot(page, 'market-resumes');
  await g1.getByRole('button', { name: 'Свернуть' }).click();
  assert.equal(await page.locator('.mk-opened').count(), 0);

  const g2 = page.locator('.mk-grant').nth(1);
  await g2.getByPlaceholder(/путь\/к\/pack\.enc\.json/).fill('/tmp/other pack.json');
  await g2.getByRole('button', { name: 'Открыть резюме' }).click();
  await g2.getByText('срок гранта истёк').waitFor();
  // A real mismatch keeps the node's own text.
  await page.evaluate(() => { window.__handlers.grant_open = () => { throw 'файл пакета p9 не совпадает с грантом (ожидался p1)'; }; });
  await g1.getByRole('button', { name: 'Открыть резюме' }).click();
  await g1.getByText('файл пакета p9 не совпадает с грантом (ожидался p1)').waitFor();
  assert.deepEqual((await callsOf(page, 'grant_open'))[1], { password: '', grantId: 'g2', packPath: '/tmp/other pack.json' });

  await page.getByRole('button', { name: 'Прочитать гранты из релеев' }).click();
  await page.getByText('Грантов в журнале: 1').waitFor();
  assert.deepEqual(await callsOf(page, 'grants_fetch'), [{ password: null, withReport: true }]);

  await g1.getByRole('button', { name: 'Написать' }).click();
  await page.locator('.mk-chat').waitFor();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_list'));
  assert.deepEqual((await callsOf(page, 'chat_list'))[0], { peer: 'npub1peer' });
  await page.close();
});

test('inbox: sorting, partial sections, quick sets, files whole or partial, refused empty file list, deny', { skip }, async () => {
  const soon = Math.floor(Date.now() / 1000) + 86400;
  const requests = [
    incoming({ id: 'r-late', state: 'approved', expiresAt: 100 }),
    incoming({ id: 'r1', expiresAt: 4102444800 }),
    incoming({ id: 'r2', scope: ['experience'], expiresAt: soon, npub: '', fromPubkey: key('9') }),
    incoming({ id: 'r3', scope: ['experience', 'files'], expiresAt: 0 }),
    incoming({ id: 'r-own', state: 'sent', expiresAt: 5, fromPubkey: OWN, npub: NPUB }),
  ];
  const files = {
    files: 2, bytes: 3072, store: null,
    photo: { id: 'ph', kind: 'photo', name: 'me.jpg', mime: 'image/jpeg', size: 2048, chunks: 1, state: 'local' },
    rows: [
      { id: 'f1', kind: 'file', name: 'cv.pdf', mime: 'application/pdf', size: 1024, chunks: 3, state: 'local' },
      { id: 'f2', kind: 'file', name: 'diploma.pdf', mime: 'application/pdf', size: 2048, chunks: 2, state: 'local' },
    ],
  };
  const state = node({
    answers: {
      requests_list: requests, pack_files_report: files, profile_detail: null, request_deny: null,
      grants_list: [grant({ id: 'gi', role: 'issued', files: ['f1'], ranges: { f1: [0, 2] }, packId: 'pack-1' })],
      requests_fetch: requests.slice(0, 2), request_approve: summary('грант принят 1 из 1'),
    },
  });
  const page = await ui.open(state, { view: 'inbox' });
  await page.locator('[data-request="r3"]').waitFor();
  assert.deepEqual(await page.locator('[data-request]').evaluateAll((els) => els.map((e) => e.dataset.request)),
    ['r2', 'r1', 'r3', 'r-late'], 'pending by expiry (none last), then the rest; the own sent request is not incoming');
  assert.equal(await page.getByText(`запрос от ${NPUB}`).count(), 0);
  assert.deepEqual(await callsOf(page, 'pack_files_report'), [{ password: '' }]);
  const card = (id) => page.locator('.mk-incoming').filter({ has: page.locator(`[data-request="${id}"]`) });
  assert.match(await card('r2').textContent(), /ожидает решения.*истекает скоро.*запрос от 9{64}/);
  assert.match(await card('r1').textContent(), /2026-01-02 09:30 · до 01\.01\.2100.*Вакансия в штат/);
  assert.equal(await card('r1').getByText('истекает скоро').count(), 0);
  assert.equal(await card('r-late').getByRole('button', { name: /Одобрить/ }).count(), 0, 'answered requests are read-only');
  assert.equal(await card('r-late').locator('[data-section="summary"]').isDisabled(), true);
  assert.match(await text(page, '.mk-issued'), /О себе и контакты, Опыт работы · файлов: 1 · частично: 1 · до 01\.01\.2099 · грант gi · пакет pack-1/);

  // Unticking education: the two others stay, the approval is partial and sends them.
  const r1 = card('r1');
  assert.equal(await r1.locator('[data-section="projects"]').isDisabled(), true);
  assert.match(await r1.textContent(), /Проекты \(не запрашивали\)/);
  await r1.locator('[data-section="education"]').uncheck();
  assert.equal(await r1.locator('[data-section="summary"]').isChecked(), true);
  assert.equal(await r1.locator('[data-section="experience"]').isChecked(), true);
  await r1.getByRole('button', { name: 'Одобрить (частично)' }).click();
  await r1.getByText(/Грант выдан: секции О себе и контакты, Опыт работы · грант принят 1 из 1/).waitFor();
  assert.deepEqual((await callsOf(page, 'request_approve'))[0], { password: '', requestId: 'r1', scope: ['summary', 'experience'], files: null, ttlSeconds: 2592000 });
  assert.ok((await callsOf(page, 'requests_list')).length >= 2, 'lists reloaded after the action');

  // "Всё" on a request for experience alone selects experience only; the term goes into ttlSeconds.
  const r2 = card('r2');
  await r2.getByRole('button', { name: 'Всё' }).click();
  assert.equal(await r2.locator('input[data-section]:checked').count(), 1);
  await r2.locator('select').selectOption('90');
  await r2.getByRole('button', { name: 'Одобрить', exact: true }).click();
  await r2.getByText(/Грант выдан: секции Опыт работы/).waitFor();
  assert.deepEqual((await callsOf(page, 'request_approve'))[1], { password: '', requestId: 'r2', scope: ['experience'], files: null, ttlSeconds: 7776000 });

  // Files: all ticked and no range sends null; one unticked sends the others; a range goes with its id.
  const r3 = card('r3');
  assert.match(await r3.locator('.mk-files').textContent(), /cv\.pdf · 1\.0 КБ · чанков 3.*me\.jpg · 2\.0 КБ · чанков 1 · фото.*отмечены все \(3\) — будет выдан обычный грант на секцию файлов/);
  await r3.getByRole('button', { name: 'Одобрить', exact: true }).click();
  await r3.getByText(/ · файлы: все \(3\) · грант принят/).waitFor();
  assert.equal((await callsOf(page, 'request_approve'))[2].files, null);
  await r3.locator('[data-file="f2"] input[type="checkbox"]').uncheck();
  await r3.locator('[data-file="f1"] .mk-range').fill(' 0-2 ');
  assert.match(await r3.locator('.mk-files-line').textContent(), /частичная выдача: 2 из 3 · диапазонов: 1/);
  await ui.shot(page, 'market-inbox');
  await r3.getByRole('button', { name: 'Одобрить', exact: true }).click();
  await r3.getByText(/Грант выдан: секции Опыт работы, Файлы · файлов 2 из 3 · с диапазонами чанков: 1 · грант принят/).waitFor();
  assert.deepEqual((await callsOf(page, 'request_approve'))[3].files, ['f1:0-2', 'ph']);
  await r3.locator('[data-file="f1"] input[type="checkbox"]').uncheck();
  await r3.locator('[data-file="ph"] input[type="checkbox"]').uncheck();
  await r3.getByRole('button', { name: 'Одобрить', exact: true }).click();
  await r3.getByText('Не отмечено ни одного файла — снимите галочку с секции «Файлы» или выберите файлы').waitFor();
  assert.equal((await callsOf(page, 'request_approve')).length, 4, 'refused before the call');

  await r1.getByRole('button', { name: 'Отклонить' }).click();
  await r1.getByText('Заявка отклонена (локально; работодатель не получит ключ)').waitFor();
  assert.deepEqual(await callsOf(page, 'request_deny'), [{ requestId: 'r1' }]);

  await page.getByRole('button', { name: 'Прочитать заявки из релеев' }).click();
  await page.getByText('Прочитано заявок из релеев: 2').waitFor();
  assert.deepEqual(await callsOf(page, 'requests_fetch'), [{ password: null, withReport: true }]);
  await page.evaluate(() => { window.__stub.fail = { request_approve: 'приватный пакет ещё не создан' }; });
  await card('r2').getByRole('button', { name: 'Одобрить', exact: true }).click();
  await card('r2').getByText('приватный пакет ещё не создан').waitFor();
  await page.close();
});

test('chat: opening peers, hex in lower case, sending, events, connection line, keeping term, reconnect', { skip }, async () => {
  const A = 'A'.repeat(64);
  const a = 'a'.repeat(64);
  const msg = (over) => ({ id: 'm1', peer: a, peerNpub: 'npub1aaa', direction: 'in', text: 'привет <b>там</b>', createdAt: '2026-03-01T12:05:00+00:00', eventId: 'w', read: false, expiresAt: 4102444800, ...over });
  const state = node({
    answers: {
      chat_conversations: [{ peer: key('3'), npub: 'npub1three', lastText: 'последнее', lastAt: '2026-03-01T10:00:00+00:00', lastDirection: 'out', unread: 2 }],
      chat_ttl_get: 14, chat_read: null, watch_stop: null,
    },
  });
  const page = await ui.open(state, {
    view: 'chat',
    handlers: () => {
      window.__handlers.chat_list = (args) => (args.peer && args.peer.toLowerCase() === 'a'.repeat(64)
        ? [{ id: 'm1', peer: 'a'.repeat(64), peerNpub: 'npub1aaa', direction: 'in', text: 'привет <b>там</b>', createdAt: '2026-03-01T12:05:00+00:00', eventId: 'w', read: false, expiresAt: 4102444800 }]
        : []);
      window.__handlers.chat_send = (args) => ({ id: 'm2', peer: 'a'.repeat(64), peerNpub: 'npub1aaa', direction: 'out', text: args.text, createdAt: '', eventId: 'w2', read: true, expiresAt: 0 });
      window.__handlers.chat_ttl_set = (args) => Math.min(365, Math.max(7, args.days));
      // The node's one status: watch_start makes it live, "watch-status" events replace it.
      window.__stub.watch = { running: false, relays: [], lastEventAt: null, startedAt: null };
      window.__handlers.watch_status = (_a, s) => structuredClone(s.watch);
      window.__handlers.watch_start = (_a, s) => {
        s.watch = { running: true, relays: [{ url: 'ws://r1', state: 'online', message: '', lastEventAt: null }, { url: 'ws://r2', state: 'error', message: 'x', lastEventAt: null }], lastEventAt: '2026-03-01T11:00:00+00:00', startedAt: null };
        return structuredClone(s.watch);
      };
    },
  });
  const status = (p) => page.evaluate((x) => { window.__stub.watch = x; window.__emit('watch-status', x); }, p);
  // Nothing handed over or stored: the first conversation opens.
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_read'));
  assert.deepEqual(await callsOf(page, 'chat_list'), [{ peer: key('3') }]);
  assert.deepEqual(await callsOf(page, 'chat_read'), [{ peer: key('3') }]);
  assert.ok(await page.evaluate(() => window.__calls.slice(window.__calls.findIndex(([n]) => n === 'chat_conversations')).some(([n]) => n === 'watch_start')),
    'opening the chat starts the watcher');
  await page.getByText('живое соединение: онлайн · 1 из 2 релеев · последнее событие 2026-03-01 11:00').waitFor();
  assert.match(await text(page, `[data-peer="${key('3')}"]`), /npub1three.*2.*2026-03-01 10:00.*→ последнее/);
  assert.equal(await page.locator('.mk-conn select').inputValue(), '14');

  // A typed peer in upper-case hex is used in lower case and remembered.
  await page.getByRole('button', { name: '＋ Новый' }).click();
  await page.getByPlaceholder('Собеседник: npub1… или hex').fill(`  ${A} `);
  await page.getByRole('button', { name: 'Открыть' }).click();
  await page.locator('.mk-msg[data-id="m1"]').waitFor();
  assert.deepEqual((await callsOf(page, 'chat_list')).at(-1), { peer: a });
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick_chat_peer')), a);
  assert.equal(await page.locator('.mk-msg .mk-text').first().textContent(), 'привет <b>там</b>');
  assert.match(await text(page, '.mk-msg.in'), /собеседник · 2026-03-01 12:05 · хранится до 01\.01\.2100/);

  // Blanks send nothing; Shift+Enter is a new line; Enter sends the trimmed text.
  const box = page.getByPlaceholder('сообщение');
  await box.fill('   ');
  await box.press('Enter');
  await box.fill('  первая');
  await box.press('Shift+Enter');
  await box.pressSequentially('вторая  ');
  assert.equal((await callsOf(page, 'chat_send')).length, 0);
  await box.press('Enter');
  await page.getByText('сообщение отправлено').waitFor();
  assert.deepEqual(await callsOf(page, 'chat_send'), [{ password: '', peer: a, text: 'первая\nвторая' }]);
  assert.equal(await box.inputValue(), '');

  // Events: a message of the current peer reloads its messages; another peer only the list.
  await page.waitForFunction(() => window.__listening('chat-message') === 1 && window.__listening('watch-status') === 1);
  const lists = (await callsOf(page, 'chat_list')).length;
  const convs = (await callsOf(page, 'chat_conversations')).length;
  await emit(page, 'chat-message', msg({ peer: key('5'), peerNpub: 'npub1five' }));
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'chat_conversations').length === n + 1, convs);
  assert.equal((await callsOf(page, 'chat_list')).length, lists);
  await emit(page, 'chat-message', msg({ id: 'm3' }));
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'chat_list').length === n + 1, lists);
  await status({ running: true, relays: [{ url: 'ws://r1', state: 'auth', message: '', lastEventAt: null }], lastEventAt: null, startedAt: null });
  await page.getByText('живое соединение: подключается…').waitFor();
  await status({ running: true, relays: [{ url: 'ws://r1', state: 'error', message: '', lastEventAt: null }], lastEventAt: null, startedAt: null });
  await page.getByText('живое соединение: релеи недоступны').waitFor();
  await status({ running: false, relays: [], lastEventAt: null, startedAt: null });
  await page.getByText('живое соединение выключено').waitFor();

  await page.locator('.mk-conn select').selectOption('90');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_ttl_set'));
  assert.deepEqual(await callsOf(page, 'chat_ttl_set'), [{ days: 90 }]);
  await page.getByRole('button', { name: 'Переподключить' }).click();
  await page.getByText('живые подписки перезапущены').waitFor();
  const names = (await callNames(page)).filter((n) => n === 'watch_stop' || n === 'watch_start');
  assert.deepEqual(names.slice(-2), ['watch_stop', 'watch_start']);
  await ui.shot(page, 'market-chat');

  await page.evaluate(() => { delete window.__handlers.chat_send; window.__stub.fail = { chat_send: 'сообщение не принято релеями: ws://r1: blocked' }; });
  await box.fill('ещё');
  await box.press('Enter');
  // No relay took it: stored as sent, so a warning with the relays' answers, not a failure.
  await page.locator('[data-unsent="chat"]', { hasText: 'Ответы релеев: ws://r1: blocked' }).waitFor();
  await page.evaluate(() => { window.__stub.fail = { chat_send: 'нельзя писать самому себе' }; });
  await box.fill('ещё раз');
  await box.press('Enter');
  await page.getByText('нельзя писать самому себе').waitFor();
  assert.equal(await box.inputValue(), 'ещё раз', 'a failed send keeps the text');

  // A history fetch that left a relay's older wraps unread says so beside its count.
  const unread = 'предупреждение: релей ws://r1: gift wrap — прочитан предел в 50 страниц по 200; более ранние обёртки не прочитаны';
  await page.evaluate((w) => {
    window.__handlers.chat_fetch = () => ({ new: 2, conversations: [], warnings: [w] });
  }, unread);
  await page.getByRole('button', { name: 'Подтянуть историю' }).click();
  await page.getByText(`история: новых сообщений 2 · ${unread}`).waitFor();

  // Leaving the view removes its listener; the frame keeps following the status.
  await page.locator('.nav-item[data-view="trust"]').click();
  await page.waitForFunction(() => window.__listening('chat-message') === 0 && window.__listening('watch-status') === 1);
  await page.close();
});

test('chat: the stored peer is reopened; without any peer all messages are listed and sending asks for a dialogue', { skip }, async () => {
  const answers = { chat_conversations: [], chat_list: [], chat_read: null, chat_ttl_get: 30 };
  let page = await ui.open(node({ answers }), { view: 'chat', storage: { tarnwick_chat_peer: 'npub1stored' } });
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'chat_list'));
  assert.deepEqual(await callsOf(page, 'chat_list'), [{ peer: 'npub1stored' }]);
  await page.close();

  page = await ui.open(node({ answers, fail: { watch_start: 'poisoned lock: another task failed inside' } }), { view: 'chat' });
  await page.getByText('poisoned lock: another task failed inside').waitFor();
  assert.deepEqual(await callsOf(page, 'chat_list'), [{ peer: null }]);
  await page.getByPlaceholder('сообщение').fill('текст');
  await page.getByPlaceholder('сообщение').press('Enter');
  await page.locator('[data-note="send"]').getByText('выберите диалог слева или создайте новый').waitFor();
  assert.equal((await callsOf(page, 'chat_send')).length, 0);
  await page.close();
});

test('orders by role and filter; trust with and without pending ratings', { skip }, async () => {
  const order = (over) => ({ id: 'o', role: 'customer', peer: 'did:key:z6MkWorkerDemo111', title: 'Лендинг', price: '35000', currency: 'RUB', status: 'in_progress', deadline: '2026-02-01T00:00:00+00:00', createdAt: '2026-01-01T08:00:00+00:00', demo: true, ...over });
  const orders = [
    order({ id: 'c1' }), order({ id: 'c2', status: 'completed', deadline: null, demo: false }), order({ id: 'c3', status: 'disputed' }),
    order({ id: 'c4', status: 'funded' }), order({ id: 'w1', role: 'worker', status: 'delivered' }),
  ];
  let page = await ui.open(node({ role: 'employer', answers: { orders_list: orders } }), { view: 'orders' });
  await page.locator('tr[data-id="c1"]').waitFor();
  assert.equal(await page.locator('[data-role="customer"]').getAttribute('class'), 'on', 'the employer side starts as the customer');
  assert.equal(await text(page, '.mk-counters'), '2Активные1Завершено1Споры1Эскроу');
  assert.match(await text(page, 'tr[data-id="c1"]'), /заказчик.*did:key:z6MkWorker….*Лендинг.*35000 RUB.*в работе.*2026-02-01 00:00.*2026-01-01 08:00.*демо/);
  assert.match(await text(page, 'tr[data-id="c2"]'), /завершён—/);
  assert.equal(await page.getByText('Заказов в другой роли: 1').count(), 1);
  const create = page.getByRole('button', { name: '+ Новый заказ' });
  assert.equal(await create.isDisabled(), true);
  assert.equal(await create.getAttribute('title'), 'появится в v0.4');
  await page.locator('[data-filter="active"]').click();
  assert.deepEqual(await page.locator('tbody tr').evaluateAll((els) => els.map((e) => e.dataset.id)), ['c1', 'c4']);
  await page.locator('[data-filter="disputed"]').click();
  assert.deepEqual(await page.locator('tbody tr').evaluateAll((els) => els.map((e) => e.dataset.id)), ['c3']);
  await page.locator('[data-role="worker"]').click();
  await page.getByText('Заказов нет').waitFor();
  await page.close();

  page = await ui.open(node({ answers: { orders_list: orders } }), { view: 'orders' });
  await page.locator('tr[data-id="w1"]').waitFor();
  assert.equal(await page.locator('tbody tr').count(), 1, 'the worker side starts as the worker');
  await page.close();

  // Trust: no pending ratings, no block; the own ratings are the local ones.
  const snapshot = {
    score: 262, level: 'Basic', note: 'v0: упрощённый расчёт без графа, внешних аттестаций и слэшинга',
    components: [{ label: 'История сделок', value: 10, max: 200, hint: 'завершённые заказы' }, { label: 'Оценки', value: 192, max: 200, hint: 'среднее' }],
  };
  const rating = (over) => ({ eventId: 'e1', subject: key('4'), rater: key('a'), rating: 5, note: 'отлично', orderRef: '', createdAt: 1767225600, relay: 'local', verified: true, weight: 1, ...over });
  const answers = {
    trust_snapshot: snapshot, rating_pending: [],
    trust_events: [{ id: 't1', subject: 'me', kind: 'order_completed', weight: 20, note: 'Заказ завершён', createdAt: '2026-01-01T00:00:00+00:00', demo: true }],
    rating_list: [rating(), rating({ eventId: 'e2', relay: 'ws://other', note: 'чужая' })],
  };
  page = await ui.open(node({ answers }), { view: 'trust' });
  await page.locator('.mk-events tbody tr').waitFor();
  assert.match(await text(page, '.mk-score'), /262из 1000базовый.*История сделок 10 \/ 200.*Оценки 192 \/ 200/);
  assert.match(await text(page, '.mk-events tbody'), /^заказ завершёня20Заказ завершён2026-01-01 00:00демо$/);
  assert.equal(await page.locator('.mk-my-ratings tbody tr').count(), 1);
  assert.deepEqual(await callsOf(page, 'rating_list'), [{ subject: null }]);
  assert.equal(await page.locator('.mk-pending').count(), 0);
  await page.close();

  const pending = [{ subject: key('4'), orderRef: '', commit: 'c', rating: 4, note: '', revealAfter: 1767225600, createdAt: 1 }];
  page = await ui.open(node({ answers: { ...answers, rating_pending: pending, rating_reveal: { revealed: 1, waiting: 0, eventIds: ['x'], summary: 'раскрыто оценок: 1' } }, fail: { trust_events: 'no such table: trust_events' } }), { view: 'trust' });
  await page.locator('.mk-pending').waitFor();
  assert.match(await text(page, '.mk-pending'), /4{16}….*★ 4.*раскрытие: 01\.01\.2026, 00:00:00/);
  assert.equal(await text(page, '.mk-events .muted'), 'Событий нет', 'a failing list is empty');
  await ui.shot(page, 'market-trust');
  await page.getByRole('button', { name: 'раскрыть наступившие' }).click();
  await page.getByText('раскрыто оценок: 1').waitFor();
  assert.deepEqual(await callsOf(page, 'rating_reveal'), [{ powBits: null }]);
  assert.equal((await callsOf(page, 'trust_snapshot')).length, 2, 'all four reloaded');
  await page.close();
});

test('relay figures: the header, the side bar, the relay table and the chat read the watcher\'s one status, refreshed together', { skip }, async () => {
  const row = (id, url, over) => ({ id, url, read: true, write: false, status: 'unknown', latencyMs: null, lane: 'public', ...over });
  const state = node({
    answers: {
      relays_list: [row(1, 'ws://r1'), row(2, 'ws://r2'), row(3, 'ws://r3', { read: false, write: true, status: 'online', latencyMs: 9 })],
      chat_conversations: [], chat_list: [], chat_ttl_get: 30,
    },
  });
  state.overview.relays = { total: 3, online: 1, read: 2, write: 1 };
  const on = (url) => ({ url, state: 'online', message: '', lastEventAt: null });
  state.watch = { running: true, relays: [on('ws://r1'), on('ws://r2')], lastEventAt: '2026-03-01T11:00:00+00:00', startedAt: null };
  const handlers = () => {
    window.__handlers.watch_status = (_a, s) => structuredClone(s.watch);
    window.__handlers.watch_start = (_a, s) => structuredClone(s.watch);
  };
  const page = await ui.open(state, { view: 'relays', handlers });
  const pill = page.locator('.pill[title^="релеи онлайн"]');
  await pill.getByText('🛰 приём 2/2').waitFor();
  assert.match(await text(page, '.foot'), /релеев онлайн: 2\/2.*с записью \(публикация\): 1 из 3/);
  await page.locator('.mk-relays td[data-live]').first().waitFor();
  assert.deepEqual(await page.locator('.mk-relays tbody td:nth-child(2)').allTextContents(), ['приём: онлайн', 'приём: онлайн', 'онлайн'],
    'watched relays show the live state, the others the last check');

  // A relay drops: every figure follows the one event.
  const status = (p) => page.evaluate((x) => { window.__stub.watch = x; window.__emit('watch-status', x); }, p);
  await status({ ...state.watch, relays: [on('ws://r1'), { ...on('ws://r2'), state: 'error', message: 'connection refused' }] });
  await pill.getByText('🛰 приём 1/2').waitFor();
  assert.match(await text(page, '.foot'), /релеев онлайн: 1\/2/);
  assert.equal(await page.locator('.mk-relays tr[data-id="2"] td:nth-child(2)').textContent(), 'приём: ошибка');

  // The chat shows the same figure; an item taken by the watcher (no status event) shows its time
  // after the refresh that its "app-event" brings.
  await page.locator('.nav-item[data-view="chat"]').click();
  await page.getByText('живое соединение: онлайн · 1 из 2 релеев · последнее событие 2026-03-01 11:00').waitFor();
  await page.evaluate(() => { window.__stub.watch.lastEventAt = '2026-03-01T11:42:00+00:00'; });
  await emit(page, 'app-event', { kind: 'request', title: 'Новая заявка на доступ', body: 'Разделы: summary', peer: key('2'), at: '' });
  await page.getByText('живое соединение: онлайн · 1 из 2 релеев · последнее событие 2026-03-01 11:42').waitFor();
  await page.close();
});

test('relays: add with trimmed address and lane, switches, lane, removal, check, errors', { skip }, async () => {
  const relay = (over) => ({ id: 1, url: 'ws://127.0.0.1:7000', read: true, write: true, status: 'online', latencyMs: 12, lane: 'public', ...over });
  const page = await ui.open(node({ answers: { relays_list: [relay()] } }), {
    view: 'relays',
    handlers: () => {
      const list = (s) => structuredClone(s.relays ?? s.answers.relays_list);
      window.__handlers.relay_add = (a, s) => {
        if (!a.url.startsWith('ws')) throw 'URL должен начинаться с wss:// или ws://';
        // The node lists an address with its password hidden.
        const url = a.url.replace(/^(wss?:\/\/[^:@/]*):[^@]*@/, '$1:***@');
        s.relays = [...list(s), { id: 2, url, read: true, write: true, status: 'unknown', latencyMs: null, lane: a.lane }];
        return list(s);
      };
      window.__handlers.relay_toggle = (a, s) => { s.relays = list(s).map((r) => (r.id === a.id ? { ...r, [a.field]: !r[a.field] } : r)); return list(s); };
      window.__handlers.relay_set_lane = (a, s) => { s.relays = list(s).map((r) => (r.id === a.id ? { ...r, lane: a.lane } : r)); return list(s); };
      window.__handlers.relay_remove = (a, s) => { s.relays = list(s).filter((r) => r.id !== a.id); return list(s); };
      window.__handlers.relays_check = (a, s) => { s.relays = list(s).map((r) => ({ ...r, status: 'offline', latencyMs: null })); return list(s); };
    },
  });
  await page.locator('tr[data-id="1"]').waitFor();
  assert.match(await text(page, 'tr[data-id="1"]'), /ws:\/\/127\.0\.0\.1:7000онлайн12 мс/);

  const field = page.getByPlaceholder('wss://relay.example');
  await field.fill('relay.example');
  await field.press('Enter');
  await page.getByText('URL должен начинаться с wss:// или ws://').waitFor();
  assert.equal(await field.inputValue(), 'relay.example');
  const refreshes = (await callsOf(page, 'node_overview')).length;
  await page.locator('.mk-relays select').first().selectOption('private');
  await field.fill('  wss://op:Zq9secret@second.example/  ');
  await page.getByRole('button', { name: 'Добавить' }).click();
  await page.locator('tr[data-id="2"]').waitFor();
  assert.deepEqual((await callsOf(page, 'relay_add')).at(-1), { url: 'wss://op:Zq9secret@second.example/', lane: 'private' });
  assert.equal(await field.inputValue(), '');
  // The password typed is not repeated: the message names the relay as the node lists it.
  await page.getByText('Релей добавлен: wss://op:***@second.example/ (приватный, gift wrap)').waitFor();
  assert.ok(!(await page.locator('body').innerText()).includes('Zq9secret'));
  assert.match(await text(page, 'tr[data-id="2"]'), /не проверен—/);
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'node_overview').length > n, refreshes);

  await page.locator('tr[data-id="1"] [data-field="write"]').click();
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'relay_toggle'));
  assert.deepEqual(await callsOf(page, 'relay_toggle'), [{ id: 1, field: 'write' }]);
  assert.equal(await page.locator('tr[data-id="1"] [data-field="write"]').isChecked(), false);
  await page.locator('tr[data-id="2"] select').selectOption('public');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'relay_set_lane'));
  assert.deepEqual(await callsOf(page, 'relay_set_lane'), [{ id: 2, lane: 'public' }]);
  await page.getByRole('button', { name: 'Проверить доступность' }).click();
  await page.getByText('недоступен').first().waitFor();
  assert.deepEqual(await callsOf(page, 'relays_check'), [{}]);
  await ui.shot(page, 'market-relays');

  // A refused switch comes back to what the node holds.
  await page.evaluate(() => { delete window.__handlers.relay_toggle; window.__stub.fail = { relay_toggle: 'poisoned lock: another task failed inside' }; });
  await page.locator('tr[data-id="2"] [data-field="read"]').click();
  await page.getByText('poisoned lock: another task failed inside').waitFor();
  assert.equal(await page.locator('tr[data-id="2"] [data-field="read"]').isChecked(), true);

  // Removal asks first; "Отмена" keeps the relay.
  const row1 = page.locator('tr[data-id="1"]');
  const ask1 = page.locator('tr[data-confirm="1"]');
  await row1.getByRole('button', { name: 'удалить' }).click();
  await ask1.getByText('Удалить релей?').waitFor();
  assert.equal((await callsOf(page, 'relay_remove')).length, 0);
  await ask1.getByRole('button', { name: 'Отмена' }).click();
  assert.equal(await ask1.count(), 0);
  await row1.getByRole('button', { name: 'удалить' }).click();
  await ask1.getByRole('button', { name: 'Да, удалить' }).click();
  await page.locator('tr[data-id="1"]').waitFor({ state: 'detached' });
  await page.locator('tr[data-id="2"]').getByRole('button', { name: 'удалить' }).click();
  await page.locator('tr[data-confirm="2"]').getByRole('button', { name: 'Да, удалить' }).click();
  await page.getByText('Список пуст').waitFor();
  assert.deepEqual(await callsOf(page, 'relay_remove'), [{ id: 1 }, { id: 2 }]);
  await page.close();
});

test('AI: settings with masked key, actions need a key, suggestions applied to the card, results and failures', { skip }, async () => {
  const cfg = { hasKey: false, keyHint: '', model: 'openai/gpt-4o-mini', baseUrl: 'https://openrouter.ai/api/v1', proxy: 'http://127.0.0.1:3128' };
  const card = {
    did: null, headline: 'Старый заголовок', about: 'Пишу бэкенд', roles: 'backend', skills: 'Go', location: 'Пермь', remote: false,
    salary: '', experienceYears: 7, education: 'высшее', employment: 'полная', schedule: 'гибкий', relocation: true, languages: 'en', extras: 'x', updatedAt: null,
  };
  const suggestion = {
    headline: 'Go-разработчик', about: '', roles: ['backend', 'SRE'], skills: [], salary: 'от 300 000 ₽', location: '', tips: ['добавьте проекты'],
    raw: '{}', model: 'openai/gpt-4o-mini', totalTokens: 321, elapsedMs: 1500,
  };
  const hits = Array.from({ length: 10 }, (_, i) => hit({ pubkey: String(i).repeat(64), headline: `Кандидат ${i}` }));
  const page = await ui.open(node({
    answers: {
      ai_config_get: cfg, profile_get: card, profile_save: card, ai_improve_profile: suggestion,
      ai_search_cards: { planQuery: 'go backend', planRemoteOnly: true, planLocation: '', explain: 'понял как Go', hits, reply: { content: '', model: 'm', promptTokens: 1, completionTokens: 1, totalTokens: 2, elapsedMs: 30 } },
      ai_chat: { content: 'Ответ <script>window.__xss=1</script>', model: 'm2', promptTokens: 1, completionTokens: 2, totalTokens: 3, elapsedMs: 40 },
    },
    fail: { ai_analyze_job: 'вставьте текст вакансии (минимум 20 символов)' },
  }), {
    view: 'ai',
    handlers: () => {
      window.__handlers.ai_config_set = (a, s) => ({ ...s.answers.ai_config_get, hasKey: true, keyHint: '…abcd', model: a.model ?? s.answers.ai_config_get.model, proxy: a.proxy });
    },
  });
  await page.getByText('Ключ API: не задан').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Предложить улучшения' }).isDisabled(), true, 'no key, no model calls');
  assert.equal(await page.getByPlaceholder('модель').inputValue(), 'openai/gpt-4o-mini');

  await page.locator('input[type="password"]').fill('sk-or-v1-abcd');
  await page.getByPlaceholder('модель').fill('');
  await page.getByPlaceholder('прокси, например http://127.0.0.1:3128').fill('');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByText('Ключ API: сохранён (…abcd)').waitFor();
  assert.deepEqual(await callsOf(page, 'ai_config_set'), [{ apiKey: 'sk-or-v1-abcd', model: null, baseUrl: 'https://openrouter.ai/api/v1', proxy: '' }]);
  assert.equal(await page.locator('input[type="password"]').inputValue(), '');
  assert.equal(await page.locator('input[type="password"]').getAttribute('placeholder'), 'оставьте пустым, чтобы не менять');

  await page.getByRole('button', { name: 'Предложить улучшения' }).click();
  await page.getByText('модель openai/gpt-4o-mini · токенов 321 · 1500 мс').waitFor();
  await page.getByRole('button', { name: 'Применить к карточке' }).click();
  await page.getByText('применено к карточке').waitFor();
  assert.deepEqual((await callsOf(page, 'profile_save'))[0].input, {
    headline: 'Go-разработчик', about: 'Пишу бэкенд', roles: 'backend, SRE', skills: 'Go', location: 'Пермь', remote: false,
    salary: 'от 300 000 ₽', experienceYears: 7, education: 'высшее', employment: 'полная', schedule: 'гибкий', relocation: true, languages: 'en', extras: 'x',
  });

  await page.getByPlaceholder('текст вакансии').fill('коротко');
  await page.getByRole('button', { name: 'Сравнить с моей карточкой' }).click();
  await page.getByText('вставьте текст вакансии (минимум 20 символов)').waitFor();
  assert.deepEqual(await callsOf(page, 'ai_analyze_job'), [{ vacancy: 'коротко' }]);

  await page.getByPlaceholder('кого ищем').fill('бэкенд на Go');
  await page.getByRole('button', { name: 'Подобрать' }).click();
  await page.getByText('понял как Go').waitFor();
  assert.equal(await page.locator('.mk-ai-search .mk-hit').count(), 8, 'the first 8 hits');
  assert.match(await text(page, '.mk-ai-search .mk-ai-result'), /запрос: go backend · только удалёнка/);

  await page.getByPlaceholder('спросите что угодно о поиске работы').fill('Что улучшить?');
  await page.getByRole('button', { name: 'Спросить' }).click();
  await page.getByText('модель m2 · токенов 3 · 40 мс').waitFor();
  assert.deepEqual(await callsOf(page, 'ai_chat'), [{ prompt: 'Что улучшить?' }]);
  assert.equal(await text(page, '.mk-ai-chat .mk-text'), 'Ответ <script>window.__xss=1</script>');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await ui.shot(page, 'market-ai');
  await page.close();
});

test('stored identifiers show as Russian labels: relay and order states, trust kinds and levels, sections', { skip }, async () => {
  const relays = ['unknown', 'online', 'offline', 'error', 'auth-ok'].map((status, i) => ({ id: i + 1, url: `ws://127.0.0.1:700${i}`, read: true, write: true, status, latencyMs: null, lane: 'public' }));
  const order = (id, status) => ({ id, role: 'worker', peer: 'p', title: 't', price: '1', currency: 'RUB', status, deadline: null, createdAt: '2026-01-01T08:00:00+00:00', demo: false });
  const events = ['order_completed', 'rating', 'verification', 'dispute_lost', 'stake', 'new_kind'].map((kind, i) => ({ id: `t${i}`, subject: i ? key('5') : 'me', kind, weight: 1, note: '', createdAt: '2026-01-01T00:00:00+00:00', demo: false }));
  const page = await ui.open(node({
    answers: {
      relays_list: relays, orders_list: ['in_progress', 'delivered', 'completed', 'disputed', 'funded', 'odd'].map((s, i) => order(`o${i}`, s)),
      trust_snapshot: { score: 50, level: 'Newcomer', components: [], note: '' }, trust_events: events, rating_list: [], rating_pending: [],
      notify_settings_get: { desktop: false, chat: true, requests: true, quals: true, sound: false },
    },
  }), { view: 'relays' });
  await page.locator('tr[data-id="5"]').waitFor();
  const cells = (sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent));
  assert.deepEqual(await cells('.mk-relays tbody td:nth-child(2)'), ['не проверен', 'онлайн', 'недоступен', 'ошибка', 'auth-ok']);

  await page.locator('.nav-item[data-view="orders"]').click();
  await page.locator('tr[data-id="o0"]').waitFor();
  assert.deepEqual(await cells('.mk-orders tbody td:nth-child(5)'), ['в работе', 'сдан заказчику', 'завершён', 'спор', 'оплачен в эскроу', 'odd']);

  await page.locator('.nav-item[data-view="trust"]').click();
  await page.locator('.mk-events tbody tr').first().waitFor();
  assert.deepEqual(await cells('.mk-events tbody td:nth-child(1)'), ['заказ завершён', 'оценка', 'подтверждение', 'проигранный спор', 'залог', 'new_kind']);
  assert.equal(await text(page, '.mk-events tbody td:nth-child(2)'), 'я');
  assert.equal(await text(page, '.mk-level'), 'новичок');

  await page.locator('.nav-item[data-view="overview"]').click();
  await page.locator('.overview .badge').first().waitFor();
  assert.equal(await text(page, '.trust .badge'), 'новичок');
  // Request and grant events name their sections by title; other bodies stay as they came.
  await page.waitForFunction(() => window.__listening('app-event') === 1);
  await emit(page, 'app-event', { kind: 'grant', title: 'Получен грант доступа', body: 'Разделы: summary, experience, education', peer: key('1'), at: '' });
  assert.equal(await text(page, '.toast div'), 'Разделы: О себе и контакты, Опыт работы, Образование');
  await emit(page, 'app-event', { kind: 'request', title: 'Новая заявка на доступ', body: 'Разделы: доступ к пакету', peer: key('1'), at: '' });
  assert.equal(await text(page, '.toast div'), 'Разделы: доступ к пакету');
  await emit(page, 'app-event', { kind: 'chat', title: 'Новое сообщение', body: 'Разделы: summary', peer: key('1'), at: '' });
  assert.equal(await text(page, '.toast div'), 'Разделы: summary');
  await page.close();
});

test('chat and event times are local like every other date', { skip }, async () => {
  // UTC+5 all year round.
  const page = await ui.open(node({
    answers: {
      chat_conversations: [{ peer: key('3'), npub: 'npub1three', lastText: 'ок', lastAt: '2026-03-01T22:30:00+00:00', lastDirection: 'in', unread: 1 }],
      chat_list: [{ id: 'm1', peer: key('3'), peerNpub: 'npub1three', direction: 'in', text: 'ок', createdAt: '2026-03-01T22:30:00+00:00', eventId: 'w', read: false, expiresAt: 0 }],
      watch_status: { running: false, relays: [], lastEventAt: null, startedAt: null },
      watch_start: { running: true, relays: [{ url: 'ws://r1', state: 'online', message: '', lastEventAt: null }], lastEventAt: '2026-03-01T19:05:00Z', startedAt: null },
      chat_ttl_get: 30, chat_read: null,
      trust_snapshot: null, rating_list: [], rating_pending: [],
      trust_events: [{ id: 't', subject: key('5'), kind: 'rating', weight: 1, note: '', createdAt: '2026-01-01T00:00:00+00:00', demo: false }],
    },
  }), { view: 'chat', timezoneId: 'Asia/Yekaterinburg' });
  await page.locator('.mk-msg[data-id="m1"]').waitFor();
  assert.match(await text(page, `[data-peer="${key('3')}"]`), /2026-03-02 03:30/);
  assert.match(await text(page, '.mk-msg'), /^собеседник · 2026-03-02 03:30/);
  await page.getByText('живое соединение: онлайн · 1 из 1 релеев · последнее событие 2026-03-02 00:05').waitFor();
  await page.locator('.nav-item[data-view="trust"]').click();
  await page.locator('.mk-events tbody tr').waitFor();
  assert.match(await text(page, '.mk-events tbody'), /2026-01-01 05:00/);
  await page.close();
});

test('fetch warnings: what a requests or grants fetch left unread stays above the screen until a full fetch or «Скрыть»', { skip }, async () => {
  const w = 'предупреждение: релей ws://127.0.0.1:7000: gift wrap — прочитан предел в 50 страниц по 200; более ранние обёртки не прочитаны';
  const state = node({ answers: { requests_list: [], grants_list: [], pack_files_report: [], profile_detail: null } });
  state.unread = [w];
  // The node tells the page before it answers, as the desktop's fetch does.
  const page = await ui.open(state, {
    view: 'inbox',
    handlers: () => {
      window.__handlers.requests_fetch = (_a, s) => {
        window.__emit('fetch-warnings', { command: 'requests_fetch', warnings: s.unread });
        return [];
      };
    },
  });
  const strip = page.locator('[data-fetch-warnings]');
  await page.getByRole('button', { name: 'Прочитать заявки из релеев' }).click();
  await page.getByText('Прочитано заявок из релеев: 0').waitFor();
  await strip.waitFor();
  assert.equal(await strip.locator('[data-fetch-warnings-of="requests_fetch"]').textContent(), `Заявки из релеев прочитаны не полностью${w}`);
  assert.ok(await strip.isVisible());

  // A grants fetch elsewhere adds its own lines; a later full requests fetch clears only its own.
  await emit(page, 'fetch-warnings', { command: 'grants_fetch', warnings: [w.replace('7000', '7001')] });
  await strip.locator('[data-fetch-warnings-of="grants_fetch"]').getByText('Гранты из релеев прочитаны не полностью').waitFor();
  await page.evaluate(() => { window.__stub.unread = []; });
  await page.getByRole('button', { name: 'Прочитать заявки из релеев' }).click();
  await strip.locator('[data-fetch-warnings-of="requests_fetch"]').waitFor({ state: 'detached' });
  assert.match(await strip.textContent(), /ws:\/\/127\.0\.0\.1:7001.*более ранние обёртки не прочитаны/);
  await ui.shot(page, 'fetch-warnings');

  await strip.getByRole('button', { name: 'Скрыть' }).click();
  await strip.waitFor({ state: 'detached' });
  await page.close();
});

test('fetch warnings: the strip coming and going leaves a scrolled screen where it was, with or without scroll anchoring', { skip }, async () => {
  const requests = Array.from({ length: 12 }, (_, i) => incoming({ id: `r${i}`, eventId: String(i).padStart(64, '0'), purpose: `Вакансия ${i}` }));
  const w = 'предупреждение: релей ws://127.0.0.1:7000: gift wrap — прочитан предел в 50 страниц по 200; более ранние обёртки не прочитаны';
  for (const anchoring of ['none', 'auto']) {
    const page = await ui.open(node({ answers: { requests_list: requests, grants_list: [], pack_files_report: [], profile_detail: null } }),
      { view: 'inbox', viewport: { width: 920, height: 620 } });
    await page.addStyleTag({ content: `* { overflow-anchor: ${anchoring} !important; }` });
    const card = page.locator('[data-request="r6"]');
    await card.waitFor();
    await card.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    const top = () => card.evaluate((el) => Math.round(el.getBoundingClientRect().top));
    const before = await top();
    assert.ok(await page.evaluate(() => document.querySelector('main').scrollTop) > 0, 'the screen is scrolled');
    await emit(page, 'fetch-warnings', { command: 'grants_fetch', warnings: [w, w.replace('7000', '7001')] });
    await page.locator('[data-fetch-warnings]').waitFor();
    assert.equal(await top(), before, `anchoring ${anchoring}: the strip came in`);
    // A clean fetch clears it while the screen stays scrolled.
    await emit(page, 'fetch-warnings', { command: 'grants_fetch', warnings: [] });
    await page.locator('[data-fetch-warnings]').waitFor({ state: 'detached' });
    assert.equal(await top(), before, `anchoring ${anchoring}: the strip went`);
    await page.close();
  }
});
