// The setup wizard, settings, overviews, card screens with their publishing panel, and the pack
// screen of the built web UI in Chromium against a stub bridge: the calls each screen makes with
// their argument objects, what it shows of the results, and how it shows failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { argsOf, holdTime, lastArgs, openUi, setAnswer, shot, skip, startUi, stopUi } from './lib/ui-stub-own.mjs';

before(async () => { if (!skip) await startUi(); });
after(stopUi);

const NPUB = 'npub1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sgkz0w';
const PUB = 'ab'.repeat(32);
const NSEC = 'nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5';
const IDENT = { exists: true, pubkey: PUB, npub: NPUB, did: 'did:key:z6MkTest', label: 'личный узел', createdAt: '2026-01-05T10:00:00+00:00', keystorePath: '/d/keystore.json' };
const NO_IDENT = { exists: false, pubkey: null, npub: null, did: null, label: null, createdAt: null, keystorePath: '/d/keystore.json' };

const prefs = (over = {}) => ({
  role: 'worker', roleLabel: 'работник', roleSetAt: '2026-01-05T10:00:00+00:00', wizardDone: true, wizardStep: 6,
  wizardSteps: 6, wizardRole: 'worker', existingNode: true, keystore: true, npub: NPUB, profileHeadline: '', ...over,
});
const EMPTY_PROFILE = {
  did: null, headline: '', about: '', roles: '', skills: '', location: '', remote: false, salary: '', experienceYears: 0,
  education: '', employment: '', schedule: '', relocation: false, languages: '', extras: '', updatedAt: null,
};
const EMPTY_COMPANY = {
  name: '', legalName: '', industry: '', about: '', website: '', domain: '', inn: '', size: '', cities: '', workFormat: '',
  directions: '', benefits: '', salaryRange: '', remote: false, updatedAt: null,
};
const item = (id, title, done, optional, view, action, hint = `подсказка ${id}`) => ({ id, title, hint, done, optional, view, action });
const READINESS = {
  role: 'worker', roleLabel: 'работник', done: 3, total: 6, requiredDone: 3, requiredTotal: 3, percent: 50, next: 'published',
  nextHint: 'Опубликуйте карточку: без kind 0 в релеях вас не найдёт ни один поиск.',
  items: [
    item('identity', 'Ключ узла создан', true, false, 'settings', 'Ключ и keystore'),
    item('card', 'Карточка соискателя заполнена', true, false, 'profile', 'Заполнить карточку'),
    item('relays', 'Релеи настроены', true, false, 'relays', 'Открыть релеи'),
    item('published', 'Карточка опубликована', false, true, 'profile', 'Опубликовать', 'Опубликуйте карточку: без kind 0 в релеях вас не найдёт ни один поиск.'),
    item('pack', 'Документы собраны', false, true, 'pack', 'Открыть пакет'),
    item('security', 'Сессия под защитой', false, true, 'settings', 'Настроить сессию'),
  ],
  profile: { filled: 2, total: 6, missing: ['О себе', 'Роли', 'Город', 'Ожидания по оплате'] },
  company: { filled: 0, total: 6, missing: [] },
  counts: { relaysWrite: 3, profilesIndexed: 17, requestsOutgoing: 3, requestsIncomingPending: 2, grantsReceived: 2, grantsIssuedActive: 1, packSections: 0, events: 4, published: false, companyCard: false },
};
const OVERVIEW = {
  info: { name: 'tarnwick Node', version: '0.19.2', schema: 16, dbPath: '/d/tarnwick.db' },
  relays: { total: 3, online: 2, read: 3, write: 3 },
  counts: { events: 4, inboxUnread: 1, chatUnread: 0, ordersActive: 4, ordersCompleted: 0, grantsActive: 1, trustEvents: 0, packFiles: 0 },
  trust: { score: 420, level: 'растущий', components: [], note: '' },
};
const relay = (url, ok, latency, readBack) => ({ url, publishOk: ok, publishMessage: ok ? '' : 'blocked: pow', readBackId: readBack ? 'e1' : null, readBackVerified: readBack, latencyMs: latency });
const PUBLISHED = {
  event: { id: 'e1' }, relays: [relay('ws://127.0.0.1:7001', true, 40, true), relay('ws://127.0.0.1:7002', false, 12, false)],
  publishedCount: 1, readBackCount: 1, summary: 'принято релеями: 1 из 2', merge: null,
  pow: { bits: 20, miningMs: 812, cached: false, attempts: 2, detectedBits: 24, note: '' },
};
// An unlocked node with a finished wizard; `answers` adds or replaces command answers.
const node = (answers = {}, over = {}) => ({
  lock: { keystore: true, npub: NPUB, pubkey: PUB, unlocked: true },
  prefs: prefs(),
  answers: { notify_settings_get: { desktop: true, chat: true, requests: false, quals: true, sound: false }, node_overview: OVERVIEW, node_readiness: READINESS, identity_status: IDENT, ...answers },
  ...over,
});
const open = async (page, view) => {
  await page.locator(`.nav-item[data-view="${view}"]`).click();
  await page.locator(`.view[data-view="${view}"] .own-screen`).waitFor();
};
const msg = (page, key) => page.locator(`[data-msg="${key}"]`);
const button = (page, name) => page.getByRole('button', { name, exact: true });

