// nostr-tools' SimplePool.publish to the given relays, one fresh pool and event per round.
// Prints one JSON line per round: {"relays": n, "wallMs": ..., "ok": ...}.
// Usage: node bench-pool-publish.mjs ROUNDS URL...
import WebSocket from 'ws';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';

useWebSocketImplementation(WebSocket);
const [roundsText, ...urls] = process.argv.slice(2);
const sk = generateSecretKey();
for (let r = 0; r < Number(roundsText); r++) {
  const ev = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: `pool ${r}` }, sk);
  const pool = new SimplePool();
  const start = performance.now();
  const outcomes = await Promise.allSettled(pool.publish(urls, ev));
  const wall = performance.now() - start;
  pool.close(urls);
  const ok = outcomes.filter((o) => o.status === 'fulfilled').length;
  console.log(JSON.stringify({ relays: urls.length, wallMs: Number(wall.toFixed(2)), ok }));
}
process.exit(0);
