// The real tarnwick-node under Xvfb: window, screenshot, closing without a tray, the bridge, start failure,
// and the layout of the main screens in the real window at its default size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, existsSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WINDOW_WAIT, runTour, underX } from './lib/desktop-window.mjs';

const bin = process.env.TW_BINARY_DIR;
const node = bin && join(bin, 'tarnwick-node');
const probe = bin && join(bin, 'tw_desktop_probe');
const hasX = spawnSync('sh', ['-c', 'command -v xvfb-run && command -v dbus-run-session && command -v xdotool && command -v import && command -v sqlite3'])
  .status === 0;
const skip = !node || !existsSync(node) || !existsSync(probe) || !hasX ? 'desktop program or Xvfb tools missing' : false;

const TITLE = 'tarnwick — личный узел';

test('window shows the UI, closing it without a tray ends the program, the bridge answers only its own origin', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  const server = createServer((_req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>foreign</title><p>foreign</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const foreign = `http://127.0.0.1:${server.address().port}/`;
  try {
    const script = `${WINDOW_WAIT}
      "$NODE" >"$DIR/node.out" 2>"$DIR/node.err" & pid=$!
      await_window $pid; wid=$WID
      echo "wid=$wid"
      echo "geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')"
      # The page is painted once the first-run wizard's side panel colour sits low in its left
      # column (the window is at the origin: there is no window manager).
      for i in $(seq 1 100); do
        timeout 10 import -window root "$DIR/shot.png" 2>/dev/null
        c=$(convert "$DIR/shot.png" -format '%[hex:p{120,600}]' info: 2>/dev/null)
        [ "$c" = "171D24" ] && break; sleep 0.2
      done
      echo "centre=$c"
      "$PROBE" close "$wid"
      for i in $(seq 1 50); do xdotool search --onlyvisible --name "$TITLE" >/dev/null || break; sleep 0.1; done
      echo "visible_after_close=$(xdotool search --onlyvisible --name "$TITLE" | wc -l)"
      wait $pid; echo "exit=$?"
      echo "stderr=$(tr '\\n' ' ' < "$DIR/node.err" | grep -o 'не удалось запустить[^ ]*' | head -1)"
      echo "tray=$(grep -o 'трей недоступен: .*' "$DIR/node.err" | head -1)"
      XDG_DATA_HOME="$DIR/probe" "$PROBE" bridge "$FOREIGN"
    `;
    const r = await underX(script, { NODE: node, PROBE: probe, DIR: dir, TITLE, FOREIGN: foreign, XDG_DATA_HOME: join(dir, 'data') });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const o = r.out;
    assert.match(o.wid, /^\d+$/);
    assert.equal(o.geometry, '1200x780');
    assert.equal(o.centre, '171D24', 'the first-run wizard was not painted');
    assert.equal(o.visible_after_close, '0');
    assert.equal(o.exit, '0', readFileSync(join(dir, 'node.err'), 'utf8').slice(-2000));
    assert.equal(o.stderr, '');
    // The test bus has no StatusNotifierWatcher: the program says so and runs without a tray.
    assert.equal(o.tray, 'трей недоступен: на сессионной шине нет StatusNotifierWatcher');
    assert.ok(existsSync(join(dir, 'data', 'ruz.izazover.evov', 'tarnwick.db')));

    const [invoke, navigate, other] = o.json;
    assert.equal(invoke.info.name, 'tarnwick Node');
    assert.equal(invoke.info.schema, 16);
    assert.deepEqual(invoke.lock, { keystore: false, npub: null, pubkey: null, unlocked: false });
    assert.equal(invoke.unknown, 'Command Node_Info not found');
    assert.equal(invoke.bad, 'invalid args `seconds` for command `session_autolock_set`: invalid type: string "x", expected i64');
    assert.equal(invoke.frames, 0);
    assert.equal(navigate.uri, 'tarnwick://localhost/index.html', 'navigation off the origin was not refused');
    assert.equal(other.origin, foreign.slice(0, -1));
    assert.equal(other.title, 'foreign', 'a page of another origin got an answer');
  } finally {
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('an unwritable data directory ends the start with status 101', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  try {
    writeFileSync(join(dir, 'file'), 'not a directory');
    const r = await underX('"$NODE"; echo "status=$?"', { NODE: node, XDG_DATA_HOME: join(dir, 'file') });
    assert.equal(r.out.status, '101');
    assert.match(r.stderr, /не удалось запустить tarnwick Node: каталог .*file\/ruz\.izazover\.evov: /);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Page helpers of the layout tour: waiting, navigation and the layout facts read from the page.
const HELPERS = `
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, what) => {
    for (let i = 0; i < 400; i++) { const v = f(); if (v) return v; await sleep(50); }
    throw new Error('не дождался: ' + what);
  };
  const painted = async () => { await sleep(300); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); };
  const go = async (view) => {
    document.querySelector('.nav-item[data-view="' + view + '"]').click();
    await until(() => document.querySelector('.view[data-view="' + view + '"]'), view);
  };
  const facts = (extra = {}) => {
    const main = document.querySelector('main');
    const header = document.querySelector('header');
    const row = [header.querySelector('h1'), ...header.querySelectorAll('.tools > *')].map((e) => e.getBoundingClientRect());
    const box = header.getBoundingClientRect();
    return JSON.stringify({
      width: window.innerWidth, height: window.innerHeight,
      sideways: main.scrollWidth - main.clientWidth + Math.max(0, document.documentElement.scrollWidth - window.innerWidth),
      oneLine: Math.max(...row.map((r) => r.top)) < Math.min(...row.map((r) => r.bottom)),
      inside: row.every((r) => r.left >= box.left && r.right <= box.right + 0.5),
      scrollTop: main.scrollTop, ...extra,
    });
  };
`;
const PASSWORD = 'пароль-для-окна';
const PEER_READ = 'b'.repeat(64);
const PEER_UNREAD = 'c'.repeat(64);
const LONG = {
  photo_public_token: 'T'.repeat(1800),
  blob_store: JSON.stringify({ kind: 'ipfs', api: 'http://127.0.0.1:5001', gateway: 'http://127.0.0.1:8080/ipfs/', token: 'k'.repeat(900) }),
  pack_chunks: JSON.stringify({ packId: 'f'.repeat(64), chunks: Array.from({ length: 60 }, (_, i) => String(i).padStart(64, 'a')) }),
};

test('the real window at its default size: overview in both roles, long settings values, chat, relays', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  const shots = join(bin, 'ui-shots');
  mkdirSync(shots, { recursive: true });
  try {
    // First start: a key, the role "both", loopback relays only (the chat starts the watcher),
    // and long meta values.
    const setup = [{ name: 'setup', js: `${HELPERS}
      await __TW__.invoke('identity_create', { password: ${JSON.stringify(PASSWORD)}, label: 'окно' });
      await __TW__.invoke('ui_prefs_set', { role: 'both', wizardStep: 6, wizardRole: 'both', wizardDone: true });
      for (const r of await __TW__.invoke('relays_list', {})) await __TW__.invoke('relay_remove', { id: r.id });
      await __TW__.invoke('relay_add', { url: 'ws://127.0.0.1:9/', lane: 'public' });
      await __TW__.invoke('relay_add', { url: 'ws://127.0.0.1:9/private', lane: 'private' });
      for (const [key, value] of Object.entries(${JSON.stringify(LONG)})) await __TW__.invoke('settings_set', { key, value });
      return 'ok';` }];
    const t = (m) => new Date(Date.now() - m * 60_000).toISOString().replace(/\.\d+Z$/, '+00:00');
    const sql = `INSERT INTO messages(id, peer, direction, body, event_id, created_at, read) VALUES
      ('m1', '${PEER_READ}', 'in', 'Здравствуйте! Посмотрел вашу карточку.', 'e1', '${t(30)}', 0),
      ('m2', '${PEER_UNREAD}', 'in', 'Есть вопрос по заявке', 'e2', '${t(90)}', 0);`;
    // Second start: unlock, then each screen, its layout facts and its picture.
    const tour = [
      { name: 'window-overview-worker', shot: true, js: `${HELPERS}
        await __TW__.invoke('unlock_session', { password: ${JSON.stringify(PASSWORD)} });
        window.dispatchEvent(new Event('focus'));
        await until(() => document.querySelector('nav'), 'nav');
        [...document.querySelectorAll('.mode-switch button')][0].click();
        await until(() => document.querySelector('[data-screen="overview-worker"] .readiness li'), 'readiness');
        await painted();
        return facts();` },
      { name: 'window-overview-employer', shot: true, js: `${HELPERS}
        [...document.querySelectorAll('.mode-switch button')][1].click();
        await until(() => document.querySelector('[data-screen="overview-employer"] .readiness li'), 'employer');
        await painted();
        return facts();` },
      { name: 'window-settings-params', shot: true, js: `${HELPERS}
        await go('settings');
        const params = await until(() => document.querySelector('[data-params]'), 'params');
        const main = document.querySelector('main');
        main.scrollTop = main.scrollHeight;
        await painted();
        const card = params.closest('.card');
        return facts({ card: card.scrollWidth - card.clientWidth, atBottom: main.scrollTop > 0 });` },
      { name: 'window-overview-after-settings', js: `${HELPERS}
        await go('overview');
        await painted();
        return facts();` },
      { name: 'window-chat', shot: true, js: `${HELPERS}
        await go('chat');
        await until(() => document.querySelector('.mk-msg') && document.querySelector('.mk-conv .count'), 'chat');
        await painted();
        return facts({ unread: document.querySelector('.mk-conv .count').textContent });` },
      { name: 'window-relays', shot: true, js: `${HELPERS}
        await go('relays');
        await until(() => document.querySelectorAll('.mk-relays tbody tr').length === 2, 'relays');
        await painted();
        return facts({ statuses: [...document.querySelectorAll('.mk-relays tbody td:nth-child(2)')].map((e) => e.textContent) });` },
    ];
    const steps = await runTour(dir, shots, setup, tour, sql, () => [1200, 780]);
    assert.equal(steps['window-settings-params'].card, 0);
    assert.ok(steps['window-settings-params'].atBottom);
    assert.equal(steps['window-overview-after-settings'].scrollTop, 0, 'a new screen opens at its top');
    assert.equal(steps['window-chat'].unread, '1');
    // The chat started the watcher: both relays show their live state, not the unchecked status.
    assert.equal(steps['window-relays'].statuses.length, 2);
    for (const t of steps['window-relays'].statuses) assert.match(t, /^приём: /);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Page helpers of the screens tour: filling a field as typing does, and whether an element's
// first line shows in the window without scrolling.
const SCREEN_HELPERS = `${HELPERS}
  const type = (el, value) => { el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); };
  const inView = (e) => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.top + Math.min(r.height, 20) <= window.innerHeight + 1 && r.left >= 0 && r.right <= window.innerWidth + 1;
  };
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const pressAtBottom = (b) => { b.scrollIntoView({ block: 'end' }); b.click(); };
  const sized = (w, h) => until(() => window.innerWidth === w && window.innerHeight === h, w + '×' + h);
`;

test('the real window at the minimum size: chat, relay added, revocation by title and card publish in sight', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  const shots = join(bin, 'ui-shots');
  mkdirSync(shots, { recursive: true });
  try {
    const setup = [{ name: 'setup', js: `${HELPERS}
      await __TW__.invoke('identity_create', { password: ${JSON.stringify(PASSWORD)}, label: 'окно' });
      await __TW__.invoke('ui_prefs_set', { role: 'both', wizardStep: 6, wizardRole: 'both', wizardDone: true });
      for (const r of await __TW__.invoke('relays_list', {})) await __TW__.invoke('relay_remove', { id: r.id });
      for (const p of ['a', 'b', 'c', 'd', 'e', 'f']) await __TW__.invoke('relay_add', { url: 'ws://127.0.0.1:9/' + p, lane: 'public' });
      await __TW__.invoke('pack_save', { password: '', sections: [['summary', 'Иван, Казань'], ['experience', '5 лет, Python']] });
      await __TW__.invoke('pow_bits_set', { bits: 0 });
      return 'ok';` }];
    const t = (m) => new Date(Date.now() - m * 60_000).toISOString().replace(/\.\d+Z$/, '+00:00');
    const sql = `INSERT INTO messages(id, peer, direction, body, event_id, created_at, read) VALUES
      ('m1', '${PEER_READ}', 'in', 'Здравствуйте! Посмотрел вашу карточку.', 'e1', '${t(30)}', 0),
      ('m2', '${PEER_READ}', 'out', 'Добрый день! ${'Длинное сообщение без конца. '.repeat(12)}', 'e2', '${t(20)}', 1);`;
    const tour = [
      { name: 'window-chat-minimum', shot: true, size: [920, 620], js: `${SCREEN_HELPERS}
        await __TW__.invoke('unlock_session', { password: ${JSON.stringify(PASSWORD)} });
        window.dispatchEvent(new Event('focus'));
        await until(() => document.querySelector('nav'), 'nav');
        await sized(920, 620);
        await go('chat');
        await until(() => document.querySelectorAll('.mk-msg').length === 2 && document.querySelector('.mk-peer'), 'chat');
        await painted();
        return facts({ parts: ['.mk-compose', '.mk-peer', '.mk-thread .mk-row button'].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return r.left >= 0 && r.right <= window.innerWidth;
        }) });` },
      { name: 'window-relay-added-minimum', shot: true, js: `${SCREEN_HELPERS}
        await go('relays');
        await until(() => document.querySelectorAll('.mk-relays tbody tr').length === 6, 'relays');
        type(document.querySelector('.mk-relays input[placeholder="wss://relay.example"]'), 'ws://127.0.0.1:9/g');
        await painted();
        button('Добавить').click();
        const note = await until(() => document.querySelector('[data-note="add"]'), 'added');
        const row = document.querySelector('tr.mk-fresh');
        await painted();
        return facts({ note: note.textContent, inView: [inView(note), !!row && inView(row)] });` },
      { name: 'window-revocation-minimum', shot: true, js: `${SCREEN_HELPERS}
        await go('pack');
        await until(() => document.querySelectorAll('[data-rotate-sections] input').length === 2, 'sections');
        document.querySelector('input[name="rotate-section-experience"]').click();
        await painted();
        pressAtBottom(button('Отозвать доступ (сменить ключи)'));
        const msg = await until(() => document.querySelector('[data-msg="rotate"]'), 'rotated');
        await painted();
        return facts({ msg: msg.textContent, inView: [inView(msg)] });` },
      { name: 'window-card-publish-minimum', js: `${SCREEN_HELPERS}
        await go('profile');
        const publish = await until(() => { const b = button('Подписать и опубликовать'); return b && !b.disabled && b; }, 'publish');
        pressAtBottom(publish);
        const shown = await until(() => document.querySelector('[data-result="publish"], .publish-panel [data-msg="publish"]'), 'published');
        await painted();
        return facts({ inView: [inView(shown)] });` },
      { name: 'window-revocation-default', shot: true, size: [1200, 780], js: `${SCREEN_HELPERS}
        await sized(1200, 780);
        await go('inbox');
        const h1 = document.querySelector('header h1');
        const whole = h1.scrollWidth <= h1.clientWidth;
        await go('pack');
        const card = (await until(() => document.querySelector('[data-rotate-sections]'), 'form')).closest('.card');
        card.scrollIntoView({ block: 'center' });
        await painted();
        return facts({ whole });` },
    ];
    const steps = await runTour(dir, shots, setup, tour, sql, (name) => (name.endsWith('-default') ? [1200, 780] : [920, 620]));
    assert.deepEqual(steps['window-chat-minimum'].parts, [true, true, true], 'the chat is cut off at the right');
    assert.equal(steps['window-relay-added-minimum'].note, 'Релей добавлен: ws://127.0.0.1:9/g (публичный слой)');
    assert.equal(steps['window-revocation-minimum'].msg, 'Ключи сменены: секции Опыт работы; отозвано грантов: 0');
    assert.equal(steps['window-revocation-default'].whole, true, '«Заявки работодателей» is cut');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the lock screen leaves no window tooltip of the screen it replaced', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  try {
    const setup = [{ name: 'setup', js: `${HELPERS}
      await __TW__.invoke('identity_create', { password: ${JSON.stringify(PASSWORD)}, label: 'окно' });
      await __TW__.invoke('ui_prefs_set', { role: 'worker', wizardStep: 6, wizardRole: 'worker', wizardDone: true });
      return 'ok';` }];
    // The shell answers through meta rows: the pointer rests on the "✉" pill and its tooltip shows,
    // then the session locks (as the idle lock does) while the pointer stays where it is.
    const signal = (key) => `for (let i = 0; !(await __TW__.invoke('settings_get', {}))['${key}']; i++) {
        if (i === 600) throw new Error('не дождался: ${key}');
        await sleep(50);
      }`;
    const tour = [
      { name: 'hover', js: `${HELPERS}
        await __TW__.invoke('unlock_session', { password: ${JSON.stringify(PASSWORD)} });
        window.dispatchEvent(new Event('focus'));
        const pill = await until(() => document.querySelector('.pill[title="непрочитанные заявки"]'), 'pill');
        await painted();
        const r = pill.getBoundingClientRect();
        return 'x=' + Math.round(r.left + r.width / 2) + ' y=' + Math.round(r.top + r.height / 2);` },
      { name: 'locked', js: `${HELPERS}
        ${signal('probe_lock')}
        await __TW__.invoke('lock_session', {});
        window.dispatchEvent(new Event('focus'));
        await until(() => document.querySelector('.lock-card'), 'lock screen');
        await painted();
        return 'ok';` },
      { name: 'done', js: `${HELPERS} ${signal('probe_done')} return 'ok';` },
    ];
    writeFileSync(join(dir, 'setup.json'), JSON.stringify(setup));
    writeFileSync(join(dir, 'tour.json'), JSON.stringify(tour));
    const script = `
      "$PROBE" steps "$DIR/setup.json" "$DIR" >/dev/null || exit 1
      "$PROBE" steps "$DIR/tour.json" "$DIR" > "$DIR/tour.out" & pid=$!
      db="$XDG_DATA_HOME/ruz.izazover.evov/tarnwick.db"
      line() { for i in $(seq 1 600); do grep "\\"step\\":\\"$1\\"" "$DIR/tour.out" && return 0; sleep 0.1; done; return 1; }
      signal() { for i in $(seq 1 50); do sqlite3 "$db" "INSERT INTO meta(key, value) VALUES('$1', '1')" 2>/dev/null && return 0; sleep 0.1; done; }
      # The darkest red level below the pointer: the tooltip is black, the page never darker than its background.
      darkest() { import -window root "$DIR/s.png" 2>/dev/null; convert "$DIR/s.png" -crop 180x40+$((x - 90))+$((y + 16)) -format '%[fx:round(minima.r*255)]' info:; }
      hover=$(line hover) || exit 1
      x=$(echo "$hover" | grep -o 'x=[0-9]*' | cut -d= -f2); y=$(echo "$hover" | grep -o 'y=[0-9]*' | cut -d= -f2)
      xdotool mousemove "$x" "$y"
      for i in $(seq 1 100); do n=$(darkest); [ "$n" -lt 8 ] && break; sleep 0.1; done
      echo "before=$n"
      signal probe_lock
      line locked >/dev/null || exit 1
      for i in $(seq 1 50); do n=$(darkest); [ "$n" -ge 8 ] && break; sleep 0.1; done
      echo "after=$n"
      signal probe_done
      wait $pid
    `;
    const r = await underX(script, { PROBE: probe, DIR: dir, XDG_DATA_HOME: join(dir, 'data') });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.ok(Number(r.out.before) < 8, `the tooltip did not show over the pill: ${r.stdout}`);
    assert.ok(Number(r.out.after) >= 8, `a tooltip of the unlocked screen stays over the lock screen: ${r.stdout}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