test('wizard: a fresh node goes through all seven steps, each kept in the node', { skip }, async () => {
  const relays = [
    { id: 1, url: 'ws://127.0.0.1:7001', read: true, write: true, status: 'online', latencyMs: 7, lane: 'public' },
    { id: 2, url: 'ws://127.0.0.1:7002', read: true, write: false, status: 'unknown', latencyMs: null, lane: 'public' },
  ];
  const added = [...relays, { id: 3, url: 'wss://new.example', read: true, write: true, status: 'unknown', latencyMs: null, lane: 'public' }];
  const page = await openUi({
    lock: { keystore: false, npub: null, pubkey: null, unlocked: false },
    prefs: prefs({ role: null, roleLabel: 'не выбрана', roleSetAt: null, wizardDone: false, wizardStep: 0, wizardRole: null, existingNode: false, keystore: false, npub: null }),
    clipboard: false,
    answers: {
      identity_status: NO_IDENT, session_autolock_get: { default: 1800, max: 86400, min: 60, seconds: 1800 }, relays_list: relays,
      profile_get: { ...EMPTY_PROFILE, education: 'высшее', relocation: true, languages: 'русский', extras: 'есть ИП' },
      company_get: { ...EMPTY_COMPANY, legalName: 'ООО Ромашка', inn: '7707083893', website: 'https://romashka.example' },
      identity_create: { status: IDENT, nsec: NSEC, recoveryHint: 'Сохраните nsec офлайн.' },
      profile_save: { ...EMPTY_PROFILE, headline: 'Бэкенд-разработчик', experienceYears: 1 },
      company_save: { ...EMPTY_COMPANY, name: 'Ромашка' },
      relay_toggle: relays, relay_add: added, relays_check: added, session_autolock_set: { seconds: 900 },
      node_readiness: READINESS, profile_publish: PUBLISHED,
      profiles_sync: { err: 'нет релеев с включённым чтением — добавьте на вкладке «Релеи»' },
      node_overview: OVERVIEW, notify_settings_get: { desktop: false, chat: false, requests: false, quals: false, sound: false },
      photo_thumb: null, settings_get: {}, cards_paused: { sides: [], pausedAt: null },
    },
  });
  await page.getByText('Добро пожаловать в tarnwick').waitFor();
  assert.equal(await button(page, 'Пропустить мастер').count(), 0, 'only an existing node may skip the wizard');
  assert.match(await page.locator('[data-progress-text]').textContent(), /^Шаг 1 из 7\. Прогресс сохраняется в узле/);
  await button(page, 'Начать настройку').click();

  await page.getByText('Кто вы в этом узле?').waitFor();
  const next = button(page, 'Дальше');
  assert.equal(await next.isDisabled(), true, 'no role, no next step');
  await page.locator('.role-card[data-role="both"]').click();
  await next.click();
  await page.getByRole('heading', { name: 'Ключ узла' }).waitFor();
  assert.equal(await page.locator('[data-rail="profile"]').textContent(), 'Обе карточки');

  // The password rules stop before any command.
  await page.locator('input[name="password"]').fill('корот');
  await button(page, 'Создать ключ').click();
  await page.getByText('Пароль должен быть не короче 8 символов').waitFor();
  await page.locator('input[name="password"]').fill('длинный-пароль');
  await page.locator('input[name="password2"]').fill('другой-пароль');
  await button(page, 'Создать ключ').click();
  await page.getByText('Пароли не совпадают').waitFor();
  assert.deepEqual(await argsOf(page, 'identity_create'), []);
  await page.locator('input[name="password2"]').fill('длинный-пароль');
  await page.locator('input[name="label"]').fill('');
  await button(page, 'Создать ключ').click();
  await page.locator('.nsec').waitFor();
  assert.deepEqual(await argsOf(page, 'identity_create'), [{ password: 'длинный-пароль', label: 'личный узел' }]);
  assert.equal(await page.locator('.nsec').textContent(), NSEC);
  assert.equal(await next.isDisabled(), true);
  assert.equal(await next.getAttribute('title'), 'Сначала создайте или восстановите ключ и подтвердите сохранение nsec');
  await button(page, 'Скопировать nsec').click();
  await page.getByText('Скопируйте nsec вручную').waitFor();
  await page.getByLabel('Я сохранил nsec офлайн').check();
  await next.click();

  // "both": the worker card alone does not complete the step; saving it moves to the company card.
  await page.getByRole('heading', { name: 'Обе карточки: резюме и компания' }).waitFor();
  await page.locator('input[name="headline"]').fill('Бэкенд-разработчик');
  await page.locator('input[name="experience"]').fill('1a');
  assert.equal(await page.locator('input[name="experience"]').inputValue(), '1');
  assert.equal(await next.isDisabled(), true);
  assert.equal(await button(page, 'Пропустить').count(), 1);
  await shot(page, 'own-1-wizard-card');
  await button(page, 'Сохранить').click();
  await page.getByText('Резюме сохранено. Теперь заполните карточку компании — в режиме «две стороны» нужны обе.').waitFor();
  assert.deepEqual(await lastArgs(page, 'profile_save'), { input: {
    headline: 'Бэкенд-разработчик', about: '', roles: '', skills: '', location: '', remote: true, salary: '', experienceYears: 1,
    education: 'высшее', employment: '', schedule: '', relocation: true, languages: 'русский', extras: 'есть ИП',
  } }, 'the fields the wizard does not show keep the loaded card\'s values');
  await page.locator('input[name="name"]').fill('Ромашка');
  assert.equal(await page.getByRole('button', { name: '🏢 Компания ✓' }).count(), 1);
  await next.click();
  await page.getByRole('heading', { name: 'Релеи' }).waitFor();
  assert.deepEqual(await lastArgs(page, 'company_save'), { input: {
    name: 'Ромашка', legalName: 'ООО Ромашка', industry: '', about: '', website: 'https://romashka.example', domain: '',
    inn: '7707083893', size: '', cities: '', workFormat: '', directions: '', benefits: '', salaryRange: '', remote: true,
  } });
  assert.equal((await argsOf(page, 'profile_save')).length, 2, '"Дальше" saves both cards for "both"');

  await page.locator('input[name="write-2"]').click();
  await page.locator('input[name="relay-url"]').fill('  wss://new.example  ');
  await button(page, 'Добавить').click();
  await page.getByText('Релеи добавлен (публичный слой).').waitFor();
  await button(page, 'Проверить связь').click();
  await page.getByText('Проверено релеев: 3, онлайн: 1').waitFor();
  assert.deepEqual(await argsOf(page, 'relay_toggle'), [{ id: 2, field: 'write' }]);
  assert.deepEqual(await argsOf(page, 'relay_add'), [{ url: 'wss://new.example', lane: 'public' }]);
  await next.click();

  await page.getByRole('heading', { name: 'Сессия и приватность' }).waitFor();
  assert.equal(await button(page, '✓ 30 мин').count(), 1, 'the current choice is marked');
  await button(page, '15 мин').click();
  await page.getByText('Автолок: 15 мин бездействия').waitFor();
  assert.deepEqual(await argsOf(page, 'session_autolock_set'), [{ seconds: 900 }]);
  await next.click();

  await page.getByRole('heading', { name: 'Всё готово — вас увидят работодатели' }).waitFor();
  await page.locator('li[data-item="pack"]').waitFor();
  assert.deepEqual(await argsOf(page, 'node_readiness'), [{ role: 'both' }]);
  await button(page, 'Синхронизировать индекс').click();
  await page.getByText('нет релеев с включённым чтением — добавьте на вкладке «Релеи»').waitFor();
  await button(page, 'Опубликовать карточку').click();
  await page.getByText('принято релеями: 1 из 2').waitFor();
  assert.deepEqual(await argsOf(page, 'profile_publish'), [{ password: '', powBits: 20, merge: null }]);
  assert.equal((await argsOf(page, 'node_readiness')).length, 2, 'a publish fetches the checklist again');
  await shot(page, 'own-2-wizard-ready');

  await button(page, 'Открыть мою карточку').click();
  await page.locator('.view[data-view="profile"]').waitFor();
  const saved = (await argsOf(page, 'ui_prefs_set'));
  assert.deepEqual(saved.map((a) => a.wizardStep).filter((x) => x !== null), [1, 2, 3, 4, 5, 6, 6]);
  assert.deepEqual(saved[1], { role: null, wizardStep: null, wizardRole: 'both', wizardDone: null });
  assert.deepEqual(saved.at(-1), { role: 'both', wizardStep: 6, wizardRole: 'both', wizardDone: true });
  await page.close();
});

