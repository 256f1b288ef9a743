// The hiring errand in two real desktop windows under Xvfb on a real relay on 127.0.0.1: a
// worker publishes a card, an employer finds it and asks for access, the worker grants it
// without «Образование», the employer opens the resume, they chat, the worker revokes the
// files section. Every action is done on the window's own screens; each result, and the chat's
// «Отправить», must be in sight, at the default size and at the minimum one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ok, password } from './lib/exchange-peer.mjs';
import { startPeer } from './lib/peer-process.mjs';
import { refusedPort } from './lib/refused-port.mjs';
import { bin, checkStep, openWindow, startDisplay, windowSkip } from './lib/desktop-window.mjs';

const skip = windowSkip();

let relay, display;
const dirs = [];
before(async () => {
  if (skip) return;
  [relay, display] = await Promise.all([startPeer('real-relay.mjs', ['--count', '1', '--auth']), startDisplay()]);
});
after(async () => {
  await relay?.stop();
  await display?.stop();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function tempDir() {
  const d = mkdtempSync(join(tmpdir(), 'tw-window-errand-'));
  dirs.push(d);
  return d;
}

// A data directory for a window: a fresh key, the relay, and for the worker a private pack with
// all four sections and one file. Gives the window's XDG_DATA_HOME and the node's directory.
async function home(pack) {
  const dir = tempDir();
  const data = join(dir, 'ruz.izazover.evov');
  mkdirSync(data, { recursive: true });
  await ok(data, ['identity-import', '--secret', randomBytes(32).toString('hex'), '--password', password]);
  await ok(data, ['relays-replace', '--url', relay.info.urls[0]]);
  if (pack) {
    await ok(data, ['pack-set', '--password', password, '--summary', 'Иван Петров, Казань, +7 900 000-00-00',
      '--experience', 'Изыскания, 6 лет', '--education', 'КГАСУ, 2015', '--projects', 'Съёмка трассы М-12']);
    writeFileSync(join(dir, 'cv.txt'), 'Резюме: полевые работы, камеральная обработка.\n');
    await ok(data, ['file-add', '--password', password, '--path', join(dir, 'cv.txt')]);
  }
  return { dir, data };
}

// A step's result note: its text and whether it is an error, and the note in sight.
const noteIn = (css) => ({
  js: `const n = document.querySelector(${JSON.stringify(css)}); return { text: n.textContent, error: n.classList.contains('error') };`,
  inView: [{ css }],
});
const sendNote = { css: '.mk-chat [data-note="send"]' };
const SEND = 'Отправить';
const COMPOSE = { css: 'textarea.mk-compose' };

// Runs the errand in windows of `size`; gives every step's line and the windows' standard error.
// A step of the errand that fails ends it; the steps of a `group` (what the mended screens add)
// are run and recorded whatever they give.
async function errand(tag, size, texts) {
  const shots = join(bin, 'ui-shots');
  mkdirSync(shots, { recursive: true });
  const [w, e] = await Promise.all([home(true), home(false)]);
  const packPath = (await ok(w.data, ['pack-status'])).path;
  const windows = {
    worker: openWindow('worker', { display: display.display, dataHome: w.dir, shots, env: { TZ: 'Europe/Moscow' } }),
    employer: openWindow('employer', { display: display.display, dataHome: e.dir, shots, env: { TZ: 'Europe/Moscow' } }),
  };
  const log = [];
  const run = async (side, s) => {
    const name = `errand-${tag}-${side}-${s.name}`;
    const { group, ...rest } = s;
    const t0 = Date.now();
    const line = await windows[side].step({ ...rest, name, shot: s.shot ?? true });
    log.push({ side, plan: s, line, ms: Date.now() - t0 });
    if (!group && String(line.result).startsWith('JSERROR')) throw new Error(`${name}: ${line.result}`);
    return line;
  };
  // First start: the role, the session unlocked, then the desktop as the page loads again.
  const start = (side, role) => async () => {
    await run(side, { name: 'setup', shot: false, size, js: `
      await __TW__.invoke('ui_prefs_set', { role: '${role}', wizardStep: 6, wizardRole: '${role}', wizardDone: true });
      await __TW__.invoke('unlock_session', { password: ${JSON.stringify(password)} });` });
    await run(side, { name: 'desktop', shot: false, reload: true, do: [['wait', { css: 'nav' }]] });
  };
  const result = { log, windows };
  try {
    await Promise.all([start('worker', 'worker')(), start('employer', 'employer')()]);

    // The worker fills the card, saves it and publishes it; the banner the save brings leaves the
    // save row in sight.
    await run('worker', { name: 'card-saved', do: [
      ['view', 'profile'],
      ['fill', { css: 'input[name="headline"]' }, texts.headline],
      ['fill', { css: 'input[name="skills"]' }, 'AutoCAD, Credo, тахеометр'],
      ['fill', { css: 'input[name="location"]' }, 'Казань'],
      ['click', 'Сохранить карточку'],
      ['wait', { css: '[data-banner="unpublished"]' }],
    ], inView: [{ css: '[data-save-row]' }] });
    await run('worker', { name: 'card-published', timeout: 60000, do: [
      ['click', 'Подписать и опубликовать'],
      ['wait', { css: '[data-result="publish"]' }],
    ], js: `return document.querySelector('[data-result="publish"]').textContent;`, inView: [{ css: '[data-result="publish"]' }] });

    // The employer finds the card, opens it and asks for access with a purpose.
    await run('employer', { name: 'found', timeout: 60000, do: [
      ['view', 'search'],
      ['fill', { css: 'input[placeholder="навыки, роль, технологии"]' }, texts.query],
      ['click', 'Искать'],
      ['wait', { text: texts.headline, in: '.mk-hits' }],
    ], inView: [{ text: texts.headline, in: '.mk-hits' }] });
    await run('employer', { name: 'card-opened', do: [
      ['click', { text: texts.headline, in: '.mk-hits' }],
      ['wait', { css: '.mk-request' }],
    ], inView: [{ css: '.mk-detail .mk-detail-head' }] });
    await run('employer', { name: 'requested', timeout: 60000, do: [
      ...['summary', 'experience', 'education', 'files'].map((id) => ['check', { css: `.mk-request input[data-section="${id}"]` }, true]),
      ['click', { text: 'Вакансия в штат', in: '.mk-request' }],
      ['click', 'Отправить заявку'],
      ['wait', { css: '[data-note="request"]' }],
    ], ...noteIn('[data-note="request"]') });

    // The worker reads the request and grants it without «Образование».
    await run('worker', { name: 'request-read', timeout: 60000, do: [
      ['view', 'inbox'],
      ['click', 'Прочитать заявки из релеев'],
      ['wait', { text: 'Вакансия в штат', in: '.mk-incoming' }],
    ], inView: [{ css: '[data-note="fetch"]' }, { css: '.mk-incoming' }] });
    await run('worker', { name: 'granted', timeout: 60000, do: [
      ['check', { css: '.mk-incoming input[data-section="education"]' }, false],
      ['click', { text: 'Одобрить (частично)', in: '.mk-incoming' }],
      ['wait', { css: '.mk-incoming [data-note^="approve:"]' }],
    ], ...noteIn('.mk-incoming [data-note^="approve:"]'),
    // The file is in no store: the approval's warning on it is in sight too.
    inView: [{ css: '.mk-incoming [data-note^="approve:"]' }, { css: '.mk-incoming [data-files-warning]' }] });

    // The employer reads the grant and opens the resume from the candidate's pack file.
    await run('employer', { name: 'resume-opened', timeout: 60000, do: [
      ['view', 'resumes'],
      ['click', 'Прочитать гранты из релеев'],
      ['wait', { css: '.mk-grant' }],
      ['fill', { css: '.mk-grant input[data-pack-path]' }, packPath],
      ['click', { text: 'Открыть резюме', in: '.mk-grant' }],
      ['wait', { css: '.mk-grant [data-note^="open:"]' }],
    ], js: `const n = document.querySelector('.mk-grant [data-note^="open:"]');
      const sections = [...document.querySelectorAll('.mk-opened .mk-section')];
      return { text: n.textContent, error: n.classList.contains('error'), sections: sections.map((x) => x.querySelector('h3').textContent),
        files: sections.find((x) => x.querySelector('h3').textContent.startsWith('Файлы'))?.textContent ?? null };`,
    inView: [{ css: '.mk-grant [data-note^="open:"]' }] });

    // They chat: the employer writes from the grant, the worker answers from «Чат». The message
    // box and «Отправить» are measured as the chat opens, before anything scrolls.
    const layout = { group: 'chat-layout', inView: [COMPOSE, SEND] };
    // One message written and sent: the send note and the message in view.
    const say = (side, name, text) => run(side, { name, timeout: 60000, do: [
      ['fill', COMPOSE, text],
      ['click', SEND],
      ['wait', sendNote],
    ], js: `return document.querySelector('.mk-chat [data-note="send"]').textContent;`,
    inView: [sendNote, { text, in: '.mk-messages' }] });
    await run('employer', { name: 'chat-opened', ...layout, do: [
      ['click', { text: 'Написать', in: '.mk-grant' }],
      ['wait', { css: '.view[data-view="chat"] .mk-peer' }],
    ] });
    await say('employer', 'chat-sent', texts.ask);
    await run('worker', { name: 'chat-opened', ...layout, timeout: 60000, do: [
      ['view', 'chat'],
      ['click', 'Подтянуть историю'],
      ['click', { css: '.mk-conv' }],
      ['wait', { text: texts.ask, in: '.mk-messages' }],
    ] });
    await say('worker', 'chat-answered', texts.answer);
    await run('employer', { name: 'chat-read', timeout: 60000, do: [['wait', { text: texts.answer, in: '.mk-messages' }]],
      inView: [{ text: texts.answer, in: '.mk-messages' }] });

    // After the mended screens: the approved request shows its grant's sections after a reload;
    // the files section is revoked from the form; the journal shows the grant revoked.
    await run('worker', { name: 'grant-after-reload', group: 'reload', reload: true, do: [
      ['wait', { css: 'nav' }],
      ['view', 'inbox'],
      ['wait', { text: 'Вакансия в штат', in: '.mk-incoming' }],
    ], js: `return Object.fromEntries([...document.querySelectorAll('.mk-incoming input[data-section]')].map((b) => [b.dataset.section, b.checked]));` });
    await run('worker', { name: 'files-revoked', group: 'revoke', timeout: 60000, do: [
      ['view', 'pack'],
      ['check', { css: 'input[name="rotate-section-files"]' }, true],
      ['click', 'Отозвать доступ (сменить ключи)'],
      ['wait', { css: '[data-msg="rotate"]' }],
    ], ...noteIn('[data-msg="rotate"]') });
    await run('worker', { name: 'journal', group: 'journal', timeout: 10000, do: [
      ['view', 'inbox'],
      ['wait', { css: '.mk-issued-row[data-state="revoked"]' }],
    ], js: `return document.querySelector('.mk-issued-row[data-state="revoked"]').textContent;` });
    // The employer tries the resume again: the grant no longer opens, and says why.
    await run('employer', { name: 'revocation-seen', group: 'revocation-seen', timeout: 60000, do: [
      ['view', 'resumes'],
      ['fill', { css: '.mk-grant input[data-pack-path]' }, packPath],
      ['click', { text: 'Открыть резюме', in: '.mk-grant' }],
      ['wait', { css: '[data-note^="open:"]' }],
    ], js: `const n = document.querySelector('[data-note^="open:"]');
      return { text: n.textContent, error: n.classList.contains('error'), page: document.querySelector('.mk-resumes').textContent };`,
    inView: [{ css: '[data-note^="open:"]' }] });

    // Then no relay answers (the list holds a dead address only): the readiness list, the index
    // sync, the overview's reading and publishing say so as warnings; a chat message no relay took shows its warning and
    // «Повторить» in sight.
    const dead = `ws://127.0.0.1:${(await refusedPort()).port}`;  // held until this process ends
    const down = { group: 'offline', shot: false, js: `
      for (const r of await __TW__.invoke('relays_list')) await __TW__.invoke('relay_remove', { id: r.id });
      await __TW__.invoke('relay_add', { url: ${JSON.stringify(dead)}, lane: 'public' });` };
    await Promise.all([run('worker', { name: 'relays-down', ...down }), run('employer', { name: 'relays-down', ...down })]);
    await run('employer', { name: 'offline-readiness', group: 'offline', timeout: 30000, do: [
      ['view', 'overview'],
      ['wait', { css: '.readiness li[data-item="relays"]:not(.done)' }],
    ], js: `return document.querySelector('.readiness li[data-item="relays"]').textContent;` });
    await run('employer', { name: 'offline-sync', group: 'offline', timeout: 60000, do: [
      ['view', 'search'],
      ['click', 'Обновить индекс'],
      ['wait', { css: '[data-sync-warn]' }],
    ], js: `return document.querySelector('.mk-sync').textContent;`, inView: [{ css: '[data-sync-warn]' }] });
    // The worker's quick actions on the overview: reading and publishing say that no relay answered.
    await run('worker', { name: 'offline-quick', group: 'offline', timeout: 60000, do: [
      ['view', 'overview'],
      ['click', 'Прочитать заявки'],
      ['wait', { css: '[data-msg="requests"]' }],
      ['click', 'Опубликовать карточку'],
      ['wait', { css: '[data-msg="publish"]' }],
      ['click', 'Обновить гранты'],
      ['wait', { css: '[data-msg="grants"]' }],
    ], js: `return Object.fromEntries(['requests', 'publish', 'grants'].map((k) => {
        const n = document.querySelector('[data-msg="' + k + '"]');
        return [k, { text: n.textContent, warn: n.classList.contains('warn-msg') }];
      }));`, inView: [{ css: '[data-msg="grants"]' }] });
    await run('worker', { name: 'chat-unsent', group: 'offline', timeout: 60000, do: [
      ['view', 'chat'],
      ['wait', { text: texts.answer, in: '.mk-messages' }],
      ['fill', COMPOSE, texts.lost],
      ['click', SEND],
      ['wait', { css: '[data-unsent="chat"]' }],
    ], js: `return document.querySelector('[data-unsent="chat"]').textContent;`,
    inView: [{ css: '[data-unsent="chat"]' }, { text: 'Повторить', in: '[data-unsent="chat"]' }, { css: '.mk-msg .warn' }] });
  } catch (err) {
    result.error = err;
  }
  result.status = Object.fromEntries(await Promise.all(Object.entries(windows).map(async ([k, win]) => [k, await win.close()])));
  return result;
}

// Every step's line and the windows' standard error, for a failed check.
function report(r) {
  const steps = r.log.map(({ side, plan, line, ms }) => `${side} ${plan.name} (${ms} ms): ${JSON.stringify(plan.do ?? [])}\n  → ${JSON.stringify(line)}`);
  const err = Object.entries(r.windows).map(([k, w]) => `--- ${k} stderr (status ${r.status?.[k]}):\n${w.stderr().slice(-3000)}`);
  return ['steps:', ...steps, ...err].join('\n');
}

// Runs `checks`; a failure carries the steps and the windows' standard error.
function explained(r, checks) {
  return () => {
    try {
      checks();
    } catch (e) {
      e.message += `\n${report(r)}`;
      throw e;
    }
  };
}

const lineOf = (r, side, name) => r.log.find((x) => x.side === side && x.plan.name === name)?.line;
const resultOf = (r, side, name) => JSON.parse(lineOf(r, side, name).result);

// The errand through the windows (what today's screens do), then apart what the mended screens
// add: the chat's layout at the minimum size, the grant's sections after a reload, the
// revocation of the files section from the form and the journal's revoked grant.
async function errandTest(t, tag, size, texts) {
  const r = await errand(tag, size, texts);
  const group = (name, checks) => t.test(name, explained(r, () => {
    assert.ifError(r.error);
    checks();
  }));

  await group('publish, find, request, grant without «Образование», open, chat: each result in sight', () => {
    for (const { side, plan, line } of r.log.filter((x) => !x.plan.group)) checkStep(`${side} ${plan.name}`, line, size, { shot: plan.shot ?? true });
    assert.match(lineOf(r, 'worker', 'card-published').result, /принято/);
    const request = resultOf(r, 'employer', 'requested');
    assert.equal(request.error, false, request.text);
    assert.match(request.text, /^Заявка отправлена \(14 дн\.\): принято релеями: 1 из 1/);
    const grant = resultOf(r, 'worker', 'granted');
    assert.equal(grant.error, false, grant.text);
    assert.match(grant.text, /^Грант выдан: секции О себе и контакты, Опыт работы, Файлы · файлы: все \(1\)/);
    const opened = resultOf(r, 'employer', 'resume-opened');
    assert.equal(opened.error, false, opened.text);
    assert.equal(opened.text, 'Резюме открыто: секций 3');
    assert.deepEqual(opened.sections.map((x) => x.replace(/ \(.*/, '')), ['О себе и контакты', 'Опыт работы', 'Файлы'],
      'the resume opened other sections than the grant gave');
    assert.equal(lineOf(r, 'employer', 'chat-sent').result, 'сообщение отправлено');
    assert.equal(lineOf(r, 'worker', 'chat-answered').result, 'сообщение отправлено');
    assert.deepEqual(r.status, { worker: 0, employer: 0 });
  });
  await group('the chat\'s message box and «Отправить» are in sight as it opens, on both sides', () => {
    for (const side of ['employer', 'worker']) checkStep(`${side} chat-opened`, lineOf(r, side, 'chat-opened'), size, { shot: true });
  });
  await group('after a reload the approved request shows its grant\'s sections, «Образование» unticked', () => {
    checkStep('worker grant-after-reload', lineOf(r, 'worker', 'grant-after-reload'), size, { shot: true });
    assert.deepEqual(resultOf(r, 'worker', 'grant-after-reload'), { summary: true, experience: true, education: false, projects: false, files: true });
  });
  await group('the files section is revoked from the form, its result in sight', () => {
    checkStep('worker files-revoked', lineOf(r, 'worker', 'files-revoked'), size, { shot: true });
    const rot = resultOf(r, 'worker', 'files-revoked');
    assert.equal(rot.error, false, rot.text);
    assert.match(rot.text, /^Ключи сменены: секции Файлы \(CV, дипломы\), файлов 1 \(\d+ чанков\); отозвано грантов: 1$/);
  });
  await group('the opened resume shows the granted file by name, never its key', () => {
    const { files } = resultOf(r, 'employer', 'resume-opened');
    assert.match(files, /cv\.txt/);
    assert.doesNotMatch(files, /"key"|"chunks"/);
  });
  await group('the worker\'s grant journal shows the grant revoked', () => {
    checkStep('worker journal', lineOf(r, 'worker', 'journal'), size, { shot: true });
    assert.match(lineOf(r, 'worker', 'journal').result, /отозван/);
  });
  await group('no relay answers: the readiness list, the sync, reading and publishing warn; a message no relay took shows its warning and «Повторить» in sight', () => {
    for (const name of ['offline-readiness', 'offline-sync']) checkStep(`employer ${name}`, lineOf(r, 'employer', name), size, { shot: true });
    checkStep('worker offline-quick', lineOf(r, 'worker', 'offline-quick'), size, { shot: true });
    const quick = resultOf(r, 'worker', 'offline-quick');
    for (const [k, lead] of [['requests', 'Заявки не прочитаны'], ['publish', 'Карточка не опубликована'], ['grants', 'Гранты не прочитаны']]) {
      assert.equal(quick[k].warn, true, `${k}: ${quick[k].text}`);
      assert.match(quick[k].text, new RegExp(`^${lead}: ни один релей не (ответил \\(релеев|принял \\(принято релеями): 0 из 1\\)`));
    }
    checkStep('worker chat-unsent', lineOf(r, 'worker', 'chat-unsent'), size, { shot: true });
    assert.match(lineOf(r, 'employer', 'offline-readiness').result, /ни один не отвечает/);
    assert.match(lineOf(r, 'employer', 'offline-sync').result, /^Не синхронизировано: ни один релей не ответил \(релеев: 0 из 1\)/);
    assert.match(lineOf(r, 'worker', 'chat-unsent').result, /Сообщение не принял ни один релей/);
  });
  await group('the employer\'s resume no longer opens and says the candidate withdrew the access', () => {
    checkStep('employer revocation-seen', lineOf(r, 'employer', 'revocation-seen'), size, { shot: true });
    const seen = resultOf(r, 'employer', 'revocation-seen');
    assert.equal(seen.error, true, seen.text);
    assert.match(seen.text, /отозвал доступ/);
    assert.match(seen.page, /отозван/);
  });
}

test('the hiring errand in two real windows at 1200×780', { skip, timeout: 300_000 }, (t) => errandTest(t, 'default', [1200, 780], {
  headline: 'Геодезист полевых работ', query: 'Геодезист',
  ask: 'Здравствуйте! Посмотрел резюме, удобно созвониться завтра?', answer: 'Добрый день! Да, после 11:00.', lost: 'Созвонимся в 11:30.',
}));

test('the hiring errand in two real windows at 920×620', { skip, timeout: 300_000 }, (t) => errandTest(t, 'minimum', [920, 620], {
  headline: 'Сметчик строительных объектов', query: 'Сметчик',
  ask: 'Здравствуйте! Резюме подходит, когда удобно поговорить?', answer: 'Добрый день! Завтра с утра.', lost: 'Тогда в девять.',
}));
