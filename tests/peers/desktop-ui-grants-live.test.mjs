// The hiring errand's grant steps in Chromium against two real nodes (tests/tools/tw_bridge_serve)
// on a real relay: a partial approval keeps «Образование» unticked after a reload, the journal
// names the recipient and the state, the files section is revoked from its box, and the employer
// then sees the grant withdrawn on «Резюме» and on «Мои заявки». The approval is made at the
// minimum window size, where its result and the warning on files no store holds are in sight.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { npubEncode } from 'nostr-tools/nip19';
import { ok, password, pk, sk } from './lib/exchange-peer.mjs';
import { liveSuite, skip, unlocked, wholeInView } from './lib/ui-live.mjs';

const suite = liveSuite({ prefix: 'tw-ui-grants-' });

test('partial approval, the journal, revoking the files section and the employer seeing it withdrawn', { skip, timeout: 300_000 }, async () => {
  const [url] = suite.urls;
  const cand = await suite.nodeDir(sk.cand, url);
  const emp = await suite.nodeDir(sk.emp, url);
  await ok(cand, ['pack-set', '--password', password, '--summary', 'Иван, Казань', '--experience', 'Десять лет C++', '--education', 'КФУ']);
  const cv = Buffer.from('%PDF-1.4 резюме кандидата');
  fs.writeFileSync(path.join(cand, 'cv.pdf'), cv);
  await ok(cand, ['file-add', '--password', password, '--path', path.join(cand, 'cv.pdf')]);
  await ok(emp, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary,experience,education,files',
    '--purpose', 'Вакансия: инженер']);
  // A later request of another employer: once approved, this one moves below it, to the page's foot.
  const other = await suite.nodeDir(sk.other, url);
  await ok(other, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary', '--purpose', 'Другая вакансия']);
  const c = await unlocked(cand, 'worker');
  const e = await unlocked(emp, 'employer');
  try {
    // The worker approves without «Образование».
    let wp = await suite.ui.open(null, { view: 'inbox', bridge: (p) => c.install(p), viewport: { width: 920, height: 620 } });
    await wp.getByRole('button', { name: 'Прочитать заявки из релеев' }).click();
    const card = wp.locator('.mk-incoming', { hasText: 'Вакансия: инженер' });
    await card.locator('[data-file]', { hasText: 'cv.pdf' }).waitFor();
    await card.locator('input[data-section="education"]').uncheck();
    await card.getByRole('button', { name: 'Одобрить (частично)' }).click();
    await card.getByText(/^Грант выдан: секции О себе и контакты, Опыт работы, Файлы · файлы: все \(1\) · /).waitFor();
    // Nothing was uploaded: the employer could not fetch the file, and the approval says so.
    assert.match(await card.locator('[data-files-warning]').textContent(), /файлы не загружены ни в одно хранилище, поэтому работодатель пока не сможет их скачать/);
    // At the minimum size the result and its warning are both in sight.
    for (const what of ['[data-note^="approve:"]', '[data-files-warning]'])
      assert.equal(await wholeInView(card.locator(what)), true, `${what} out of sight at 920×620`);
    await wp.close();

    // After a reload the request shows what its grant gave; the journal names the recipient.
    wp = await suite.ui.open(null, { view: 'inbox', bridge: (p) => c.install(p) });
    const row = wp.locator('.mk-issued-row');
    await row.waitFor();
    const ticks = () => wp.locator('.mk-incoming', { hasText: 'Вакансия: инженер' }).locator('input[data-section]').evaluateAll(
      (xs) => Object.fromEntries(xs.map((x) => [x.dataset.section, x.checked])));
    assert.deepEqual(await ticks(), { summary: true, experience: true, education: false, projects: false, files: true });
    assert.equal(await row.locator('[data-grant-peer]').textContent(), npubEncode(pk.emp).slice(0, 20) + '…');
    assert.equal(await row.locator('[data-grant-state]').textContent(), 'активен');
    assert.match(await row.textContent(), /О себе и контакты, Опыт работы, Файлы · все файлы · до /);
    const grantId = await row.getAttribute('data-grant');

    // The employer opens the resume: sections, and the file by name and size.
    const ep = await suite.ui.open(null, { view: 'resumes', bridge: (p) => e.install(p) });
    await ep.getByRole('button', { name: 'Прочитать гранты из релеев' }).click();
    const grant = ep.locator('.mk-grant', { has: ep.locator(`[data-grant="${grantId}"]`) });
    await grant.getByText(/^активен · 30 дн\.$/).waitFor();
    await grant.locator(`[data-pack-path="${grantId}"]`).fill(path.join(cand, 'pack.enc.json'));
    await grant.getByRole('button', { name: 'Открыть резюме' }).click();
    await grant.getByText('Резюме открыто: секций 3').waitFor();
    const files = grant.locator(`[data-granted-files="${grantId}"]`);
    assert.deepEqual((await files.locator('tbody td').allTextContents()).slice(0, 2), ['cv.pdf', `${cv.length} Б`]);
    assert.equal(await files.locator('[data-grant-id]').textContent(), grantId);
    await files.locator('[data-files-nowhere]').getByText(/^Кандидат не загрузил эти файлы ни в одно хранилище/).waitFor();
    assert.equal(await files.locator('[data-fetch-command]').count(), 0);

    // The worker revokes the files section from its box.
    await wp.locator('.nav-item[data-view="pack"]').click();
    const form = wp.locator('.card', { has: wp.getByRole('heading', { name: 'Отзыв доступа' }) });
    await form.locator('input[name="rotate-section-files"]').check();
    assert.equal(await form.getByLabel('включить файлы (пересобрать чанки новыми ключами)').isChecked(), true);
    await form.getByRole('button', { name: 'Отозвать доступ (сменить ключи)' }).click();
    await form.getByText(/^Ключи сменены: секции Файлы \(CV, дипломы\), файлов 1 \(\d+ чанков\); отозвано грантов: 1$/).waitFor();
    await wp.locator('.nav-item[data-view="inbox"]').click();
    await wp.locator(`.mk-issued-row[data-grant="${grantId}"] [data-grant-state]`, { hasText: 'отозван' }).waitFor();
    await wp.close();

    // The employer's next opening fails and says why; the grant reads withdrawn on both screens.
    await grant.getByRole('button', { name: 'Открыть резюме' }).click();
    const closed = ep.locator('.mk-card', { hasText: 'Закрытые гранты' });
    await closed.getByText(/^не удалось расшифровать секцию files \(ключ не подходит\) — кандидат, вероятно, отозвал доступ/).waitFor();
    assert.equal(await closed.locator(`[data-grant="${grantId}"] .mk-badge`).textContent(), 'отозван');
    assert.equal(await ep.locator('.mk-grant').count(), 0);
    await ep.locator('.nav-item[data-view="requests"]').click();
    await ep.locator('.mk-requests tbody tr').getByText('доступ отозван').waitFor();
    await ep.close();
  } finally {
    await c.stop();
    await e.stop();
  }
});