test('wizard: resumed at the stored step on a node that has a key, and skipped', { skip }, async () => {
  const page = await openUi(node({ relays_list: [], profile_get: null, company_get: EMPTY_COMPANY, node_readiness: { ...READINESS, role: 'employer' } },
    { prefs: prefs({ role: null, wizardDone: false, wizardStep: 2, wizardRole: 'employer' }) }));
  await page.getByText('Ключ уже есть:').waitFor();
  assert.match(await page.locator('[data-banner="key-exists"]').textContent(), new RegExp(NPUB));
  assert.equal(await button(page, 'Дальше').isDisabled(), false);
  assert.equal(await page.locator('[data-rail="profile"]').textContent(), 'Карточка компании');
  assert.match(await page.locator('[data-progress-text]').textContent(), /^Шаг 3 из 7\./);

  await page.locator('[data-rail="ready"]').click();
  await page.getByRole('heading', { name: 'Всё готово — найдите первого исполнителя' }).waitFor();
  assert.equal(await button(page, 'Опубликовать карточку').count(), 0, 'the employer publishes no worker card here');
  assert.equal(await button(page, 'Перейти к поиску исполнителей').count(), 1);

  await setAnswer(page, 'ui_prefs_set', { err: 'база занята' });
  await button(page, 'Пропустить мастер').click();
  await page.getByText('база занята').waitFor();
  await page.evaluate(() => { delete window.__stub.answers.ui_prefs_set; });
  await button(page, 'Пропустить мастер').click();
  await page.locator('nav').waitFor();
  assert.deepEqual(await lastArgs(page, 'ui_prefs_set'), { role: null, wizardStep: null, wizardRole: null, wizardDone: true });
  await page.close();
});

test('overview of the worker side: counts, hints, quick actions and their failures', { skip }, async () => {
  const page = await openUi(node({
    profile_publish: PUBLISHED, requests_fetch: [{ id: 'r1' }, { id: 'r2' }], grants_fetch: { err: 'приложение заблокировано: введите пароль keystore на экране разблокировки' },
  }));
  await page.locator('[data-screen="overview-worker"]').waitFor();
  const fact = (k) => page.locator(`[data-fact="${k}"]`).textContent();
  assert.equal(await fact('requests'), '2 заявок ждут вашего решения');
  assert.equal(await fact('orders'), '4 заказов в работе');
  assert.equal(await fact('published'), 'Карточка в релеях: нет');
  assert.equal(await fact('filled'), 'Заполнено полей карточки: 2/6');
  assert.equal(await fact('missing'), 'Что усилить: О себе, Роли, Город, Ожидания по оплате. Эти поля участвуют в поиске — работодатель ищет по навыкам, городу и вилке.');
  assert.equal(await page.locator('[data-next]').textContent(), 'Следующий шаг: Карточка опубликована — Опубликуйте карточку: без kind 0 в релеях вас не найдёт ни один поиск.');
  assert.equal(await page.locator('[data-trust]').textContent(), '420');

  await button(page, 'Опубликовать карточку').click();
  await page.getByText('принято релеями: 1 из 2 · PoW 20 бит').waitFor();
  assert.deepEqual(await argsOf(page, 'profile_publish'), [{ password: '', powBits: 20 }], 'an unpublished card is mined at 20 bits');
  await button(page, 'Прочитать заявки').click();
  await page.getByText('Прочитано заявок из релеев: 2').waitFor();
  assert.deepEqual(await argsOf(page, 'requests_fetch'), [{ password: null, withReport: true }]);
  await button(page, 'Обновить гранты').click();
  await msg(page, 'grants').getByText('приложение заблокировано').waitFor();
  assert.equal(await msg(page, 'grants').getAttribute('class'), 'error');
  await shot(page, 'own-3-overview-worker');
  await button(page, 'К заявкам →').click();
  assert.equal(await page.locator('.view').getAttribute('data-view'), 'inbox');
  await page.close();
});

