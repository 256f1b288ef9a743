// A loopback stand-in for the LNbits payments API (POST <base>/api/v1/payments).
// The first path segment picks the answer, so one server serves every scenario:
//   http://127.0.0.1:PORT/<scenario>/api/v1/payments
// Every request is recorded with its method, path, headers and body.
import http from 'node:http';
import crypto from 'node:crypto';

export const INVOICE_KEY = 'invoice-key-1';

const json = (status, value) => [status, 'application/json', JSON.stringify(value)];

function invoice() {
  const preimage = crypto.randomBytes(32);
  return {
    payment_hash: crypto.createHash('sha256').update(preimage).digest('hex'),
    payment_request: 'lnbcrt21u1pjtest' + crypto.randomBytes(20).toString('hex'),
    checking_id: 'internal_' + crypto.randomBytes(8).toString('hex'),
    lnurl_response: null,
  };
}

export const scenarios = {
  // The key is checked as LNbits does: a wrong one is a 401.
  ok: (req) => (req.headers['x-api-key'] === INVOICE_KEY ? json(201, invoice()) : json(401, { detail: 'Invalid API key.' })),
  anykey: () => json(201, invoice()),
  'not-json': () => [200, 'text/html', '<html><body>502 Bad Gateway</body></html>'],
  'no-hash': () => json(201, { payment_request: 'lnbc1x' }),
  'hash-number': () => json(201, { payment_hash: 5, payment_request: 'lnbc1x' }),
  'no-request': () => json(201, { payment_hash: 'ab', payment_request: null }),
  'array': () => json(201, [{ payment_hash: 'ab', payment_request: 'lnbc1x' }]),
  'odd-hash': () => json(201, { payment_hash: 'не hex "x"', payment_request: 'lnbc1y' }),
  'server-error': () => json(500, { detail: 'internal error' }),
  redirect: () => [302, 'text/plain', '', { location: '/anykey/api/v1/payments' }],
  huge: () => json(201, { payment_hash: 'ab', payment_request: 'x'.repeat(2 << 20) }),
};

export function startLnbitsMock() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const m = /^\/([^/]+)\/api\/v1\/payments$/.exec(req.url);
      const make = m && req.method === 'POST' ? scenarios[m[1]] : undefined;
      const [status, type, text, extra = {}] = make ? make(req) : json(404, { detail: 'Not Found' });
      res.writeHead(status, { 'content-type': type, ...extra });
      res.end(text);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve({
        port,
        baseUrl: `http://127.0.0.1:${port}`,
        requests,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
