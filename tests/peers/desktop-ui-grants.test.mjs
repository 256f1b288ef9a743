// Grants on both sides, in Chromium against a stub bridge: the worker's journal says to whom each
// grant went and whether it still stands, an approved request shows what its grant gave, the
// employer sees a grant that no longer opens as withdrawn (and what each sent request was given),
// and granted files counted, by name and size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { join } from 'node:path';
import { callNames, grant, incoming, key, node, outgoing, skip, startUi } from './lib/ui-stub-market.mjs';

let ui;
before(async () => { if (!skip) ui = await startUi(); });
after(async () => { await ui?.close(); });

const EMP = key('2');
const OTHER = key('3');
const OTHER_NPUB = 'npub1' + 'o'.repeat(58);
const detailOf = (headline) => ({ hit: { headline }, raw: null });

test('worker: the journal names each grant\'s recipient and state; an approved request shows its grant\'s sections', { skip }, async () => {
  const issued = [
    grant({ id: 'g-new', role: 'issued', peer: EMP, peerNpub: 'npub1emp', scope: ['summary', 'experience', 'files'], requestId: 'r1' }),
    grant({ id: 'g-rev', role: 'issued', peer: OTHER, peerNpub: OTHER_NPUB, state: 'revoked', scope: ['files'], files: ['a', 'b'], ranges: { a: [0, 1] } }),
    grant({ id: 'g-old', role: 'issued', peer: EMP, peerNpub: 'npub1emp', scope: ['experience'], createdAt: '2026-01-02T10:00:00+00:00' }),
    // Another program is changing the pack's keys: its withdrawal is pending.
    grant({ id: 'g-going', role: 'issued', peer: OTHER, peerNpub: OTHER_NPUB, state: 'revoking', scope: ['summary'] }),
  ];
  const requests = [
    // Asked for three, granted two: «Образование» stays unticked after a reload.
    incoming({ id: 'r1', state: 'approved', scope: ['summary', 'experience', 'education', 'files'] }),
    // An approval from before the node recorded the request of a grant: the grant issued since it came.
    incoming({ id: 'r0', state: 'approved', scope: ['summary', 'experience'], createdAt: '2026-01-01T09:00:00+00:00', purpose: 'Старая заявка' }),
  ];
  const page = await ui.open(node({ answers: { requests_list: requests, grants_list: issued, inbox_list: [], pack_files_report: { files: 0, bytes: 0, photo: null, rows: [] } } }), {
    view: 'inbox',
    handlers: () => { window.__handlers.profile_detail = ({ pubkey }) => { if (pubkey === '2'.repeat(64)) return { hit: { headline: 'ООО Ромашка' }, raw: null }; throw 'нет в индексе'; }; },
  });
  const row = (id) => page.locator(`.mk-issued-row[data-grant="${id}"]`);
  await row('g-new').locator('[data-grant-peer]', { hasText: 'ООО Ромашка' }).waitFor();
  assert.equal(await row('g-new').locator('[data-grant-state]').textContent(), 'активен');
  assert.match(await row('g-new').textContent(), /О себе и контакты, Опыт работы, Файлы · все файлы · до /);
  assert.equal(await row('g-rev').locator('[data-grant-peer]').textContent(), OTHER_NPUB.slice(0, 20) + '…');
  assert.equal(await row('g-rev').locator('[data-grant-state]').textContent(), 'отозван');
  assert.match(await row('g-rev').textContent(), /Файлы · файлов: 2 · частично: 1 · до /);
  assert.match(await row('g-old').textContent(), /Опыт работы · без файлов · до /);
  assert.equal(await row('g-going').locator('[data-grant-state]').textContent(), 'отзывается: ключи пакета меняются');

  const ticks = (id) => page.locator(`.mk-incoming:has([data-request="${id}"]) input[data-section]`).evaluateAll(
    (xs) => Object.fromEntries(xs.map((x) => [x.dataset.section, x.checked])));
  assert.deepEqual(await ticks('r1'), { summary: true, experience: true, education: false, projects: false, files: true });
  await page.locator('[data-request-grant="g-new"]').getByText('активен · О себе и контакты, Опыт работы, Файлы · все файлы').waitFor();
  assert.deepEqual(await ticks('r0'), { summary: false, experience: true, education: false, projects: false, files: false });
  await ui.shot(page, 'grants-journal');
  await page.close();
});