test('overview of the employer side: funnel, what needs attention, hand-overs to search and resumes', { skip }, async () => {
  const day = 86400_000;
  const iso = (ms) => new Date(Date.now() + ms).toISOString();
  const out = (id, state, ageDays, purpose) => ({ id, candidate: PUB, candidateNpub: NPUB, scope: ['summary'], purpose, state, createdAt: iso(-ageDays * day), expiresAt: 0, grantId: null });
  const grant = (id, role, inDays, scope) => ({ id, role, peer: PUB, peerNpub: NPUB, npub: '', scope, state: 'active', expiresAt: iso(inDays * day), createdAt: iso(-day), packId: 'p', eventId: 'e', files: [], ranges: {} });
  const grants = [grant('g-soon', 'received', 1, ['summary', 'experience']), grant('g-late', 'received', 20, ['summary']), grant('g-issued', 'issued', 1, ['summary'])];
  const page = await openUi(node({
    requests_outgoing: [out('q-old', 'sent', 5, ''), out('q-new', 'sent', 0, 'Бэкенд'), out('q-done', 'granted', 6, 'Дизайн')],
    grants_list: grants, grants_fetch: grants,
  }, { prefs: prefs({ role: 'employer', roleLabel: 'работодатель' }) }));
  await page.locator('[data-screen="overview-employer"]').waitFor();
  await page.locator('[data-attention="request"]').waitFor();
  const funnel = await page.locator('.funnel li').allTextContents();
  assert.deepEqual(funnel, ['17 карточек в индексе', '3 заявок отправлено', '2 ждут ответа', '2 открыто по гранту']);
  assert.match(await page.locator('[data-attention="request"]').textContent(), /^ждёт 3\+ дня без описания · \d\d\.\d\d\.\d{4}$/);
  assert.match(await page.locator('[data-attention="grant"]').textContent(), /^грант истекает до .* · секции: О себе и контакты, Опыт работы$/);
  assert.equal(await page.locator('[data-attention]').count(), 2, 'the fresh request and the distant grant need nothing');
  assert.deepEqual(await page.locator('.resumes li').evaluateAll((l) => l.map((e) => e.dataset.grant)), ['g-soon', 'g-late']);
  await button(page, 'Обновить статусы').click();
  await page.getByText('Грантов: 3 · заявок отправлено: 3').waitFor();
  assert.deepEqual(await argsOf(page, 'grants_fetch'), [{ password: null, withReport: true }]);
  await shot(page, 'own-4-overview-employer');

  await page.locator('input[name="quick-search"]').fill('  kotlin  ');
  await page.locator('input[name="quick-search"]').press('Enter');
  await page.locator('.view[data-view="search"]').waitFor();
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'profiles_search' && a.query === 'kotlin'));
  await open(page, 'overview');
  await page.locator('li[data-grant="g-late"] button').click();
  await page.locator('.view[data-view="resumes"]').waitFor();
  await page.locator('.mk-focus [data-grant="g-late"]').waitFor();
  await page.close();
});

const PROFILE = {
  ...EMPTY_PROFILE, did: 'did:key:z6MkTest', headline: 'Бэкенд-разработчик', skills: 'C++, SQL', remote: true,
  experienceYears: 7, employment: 'полная, проектная', updatedAt: '2026-02-01T09:00:00+00:00',
};
const THUMB = { dataUrl: 'data:image/jpeg;base64,/9j/4AAQ', bytes: 2048, width: 96, height: 96, sourceSha256: 'cd'.repeat(32), enabled: true };

test('worker card: loads, edits, saves all fields, fills from the published card; failures keep the form', { skip }, async () => {
  const page = await openUi(node({
    profile_get: PROFILE, photo_thumb: THUMB, settings_get: { pow_bits: '16' }, cards_paused: { sides: [], pausedAt: null },
    profile_save: { err: 'база данных заблокирована' },
    card_fill_from_published: { source: 'local', eventId: 'e1', createdAt: null, workerFilled: true, companyFilled: false, workerSkipped: false, companySkipped: false, summary: 'карточка соискателя заполнена из опубликованной' },
  }));
  await open(page, 'profile');
  await page.locator('[data-banner="unpublished"]').waitFor();
  assert.match(await page.locator('[data-banner="unpublished"]').textContent(), /^Резюме заполнено, но ещё не опубликовано/);
  assert.equal(await page.locator('[data-count]').textContent(), '2/6 заполнено');
  assert.match(await page.locator('.thumb-row').textContent(), /^Фото в карточке — миниатюра 96×96, /);
  assert.equal(await page.locator('input[name="experience"]').inputValue(), '7');

  await page.locator('input[name="experience"]').fill('');
  await page.locator('textarea[name="about"]').fill('я'.repeat(1600));
  assert.equal((await page.locator('textarea[name="about"]').inputValue()).length, 1500);
  await page.locator('input[name="location"]').fill('Казань');
  await page.locator('.chips[data-name="schedule"] .chip', { hasText: 'гибкий' }).click();
  await page.locator('.chips[data-name="employment"] .chip', { hasText: 'полная' }).click();
  assert.equal(await page.locator('[data-count]').textContent(), '4/6 заполнено');
  await button(page, 'Сохранить карточку').click();
  await msg(page, 'save').getByText('база данных заблокирована').waitFor();
  assert.equal(await page.locator('input[name="location"]').inputValue(), 'Казань', 'a failed save keeps what was typed');
  const expected = {
    headline: 'Бэкенд-разработчик', about: 'я'.repeat(1500), roles: '', skills: 'C++, SQL', location: 'Казань', remote: true,
    salary: '', experienceYears: 0, education: '', employment: 'проектная', schedule: 'гибкий', relocation: false, languages: '', extras: '',
  };
  assert.deepEqual(await lastArgs(page, 'profile_save'), { input: expected });

  await setAnswer(page, 'profile_save', { ...PROFILE, ...expected, location: 'Казань (сохранено)' });
  const refreshes = (await argsOf(page, 'node_overview')).length;
  await holdTime(page);  // the badge's 2.5 s do not run out while it is looked for
  await button(page, 'Сохранить карточку').click();
  await page.locator('.badge', { hasText: 'сохранено' }).waitFor();
  assert.equal(await page.locator('input[name="location"]').inputValue(), 'Казань (сохранено)', 'the stored card replaces the form');
  assert.match(await page.locator('[data-banner="unpublished"]').textContent(), /^Резюме сохранено, но ещё не опубликовано/);
  assert.ok((await argsOf(page, 'node_overview')).length > refreshes, 'a save refreshes the overview');
  await page.clock.resume();
  await page.locator('.badge', { hasText: 'сохранено' }).waitFor({ state: 'detached' });

  const loads = (await argsOf(page, 'profile_get')).length;
  await button(page, 'Заполнить из опубликованного').click();
  await page.getByText('карточка соискателя заполнена из опубликованной').waitFor();
  assert.deepEqual(await argsOf(page, 'card_fill_from_published'), [{ overwrite: false }]);
  assert.equal((await argsOf(page, 'profile_get')).length, loads + 1);
  await shot(page, 'own-5-profile');
  await page.close();
});

