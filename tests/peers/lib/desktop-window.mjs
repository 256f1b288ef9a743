// The real desktop window under Xvfb for the tests: the probe (tests/tools/desktop/probe.cpp)
// in a fresh X server and session bus, its step files or its steps sent one by one, and the
// checks every window step makes.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const bin = process.env.TW_BINARY_DIR;
export const probe = bin && join(bin, 'tw_desktop_probe');

// Why the window cannot be driven here (the probe or one of the commands missing), or false.
export function windowSkip(commands = []) {
  const all = ['xvfb-run', 'Xvfb', 'dbus-run-session', ...commands];
  if (!probe || !existsSync(probe)) return 'desktop probe missing';
  const missing = all.filter((c) => spawnSync('sh', ['-c', `command -v ${c}`]).status !== 0);
  return missing.length ? `missing: ${missing.join(', ')}` : false;
}

const X_ENV = { NO_AT_BRIDGE: '1', ASAN_OPTIONS: 'detect_leaks=0' };

// Shell functions for the scripts, which set $TITLE. `await_window PID` waits for the event
// itself: the window of the node started as PID is shown (its id in $WID), or that node ends
// first ($WID empty). No time limit of its own: a start on a loaded machine may take long, and
// underX's deadline is the safety net for a start that hangs.
export const WINDOW_WAIT = `
  await_window() {
    local found search
    found=$(mktemp)
    xdotool search --sync --onlyvisible --name "$TITLE" >"$found" 2>/dev/null &
    search=$!
    wait -n "$1" "$search"
    kill "$search" 2>/dev/null
    wait "$search" 2>/dev/null
    WID=$(head -1 "$found")
    rm -f "$found"
  }
`;

// How long a script may run before it is killed: a safety net below ctest's 600 s, so that a
// hung script still reports what it printed; no step is timed by it.
const SCRIPT_DEADLINE_MS = 540_000;

// Runs a shell script inside a fresh X server and session bus; gives its key=value lines and
// its JSON lines. Asynchronous, so that servers of this process keep answering meanwhile.
export async function underX(script, env) {
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', 'bash', '-c', script], {
    env: { ...process.env, ...X_ENV, ...env },
  });
  const r = { stdout: '', stderr: '', status: null };
  child.stdout.on('data', (d) => { r.stdout += d; });
  child.stderr.on('data', (d) => { r.stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), SCRIPT_DEADLINE_MS);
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

// What every window step shows: it ran, the window has the size asked, nothing scrolls
// sideways, each target it measured is in sight, and its picture was saved when asked.
export function checkStep(name, line, size, { shot = false } = {}) {
  assert.ok(line && !String(line.result).startsWith('JSERROR'), `${name}: ${line?.result ?? 'no line'}`);
  assert.deepEqual([line.page?.width, line.page?.height], size, `${name}: window size`);
  assert.equal(line.page.sideways, 0, `${name}: sideways scroll`);
  for (const [what, place] of Object.entries(line.inView ?? {})) {
    assert.equal(place.in, true, `${name}: «${what}» out of sight: ${JSON.stringify(place)} in ${size.join('×')}`);
  }
  if (shot) assert.equal(line.shot, true, `${name}: no picture`);
}

// Runs the setup steps, stores the chat rows, then the tour in the real window; checks each tour
// step (`sizeOf(name)` gives its window size), its header on one line and inside the window,
// the results it found in sight, and gives the layout facts by step name.
export async function runTour(dir, shots, setup, tour, sql, sizeOf) {
  writeFileSync(join(dir, 'setup.json'), JSON.stringify(setup));
  writeFileSync(join(dir, 'tour.json'), JSON.stringify(tour));
  writeFileSync(join(dir, 'chat.sql'), sql);
  const script = `
    "$PROBE" steps "$DIR/setup.json" "$SHOTS" || exit 1
    sqlite3 "$XDG_DATA_HOME/ruz.izazover.evov/tarnwick.db" < "$DIR/chat.sql" || exit 1
    "$PROBE" steps "$DIR/tour.json" "$SHOTS"
  `;
  const r = await underX(script, { PROBE: probe, DIR: dir, SHOTS: shots, XDG_DATA_HOME: join(dir, 'data') });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const steps = Object.fromEntries(r.out.json.map((j) => [j.step, j]));
  assert.equal(steps.setup?.result, 'ok', r.stdout + r.stderr);
  for (const s of tour) {
    const got = steps[s.name];
    checkStep(s.name, got, sizeOf(s.name), { shot: s.shot });
    const f = JSON.parse(got.result);
    assert.ok(f.oneLine && f.inside, `${s.name}: the header wraps or overflows`);
    for (const v of f.inView ?? []) assert.equal(v, true, `${s.name}: a result out of sight: ${got.result}`);
    steps[s.name] = f;
  }
  return steps;
}

// An X server of its own (Xvfb picks a free display and names it), for windows opened one by
// one while the test acts between their steps.
export async function startDisplay() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  x.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => x.on('close', r));
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display: ${stderr}`)), 30_000);
    x.stdio[3].on('data', (d) => {
      buf += d;
      if (!buf.includes('\n')) return;
      clearTimeout(timer);
      resolve(`:${buf.trim()}`);
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code}): ${stderr}`)); });
  });
  return {
    display,
    stop: async () => {
      if (x.exitCode === null) x.kill('SIGTERM');
      await exited;
    },
  };
}

// A window of the probe on `display` with the data of `dataHome`, driven one step at a time:
// `step(s)` sends a step and gives its line; `close()` ends the window and gives its status.
// Every line stays in `lines`; `stderr()` gives what the window printed there.
export function openWindow(name, { display, dataHome, shots, env = {} }) {
  const child = spawn('dbus-run-session', ['--', probe, 'steps', '-', shots], {
    env: { ...process.env, ...X_ENV, DISPLAY: display, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.on('error', () => {});
  const lines = [];
  const waiting = [];
  let ended = null;
  const exited = new Promise((resolve) => child.on('close', (code, signal) => {
    ended = new Error(`${name}: the window ended (${code ?? signal}); its standard error:\n${stderr.slice(-4000)}`);
    for (const w of waiting.splice(0)) w.reject(ended);
    resolve(code);
  }));
  createInterface({ input: child.stdout }).on('line', (text) => {
    if (!text.startsWith('{')) return;
    const line = JSON.parse(text);
    lines.push(line);
    waiting.shift()?.resolve(line);
  });
  return {
    name,
    lines,
    stderr: () => stderr,
    step(s) {
      if (ended) return Promise.reject(ended);
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(`${JSON.stringify(s)}\n`);
      });
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}
