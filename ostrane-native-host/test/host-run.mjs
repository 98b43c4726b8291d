// Running the built host as a browser does, and loopback HTTP servers for it to pair with: shared by
// the end-to-end suites.
import { spawn } from 'node:child_process';
import http from 'node:http';

// One native-messaging frame: the payload's length in 4 little-endian bytes, then the payload.
export function frame(payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}
export const tokenRequest = frame('{"kind":"token"}');

// `wrap` runs the host through another program (given as its argument list before the host's
// path); `killAfter` ends a host that hangs, so that the test fails instead of waiting for ever.
export function runHost(exe, input, { argv0, env, wrap = [], killAfter } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const [file, ...args] = [...wrap, exe];
    const child = spawn(file, args, { argv0, env: env ?? process.env, stdio: ['pipe', 'pipe', 'pipe'] });
    const timer = killAfter && setTimeout(() => child.kill('SIGKILL'), killAfter);
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const raw = Buffer.concat(out);
      const len = raw.length >= 4 ? raw.readUInt32LE(0) : -1;
      resolve({
        code,
        signal,
        raw,
        text: raw.subarray(4).toString('utf8'),
        framed: len === raw.length - 4,
        stderr: Buffer.concat(err).toString(),
        elapsed: Date.now() - started,
      });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// An HTTP server on a loopback port whose handler the test supplies.
export async function httpServer(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}
