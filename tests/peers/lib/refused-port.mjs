// A loopback port that refuses every connection for as long as it is held: a helper process keeps
// a TCP socket bound to it without listening (Linux answers a connect there with a reset), so no
// other program can take the port meanwhile, unlike a port a server listened on and closed, which
// the next ephemeral bind may hand to a listening server. Node binds a TCP port only to listen on
// it, so the holder is a few lines of the tests' Python (TW_PYTHON). It holds the port until
// release() or the end of this process (its standard input closes).
import { spawn } from 'node:child_process';

const HOLDER = [
  'import socket, sys',
  's = socket.socket()',
  "s.bind(('127.0.0.1', 0))",
  'print(s.getsockname()[1], flush=True)',
  'sys.stdin.read()',
].join('\n');

export async function refusedPort() {
  const child = spawn(process.env.TW_PYTHON || 'python3', ['-c', HOLDER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the port holder ended (status ${code}) before naming its port`)));
  });
  child.stdout.destroy();
  // Nothing here waits for the holder: it ends with this process.
  child.unref();
  child.stdin.unref();
  const ended = new Promise((r) => child.once('exit', r));
  return { port, release: () => { child.stdin.end(); return ended; } };
}
