#!/usr/bin/env node
// deploy() at an application's start, against its floor: one durable write of the same
// configuration (a temporary file written, flushed, renamed over the file, the folder flushed).
//
//   node bench/host-deploy/run.mjs [rounds]   (host from OSTRANE_BUILD_DIR, default build/default)
//
// Each round runs, in turn: the durable write, deploy() with a new port, deploy() again with the
// same (a start that changes nothing); the medians and the median of the per-round ratios are printed (goals: ≤ 1× and ≤ 2×). Then
// deployAsync() with a new port while a timer ticks on the event loop: its longest gap between ticks
// against the time of the synchronous call, in paired rounds (goal: ≤ 0.25×), beside the same gap
// over an idle wait (on a loaded machine the floor of what the measure can show).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.OSTRANE_BUILD_DIR ?? path.join(root, 'build/default');
const rounds = Number(process.argv[2] ?? 60);
const { deploy, deployAsync } = await import(path.join(root, 'ostrane-native-host/package/index.js'));

// On the disk the build lies on: a temporary folder in memory would make every flush free.
const work = fs.mkdtempSync(path.join(buildDir, 'deploy-bench-'));
const home = path.join(work, 'home');
for (const f of ['.config/chromium', '.config/google-chrome', '.mozilla']) fs.mkdirSync(path.join(home, f), { recursive: true });
const options = {
  host: path.join(buildDir, 'ostrane-native-host/ostrane-native-host'), dir: path.join(home, '.local/share/Bench/native-host'),
  config: { port: 4711, secret: 'bench-secret-0123456789abcdef0123456789abcdef', flavor: 'stable' }, name: 'com.example.bench',
  extensionIds: ['abcdefghijklmnopabcdefghijklmnop'], firefoxExtensions: ['bench@example.com'], env: { HOME: home }, platform: 'linux',
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (f) => {
  const t0 = process.hrtime.bigint();
  f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

// The floor: what writing the configuration durably costs, and nothing else.
const floorFile = path.join(work, 'floor.json');
function durableWrite(text) {
  const tmp = path.join(work, '.floor.tmp');
  const fd = fs.openSync(tmp, 'w', 0o600);
  fs.writeFileSync(fd, text);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, floorFile);
  const dir = fs.openSync(work, 'r');
  fs.fsyncSync(dir);
  fs.closeSync(dir);
}

// How long the event loop went without a turn while `promise` ran: the longest gap between ticks of
// a zero-delay timer.
async function longestGap(start) {
  let last = performance.now();
  let longest = 0;
  let running = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  await start();
  running = false;
  return longest;
}

try {
  const first = deploy(options);
  const text = fs.readFileSync(first.config);
  let port = 5000;
  const rows = { write: [], same: [], port: [], sameRatio: [], portRatio: [] };
  // Warm-up.
  durableWrite(text);
  deploy(options);
  for (let i = 0; i < rounds; i++) {
    const w = ms(() => durableWrite(text));
    const next = { ...options, config: { ...options.config, port: port++ } };
    const p = ms(() => deploy(next));
    // The next start of the same application: the same port, nothing to change.
    const s = ms(() => deploy(next));
    rows.write.push(w);
    rows.same.push(s);
    rows.port.push(p);
    rows.sameRatio.push(s / w);
    rows.portRatio.push(p / w);
  }
  console.log(`deploy at a start; ${os.cpus().length} cpus; node ${process.version}; ${rounds} rounds on ${work}`);
  console.log(`durable write of the configuration (${text.length} bytes): ${median(rows.write).toFixed(3)} ms`);
  console.log(`deploy, nothing changed: ${median(rows.same).toFixed(3)} ms, ratio to the write ${median(rows.sameRatio).toFixed(3)} ` +
              '(goal: at most 1)');
  console.log(`deploy, a new port: ${median(rows.port).toFixed(3)} ms, ratio to the write ${median(rows.portRatio).toFixed(3)} ` +
              '(goal: at most 2)');

  // The peer of the gap: the same timer over an idle wait as long as the synchronous call, which
  // shows what the machine's load alone costs the event loop.
  const gaps = { sync: [], async: [], idle: [], ratio: [], idleRatio: [] };
  await deployAsync(options);  // starts the worker
  for (let i = 0; i < Math.ceil(rounds / 2); i++) {
    const sync = ms(() => deploy({ ...options, config: { ...options.config, port: port++ } }));
    const gap = await longestGap(() => deployAsync({ ...options, config: { ...options.config, port: port++ } }));
    const idle = await longestGap(() => new Promise((resolve) => setTimeout(resolve, sync)));
    gaps.sync.push(sync);
    gaps.async.push(gap);
    gaps.idle.push(idle);
    gaps.ratio.push(gap / sync);
    gaps.idleRatio.push(idle / sync);
  }
  console.log(`deployAsync, a new port: longest event-loop gap ${median(gaps.async).toFixed(3)} ms, the synchronous call ` +
              `${median(gaps.sync).toFixed(3)} ms, ratio ${median(gaps.ratio).toFixed(3)} (goal: at most 0.25; ` +
              `median of ${gaps.ratio.length} pairs); an idle wait as long: gap ${median(gaps.idle).toFixed(3)} ms, ` +
              `ratio ${median(gaps.idleRatio).toFixed(3)}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
