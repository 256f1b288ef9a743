// An S3 service for tests: s3rver stores the objects, and a checking front on its own
// 127.0.0.1 port recomputes the SigV4 signature (header or query form) and the payload
// hash of every request with @smithy/signature-v4 before passing it on unsigned.
// A mismatch is answered 403 SignatureDoesNotMatch (or 400 for a bad payload hash)
// as S3 would. Suffix ranges (bytes=-N), which s3rver mis-serves, are served here.
//
//   const s3 = await startS3Front({ bucket: 'tw' });
//   s3.endpoint, s3.accessKey, s3.secretKey, s3.region, s3.requests, s3.objectBytes(key)
//   await s3.stop();
//
// Run as a program (`node lib/s3-front.mjs --port 0 [--bucket b]`) it prints one JSON line
// with the same fields and stops on SIGTERM or when its stdin closes.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';
import { SignatureV4, getCanonicalHeaders } from '@smithy/signature-v4';
import { Hash } from '@smithy/hash-node';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');

const sha256 = Hash.bind(null, 'sha256');
const EMPTY_SHA = crypto.createHash('sha256').update('').digest('hex');
const MAX_BODY = 64 << 20;
const MAX_SKEW_SECONDS = 15 * 60;

function xmlError(res, status, code, message, extra = {}) {
  const parts = Object.entries(extra).map(([k, v]) => `<${k}>${String(v).replace(/[<&>]/g, '')}</${k}>`).join('');
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message>${parts}</Error>`;
  res.writeHead(status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

// "20260101T000000Z" → Date, or null.
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// The raw query string as decoded name → value (or list of values), as SigV4 wants it.
function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const pair of raw.split('&')) {
    if (pair === '') continue;
    const eq = pair.indexOf('=');
    const dec = (s) => decodeURIComponent(s.replace(/\+/g, '%20'));
    const name = dec(eq < 0 ? pair : pair.slice(0, eq));
    const value = eq < 0 ? '' : dec(pair.slice(eq + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

function parseAuthorization(header) {
  const m = /^AWS4-HMAC-SHA256 (.*)$/.exec(header || '');
  if (!m) return null;
  const fields = {};
  for (const part of m[1].split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) return null;
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) return null;
  return fields;
}

// "AKID/20260101/region/s3/aws4_request" → parts, or null.
function parseCredential(text) {
  const parts = (text || '').split('/');
  if (parts.length !== 5 || parts[3] !== 's3' || parts[4] !== 'aws4_request') return null;
  return { accessKey: parts[0], date: parts[1], region: parts[2] };
}

function signerFor(accessKey, secretKey, region) {
  return new SignatureV4({
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    region,
    service: 's3',
    sha256,
    uriEscapePath: false,
  });
}

async function signatureOf(signer, { method, rawPath, query, headers, signedHeaders, longDate, region, payloadHash, accessKey, secretKey }) {
  const picked = {};
  for (const name of signedHeaders) picked[name] = headers[name] === undefined ? '' : String(headers[name]);
  const request = { method, path: rawPath, query, headers: picked };
  const canonicalHeaders = getCanonicalHeaders(request, undefined, new Set(signedHeaders));
  const canonicalRequest = signer.createCanonicalRequest(request, canonicalHeaders, payloadHash);
  const shortDate = longDate.slice(0, 8);
  const scope = `${shortDate}/${region}/s3/aws4_request`;
  const key = signer.getSigningKey({ accessKeyId: accessKey, secretAccessKey: secretKey }, region, shortDate, 's3');
  return { signature: await signer.getSignature(longDate, scope, key, canonicalRequest), canonicalRequest };
}

export async function startS3Front({ bucket = 'tarnwick', accessKey = 'AKIDTARNWICKTEST', secretKey, region = 'us-east-1', port = 0, now = () => Date.now() } = {}) {
  secretKey = secretKey || crypto.randomBytes(20).toString('base64url');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-s3rver-'));
  const s3rver = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir, configureBuckets: bucket ? [{ name: bucket }] : [] });
  const { port: backPort } = await s3rver.run();
  const signer = signerFor(accessKey, secretKey, region);
  const requests = [];
  const front = { bucket, accessKey, secretKey, region, requests, refusals: 0, hook: null };

  async function check(req, rawPath, query, body) {
    const headers = req.headers;
    if (headers.authorization !== undefined) {
      const auth = parseAuthorization(headers.authorization);
      if (!auth) return [400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed'];
      const cred = parseCredential(auth.Credential);
      if (!cred) return [400, 'AuthorizationHeaderMalformed', 'The credential is malformed'];
      if (cred.accessKey !== accessKey) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
      const longDate = headers['x-amz-date'];
      const when = parseAmzDate(longDate);
      if (!when || longDate.slice(0, 8) !== cred.date) return [403, 'AccessDenied', 'X-Amz-Date is missing or does not match the credential scope'];
      if (Math.abs(when.getTime() - now()) > MAX_SKEW_SECONDS * 1000)
        return [403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.'];
      const payloadHash = headers['x-amz-content-sha256'];
      if (!payloadHash) return [400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256'];
      const actual = crypto.createHash('sha256').update(body).digest('hex');
      if (payloadHash !== 'UNSIGNED-PAYLOAD' && payloadHash !== actual)
        return [400, 'XAmzContentSHA256Mismatch', 'The provided \'x-amz-content-sha256\' header does not match what was computed.'];
      const signedHeaders = auth.SignedHeaders.split(';');
      if (!signedHeaders.includes('host')) return [403, 'AccessDenied', 'host must be a signed header'];
      const { signature } = await signatureOf(signer, { method: req.method, rawPath, query, headers, signedHeaders, longDate, region: cred.region, payloadHash, accessKey, secretKey });
      if (signature !== auth.Signature)
        return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
      return null;
    }
    if (query['X-Amz-Algorithm'] !== undefined) {
      if (query['X-Amz-Algorithm'] !== 'AWS4-HMAC-SHA256') return [400, 'AuthorizationQueryParametersError', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"'];
      for (const name of ['X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires', 'X-Amz-SignedHeaders', 'X-Amz-Signature'])
        if (typeof query[name] !== 'string') return [400, 'AuthorizationQueryParametersError', `Query-string authentication requires ${name}`];
      const cred = parseCredential(query['X-Amz-Credential']);
      if (!cred) return [400, 'AuthorizationQueryParametersError', 'The credential is malformed'];
      if (cred.accessKey !== accessKey) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
      const longDate = query['X-Amz-Date'];
      const when = parseAmzDate(longDate);
      if (!when || longDate.slice(0, 8) !== cred.date) return [400, 'AuthorizationQueryParametersError', 'X-Amz-Date does not match the credential scope'];
      const expires = query['X-Amz-Expires'];
      if (!/^\d+$/.test(expires) || +expires < 1 || +expires > 604800)
        return [400, 'AuthorizationQueryParametersError', 'X-Amz-Expires must be between 1 and 604800 seconds'];
      if (when.getTime() - now() > MAX_SKEW_SECONDS * 1000) return [403, 'AccessDenied', 'Request is not valid yet'];
      if (now() > when.getTime() + +expires * 1000) return [403, 'AccessDenied', 'Request has expired'];
      const signedHeaders = query['X-Amz-SignedHeaders'].split(';');
      if (!signedHeaders.includes('host')) return [403, 'AccessDenied', 'host must be a signed header'];
      const payloadHash = typeof query['X-Amz-Content-Sha256'] === 'string' ? query['X-Amz-Content-Sha256'] : 'UNSIGNED-PAYLOAD';
      const { signature } = await signatureOf(signer, { method: req.method, rawPath, query, headers, signedHeaders, longDate, region: cred.region, payloadHash, accessKey, secretKey });
      if (signature !== query['X-Amz-Signature'])
        return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
      return null;
    }
    return [403, 'AccessDenied', 'Access Denied'];
  }

  // Sends the checked request on to s3rver without its credentials.
  function forward(req, res, rawPath, query, body, range) {
    const rest = Object.entries(query)
      .filter(([k]) => !k.toLowerCase().startsWith('x-amz-'))
      .flatMap(([k, v]) => [].concat(v).map((x) => `${encodeURIComponent(k)}=${encodeURIComponent(x)}`));
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) {
      if (k === 'authorization' || k.startsWith('x-amz-') || k === 'host' || k === 'connection' || k === 'transfer-encoding') continue;
      if (k === 'range' && range) continue;
      headers[k] = v;
    }
    headers['content-length'] = String(body.length);
    const up = http.request({ host: '127.0.0.1', port: backPort, method: req.method, path: rawPath + (rest.length ? `?${rest.join('&')}` : ''), headers }, (ur) => {
      if (!range || ur.statusCode !== 200) {
        res.writeHead(ur.statusCode, ur.headers);
        ur.pipe(res);
        return;
      }
      const parts = [];
      ur.on('data', (d) => parts.push(d));
      ur.on('end', () => {
        const whole = Buffer.concat(parts);
        if (range.suffix === 0 || whole.length === 0) return xmlError(res, 416, 'InvalidRange', 'The requested range is not satisfiable');
        const from = Math.max(0, whole.length - range.suffix);
        const slice = whole.subarray(from);
        const h = { ...ur.headers, 'content-length': String(slice.length), 'content-range': `bytes ${from}-${whole.length - 1}/${whole.length}` };
        res.writeHead(206, h);
        res.end(req.method === 'HEAD' ? undefined : slice);
      });
    });
    up.on('error', (e) => { if (!res.headersSent) xmlError(res, 502, 'InternalError', e.message); else res.destroy(); });
    up.end(body);
  }

  const server = http.createServer((req, res) => {
    const parts = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > MAX_BODY) { req.destroy(); return; }
      parts.push(d);
    });
    req.on('end', async () => {
      const body = Buffer.concat(parts);
      const q = req.url.indexOf('?');
      const rawPath = q < 0 ? req.url : req.url.slice(0, q);
      let query;
      try { query = parseQuery(q < 0 ? '' : req.url.slice(q + 1)); } catch { return xmlError(res, 400, 'InvalidArgument', 'malformed query'); }
      const entry = { method: req.method, url: req.url, headers: { ...req.headers }, bodySha256: crypto.createHash('sha256').update(body).digest('hex'), status: 0 };
      requests.push(entry);
      try {
        if (front.hook && await front.hook(req, res, entry)) return;
        const refused = await check(req, rawPath, query, body);
        if (refused) {
          front.refusals++;
          entry.status = refused[0];
          entry.refused = refused[1];
          return xmlError(res, refused[0], refused[1], refused[2]);
        }
        entry.status = 200;
        const m = /^bytes=-(\d+)$/.exec(req.headers.range || '');
        forward(req, res, rawPath, query, body, m && (req.method === 'GET' || req.method === 'HEAD') ? { suffix: +m[1] } : null);
      } catch (e) {
        if (!res.headersSent) xmlError(res, 500, 'InternalError', e.message);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  front.port = server.address().port;
  front.endpoint = `http://127.0.0.1:${front.port}`;
  front.backendPort = backPort;
  // Bytes of an object as s3rver holds it (read past the front), or null.
  front.objectBytes = (key, inBucket = bucket) => new Promise((resolve, reject) => {
    const p = '/' + [inBucket, ...key.split('/')].map(encodeURIComponent).join('/');
    http.get({ host: '127.0.0.1', port: backPort, path: p }, (r) => {
      const got = [];
      r.on('data', (d) => got.push(d));
      r.on('end', () => resolve(r.statusCode === 200 ? Buffer.concat(got) : null));
    }).on('error', reject);
  });
  front.stop = async () => {
    server.closeAllConnections?.();
    await new Promise((r) => server.close(() => r()));
    await s3rver.close();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return front;
}

export const emptyPayloadSha256 = EMPTY_SHA;

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => { const i = args.indexOf(`--${name}`); return i >= 0 ? args[i + 1] : dflt; };
  const front = await startS3Front({ port: Number(opt('port', 0)), bucket: opt('bucket', 'tarnwick'), region: opt('region', 'us-east-1') });
  const stop = async () => { await front.stop().catch(() => {}); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (!process.stdin.isTTY) { process.stdin.on('end', stop); process.stdin.resume(); }
  process.stdout.write(JSON.stringify({ port: front.port, endpoint: front.endpoint, bucket: front.bucket, accessKey: front.accessKey, secretKey: front.secretKey, region: front.region }) + '\n');
}