const PAUSED = { sides: ['employer'], pausedAt: '2026-02-01T10:00:00+00:00' };

test('publishing panel: proof-of-work choice, publish report, read-back, merge, pause, delete, bundle files', { skip }, async () => {
  const page = await openUi(node({
    profile_get: PROFILE, photo_thumb: null, settings_get: { pow_bits: '16', relay_x: '1' }, pow_bits_set: null,
    profile_publish: PUBLISHED,
    profile_fetch: { pubkey: PUB, npub: NPUB, relaysOk: 1, relaysTotal: 2, events: [], summary: 'прочитано событий: 0 (подписей верно: 0) с 1 из 2 релеев' },
    cards_merge: { applied: false, baseKnown: true, remoteEventId: 'e0', remoteCreatedAt: null, takenFromRemote: ['salary'], summary: 'изменится полей: 1, конфликтов: 1',
      conflicts: [{ card: 'worker', field: 'headline', local: 'Бэкенд', remote: 'Фронтенд', kept: 'local' }] },
    cards_paused: { seq: [PAUSED, PAUSED, { sides: [], pausedAt: null }] },  // opening, after the publish, after the resume
    cards_resume: { side: 'both', resumedSides: ['employer'], stillPaused: [], eventId: 'e2', published: 2, error: null, summary: 'карточка опубликована снова, принято релеев: 2' },
    cards_pause: { summary: 'заменяющее kind 0 принято релеев: 2; карточка сохранена локально — «Вернуть в поиск» восстановит публикацию' },
    cards_delete: { side: 'worker', workerDeleted: true, companyDeleted: false, indexDeleted: false, replacementEventId: 'e3', replacementPublished: 0,
      replacementError: 'нет релеев с правом записи', kind5EventId: 'e4', kind5Published: 1, kind5Error: null, kind5Targets: ['e1'], summary: 'карточка соискателя удалена' },
    cards_export: { path: '/d/tarnwick-cards.json', bytes: 2048, pubkey: PUB, npub: NPUB, hasWorker: true, hasCompany: false, summary: 'экспортировано в /d/tarnwick-cards.json (2 КиБ, зашифровано паролем)' },
    cards_import: { path: '/tmp/b.json', sourcePubkey: PUB, sameIdentity: true, workerImported: false, companyImported: false, workerSkipped: true, companySkipped: false, exportedAt: '', summary: 'карточка соискателя пропущена (уже заполнена); публикация не выполнялась' },
  }));
  await open(page, 'profile');
  const pow = page.locator('select[name="pow"]');
  await page.waitForFunction(() => document.querySelector('select[name="pow"]').value === '16');
  await pow.selectOption('auto');
  await pow.selectOption('0');
  assert.deepEqual(await argsOf(page, 'pow_bits_set'), [{ bits: null }, { bits: 0 }]);

  await button(page, 'Подписать и опубликовать').click();
  await page.locator('[data-result="publish"]').waitFor();
  assert.deepEqual(await lastArgs(page, 'profile_publish'), { password: '', powBits: 0, merge: null });
  const report = page.locator('[data-result="publish"]');
  assert.match(await report.textContent(), /подписано PoW 20 бит майнинг 812 мс, попыток публикации: 2 · релей требовал 24 бит/);
  assert.deepEqual(await report.locator('li').allTextContents(), [
    'ws://127.0.0.1:7001 — принято · 40 мс · чтение обратно', 'ws://127.0.0.1:7002 — ошибка · 12 мс · blocked: pow']);

  await button(page, 'Проверить чтение').click();
  await page.getByText('Событий не найдено.').waitFor();
  await button(page, 'Сверить с опубликованным').click();
  await page.locator('[data-result="merge"]').waitFor();
  assert.deepEqual(await argsOf(page, 'cards_merge'), [{ dryRun: true, preferRemote: false }]);
  assert.match(await page.locator('[data-result="merge"]').textContent(),
    /только проверка.*Из опубликованной карточки: salary.*Конфликты \(1\) — изменено и здесь, и на другой машине; оставлено значение этого устройства:.*headline: здесь «Бэкенд», опубликовано «Фронтенд»/);

  // Pause: the banner while paused, resume enabled only then.
  assert.match(await page.locator('[data-banner="paused"]').textContent(), /^Сейчас на паузе: компания · с /);
  await page.locator('select[name="pause-side"]').selectOption('both');
  await page.getByLabel('NIP-09 (kind 5)').first().uncheck();
  await button(page, 'Вернуть в поиск').click();
  await page.getByText('карточка опубликована снова, принято релеев: 2').waitFor();
  assert.deepEqual(await argsOf(page, 'cards_resume'), [{ side: 'both' }]);
  assert.equal(await page.locator('[data-banner="paused"]').count(), 0);
  assert.equal(await button(page, 'Вернуть в поиск').isDisabled(), true);
  await button(page, 'Поставить на паузу').click();
  await page.getByText(/^заменяющее kind 0 принято релеев: 2/).waitFor();
  assert.deepEqual(await argsOf(page, 'cards_pause'), [{ side: 'both', kind5: false, reason: '' }]);

  // Delete asks first.
  await button(page, 'Удалить карточку').click();
  await button(page, 'Отмена').click();
  await button(page, 'Удалить карточку').click();
  await button(page, 'Да, удалить').click();
  await page.locator('[data-result="delete"]').waitFor();
  assert.deepEqual(await argsOf(page, 'cards_delete'), [{ side: 'worker', kind5: true, reason: '' }]);
  assert.match(await page.locator('[data-result="delete"]').textContent(),
    /^релеи не приняли карточка соискателя удалена.*NIP-09: запрос на удаление отправлен, принято релеев: 1нет релеев с правом записи$/);

  await page.locator('input[name="export-hint"]').fill('ноутбук');
  await button(page, 'Экспортировать в файл').click();
  await page.getByText('файл записан: экспортировано в /d/tarnwick-cards.json (2 КиБ, зашифровано паролем)').waitFor();
  assert.deepEqual(await argsOf(page, 'cards_export'), [{ path: '', hint: 'ноутбук' }]);
  assert.equal(await button(page, 'Импортировать из файла').isDisabled(), true, 'no path, no import');
  await page.locator('input[name="import-path"]').fill('/tmp/b.json');
  await page.getByLabel('перезаписать уже заполненные карточки').check();
  await button(page, 'Импортировать из файла').click();
  await page.getByText('нечего импортировать: карточка соискателя пропущена (уже заполнена); публикация не выполнялась').waitFor();
  assert.deepEqual(await argsOf(page, 'cards_import'), [{ path: '/tmp/b.json', overwrite: true }]);
  await shot(page, 'own-6-publish-panel');
  await page.close();
});

