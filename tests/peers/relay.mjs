// Scriptable test relay on 127.0.0.1. The first path segment of the relay URL picks how a
// connection behaves, so one process serves every scenario:
//   /ok          store valid events, answer REQ from the store, EOSE (the default)
//   /auth        NIP-42: REQ gets CLOSED "auth-required: ..." then an AUTH challenge; EVENT
//                before AUTH gets OK false "auth-required: ..."; ?authok=0 refuses AUTH
//                (reason from ?reason=), ?again=1 sends a second challenge after success,
//                ?okdelay=MS sends the "auth-required" OK after MS milliseconds,
//                ?authsilent=event|req leaves EVENTs or REQs unanswered after a successful AUTH,
//                ?rechallenge=1 sends a fresh challenge before its answer to every message (an
//                AUTH for any challenge of the connection is taken), ?reauth=1 keeps refusing
//                REQs as before the AUTH (CLOSED "auth-required: ..." and a challenge) after it,
//                ?authfor=req asks AUTH for REQs only: EVENTs are taken from anyone
//   /pow         ?bits=N: EVENT with fewer leading zero bits gets OK false "pow: требуется N бит"
//                (?pow=N does the same in any other mode)
//   /silent      accepts the WebSocket and never answers
//   /drop        drops the TCP connection on the first message
//   /close       sends a close frame on the first message
//   /closed      REQ gets CLOSED with ?reason= (default "blocked: нет доступа")
//   /closedwrap  a REQ for kind 1059 gets CLOSED with ?reason= (the same default); other REQs
//                and every EVENT are served as /ok
//   /okfalse     EVENT gets OK false with ?reason= (may be empty)
//   /okother     EVENT gets OK for another id only
//   /noreadback  EVENT is accepted, REQ gets only EOSE
//   /okdrop      EVENT gets OK true but is not stored (a replaceable event the relay keeps an
//                older one of): REQs are served from the store as /ok
//   /stale       EVENT of a replaceable or addressable kind gets OK true and is kept for REQs by
//                ids only: a REQ by address gets another version (an older one the relay held,
//                or none). Other events are stored and every REQ served as /ok
//   /late        ?after=MS (default 1000), ?then=closed|eose|none (default closed), ?on=wrap|all
//                (default wrap): a REQ it applies to (on=wrap: for kind 1059) is answered only
//                after MS ms, with CLOSED (?reason=, default "blocked: нет доступа"), with its
//                events then EOSE, or never; other REQs and every EVENT are served as /ok
//   /cut         ?on=wrap|all (default wrap), ?drop=1: a REQ it applies to gets the first half of
//                its events (at least one when there are any) and then nothing: no EOSE, or the
//                TCP connection dropped with ?drop=1; other REQs and EVENTs are served as /ok
//   /garbage     malformed, binary and foreign messages before every real answer
//   /oversize    a 17 MiB text message before every answer
//   /badutf8     a text message that is not UTF-8 before every answer
//   /badsig      served events carry a broken signature
//   /dup         every served event is sent twice in a row
//   /loose       REQ gets every seed and stored event, ignoring the filter
//   /http-error  the WebSocket upgrade is refused with HTTP 403
//   /hang        the WebSocket upgrade is never answered (logged as {"hang": path})
//   /authpriv    NIP-42 for gift wraps only: a REQ for kind 1059 before AUTH gets CLOSED
//                "auth-required: ..." and a challenge; other REQs are served (options as /auth)
//   /flood       a REQ for kind 1059 gets `limit` fresh wraps (new ids, unsigned) dated one
//                second apart from `until` (or now) down, then EOSE: full pages without end;
//                ?size=N sets the content length (default 100)
//   /noeose      REQ gets the stored events and no EOSE
//   /hold        a REQ for kind 1059 is held: the relay prints {"held": conn} on stdout and
//                serves it (with EOSE) once a line "release" comes on stdin
//   ?hold=event  (any mode) an EVENT the relay would answer is held the same way, its OK sent
//                on "release"; ?hold=req holds every REQ (past the mode's own checks)
//   "release" on stdin serves what is held and stops holding; "hold" starts again and is
//   answered {"holding": true} on stdout
//   ?store=NAME (any mode) stores and serves from a store of that name only (the seed beside it)
//   ?dropafter=MS (any mode) drops the TCP connection MS milliseconds after it opened
//   ?maxahead=S  (any mode) an EVENT dated more than S seconds after the relay's clock gets OK
//                false "invalid: created_at too late", as many relays refuse one
//   ?challenge=1 (any mode) sends an AUTH challenge as each connection opens (the connection's
//                only one, sent again where the mode asks for AUTH) and requires nothing more than
//                the mode does: an AUTH that comes is checked and answered
//   ?eoseafter=MS (any mode) a REQ's events are sent at once and its EOSE MS milliseconds later
//   ?oneconn=1   (any mode) one connection at a time per address (path and query): a second one
//                opened while the first is open is closed at once, as relays that limit
//                connections per client do
//   ?maxsubs=N   (any mode) at most N subscriptions open per connection: a REQ opens one (a REQ
//                reusing an open id replaces it), a CLOSE or a CLOSED the relay sent frees it; a
//                REQ past the limit gets what ?excess= says: closed (the default) CLOSED "error:
//                too many subscriptions", notice a NOTICE "error: too many subscriptions" only,
//                ignore nothing
//   ?nip11subs=N (any mode) an HTTP GET of the relay's address with Accept:
//                application/nostr+json gets a relay information document with
//                limitation.max_subscriptions N
//   ?inturn=MS   (any mode) a connection's REQs are taken one after another in the order they
//                came, each MS milliseconds after the one before it was answered (or after it
//                came); a CLOSE drops a REQ still waiting
//   ?reqrate=N   (any mode) at most N REQs a connection in any second: one more gets CLOSED
//                "rate-limited: slow down" (and does not count)
//   ?closeaftereose=1 (any mode) the WebSocket is closed right after each EOSE the relay sends
//   ?newest=1    (/auth, /authpriv) every refusal for want of AUTH comes with a fresh challenge (a
//                REQ's CLOSED, an EVENT's OK false, and the OK false of an AUTH it does not take),
//                and an AUTH is taken only for the newest one: one for an older challenge of the
//                connection gets OK false "invalid: stale challenge"
// With --log every connection, message, information document and refusal of these options is
// logged as a JSON line.
// Usage: node relay.mjs --port 0 [--log FILE] [--tls-cert F --tls-key F]
// Prints one line {"port": P, "url": "...", "seed": [events]} and serves until SIGTERM.
// Seed events (fixed keys): author A kind 0 at 100 and 200, author A kind 1 at 150, author B
// kind 0 at 300; they are served like stored events.
import fs from 'node:fs';
import { randomBytes } from 'node:crypto';
import { finalizeEvent, verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { getPow } from 'nostr-tools/nip13';
import { parseArgs, listen, announce, exitOnSignal, onStdinLines } from './lib/peer-server.mjs';

const opts = parseArgs(process.argv.slice(2));
const keyA = new Uint8Array(32).fill(1);
const keyB = new Uint8Array(32).fill(2);
const seed = [
  finalizeEvent({ kind: 0, created_at: 100, tags: [], content: '{"name":"a1"}' }, keyA),
  finalizeEvent({ kind: 0, created_at: 200, tags: [], content: '{"name":"a2"}' }, keyA),
  finalizeEvent({ kind: 1, created_at: 150, tags: [], content: 'note' }, keyA),
  finalizeEvent({ kind: 0, created_at: 300, tags: [], content: '{"name":"b"}' }, keyB),
].map((e) => ({ ...e }));
// The stored events (events) and what /stale took of replaceable and addressable kinds (byIdOnly:
// served to REQs by ids only); ?store=NAME gives a connection a store of its own.
const stores = new Map();
function storeNamed(name) {
  if (!stores.has(name)) stores.set(name, { events: new Map(), byIdOnly: new Map() });
  return stores.get(name);
}
const atAddress = (k) => k === 0 || k === 3 || (k >= 10000 && k < 20000) || (k >= 30000 && k < 40000);
let connCounter = 0;
const openByAddress = new Map();
const held = [];
let holding = true;
// Holds `serve` while holding is on: says so on stdout and runs it at "release".
function holdOr(serve, conn) {
  if (!holding) { serve(); return; }
  held.push(serve);
  process.stdout.write(JSON.stringify({ held: conn }) + '\n');
}

function floodPage(filter, size) {
  const limit = Number.isInteger(filter?.limit) ? filter.limit : 200;
  const top = Number.isInteger(filter?.until) ? filter.until : Math.floor(Date.now() / 1000);
  const out = [];
  for (let i = 0; i < limit; i++) {
    out.push({ id: randomBytes(32).toString('hex'), pubkey: 'f'.repeat(64), created_at: top - i, kind: 1059,
      tags: [['p', (filter?.['#p'] || ['0'.repeat(64)])[0]]], content: 'x'.repeat(size), sig: '0'.repeat(128) });
  }
  return out;
}

function logLine(obj) {
  if (opts.log) fs.appendFileSync(opts.log, JSON.stringify(obj) + '\n');
}

function matches(ev, f) {
  if (f.ids && !f.ids.includes(ev.id)) return false;
  if (f.authors && !f.authors.includes(ev.pubkey)) return false;
  if (f.kinds && !f.kinds.includes(ev.kind)) return false;
  if (f.since !== undefined && ev.created_at < f.since) return false;
  if (f.until !== undefined && ev.created_at > f.until) return false;
  for (const [k, v] of Object.entries(f)) {
    if (k.startsWith('#') && Array.isArray(v)) {
      const name = k.slice(1);
      if (!ev.tags.some((t) => t[0] === name && v.includes(t[1]))) return false;
    }
  }
  return true;
}

function select(st, filter, loose, byId = false) {
  const all = [...seed, ...st.events.values(), ...(byId && filter?.ids ? st.byIdOnly.values() : [])];
  const hits = loose ? all : all.filter((e) => matches(e, filter || {}));
  hits.sort((a, b) => b.created_at - a.created_at);
  const limit = loose ? hits.length : (filter && Number.isInteger(filter.limit) ? filter.limit : hits.length);
  return hits.slice(0, limit);
}

function garbage(ws, sub) {
  ws.send('это не JSON');
  ws.send(Buffer.from([1, 2, 3]), { binary: true });
  ws.send('[]');
  ws.send('[1,2]');
  ws.send('{"EVENT":1}');
  ws.send(JSON.stringify(['NOTICE', 'шум']));
  ws.send(JSON.stringify(['EVENT', sub]));
  ws.send(JSON.stringify(['EVENT', sub, { id: 'x' }]));
  ws.send(JSON.stringify(['OK', 'f'.repeat(64), true, 'чужой']));
  ws.send('["EVENT", ' + '['.repeat(200) + ']'.repeat(200) + ']');
}

const server = await listen(opts, (ws, req) => {
  const url = new URL(req.url, 'http://x');
  const mode = url.pathname.split('/')[1] || 'ok';
  const q = url.searchParams;
  const conn = ++connCounter;
  const st = storeNamed(q.get('store') ?? '');
  const state = { authed: false, challenge: null, first: true, issued: new Set() };
  // The subscriptions open on the connection (?maxsubs), the times of its last REQs (?reqrate),
  // and its REQs waiting their turn (?inturn).
  const open = new Set();
  const reqTimes = [];
  const turn = { queue: [], busy: false };
  logLine({ conn, mode, open: req.url });
  ws.on('error', () => {});
  if (q.get('oneconn') === '1') {
    if (openByAddress.get(req.url)) {
      logLine({ conn, mode, refused: 'oneconn' });
      ws.close(1008, 'too many connections');
      return;
    }
    openByAddress.set(req.url, true);
    ws.on('close', () => openByAddress.delete(req.url));
  }
  if (q.has('dropafter')) setTimeout(() => ws._socket.destroy(), Number(q.get('dropafter'))).unref();

  const send = (m) => {
    if (m[0] === 'CLOSED') open.delete(m[1]);
    if (ws.readyState === 1) ws.send(JSON.stringify(m));
  };
  const eose = (sub) => {
    send(['EOSE', sub]);
    if (q.get('closeaftereose') === '1' && ws.readyState === 1) {
      logLine({ conn, mode, closedAfterEose: sub });
      ws.close(1000);
    }
  };
  const challenge = () => {
    // ?challenge=1 keeps the one challenge of the connection; other modes send a new one each
    // time (?newest=1 too).
    if (!(q.get('challenge') === '1' && state.challenge && q.get('newest') !== '1')) state.challenge = `ch-${conn}-${Math.random().toString(16).slice(2)}`;
    state.issued.add(state.challenge);
    send(['AUTH', state.challenge]);
  };
  const serve = (sub, filter, cut = false) => {
    if (mode === 'garbage') garbage(ws, sub);
    if (mode === 'oversize') ws.send('["NOTICE","' + 'x'.repeat(17 << 20) + '"]');
    if (mode === 'badutf8') ws.send(Buffer.from('["NOTICE","\xff"]', 'latin1'), { binary: false });
    if (mode === 'flood' && (filter?.kinds || []).includes(1059)) {
      for (const ev of floodPage(filter, Number(q.get('size') ?? 100))) send(['EVENT', sub, ev]);
    } else if (cut) {
      const hits = select(st, filter, false);
      for (const ev of hits.slice(0, Math.ceil(hits.length / 2))) send(['EVENT', sub, ev]);
      if (q.get('drop') === '1') ws._socket.destroy();
      return;
    } else if (mode !== 'noreadback') {
      for (const ev of select(st, filter, mode === 'loose', mode === 'stale')) {
        const out = mode === 'badsig' ? { ...ev, sig: ev.sig.slice(0, -2) + (ev.sig.endsWith('00') ? '11' : '00') } : ev;
        send(['EVENT', sub, out]);
        if (mode === 'dup') send(['EVENT', sub, out]);
      }
    }
    if (mode === 'noeose') return;
    if (q.has('eoseafter')) setTimeout(() => eose(sub), Number(q.get('eoseafter'))).unref();
    else eose(sub);
  };

  const answerEvent = (ev) => {
    if (mode === 'garbage') garbage(ws, 'x');
    if (mode === 'oversize') { ws.send('["NOTICE","' + 'x'.repeat(17 << 20) + '"]'); }
    if (mode === 'badutf8') ws.send(Buffer.from('["NOTICE","\xff"]', 'latin1'), { binary: false });
    if (!ev || typeof ev !== 'object') return;
    if (mode === 'auth' && !state.authed && q.get('authfor') !== 'req') {
      const refuse = () => {
        send(['OK', ev.id, false, 'auth-required: сначала NIP-42']);
        if (!state.challenge || q.get('newest') === '1') challenge();
      };
      if (q.has('okdelay')) setTimeout(refuse, Number(q.get('okdelay'))).unref(); else refuse();
      return;
    }
    if (state.authed && q.get('authsilent') === 'event') return;
    if (mode === 'okother') { send(['OK', 'e'.repeat(64), true, '']); return; }
    if (mode === 'okfalse') { send(['OK', ev.id, false, q.get('reason') ?? '']); return; }
    if (!verifyEvent({ ...ev })) { send(['OK', ev.id, false, 'invalid: неверная подпись']); return; }
    if (mode === 'pow' || q.has('pow')) {
      const bits = Number(q.get('bits') ?? q.get('pow') ?? 0);
      if (getPow(ev.id) < bits) { send(['OK', ev.id, false, `pow: требуется ${bits} бит`]); return; }
    }
    if (q.has('maxahead') && ev.created_at > Math.floor(Date.now() / 1000) + Number(q.get('maxahead'))) {
      send(['OK', ev.id, false, 'invalid: created_at too late']);
      return;
    }
    if (mode === 'stale' && atAddress(ev.kind)) st.byIdOnly.set(ev.id, ev);
    else if (mode !== 'okdrop') st.events.set(ev.id, ev);
    send(['OK', ev.id, true, '']);
  };

  // A REQ as the mode answers it, within the limit of open subscriptions (?maxsubs).
  const answerReq = (sub, filter) => {
    if (q.has('maxsubs') && !open.has(sub) && open.size >= Number(q.get('maxsubs'))) {
      const excess = q.get('excess') ?? 'closed';
      logLine({ conn, mode, tooMany: sub, excess });
      if (excess === 'closed') send(['CLOSED', sub, 'error: too many subscriptions']);
      else if (excess === 'notice') send(['NOTICE', 'error: too many subscriptions']);
      return;
    }
    open.add(sub);
    const gated = mode === 'auth' || (mode === 'authpriv' && (filter?.kinds || []).includes(1059));
    if (gated && (!state.authed || q.get('reauth') === '1')) {
      send(['CLOSED', sub, 'auth-required: сначала NIP-42']);
      challenge();
      return;
    }
    if (state.authed && q.get('authsilent') === 'req') return;
    if (mode === 'closed' || (mode === 'closedwrap' && (filter?.kinds || []).includes(1059))) { send(['CLOSED', sub, q.get('reason') ?? 'blocked: нет доступа']); return; }
    const applies = q.get('on') === 'all' || (filter?.kinds || []).includes(1059);
    if (mode === 'late' && applies) {
      const then = q.get('then') ?? 'closed';
      setTimeout(() => {
        if (then === 'closed') send(['CLOSED', sub, q.get('reason') ?? 'blocked: нет доступа']);
        else if (then === 'eose') serve(sub, filter);
      }, Number(q.get('after') ?? 1000)).unref();
      return;
    }
    if (mode === 'cut' && applies) { serve(sub, filter, true); return; }
    if ((mode === 'hold' && (filter?.kinds || []).includes(1059)) || q.get('hold') === 'req') {
      holdOr(() => serve(sub, filter), conn);
      return;
    }
    serve(sub, filter);
  };
  // The next REQ waiting its turn (?inturn), MS milliseconds after the last one was answered.
  const nextTurn = () => {
    if (turn.busy || !turn.queue.length) return;
    turn.busy = true;
    setTimeout(() => {
      turn.busy = false;
      const w = turn.queue.shift();
      if (w && ws.readyState === 1) w.run();
      nextTurn();
    }, Number(q.get('inturn'))).unref();
  };

  if (q.get('challenge') === '1') challenge();

  ws.on('message', (data, isBinary) => {
    let msg;
    try { msg = JSON.parse(isBinary ? '' : data.toString()); } catch { msg = null; }
    logLine({ conn, mode, msg });
    if (mode === 'silent') return;
    if (mode === 'drop') { ws._socket.destroy(); return; }
    if (mode === 'close') { ws.close(); return; }
    if (!Array.isArray(msg)) return;
    if (q.get('rechallenge') === '1') challenge();
    const [type] = msg;
    if (type === 'REQ') {
      const [, sub, filter] = msg;
      if (q.has('reqrate')) {
        const now = Date.now();
        while (reqTimes.length && now - reqTimes[0] >= 1000) reqTimes.shift();
        if (reqTimes.length >= Number(q.get('reqrate'))) {
          logLine({ conn, mode, rateLimited: sub });
          send(['CLOSED', sub, 'rate-limited: slow down']);
          return;
        }
        reqTimes.push(now);
      }
      if (q.has('inturn')) {
        turn.queue.push({ sub, run: () => answerReq(sub, filter) });
        nextTurn();
      } else {
        answerReq(sub, filter);
      }
    } else if (type === 'CLOSE') {
      open.delete(msg[1]);
      turn.queue = turn.queue.filter((w) => w.sub !== msg[1]);
    } else if (type === 'EVENT') {
      const ev = msg[1];
      if (q.get('hold') === 'event' && !(mode === 'auth' && !state.authed && q.get('authfor') !== 'req')) {
        holdOr(() => answerEvent(ev), conn);
        return;
      }
      answerEvent(ev);
    } else if (type === 'AUTH') {
      const ev = msg[1] || {};
      const tag = (n) => (ev.tags || []).find((t) => t[0] === n)?.[1];
      const taken = q.get('rechallenge') === '1' ? state.issued.has(tag('challenge')) : tag('challenge') === state.challenge;
      const good = ev.kind === 22242 && verifyEvent({ ...ev }) && taken && tag('relay');
      if (q.get('authok') === '0') {
        if (q.has('reason')) send(['OK', ev.id, false, q.get('reason')]); else send(['OK', ev.id, false]);
        return;
      }
      const stale = q.get('newest') === '1' && !taken && state.issued.has(tag('challenge'));
      send(['OK', ev.id, Boolean(good), good ? '' : stale ? 'invalid: stale challenge' : 'auth-required: неверный AUTH']);
      if (stale) logLine({ conn, mode, stale: tag('challenge') });
      if (!good && q.get('newest') === '1') challenge();
      if (good) {
        state.authed = true;
        if (q.get('again') === '1') challenge();
      }
    }
  });
}, (req, socket) => {
  if (req.url.startsWith('/hang')) {
    logLine({ hang: req.url });
    return true;
  }
  if (req.url.startsWith('/http-error')) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return true;
  }
  return false;
}, (req, res) => {
  // The relay information document (?nip11subs=N).
  const q = new URL(req.url, 'http://x').searchParams;
  if (req.method !== 'GET' || !q.has('nip11subs') || !(req.headers.accept || '').includes('application/nostr+json')) return false;
  logLine({ info: req.url });
  res.writeHead(200, { 'Content-Type': 'application/nostr+json', 'Access-Control-Allow-Origin': '*' });
  res.end(JSON.stringify({ name: 'test relay', supported_nips: [1, 11, 42],
    limitation: { max_subscriptions: Number(q.get('nip11subs')) } }));
  return true;
});

exitOnSignal();
// "release" on stdin serves the held requests.
onStdinLines((line) => {
  if (line === 'release') {
    holding = false;
    held.splice(0).forEach((f) => f());
  } else if (line === 'hold') {
    holding = true;
    process.stdout.write(JSON.stringify({ holding: true }) + '\n');
  }
});
announce({
  port: server.port,
  url: `${server.tls ? 'wss' : 'ws'}://127.0.0.1:${server.port}`,
  pubkeyA: getPublicKey(keyA),
  pubkeyB: getPublicKey(keyB),
  seed,
});
