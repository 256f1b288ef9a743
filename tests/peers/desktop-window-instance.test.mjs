// The real tarnwick-node under Xvfb: one node per data directory, and what closing the window
// does with and without a tray host on the session bus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WINDOW_WAIT, underX } from './lib/desktop-window.mjs';

const bin = process.env.TW_BINARY_DIR;
const node = bin && join(bin, 'tarnwick-node');
const probe = bin && join(bin, 'tw_desktop_probe');
const has = (tools) => spawnSync('sh', ['-c', tools.map((t) => `command -v ${t}`).join(' && ')]).status === 0;
const hasX = has(['xvfb-run', 'dbus-run-session', 'xdotool']);
const skip = !node || !existsSync(node) || !existsSync(probe) || !hasX ? 'desktop program or Xvfb tools missing' : false;

const TITLE = 'tarnwick — личный узел';
const SHOWN = /^tarnwick Node уже работает с каталогом данных .*ruz\.izazover\.evov: его окно показано$/;

// Shell helpers of the scripts: the node's window (await_window: shown, or the node ended)
// and the visible windows. Every wait is for its event; underX's deadline is the only bound.
const HELPERS = `${WINDOW_WAIT}
  visible() { xdotool search --onlyvisible --name "$TITLE" | wc -l; }
`;