test('employer: a grant that no longer opens is shown withdrawn, on «Резюме» and on «Мои заявки»', { skip }, async () => {
  const g = grant({ id: 'g1', peer: EMP, scope: ['summary'] });
  const refused = 'не удалось расшифровать секцию summary (ключ не подходит) — кандидат, вероятно, отозвал доступ: ключи пакета сменились после выдачи гранта';
  const page = await ui.open(node({ role: 'employer', answers: { grants_list: [g], inbox_list: [] } }), {
    view: 'resumes',
    handlers: () => {
      // The node marks the grant revoked when its keys no longer open the pack.
      window.__handlers.grant_open = (_a, s) => { s.answers.grants_list[0].state = 'revoked'; throw s.refused; };
    },
  });
  await page.evaluate((t) => { window.__stub.refused = t; }, refused);
  const card = page.locator('.mk-grant');
  await card.getByText(/^активен · /).waitFor();
  await card.locator('[data-pack-path="g1"]').fill('/tmp/pack.enc.json');
  await card.getByRole('button', { name: 'Открыть резюме' }).click();
  const closed = page.locator('.mk-card', { hasText: 'Закрытые гранты' });
  await closed.getByText(refused).waitFor();
  assert.equal(await page.locator('.mk-grant').count(), 0, 'no grant reads active any more');
  assert.equal(await closed.locator('.mk-badge').textContent(), 'отозван');
  assert.match(await closed.textContent(), /доступ, вероятно, отозван кандидатом/);
  await page.close();

  // «Мои заявки»: a row shows what its grant gave, and days left only while access stands.
  const asked = ['summary', 'education'];
  const req = await ui.open(node({ role: 'employer', answers: {
    requests_outgoing: [
      outgoing({ id: 'o1', state: 'revoked', grantId: 'g1', scope: asked }),
      outgoing({ id: 'o2', candidate: key('4'), state: 'granted', grantId: 'g2', scope: asked }),
      outgoing({ id: 'o3', candidate: key('5'), state: 'sent', scope: asked }),
    ],
    grants_list: [
      grant({ id: 'g1', state: 'revoked', scope: ['summary'] }),
      grant({ id: 'g2', peer: key('4'), scope: ['summary', 'files'] }),
    ],
  } }), { view: 'requests' });
  const cells = (id) => req.locator(`tr[data-id="${id}"]`).evaluate((r) => [r.querySelector('[data-sections]').textContent, r.querySelector('[data-left]').textContent]);
  await req.locator('tr[data-id="o1"]').getByText('доступ отозван').waitFor();
  assert.deepEqual(await cells('o1'), ['О себе и контакты', '—']);
  for (const [id, sections] of [['o2', 'О себе и контакты, Файлы'], ['o3', 'О себе и контакты, Образование']]) {
    const [shown, left] = await cells(id);
    assert.equal(shown, sections, id);
    assert.match(left, /^\d+ дн\.$/, id);
  }
  assert.equal(await req.locator('tr[data-id="o1"]').getByRole('button', { name: 'Открыть резюме' }).count(), 0);
  await req.close();
});

test('employer: granted files show by name and size with the grant id to fetch them', { skip }, async () => {
  // What the node gives the page of a files section: names, sizes, types, ranges and the store kind.
  const summary = {
    files: [
      { name: 'cv.pdf', size: 1536, mime: 'application/pdf', partial: false, chunkStart: 0, chunkCount: 1 },
      { name: 'диплом.jpg', size: 3 * 1024 * 1024, mime: 'image/jpeg', partial: true, chunkStart: 4, chunkCount: 2 },
    ],
    store: 'local', note: null,
  };
  const whole = grant({ id: 'aa11bb22cc33dd44', scope: ['summary', 'files'] });
  const single = grant({ id: 'ee55ff66aa77bb88', scope: ['files'], files: ['f1'], createdAt: '2025-12-01T00:00:00+00:00' });
  const page = await ui.open(node({ role: 'employer', answers: { grants_list: [whole, single], inbox_list: [] } }), {
    view: 'resumes',
    handlers: () => {
      window.__handlers.grant_open = ({ grantId }, s) => (grantId === 'aa11bb22cc33dd44'
        ? [{ id: 'summary', title: 'О себе и контакты', content: 'Иван' }, { id: 'files', title: 'Файлы (CV, дипломы)', content: JSON.stringify(s.summary) }]
        : []);
    },
  });
  await page.evaluate((i) => { window.__stub.summary = i; }, summary);
  const card = (id) => page.locator('.mk-grant', { has: page.locator(`[data-grant="${id}"]`) });
  // The card counts what the grant gives: the whole section once it is open, single files at once.
  assert.equal(await card(whole.id).locator('[data-grant-files]').textContent(), 'файлы: все');
  assert.equal(await card(single.id).locator('[data-grant-files]').textContent(), 'файлов: 1');
  await card(whole.id).locator(`[data-pack-path="${whole.id}"]`).fill('/home/кандидат/pack.enc.json');
  await card(whole.id).getByRole('button', { name: 'Открыть резюме' }).click();
  const files = card(whole.id).locator(`[data-granted-files="${whole.id}"]`);
  await files.waitFor();
  assert.deepEqual(await files.locator('tbody tr').evaluateAll((rs) => rs.map((r) => [...r.cells].map((c) => c.textContent))), [
    ['cv.pdf', '1.5 КБ', 'application/pdf'],
    ['диплом.jpg (часть: чанки 4–5)', '3.0 МБ', 'image/jpeg'],
  ]);
  assert.equal(await card(whole.id).locator('[data-grant-files]').textContent(), 'файлы: все (2)');
  assert.equal(await files.locator('[data-grant-id]').textContent(), whole.id);
  assert.equal(await files.locator('[data-fetch-command]').textContent(),
    `twctl files-fetch --password 'ПАРОЛЬ' --grant ${whole.id} --out './файлы-кандидата' --pack-file '/home/кандидат/pack.enc.json'`);

  // A grant of single files: their index opens only when fetched; the grant id is there all the same.
  await card(single.id).locator(`[data-pack-path="${single.id}"]`).fill('/tmp/p.json');
  await card(single.id).getByRole('button', { name: 'Открыть резюме' }).click();
  const part = card(single.id).locator(`[data-granted-files="${single.id}"]`);
  await part.getByText('Грант выдаёт отдельные файлы (1)', { exact: false }).waitFor();
  assert.equal(await part.locator('[data-grant-id]').textContent(), single.id);
  assert.equal((await callNames(page)).includes('files_fetch'), false);
  await ui.shot(page, 'grants-files');
  await page.close();
});

