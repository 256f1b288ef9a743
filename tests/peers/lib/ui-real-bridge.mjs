// The real desktop command layer for the Chromium tests: tests/tools/tw_bridge_serve on a data
// directory, and a page bridge (`__TW__.invoke` / `listen`) that forwards to it, with the
// node's UI events ("app-event", "chat-message", "watch-status", "fetch-warnings") handed to the page's listeners.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function startBridge(dataDir) {
  const child = spawn(join(process.env.TW_BINARY_DIR, 'tw_bridge_serve'), [dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  const sinks = new Set();
  let next = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.reply !== undefined) {
      waiting.get(m.reply)?.({ ok: m.ok, payload: m.payload });
      waiting.delete(m.reply);
    } else if (m.event) {
      for (const s of sinks) s(m.event, m.payload);
    }
  });
  const exited = new Promise((r) => child.on('exit', r));

  // One command: { ok, payload } with the payload as text (compact JSON, or the failure text).
  const raw = (cmd, args = {}) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
  });
  return {
    raw,
    async call(cmd, args) {
      const r = await raw(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.payload}`);
      return JSON.parse(r.payload);
    },
    // The first UI event of that name whose payload satisfies `pred`, from now on.
    nextEvent(name, pred) {
      return new Promise((resolve) => {
        const sink = (n, p) => {
          const payload = JSON.parse(p);
          if (n === name && pred(payload)) { sinks.delete(sink); resolve(payload); }
        };
        sinks.add(sink);
      });
    },
    // For ui.open({ bridge }): the page's bridge goes through this node.
    async install(page) {
      await page.exposeBinding('__twCall', (_src, cmd, args) => raw(cmd, args ?? {}));
      await page.addInitScript(() => {
        const listeners = new Map();
        window.__TW__ = {
          invoke: (cmd, args) => window.__twCall(cmd, args ?? {}).then((r) => {
            if (r.ok) return JSON.parse(r.payload);
            throw r.payload;
          }),
          listen(ev, cb) {
            if (!listeners.has(ev)) listeners.set(ev, new Set());
            listeners.get(ev).add(cb);
            return () => listeners.get(ev).delete(cb);
          },
        };
        window.__twEmit = (ev, payload) => (listeners.get(ev) ?? []).forEach((cb) => cb(payload));
      });
      sinks.add((name, payload) => {
        if (!page.isClosed()) page.evaluate(([n, p]) => window.__twEmit?.(n, JSON.parse(p)), [name, payload]).catch(() => {});
      });
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