test('company card: the taxpayer number check while typing and before saving', { skip }, async () => {
  const page = await openUi(node({
    company_get: { ...EMPTY_COMPANY, name: 'Ромашка', size: '11-50', updatedAt: '2026-02-01T09:00:00+00:00' },
    settings_get: {}, cards_paused: { sides: [], pausedAt: null },
    company_save: { ...EMPTY_COMPANY, name: 'Ромашка', inn: '500100732259' },
  }, { prefs: prefs({ role: 'employer', roleLabel: 'работодатель' }) }));
  await open(page, 'company');
  const inn = page.locator('input[name="inn"]');
  for (const [text, ok] of [
    ['7707083893', true], ['7707083894', false], ['500100732259', true], ['500100732258', false],
    ['12345', false], ['7707 083893', false], [' 7707083893 ', true],
  ]) {
    await inn.fill(text);
    assert.equal(await page.locator('[data-inn]').textContent(), ok ? 'контрольная сумма сходится' : 'похоже на опечатку', text);
  }
  await inn.fill('12345');
  await button(page, 'Сохранить карточку компании').click();
  await page.getByText('ИНН неверный: проверьте цифры (нужна корректная контрольная сумма)').waitFor();
  assert.deepEqual(await argsOf(page, 'company_save'), [], 'the rule stops before the command');

  await inn.fill(' 500100732259 ');
  await page.locator('.chips[data-name="size"] .chip', { hasText: '11-50' }).click();
  await page.locator('.chips[data-name="workFormat"] .chip', { hasText: 'удалённо' }).click();
  await page.locator('.chips[data-name="workFormat"] .chip', { hasText: 'офис' }).click();
  await holdTime(page);
  await button(page, 'Сохранить карточку компании').click();
  await page.locator('.badge', { hasText: 'сохранено' }).waitFor();
  await page.clock.resume();
  assert.deepEqual(await lastArgs(page, 'company_save'), { input: {
    name: 'Ромашка', legalName: '', industry: '', about: '', website: '', domain: '', inn: '500100732259', size: '',
    cities: '', workFormat: 'офис, удалённо', directions: '', benefits: '', salaryRange: '', remote: false,
  } }, 'clicking the chosen size clears it');
  await shot(page, 'own-7-company');
  await page.close();
});

