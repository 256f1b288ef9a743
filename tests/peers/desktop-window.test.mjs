// The real tarnwick-node under Xvfb: window, screenshot, close-to-hide, the bridge, start failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, existsSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.env.TW_BINARY_DIR;
const node = bin && join(bin, 'tarnwick-node');
const probe = bin && join(bin, 'tw_desktop_probe');
const hasX = spawnSync('sh', ['-c', 'command -v xvfb-run && command -v dbus-run-session && command -v xdotool && command -v import'])
  .status === 0;
const skip = !node || !existsSync(node) || !existsSync(probe) || !hasX ? 'desktop program or Xvfb tools missing' : false;

const TITLE = 'tarnwick — личный узел';

// Runs a shell script inside a fresh X server and session bus; gives its key=value lines.
// Asynchronous, so that servers of this process keep answering meanwhile.
async function underX(script, env) {
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', 'bash', '-c', script], {
    env: { ...process.env, NO_AT_BRIDGE: '1', ASAN_OPTIONS: 'detect_leaks=0', ...env },
  });
  const r = { stdout: '', stderr: '', status: null };
  child.stdout.on('data', (d) => { r.stdout += d; });
  child.stderr.on('data', (d) => { r.stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 240_000);
  r.status = await new Promise((resolve) => child.on('close', resolve));
  clearTimeout(timer);
  const out = {};
  for (const line of r.stdout.split('\n')) {
    const m = /^([a-z_]+)=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
    else if (line.startsWith('{')) (out.json ??= []).push(JSON.parse(line));
  }
  return { ...r, out };
}

test('window shows the UI, closing hides it, the bridge answers only its own origin', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-desktop-'));
  const server = createServer((_req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>foreign</title><p>foreign</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const foreign = `http://127.0.0.1:${server.address().port}/`;
  try {
    const script = `
      "$NODE" >"$DIR/node.out" 2>"$DIR/node.err" & pid=$!
      wid=$(timeout 60 xdotool search --sync --onlyvisible --name "$TITLE" | head -1)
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
      kill -0 $pid 2>/dev/null && echo alive=1 || { echo alive=0; wait $pid; echo "exit=$?"; }
      kill $pid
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
    assert.equal(o.alive, '1', `exit ${o.exit}: ${readFileSync(join(dir, 'node.err'), 'utf8').slice(-2000)}`);
    assert.equal(o.stderr, '');
    // The test bus has no StatusNotifierWatcher: the program says so and runs on without a tray.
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