test('without a tray: a second start shows the running node, closing ends it, a killed node blocks nothing', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-instance-'));
  try {
    const script = `${HELPERS}
      "$NODE" >/dev/null 2>"$DIR/first.err" & first=$!
      await_window $first; echo "first_window=$WID"
      # A second start on the same data directory ends by itself and makes no second window.
      "$NODE" >/dev/null 2>"$DIR/second.err"; echo "second=$?"
      echo "windows=$(visible)"
      kill -0 $first && echo first_alive=1
      # A killed node leaves its lock file and socket behind: the next start still becomes the node.
      kill -9 $first; wait $first 2>/dev/null
      "$NODE" >/dev/null 2>"$DIR/third.err" & third=$!
      await_window $third; echo "third_window=$WID"
      "$NODE" >/dev/null 2>"$DIR/fourth.err"; echo "fourth=$?"
      # No tray to bring a hidden window back: closing it ends the program as "Выход" does.
      "$PROBE" close "$WID"
      wait $third; echo "third_exit=$?"
      echo "windows_after=$(visible)"
    `;
    const r = await underX(script, { NODE: node, PROBE: probe, DIR: dir, TITLE, XDG_DATA_HOME: join(dir, 'data') });
    const err = (name) => readFileSync(join(dir, `${name}.err`), 'utf8');
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const o = r.out;
    assert.match(o.first_window, /^\d+$/, err('first'));
    assert.match(err('first'), /трей недоступен: /);
    assert.equal(o.second, '0', err('second'));
    assert.match(err('second').trim(), SHOWN);
    assert.equal(o.windows, '1');
    assert.equal(o.first_alive, '1');
    assert.match(o.third_window, /^\d+$/, err('third'));
    assert.doesNotMatch(err('third'), /уже работает|не удалось запустить/);
    assert.equal(o.fourth, '0', err('fourth'));
    assert.match(err('fourth').trim(), SHOWN);
    assert.equal(o.third_exit, '0', err('third'));
    assert.equal(o.windows_after, '0');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('with a tray host: closing hides the window and a second start brings it back', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-instance-'));
  try {
    const script = `${HELPERS}
      exec 3< <("$PROBE" tray-host); host_pid=$!
      read -u 3 host; echo "host=$host"
      "$NODE" >/dev/null 2>"$DIR/first.err" & first=$!
      read -u 3 item; echo "item=$item"
      await_window $first; echo "first_window=$WID"
      "$PROBE" close "$WID"
      for i in $(seq 1 100); do [ "$(visible)" = 0 ] && break; sleep 0.1; done
      echo "visible_after_close=$(visible)"
      # As a launcher starts it, with a startup id for the window manager.
      DESKTOP_STARTUP_ID=tw-test_TIME1000 "$NODE" >/dev/null 2>"$DIR/second.err"; echo "second=$?"
      await_window $first; echo "shown=$WID"
      kill -0 $first && echo first_alive=1
      kill $first $host_pid
    `;
    const r = await underX(script, { NODE: node, PROBE: probe, DIR: dir, TITLE, XDG_DATA_HOME: join(dir, 'data') });
    const err = (name) => readFileSync(join(dir, `${name}.err`), 'utf8');
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const o = r.out;
    assert.equal(o.host, 'ready');
    assert.match(o.item, /^item /, err('first'));
    assert.doesNotMatch(err('first'), /трей недоступен/);
    assert.equal(o.visible_after_close, '0');
    assert.equal(o.second, '0', err('second'));
    assert.match(err('second').trim(), SHOWN);
    assert.equal(o.shown, o.first_window, 'the hidden window did not come back');
    assert.equal(o.first_alive, '1');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a data directory held by a node that does not answer: the start says so and opens nothing', {
  skip: !node || !existsSync(node) || !has(['flock']) ? 'desktop program or flock missing' : false,
}, () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-instance-'));
  try {
    const data = join(dir, 'ruz.izazover.evov');
    mkdirSync(data, { mode: 0o700 });
    // flock holds the lock and runs the start without the descriptor: no socket answers.
    const r = spawnSync('flock', ['-o', join(data, 'node.lock'), node], {
      env: { ...process.env, XDG_DATA_HOME: dir, ASAN_OPTIONS: 'detect_leaks=0' }, encoding: 'utf8', timeout: 60_000,
    });
    assert.equal(r.status, 101, r.stderr);
    assert.match(r.stderr, /^не удалось запустить tarnwick Node: с каталогом данных .*ruz\.izazover\.evov уже работает другой узел, но его окно не отозвалось: .*node\.sock: не удалось соединиться: нет такого файла или каталога \(Could not connect: No such file or directory\)\n$/);
    assert.ok(!existsSync(join(data, 'tarnwick.db')), 'the second start opened the database');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a FIFO or a folder planted at node.lock or tarnwick.db: the start says so at once and opens nothing', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-instance-'));
  try {
    const data = join(dir, 'data', 'ruz.izazover.evov');
    // Each start gets a bounded wait: one that hangs is killed and reads 137.
    const script = `
      for plant in node.lock:fifo node.lock:dir tarnwick.db:fifo; do
        name=\${plant%%:*}; kind=\${plant##*:}
        rm -rf "$DATA"; mkdir -p -m 700 "$DATA"
        if [ $kind = fifo ]; then mkfifo "$DATA/$name"; else mkdir "$DATA/$name"; fi
        timeout -s KILL 30 "$NODE" >/dev/null 2>"$DIR/$name-$kind.err"; echo "\${name%%.*}_$kind=$?"
        [ -e "$DATA/tarnwick.db" ] && [ ! -p "$DATA/tarnwick.db" ] && echo "\${name%%.*}_\${kind}_db=1"
      done
      true
    `;
    const r = await underX(script, { NODE: node, DIR: dir, DATA: data, XDG_DATA_HOME: join(dir, 'data') });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const err = (name) => readFileSync(join(dir, `${name}.err`), 'utf8');
    for (const [key, file, reason] of [['node_fifo', 'node.lock-fifo', 'не обычный файл'], ['node_dir', 'node.lock-dir', 'не обычный файл']]) {
      assert.equal(r.out[key], '101', `${key}: ${err(file)}`);
      assert.equal(err(file), `не удалось запустить tarnwick Node: ${join(data, 'node.lock')}: ${reason}\n`);
      assert.equal(r.out[`${key}_db`], undefined, `${key}: the database was opened`);
    }
    assert.equal(r.out.tarnwick_fifo, '101', err('tarnwick.db-fifo'));
    assert.match(err('tarnwick.db-fifo'), /^не удалось запустить tarnwick Node: .*tarnwick\.db: не обычный файл\n$/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
