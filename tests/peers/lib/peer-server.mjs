// Shared start-up of the test relays: argument parsing, ws or wss listeners on 127.0.0.1,
// the start-up line on stdout and a clean exit on SIGTERM.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import { WebSocketServer } from 'ws';

export function parseArgs(argv) {
  const opts = { port: 0, count: 1 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) continue;
    const key = a.slice(2);
    const next = argv[i + 1];
    if (next === undefined || next.startsWith('--')) opts[key] = true;
    else { opts[key] = next; i++; }
  }
  opts.port = Number(opts.port) || 0;
  opts.count = Math.max(1, Number(opts.count) || 1);
  return opts;
}

// Starts one listener; `onUpgrade(req, socket, head)` may answer the upgrade itself and
// return true, else the WebSocket server takes it; `onRequest(req, res)` may answer a plain HTTP
// request and return true, else it gets 426. Resolves to {server, wss, port}.
export function listen(opts, onConnection, onUpgrade, onRequest) {
  const tls = Boolean(opts['tls-cert'] && opts['tls-key']);
  const plain = (req, res) => {
    if (onRequest && onRequest(req, res)) return;
    res.writeHead(426);
    res.end();
  };
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(opts['tls-cert']), key: fs.readFileSync(opts['tls-key']) }, plain)
    : http.createServer(plain);
  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
  server.on('upgrade', (req, socket, head) => {
    if (onUpgrade && onUpgrade(req, socket, head)) return;
    wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, req));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, '127.0.0.1', () => resolve({ server, wss, port: server.address().port, tls }));
  });
}

export function announce(info) {
  process.stdout.write(JSON.stringify(info) + '\n');
}

// Calls `onLine` with each trimmed line the parent test writes to our stdin.
export function onStdinLines(onLine) {
  let input = '';
  process.stdin.on('data', (d) => {
    input += d;
    let at;
    while ((at = input.indexOf('\n')) >= 0) {
      const line = input.slice(0, at).trim();
      input = input.slice(at + 1);
      onLine(line);
    }
  });
}

export function exitOnSignal(cleanup) {
  const stop = async () => {
    try { if (cleanup) await cleanup(); } catch { /* exiting anyway */ }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // A parent test that holds our stdin as a pipe ends us by going away.
  let pipe = false;
  try { pipe = fs.fstatSync(0).isFIFO(); } catch { /* no stdin */ }
  if (pipe) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}