// Each word of the line to copy that a browser broke across lines (by text node, so it measures
// any markup the line is built of).
const brokenWords = (el) => {
  const out = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    let at = 0;
    for (const w of t.data.split(' ')) {
      if (w) {
        const r = document.createRange();
        r.setStart(t, at);
        r.setEnd(t, at + w.length);
        const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (tops.size > 1) out.push(w);
      }
      at += w.length + 1;
    }
  }
  return out;
};

test('employer: a grant id stored from before is quoted in the line to copy, and its card still works', { skip }, async () => {
  const hostile = grant({ id: `g1$(touch pwned)"] '`, scope: ['summary', 'files'] });
  const nowhere = grant({ id: 'cc33dd44ee55ff66', scope: ['files'] });
  const files = (store) => JSON.stringify({ files: [{ name: 'cv.pdf', size: 10, mime: 'application/pdf', partial: false, chunkStart: 0, chunkCount: 1 }], store, note: null });
  const page = await ui.open(node({ role: 'employer', answers: { grants_list: [hostile, nowhere], inbox_list: [] } }), {
    view: 'resumes', viewport: { width: 920, height: 620 },
    handlers: () => {
      window.__handlers.grant_open = ({ grantId }, s) => [{ id: 'files', title: 'Файлы', content: s.files[grantId] }];
    },
  });
  await page.evaluate((f) => { window.__stub.files = f; }, { [hostile.id]: files('local'), [nowhere.id]: files(null) });
  const cards = page.locator('.mk-grant');
  await cards.nth(1).waitFor();
  const input = cards.first().getByLabel('Файл пакета кандидата');

  // Opening without a path asks for the file and puts the cursor into this grant's field.
  await cards.first().getByRole('button', { name: 'Открыть резюме' }).click();
  await cards.first().getByText(/^Укажите файл пакета кандидата/).waitFor();
  assert.equal(await input.evaluate((el) => el === document.activeElement), true);

  const path = `/home/u/Загрузки/it's "мой" $(touch pwned) пакет.json`;
  await input.fill(path);
  await cards.first().getByRole('button', { name: 'Открыть резюме' }).click();
  const line = cards.first().locator('[data-fetch-command]');
  await line.waitFor();
  // The shell reads back every value as it was; nothing in them runs.
  const dir = fs.mkdtempSync(join(os.tmpdir(), 'tw-ui-quote-'));
  try {
    const words = execFileSync('bash', ['-c', (await line.textContent()).replace(/^twctl /, "printf '%s\\n' ")], { cwd: dir, encoding: 'utf8' });
    assert.deepEqual(words.split('\n').slice(0, -1),
      ['files-fetch', '--password', 'ПАРОЛЬ', '--grant', hostile.id, '--out', './файлы-кандидата', '--pack-file', path]);
    assert.deepEqual(fs.readdirSync(dir), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // At 920 px the line breaks only between its words.
  assert.deepEqual(await line.evaluate(brokenWords), []);

  // Files no store holds: said so, and no line that would fail.
  await cards.nth(1).getByLabel('Файл пакета кандидата').fill('/tmp/p.json');
  await cards.nth(1).getByRole('button', { name: 'Открыть резюме' }).click();
  await cards.nth(1).locator('[data-files-nowhere]').getByText(/^Кандидат не загрузил эти файлы ни в одно хранилище/).waitFor();
  assert.equal(await cards.nth(1).locator('[data-fetch-command]').count(), 0);

  // The paths stay with their grants when the screen is opened again.
  await page.locator('.nav-item[data-view="requests"]').click();
  await page.locator('.nav-item[data-view="resumes"]').click();
  await cards.nth(1).waitFor();
  assert.equal(await cards.first().getByLabel('Файл пакета кандидата').inputValue(), path);
  assert.equal(await cards.nth(1).getByLabel('Файл пакета кандидата').inputValue(), '/tmp/p.json');
  await page.close();
});
