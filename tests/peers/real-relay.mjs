// A real third-party relay (@nostr-relay/core with its SQLite repository and validator) on
// 127.0.0.1. Usage: node real-relay.mjs --port 0 [--count N] [--tls-cert F --tls-key F] [--auth-writes]
// --auth-writes turns on the relay's NIP-42 (challenge on connect) and refuses EVENT from a client
// that has not authenticated with OK false "auth-required: ...".
// Prints one line: {"port": P, "ports": [...], "urls": [...]} and serves until SIGTERM.
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Validator } from '@nostr-relay/validator';
import { parseArgs, listen, announce, exitOnSignal } from './lib/peer-server.mjs';

const opts = parseArgs(process.argv.slice(2));
const silentLogger = { setLogLevel() {}, log() {}, error() {}, warn() {}, info() {}, debug() {} };
const relays = [];
const ports = [];
for (let i = 0; i < opts.count; i++) {
  const repo = new EventRepositorySqlite(':memory:');
  await repo.init();
  // The relay caches each filter's answer for a second by default; a client that reads right
  // after another client's write would then get the old card, so tests run without that cache.
  const relay = new NostrRelay(repo, {
    logger: silentLogger,
    filterResultCacheTtl: 0,
    ...(opts['auth-writes'] ? { hostname: '127.0.0.1' } : {}),
  });
  if (opts['auth-writes']) {
    relay.register({
      handleMessage(ctx, message, next) {
        if (message[0] === 'EVENT' && !ctx.pubkey) {
          ctx.sendMessage(['OK', message[1].id, false, 'auth-required: publishing needs NIP-42']);
          return { success: false };
        }
        return next(ctx, message);
      },
    });
  }
  const validator = new Validator();
  relays.push({ relay, repo });
  const { port, tls } = await listen({ ...opts, port: i === 0 ? opts.port : 0 }, (ws) => {
    relay.handleConnection(ws);
    ws.on('message', async (data) => {
      try {
        const message = await validator.validateIncomingMessage(data);
        await relay.handleMessage(ws, message);
      } catch (e) {
        if (ws.readyState === 1) ws.send(JSON.stringify(['NOTICE', String(e && e.message || e)]));
      }
    });
    ws.on('close', () => relay.handleDisconnect(ws));
    ws.on('error', () => {});
  });
  ports.push({ port, tls });
}
exitOnSignal(async () => {
  for (const r of relays) { await r.relay.destroy(); await r.repo.destroy(); }
});
announce({
  port: ports[0].port,
  ports: ports.map((p) => p.port),
  urls: ports.map((p) => `${p.tls ? 'wss' : 'ws'}://127.0.0.1:${p.port}`),
});
