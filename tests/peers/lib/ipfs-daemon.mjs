// An offline IPFS node for tests: the independent js-ipfs daemon (npm `ipfs`) with a fresh
// repository, its RPC API and gateway on 127.0.0.1 ports the daemon itself binds (port 0, read
// from its start lines: a port found free and closed again may be taken before the daemon binds
// it), no swarm and no bootstrap.
// The daemon is started directly, so `stop()` ends exactly one process.
//
//   const ipfs = await startIpfsDaemon();
//   ipfs.api  ('http://127.0.0.1:<port>'), ipfs.gateway, ipfs.rpc(path) → Response
//   await ipfs.stop();
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const peersDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const jsipfs = path.join(peersDir, 'node_modules', '.bin', 'jsipfs');

function run(args, env, killAfterMs) {
  return new Promise((resolve, reject) => {
    execFile(jsipfs, args, { env, timeout: killAfterMs, killSignal: 'SIGKILL' }, (e, stdout, stderr) => {
      if (e) reject(new Error(`jsipfs ${args.join(' ')}: ${e.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

export async function startIpfsDaemon({ readyTimeoutMs = 240000 } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ipfs-'));
  const repo = path.join(home, 'repo');
  const env = { ...process.env, IPFS_PATH: repo, HOME: home, IPFS_MONITORING: '', DEBUG: '' };
  try {
    await run(['init', '--emptyRepo', '--profile', 'test'], env, readyTimeoutMs);
    const configPath = path.join(repo, 'config');
    const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    config.Addresses = {
      ...config.Addresses,
      Swarm: [],
      Announce: [],
      NoAnnounce: [],
      Delegates: [],
      API: '/ip4/127.0.0.1/tcp/0',
      Gateway: '/ip4/127.0.0.1/tcp/0',
      RPC: '/ip4/127.0.0.1/tcp/0',
    };
    config.Bootstrap = [];
    config.Discovery = { MDNS: { Enabled: false }, webRTCStar: { Enabled: false } };
    fs.writeFileSync(configPath, JSON.stringify(config, null, 2));

    const child = spawn(jsipfs, ['daemon', '--offline', '--enable-preload=false'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`jsipfs daemon not ready:\n${log}`)); }, readyTimeoutMs);
      const onData = (d) => {
        log += d;
        if (log.includes('Daemon is ready')) {
          clearTimeout(timer);
          child.removeListener('exit', onExit);
          resolve();
        }
      };
      const onExit = (code) => { clearTimeout(timer); reject(new Error(`jsipfs daemon exited with ${code}:\n${log}`)); };
      child.stdout.on('data', onData);
      child.stderr.on('data', onData);
      child.once('exit', onExit);
    });
    // Keep draining its output so the daemon never blocks on a full pipe.
    child.stdout.on('data', () => {});
    child.stderr.on('data', () => {});

    // "HTTP API listening on /ip4/127.0.0.1/tcp/P/http", "Gateway (read only) listening on …".
    const bound = (what) => {
      const m = log.match(new RegExp(`${what} listening on /ip4/127\\.0\\.0\\.1/tcp/(\\d+)`));
      if (!m) throw new Error(`jsipfs daemon named no ${what} port:\n${log}`);
      return Number(m[1]);
    };
    let apiPort, gatewayPort;
    try {
      [apiPort, gatewayPort] = [bound('HTTP API'), bound('Gateway \\(read only\\)')];
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
    const api = `http://127.0.0.1:${apiPort}`;
    const gateway = `http://127.0.0.1:${gatewayPort}`;
    return {
      repo,
      pid: child.pid,
      api,
      gateway,
      apiPort,
      gatewayPort,
      // POST to the RPC API, e.g. rpc('/api/v0/pin/ls?type=direct').
      rpc: (p, init = {}) => fetch(api + p, { method: 'POST', ...init }),
      stop: () => new Promise((done) => {
        const finish = () => { fs.rmSync(home, { recursive: true, force: true }); done(); };
        if (child.exitCode !== null || child.signalCode !== null) return finish();
        child.once('exit', finish);
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      }),
    };
  } catch (e) {
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
}
