// The IPFS store through twctl against an independent offline IPFS daemon (js-ipfs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { password, node, ok, nodeWithPack, meta, assertNotStored } from './lib/blob-peer.mjs';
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