// One word for bash, in single quotes.
const quoted = (t) => `'${t.replace(/'/g, `'\\''`)}'`;

test('awkward but valid texts: shown as text, and the line to copy fetches the files as shown', { skip, timeout: 300_000 }, async () => {
  const [url] = suite.urls;
  const cand = await suite.nodeDir(sk.cand, url);
  const emp = await suite.nodeDir(sk.emp, url);
  const summary = '<b>Иван</b> & "Казань" $(touch pwned) `id`';
  const name = `"]<i>резюме</i> $(touch pwned) it's.pdf`;
  const body = Buffer.from('%PDF-1.4 файл кандидата');
  fs.writeFileSync(path.join(cand, 'cv.bin'), body);
  await ok(cand, ['pack-set', '--password', password, '--summary', summary]);
  await ok(cand, ['file-add', '--password', password, '--path', path.join(cand, 'cv.bin'), '--name', name]);
  const store = path.join(cand, 'store');
  await ok(cand, ['blob-set', '--password', password, '--kind', 'local', '--dir', store]);
  await ok(cand, ['files-upload', '--password', password]);
  await ok(emp, ['request-access', '--password', password, '--peer', pk.cand, '--scope', 'summary,files', '--purpose', 'Вакансия']);
  const [request] = await ok(cand, ['requests-fetch', '--password', password]);
  const approved = await ok(cand, ['request-approve', '--password', password, '--request', request.id, '--scope', 'summary,files']);
  assert.equal(approved.filesWarning, undefined, 'uploaded files need no warning');
  const packDir = path.join(emp, `it's "кандидат" $(touch pwned)`);
  fs.mkdirSync(packDir);
  const packFile = path.join(packDir, 'pack.enc.json');
  fs.copyFileSync(path.join(cand, 'pack.enc.json'), packFile);

  const e = await unlocked(emp, 'employer');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-fetch-line-'));
  try {
    // The node's answer carries no file key, chunk id or the candidate's store path.
    await e.call('grants_fetch', { password: null });
    const grant = { id: approved.grantId };
    const answer = JSON.stringify(await e.call('grant_open', { password: '', grantId: grant.id, packPath: packFile }));
    for (const secret of ['"key"', '"chunks"', store, ...fs.readdirSync(path.join(cand, 'pack-files'))])
      assert.equal(answer.includes(secret), false, secret);

    const ep = await suite.ui.open(null, { view: 'resumes', bridge: (p) => e.install(p) });
    // The relay also holds the grant of the test before, between the same keys.
    const card = ep.locator('.mk-grant', { has: ep.locator(`[data-grant="${grant.id}"]`) });
    await card.getByLabel('Файл пакета кандидата').fill(packFile);
    await card.getByRole('button', { name: 'Открыть резюме' }).click();
    await card.getByText(/^Резюме открыто: секций 2$/).waitFor();
    assert.equal(await card.locator('.mk-text').textContent(), summary);
    assert.equal(await card.locator('.mk-text *, [data-granted-files] td *').count(), 0, 'peer text is no markup');
    const files = card.locator(`[data-granted-files="${grant.id}"]`);
    assert.equal(await files.locator('tbody td').first().textContent(), name);

    // The line as copied, with the password and the program filled in, run by bash.
    const line = await files.locator('[data-fetch-command]').textContent();
    const twctl = path.join(process.env.TW_BINARY_DIR, 'twctl');
    execFileSync('bash', ['-c', line.replace(/^twctl /, `${quoted(twctl)} --data-dir ${quoted(emp)} `).replace(`'ПАРОЛЬ'`, quoted(password))],
      { cwd: work, stdio: 'pipe' });
    assert.deepEqual(fs.readdirSync(work), ['файлы-кандидата']);
    const got = fs.readdirSync(path.join(work, 'файлы-кандидата'));
    assert.equal(got.length, 1);
    assert.ok(fs.readFileSync(path.join(work, 'файлы-кандидата', got[0])).equals(body));
    for (const dir of [cand, emp, packDir]) assert.equal(fs.existsSync(path.join(dir, 'pwned')), false);
    await ep.close();
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
    await e.stop();
  }
});
