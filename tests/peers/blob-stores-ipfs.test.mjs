// The IPFS store through twctl against an independent offline IPFS daemon (js-ipfs), and
// nodes that are down or answer garbage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { password, node, ok, fails, nodeWithPack, meta, assertNotStored, closedPort, fakeServer } from './lib/blob-peer.mjs';
import { startIpfsDaemon } from './lib/ipfs-daemon.mjs';

let ipfs;
before(async () => { ipfs = await startIpfsDaemon(); });
after(() => ipfs && ipfs.stop());

// CIDv1, raw codec, sha2-256 multihash, base32 lower: the block of one chunk.
function rawCid(chunkId) {
  const bytes = Buffer.concat([Buffer.from([0x01, 0x55, 0x12, 0x20]), Buffer.from(chunkId, 'hex')]);
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let out = 'b';
  let buffer = 0;
  let bits = 0;
  for (const b of bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) { out += alphabet[(buffer >>> (bits - 5)) & 31]; bits -= 5; }
    buffer &= 0xff;
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

async function localBlocks() {
  const text = await (await ipfs.rpc('/api/v0/refs/local')).text();
  return new Set(text.split('\n').filter(Boolean).map((l) => JSON.parse(l).Ref));
}

test('IPFS: ensure, upload as raw blocks pinned on the node, read back by cat and gateway, pins recorded', async () => {
  const pack = await nodeWithPack();
  const { dir } = pack;
  const token = 'ipfs-api-token-42';
  const secrets = [token];
  const set = await ok(dir, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', `${ipfs.api}/`, '--gateway', ipfs.gateway, '--token', token], { secrets });
  assert.equal(set.hasSecrets, true);
  assertNotStored(dir, token);
  assert.deepEqual(await ok(dir, ['blob-ensure', '--password', password], { secrets }), { ok: true, store: `IPFS ${ipfs.api}` });

  const report = await ok(dir, ['files-upload', '--password', password], { secrets });
  assert.equal(report.uploaded, 6);
  assert.equal(report.store, `IPFS ${ipfs.api}`);
  for (const [id, bytes] of pack.sealed) {
    const cid = rawCid(id);
    const cat = await ipfs.rpc(`/api/v0/cat?arg=${cid}`);
    assert.equal(cat.status, 200, id);
    assert.ok(Buffer.from(await cat.arrayBuffer()).equals(bytes), `cat of ${id}`);
    const gw = await fetch(`${ipfs.gateway}/ipfs/${cid}`);
    assert.ok(Buffer.from(await gw.arrayBuffer()).equals(bytes), `gateway of ${id}`);
    const pinned = await ipfs.rpc(`/api/v0/pin/ls?arg=${cid}`);
    assert.equal(pinned.status, 200, `pin of ${id}`);
  }
  assert.deepEqual(JSON.parse(meta(dir, 'ipfs_pinned')).sort(), [...pack.chunkIds].sort());

  const blocks = await localBlocks();
  await ok(dir, ['files-upload', '--password', password], { secrets });
  assert.deepEqual(await localBlocks(), blocks);
  assert.deepEqual(JSON.parse(meta(dir, 'ipfs_pinned')).sort(), [...pack.chunkIds].sort());

  // The probe reads what it put through the node.
  const probe = await ok(dir, ['workers-auto', '--password', password, '--probe-kb', '64'], { secrets });
  assert.deepEqual(probe.errors, []);
  assert.equal(probe.store, `IPFS ${ipfs.api}`);
});

test('IPFS with --no-pin adds without pinning', async () => {
  const dir = await node();
  await ok(dir, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', ipfs.api, '--no-pin']);
  const probe = await ok(dir, ['workers-auto', '--probe-kb', '16']);
  assert.deepEqual(probe.errors, []);
  const pins = await (await ipfs.rpc('/api/v0/pin/ls?type=recursive')).json();
  const all = Object.keys(pins.Keys);
  const blocks = await localBlocks();
  assert.ok(blocks.size > all.length, 'an unpinned block sits on the node');
});

test('IPFS node down or answering garbage: the messages name what failed', async () => {
  const dir = await node();
  const port = await closedPort();
  const down = `http://127.0.0.1:${port}`;
  await ok(dir, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', down]);
  assert.match(await fails(dir, ['blob-ensure', '--password', password]), new RegExp(`^ошибка: IPFS API ${down}: .+\n$`));
  const probe = await ok(dir, ['workers-auto', '--probe-kb', '16']);
  assert.match(probe.errors[0], /^проба записи: IPFS add: .+/);
  assert.match(probe.errors[1], /^проба чтения: IPFS cat: .+; гейтвей не задан$/);

  const answers = [
    ['not JSON', (res) => res.end('<html>oops</html>'), /^проба записи: IPFS add: в ответе нет Hash: <html>oops<\/html>$/],
    ['empty object', (res) => res.end('{}'), /^проба записи: IPFS add: в ответе нет Hash: \{\}$/],
    ['another CID', (res) => res.end('{"Key":"bafkreiafpcvh3cv7neyvkc2n47ca6ua66jqb22r6wtigbedmnzddluph2y"}\n'),
      /^проба записи: IPFS add: CID не совпал с sha256 чанка \(получено bafkreiafpcvh3cv7neyvkc2n47ca6ua66jqb22r6wtigbedmnzddluph2y, ожидалось Qm[1-9A-HJ-NP-Za-km-z]{44}\)$/],
    ['server error', (res) => { res.writeHead(500); res.end('{"Message":"no"}'); }, /^проба записи: IPFS add: HTTP status 500$/],
    ['too large', (res) => res.end(Buffer.alloc(3 << 20, 0x20)), /^проба записи: IPFS add ответ: /],
  ];
  for (const [name, answer, message] of answers) {
    const fake = await fakeServer((req, res) => {
      if (req.url.startsWith('/api/v0/cat')) { res.end('garbage bytes'); return; }
      answer(res);
    });
    try {
      await ok(dir, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', fake.url]);
      const r = await ok(dir, ['workers-auto', '--probe-kb', '16']);
      assert.match(r.errors[0], message, name);
      assert.match(r.errors[1], /^проба чтения: IPFS: sha256 полученного чанка не совпал \(получено [0-9a-f]{64}, ожидалось [0-9a-f]{64}\)$/, name);
    } finally {
      await fake.stop();
    }
  }
});
