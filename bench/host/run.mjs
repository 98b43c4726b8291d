#!/usr/bin/env node
// Host latency and memory against the curl command doing the same POST, and the token exchange
// against starting /bin/true the same way (the cost of a process that does nothing).
//
//   node bench/host/run.mjs [runs]        (host from OSTRANE_BUILD_DIR, default build/default)
//
// Runs are interleaved (host, peer, host, peer, ...) so drift in machine speed hits both alike;
// medians and the median of the per-pair ratios are printed. Peak memory comes from GNU time.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.OSTRANE_BUILD_DIR ?? path.join(root, 'build/default');
const runs = Number(process.argv[2] ?? 40);
const PAIR_PATH = '/__ostrane/relay/pair/native';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'host-bench-'));
const host = path.join(work, 'ostrane-native-host');
fs.copyFileSync(path.join(buildDir, 'ostrane-native-host/ostrane-native-host'), host);
fs.chmodSync(host, 0o755);
const secret = 'bench-secret-0123456789';

function frame(payload) {
  const body = Buffer.from(payload);
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function timed(cmd, args, input) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { input, stdio: ['pipe', 'pipe', 'pipe'] });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.error) throw r.error;
  return { ms, status: r.status, out: r.stdout };
}

function peakKiB(cmd, args, input) {
  const r = spawnSync('/usr/bin/time', ['-f', '%M', cmd, ...args], { input, stdio: ['pipe', 'ignore', 'pipe'] });
  const lines = r.stderr.toString().trim().split('\n');
  return Number(lines[lines.length - 1]);
}

function compare(label, a, b, { peer = 'curl', goal } = {}) {
  const am = [];
  const bm = [];
  const ratios = [];
  a.run(); b.run();  // warm-up
  for (let i = 0; i < runs; i++) {
    const x = a.run().ms;
    const y = b.run().ms;
    am.push(x); bm.push(y); ratios.push(x / y);
  }
  console.log(`${label}: host ${median(am).toFixed(2)} ms, ${peer} ${median(bm).toFixed(2)} ms, ` +
              `ratio host/${peer} ${median(ratios).toFixed(3)} (median of ${runs} pairs${goal ? `; goal: at most ${goal}` : ''})`);
  return median(am);
}

const server = spawn(process.execPath, [path.join(root, 'examples/pairing-server.mjs'), '0'],
                     { env: { ...process.env, OSTRANE_PAIRING_SECRET: secret }, stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  server.stdout.once('data', (d) => resolve(Number(/listening on (\d+)/.exec(String(d))[1])));
  server.once('exit', () => reject(new Error('pairing server did not start')));
});
const closed = await new Promise((resolve) => {
  const s = spawnSync(process.execPath, ['-e', 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})']);
  resolve(Number(String(s.stdout).trim()));
});

try {
  const request = frame('{"kind":"token"}');
  const body = JSON.stringify({ secret });
  const curlArgs = (p) => ['-s', '-o', '/dev/null', '-X', 'POST', '-H', 'Content-Type: application/json',
    '--data-binary', body, `http://127.0.0.1:${p}${PAIR_PATH}`];

  fs.writeFileSync(host + '.json', JSON.stringify({ port, secret }));
  const check = timed(host, [], request);
  if (check.status !== 0) throw new Error(`host did not get a token: ${check.out.subarray(4)}`);
  console.log(`host ${host}; ${os.cpus().length} cpus; node ${process.version}`);
  const ok = compare('token exchange', { run: () => timed(host, [], request) }, { run: () => timed('curl', curlArgs(port)) },
                     { goal: 0.4 });
  compare('token exchange', { run: () => timed(host, [], request) }, { run: () => timed('/bin/true', []) },
          { peer: 'true', goal: 1.5 });

  fs.writeFileSync(host + '.json', JSON.stringify({ port: closed, secret }));
  const refused = compare('nothing listening', { run: () => timed(host, [], request) }, { run: () => timed('curl', curlArgs(closed)) });
  console.log(`refused vs successful exchange (host): ${(refused / ok).toFixed(3)}`);

  fs.writeFileSync(host + '.json', JSON.stringify({ port, secret }));
  const big = frame('{"kind":"token","pad":"' + 'a'.repeat(1048576 - 40) + '"}');
  const hostPeak = [];
  const curlPeak = [];
  for (let i = 0; i < 5; i++) {
    hostPeak.push(peakKiB(host, [], big));
    curlPeak.push(peakKiB('curl', curlArgs(port)));
  }
  const h = median(hostPeak);
  const c = median(curlPeak);
  console.log(`peak memory: host with a ${big.length - 4}-byte frame ${h} KiB, curl ${c} KiB, ` +
              `difference ${((h - c) / 1024).toFixed(2)} MiB (goal: at most +2 MiB)`);
} finally {
  server.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
