// A loopback forward HTTP proxy: absolute-URI requests and CONNECT, only to 127.0.0.1.
// Records every request so tests can prove traffic went through it.
import http from 'node:http';
import net from 'node:net';

export async function startHttpProxy() {
  const hits = [];
  const server = http.createServer((req, res) => {
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400);
      return res.end('absolute URI required');
    }
    hits.push({ method: req.method, url: req.url });
    if (target.hostname !== '127.0.0.1') {
      res.writeHead(403);
      return res.end('loopback only');
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    const up = http.request(
      { host: '127.0.0.1', port: target.port, path: target.pathname + target.search, method: req.method, headers },
      (ur) => {
        res.writeHead(ur.statusCode, ur.headers);
        ur.pipe(res);
      },
    );
    up.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    res.on('close', () => up.destroy());
    req.pipe(up);
  });
  server.on('connect', (req, socket, head) => {
    hits.push({ method: 'CONNECT', url: req.url });
    const [host, port] = req.url.split(':');
    if (host !== '127.0.0.1') {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const up = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    hits,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