test('pack: status, sections, revocation, photo, files and storage', { skip }, async () => {
  const row = (id, name, size, chunks) => ({ id, kind: 'file', name, mime: 'application/pdf', size, chunks, state: 'local' });
  const report = { files: 1, bytes: 5000, store: null, photo: null, rows: [row('f1', 'cv.pdf', 5000, 1)] };
  const page = await openUi(node({
    pack_status: { exists: true, packId: 'pk1', updatedAt: '2026-02-01T09:00:00+00:00', path: '/d/pack.enc.json',
      sections: [{ id: 'summary', title: 'О себе и контакты', size: 120, hash: 'h' }, { id: 'files', title: 'Файлы (CV, дипломы)', size: 90, hash: 'h2' }] },
    blob_status: { configured: true, hasSecretKey: true, hasToken: false, store: { kind: 's3', endpoint: 'http://127.0.0.1:9000', bucket: 'b' } },
    photo_thumb: THUMB, photo_public: { ...THUMB, enabled: false },
    pack_load: [{ id: 'summary', title: 'О себе и контакты', content: 'Иван, Казань' }, { id: 'files', title: 'Файлы', content: '{}' }],
    pack_save: { v: '1', id: 'pk2', updatedAt: '2026-02-02T09:00:00+00:00', sections: [] },
    pack_rotate: { rotatedSections: ['summary', 'files'], rotatedFiles: 1, rotatedChunks: 3, revokedGrants: 2, manifest: {} },
    pack_file_add: { id: 'f2', kind: 'file', name: 'diploma.pdf', mime: 'application/pdf', size: 800, chunks: ['c1', 'c2'] },
    pack_files_report: { seq: [report, { ...report, files: 2, bytes: 5800, store: { kind: 'local', dir: '/x' }, rows: [...report.rows, row('f2', 'diploma.pdf', 800, 2)] }] },
    pack_file_export: 5000, blob_set: { ok: true, hasSecrets: true, store: { kind: 's3' } },
    files_upload: { err: 'хранилище не настроено: blob-set --kind local|s3|http …' },
  }));
  await open(page, 'pack');
  await page.locator('[data-line="blob"]').getByText('сейчас: s3 · есть секрет').waitFor();
  assert.equal(await page.locator('[data-pack="exists"]').textContent(), 'да');
  assert.deepEqual(await argsOf(page, 'blob_status'), [{ password: null }]);
  assert.equal(await page.locator('[data-thumb]').textContent(), 'Публичная миниатюра: 96×96 · 2.0 КБ (JPEG)');

  // Sections: blanks only send nothing; otherwise [id, text] pairs in the fixed order.
  await page.locator('textarea[name="section-projects"]').fill('   ');
  await button(page, 'Сохранить в пакет').click();
  await page.getByText('заполните хотя бы одну секцию').waitFor();
  assert.deepEqual(await argsOf(page, 'pack_save'), []);
  await button(page, 'Расшифровать для редактирования').click();
  await page.getByText('Расшифровано секций: 2').waitFor();
  assert.equal(await page.locator('textarea[name="section-summary"]').inputValue(), 'Иван, Казань');
  await page.locator('textarea[name="section-projects"]').fill('Трей-иконка');
  await button(page, 'Сохранить в пакет').click();
  await page.getByText('Пакет сохранён: 2 секций, id pk2').waitFor();
  assert.deepEqual(await argsOf(page, 'pack_save'), [{ password: '', sections: [['summary', 'Иван, Казань'], ['projects', 'Трей-иконка']] }]);

  await page.locator('input[name="rotate-section-summary"]').check();
  await page.locator('input[name="rotate-section-files"]').check();
  await button(page, 'Отозвать доступ (сменить ключи)').click();
  await page.getByText('Ключи сменены: секции О себе и контакты, Файлы (CV, дипломы), файлов 1 (3 чанков); отозвано грантов: 2').waitFor();
  assert.deepEqual(await argsOf(page, 'pack_rotate'), [{ password: '', scope: ['summary', 'files'], files: true }]);

  await button(page, 'Установить фото').click();
  await page.getByText('укажите путь к фотографии (jpg/png/webp, до 5 МБ)').waitFor();
  assert.deepEqual(await argsOf(page, 'photo_set'), []);
  await page.getByLabel('публиковать в карточке (picture)').uncheck();
  await page.getByText('Миниатюра не публикуется в карточке').waitFor();
  assert.deepEqual(await argsOf(page, 'photo_public'), [{ enabled: false }]);

  // Files: the upload needs rows in the report.
  assert.equal(await button(page, 'Загрузить чанки в хранилище').isDisabled(), true);
  await button(page, 'Показать файлы').click();
  await page.locator('[data-line="files"]').getByText('Всего: 1 файл(ов), 5000 Б · хранилище не задано').waitFor();
  await page.locator('input[name="file-path"]').fill('/home/u/diploma.pdf');
  await button(page, 'Добавить файл').click();
  await page.getByText('Файл добавлен: diploma.pdf (800 Б, чанков 2)').waitFor();
  assert.deepEqual(await argsOf(page, 'pack_file_add'), [{ password: '', path: '/home/u/diploma.pdf', name: null, mime: null }]);
  assert.equal(await page.locator('[data-line="files"]').textContent(), 'Всего: 2 файл(ов), 5800 Б · хранилище: local');
  await button(page, 'Сохранить первый файл').click();
  await page.getByText('укажите путь, куда сохранить расшифрованный файл').waitFor();
  await page.locator('input[name="out-path"]').fill('/tmp/out.pdf');
  await button(page, 'Сохранить первый файл').click();
  await page.getByText('Файл расшифрован: /tmp/out.pdf (5000 Б)').waitFor();
  assert.deepEqual(await argsOf(page, 'pack_file_export'), [{ password: '', file: 'f1', out: '/tmp/out.pdf' }]);
  await button(page, 'Загрузить чанки в хранилище').click();
  await msg(page, 'upload').getByText('хранилище не настроено').waitFor();

  // Storage: empty texts go as null.
  await page.locator('select[name="store-kind"]').selectOption('s3');
  await page.locator('input[name="store-endpoint"]').fill('http://127.0.0.1:9000');
  await page.locator('input[name="store-presign-secs"]').fill('36x00');
  await page.getByLabel('presigned-ссылки для получателя (без его ключей)').check();
  await button(page, 'Сохранить хранилище').click();
  await page.getByText('Хранилище сохранено').waitFor();
  assert.deepEqual(await argsOf(page, 'blob_set'), [{
    password: '', kind: 's3', dir: null, endpoint: 'http://127.0.0.1:9000', region: 'us-east-1', bucket: null,
    prefix: 'tarnwick-chunks/', base: null, accessKey: null, secretKey: null, token: null, api: null, gateway: null,
    pin: true, presign: true, presignSecs: 3600,
  }]);
  await shot(page, 'own-8-pack');
  await page.close();
});

