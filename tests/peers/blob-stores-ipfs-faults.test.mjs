// An IPFS node that is down or answers garbage: the store's messages name what failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { password, node, ok, fails, refusedPort, fakeServer } from './lib/blob-peer.mjs';

test('IPFS node down or answering garbage: the messages name what failed', async () => {
  const dir = await node();
  const { port } = await refusedPort();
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
  let answer = null;
  const fake = await fakeServer((req, res) => {
    if (req.url.startsWith('/api/v0/cat')) { res.end('garbage bytes'); return; }
    answer(res);
  });
  try {
    await ok(dir, ['blob-set', '--password', password, '--kind', 'ipfs', '--api', fake.url]);
    for (const [name, reply, message] of answers) {
      answer = reply;
      const r = await ok(dir, ['workers-auto', '--probe-kb', '16']);
      assert.match(r.errors[0], message, name);
      assert.match(r.errors[1], /^проба чтения: IPFS: sha256 полученного чанка не совпал \(получено [0-9a-f]{64}, ожидалось [0-9a-f]{64}\)$/, name);
    }
  } finally {
    await fake.stop();
  }
});
