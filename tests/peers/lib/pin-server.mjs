// An HTTP pin service for tests on 127.0.0.1: a PUT of a body stores it under the request
// path, a later GET of the same path returns it. With a token every request must carry
// "authorization: Bearer <token>" (else 401). Missing objects answer 404.
//
//   const pin = await startPinServer({ token: 'secret' });
//   pin.base, pin.objects (Map path → Buffer), pin.requests, pin.hook = (req, res, entry) => handled
//   await pin.stop();
//
// Run as a program (`node lib/pin-server.mjs --port 0 [--token t]`) it prints one JSON line
// {port, base} and stops on SIGTERM or when its stdin closes.
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const MAX_BODY = 64 << 20;

export async function startPinServer({ token = '', port = 0 } = {}) {
  const objects = new Map();
  const requests = [];
  const pin = { objects, requests, hook: null, keepRequests: true };

  const server = http.createServer((req, res) => {
    const parts = [];
    let size = 0;
    let tooBig = false;
    req.on('data', (d) => {
      size += d.length;
      if (size > MAX_BODY) tooBig = true;
      else parts.push(d);
    });
    req.on('end', async () => {
      const body = Buffer.concat(parts);
      const key = req.url.split('?')[0];
      const entry = { method: req.method, url: req.url, headers: { ...req.headers }, size };
      if (pin.keepRequests) requests.push(entry);
      try {
        if (pin.hook && await pin.hook(req, res, entry, body)) return;
      } catch (e) {
        if (!res.headersSent) { res.writeHead(500); res.end(String(e)); }
        return;
      }
      if (token && req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401, { 'content-type': 'text/plain' });
        return res.end('unauthorized');
      }
      if (req.method === 'PUT') {
        if (tooBig) { res.writeHead(413); return res.end('too large'); }
        objects.set(key, body);
        res.writeHead(201, { 'content-length': '0' });
        return res.end();
      }
      if (req.method === 'GET' || req.method === 'HEAD') {
        const obj = objects.get(key);
        if (!obj) { res.writeHead(404, { 'content-type': 'text/plain' }); return res.end('not found'); }
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(obj.length) });
        return res.end(req.method === 'HEAD' ? undefined : obj);
      }
      res.writeHead(405, { allow: 'GET, HEAD, PUT' });
      res.end();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  pin.port = server.address().port;
  pin.base = `http://127.0.0.1:${pin.port}`;
  pin.stop = async () => {
    server.closeAllConnections?.();
    await new Promise((r) => server.close(() => r()));
  };
  return pin;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => { const i = args.indexOf(`--${name}`); return i >= 0 ? args[i + 1] : dflt; };
  const pin = await startPinServer({ port: Number(opt('port', 0)), token: opt('token', '') });
  pin.keepRequests = false;
  const stop = async () => { await pin.stop().catch(() => {}); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (!process.stdin.isTTY) { process.stdin.on('end', stop); process.stdin.resume(); }
  process.stdout.write(JSON.stringify({ port: pin.port, base: pin.base }) + '\n');
}