test('settings: role, wizard restart, node data, transfers, caches, session and identity', { skip }, async () => {
  const page = await openUi(node({
    node_info: OVERVIEW.info, settings_get: { pow_bits: '16', relay_timeout_fast_ms: '4000' },
    files_rate_get: { default: 250, max: 100000, rateLimitKbps: 0 }, files_rate_set: { default: 250, max: 100000, rateLimitKbps: 250 },
    relay_timeout_get: { defaultFastMs: 4000, defaultSlowMs: 3000, fastMs: 5000, max: 30000, min: 500, slowMs: 2000, sumMs: 9000 },
    pictures_gc_last: { scanned: 5, kept: 3, removed: 2, bytesFreed: 1024, skippedYoung: 0, errors: [], dryRun: false },
    chunks_gc_last: { scanned: 0, kept: 0, removed: 0, bytesFreed: 0, skippedYoung: 1, missing: 2, errors: ['x'], dryRun: false, skippedReason: 'нет сведений о ссылках' },
    session_autolock_get: { default: 1800, max: 86400, min: 60, seconds: 0 }, session_autolock_set: { seconds: 3600 },
    demo_seed: 'Демо-данные добавлены: заказы, гранты, квитанция, входящие, события доверия, файлы пакета.',
    identity_unlock: IDENT, identity_export_nsec: NSEC, identity_import: { err: 'секретный ключ: ожидалось 32 байта' },
    notify_settings_set: { desktop: true, chat: false, requests: false, quals: true, sound: false },
  }));
  await open(page, 'settings');
  await page.locator('[data-line="rate"]').waitFor();
  assert.equal(await page.locator('[data-role-line]').textContent(), 'Текущий режим: работник · с 05.01.2026');
  assert.equal(await page.locator('[data-line="rate"]').textContent(), 'Текущий лимит: нет · по умолчанию 250 кбит/с · предел 100000 кбит/с');
  assert.equal(await page.locator('[data-line="timeouts"]').textContent(), 'Текущие ступени: 5000/2000 мс · бюджет 9000 мс · пределы 500..30000 мс');
  assert.equal(await page.locator('[data-line="pictures"]').textContent(), 'Последний прогон: просмотрено 5, оставлено 3, удалено 2, освобождено 1024 Б');
  assert.equal(await page.locator('[data-line="chunks"]').textContent(),
    'Последний прогон: просмотрено 0, оставлено 0, удалено 0, освобождено 0 Б, слишком новых: 1, ошибок: 1, потерянных чанков: 2 · нет сведений о ссылках');
  assert.equal(await page.locator('[data-line="autolock"]').textContent(), 'Сейчас: автолок выключен');
  assert.deepEqual(await page.locator('[data-params] dt').allTextContents(), ['pow_bits', 'relay_timeout_fast_ms']);

  // Notifications: the badge follows desktop, chat and requests; a switch stores all five.
  assert.equal(await page.locator('[data-notify-badge]').textContent(), 'включены');
  await page.getByLabel('Сообщения чата').uncheck();
  await page.waitForFunction(() => document.querySelector('[data-notify-badge]').textContent === 'включены');
  assert.deepEqual(await argsOf(page, 'notify_settings_set'), [{ settings: { desktop: true, chat: false, requests: false, quals: true, sound: false } }]);

  await button(page, 'Вернуть 250').click();
  await page.getByText('250 кбит/с — не забудьте сохранить').waitFor();
  await button(page, 'Сохранить лимит').click();
  await page.locator('[data-line="rate"]').getByText('Текущий лимит: 250 кбит/с').waitFor();
  assert.deepEqual(await argsOf(page, 'files_rate_set'), [{ kbps: 250 }]);

  await button(page, 'Загрузить демо-данные').click();
  await page.getByText('Демо-данные добавлены: заказы, гранты, квитанция, входящие, события доверия, файлы пакета.').waitFor();
  assert.equal((await argsOf(page, 'node_info')).length, 2, 'the node block is read again');

  await button(page, '60 мин').click();
  await page.getByText('Автолок: 60 мин бездействия').waitFor();
  assert.equal(await page.locator('[data-line="autolock"]').textContent(), 'Сейчас: 60 мин');

  await button(page, 'Проверить пароль').click();
  await page.getByText(`Пароль верен: ключ ${NPUB} доступен для подписи.`).waitFor();
  assert.deepEqual(await argsOf(page, 'identity_unlock'), [{ password: '' }]);
  await button(page, 'Показать nsec').click();
  await page.getByText('nsec расшифрован. Никому его не показывайте.').waitFor();
  assert.equal(await page.locator('.nsec').textContent(), NSEC);
  await button(page, 'Готово — nsec сохранён').click();
  assert.equal(await page.locator('.nsec').count(), 0);
  await button(page, 'Восстановить из nsec').click();
  await page.locator('input[name="import-secret"]').fill('  abcd  ');
  await page.locator('input[name="import-password"]').fill('1234567');
  await button(page, 'Восстановить ключ').click();
  await page.getByText('Пароль должен быть не короче 8 символов').waitFor();
  await page.locator('input[name="import-password"]').fill('12345678');
  await button(page, 'Восстановить ключ').click();
  await page.getByText('секретный ключ: ожидалось 32 байта').waitFor();
  assert.deepEqual(await argsOf(page, 'identity_import'), [{ secret: 'abcd', password: '12345678', label: 'импортированный ключ' }]);
  await shot(page, 'own-9-settings');

  // Role change goes back to the overview with the new navigation; a restart shows the wizard.
  await page.locator('.role-card[data-role="employer"]').click();
  await page.locator('[data-screen="overview-employer"]').waitFor();
  assert.deepEqual(await lastArgs(page, 'ui_prefs_set'), { role: 'employer', wizardStep: null, wizardRole: null, wizardDone: null });
  await open(page, 'settings');
  await button(page, 'Пройти мастер заново').click();
  await page.getByText('мастер первого запуска').waitFor();
  assert.deepEqual(await lastArgs(page, 'ui_prefs_set'), { role: null, wizardStep: 0, wizardRole: null, wizardDone: false });
  await page.close();
});

test('settings without a key: create one with the password rules, nsec shown once', { skip }, async () => {
  const page = await openUi(node({
    identity_status: NO_IDENT, identity_create: { status: IDENT, nsec: NSEC, recoveryHint: '' },
  }, { lock: { keystore: false, npub: null, pubkey: null, unlocked: false } }));
  await open(page, 'settings');
  await page.getByText('Ключ ещё не создан — начните с блока «Идентичность» ниже или пройдите мастер.').waitFor();
  await page.locator('input[name="password"]').fill('пароль-узла');
  await page.locator('input[name="password2"]').fill('пароль-узлa');
  await button(page, 'Создать ключ secp256k1').click();
  await page.getByText('Пароли не совпадают').waitFor();
  await page.locator('input[name="password2"]').fill('пароль-узла');
  await button(page, 'Создать ключ secp256k1').click();
  await page.getByText('Ключ создан. nsec показан один раз — сохраните его офлайн.').waitFor();
  assert.deepEqual(await argsOf(page, 'identity_create'), [{ password: 'пароль-узла', label: 'личный узел' }]);
  assert.equal(await page.locator('.badge', { hasText: 'ок' }).count(), 1);
  assert.equal(await page.locator('.nsec').textContent(), NSEC);
  await page.close();
});

test('profile: the banner a first save brings above the form keeps the save row in sight', { skip }, async () => {
  const saved = { ...EMPTY_PROFILE, headline: 'Геодезист', skills: 'AutoCAD', location: 'Казань' };
  const page = await openUi(node({
    profile_get: EMPTY_PROFILE, photo_thumb: null, settings_get: { pow_bits: '16' }, cards_paused: { sides: [], pausedAt: null },
    profile_save: saved,
  }));
  await page.setViewportSize({ width: 1200, height: 780 });
  // No scroll anchoring, as in the desktop's WebKit: what comes in above moves what is below.
  await page.addStyleTag({ content: '* { overflow-anchor: none !important; }' });
  await open(page, 'profile');
  assert.equal(await page.locator('[data-banner="unpublished"]').count(), 0);
  await page.locator('input[name="headline"]').fill(saved.headline);
  await page.locator('input[name="skills"]').fill(saved.skills);
  await page.locator('input[name="location"]').fill(saved.location);
  const row = page.locator('[data-save-row]');
  await row.evaluate((el) => el.scrollIntoView({ block: 'end' }));
  await button(page, 'Сохранить карточку').click();
  await page.locator('[data-banner="unpublished"]').waitFor();
  const place = await row.evaluate((el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, height: innerHeight }; });
  assert.ok(place.top >= 0 && place.bottom <= place.height, `the save row out of sight: ${JSON.stringify(place)}`);
  await page.close();
});
