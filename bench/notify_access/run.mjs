// notify_access under load: 100,000 calls completed from platform threads in bursts of 1,000,
// interleaved burst by burst with two peers measured in the same run:
//   js-thread  the same functions completed synchronously on the JavaScript thread (the whole
//              bridge without the platform threads)
//   no-bundle  the same functions in an unbundled process (settled inside the call, no thread)
//   js-turn    plain promises settled on a later turn of the event loop (setImmediate)
// Prints calls per second with the ratios, and the process's memory before and after (after a
// garbage collection and a malloc trim): it must come back to where it started.
//
//   node bench/notify_access/run.mjs        (build dir from OSTRANE_BUILD_DIR, else build/default)
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

if (typeof gc !== 'function' || process.env.MALLOC_ARENA_MAX !== '1') {
  // One malloc arena, so the probe sees the platform threads' allocations too.
  const { status } = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, MALLOC_ARENA_MAX: '1' },
  });
  process.exit(status ?? 1);
}

const build = path.resolve(process.env.OSTRANE_BUILD_DIR ?? 'build/default');
const require = createRequire(import.meta.url);
const addon = require(path.join(build, 'addons', 'notify_access.node'));
const standin = require(path.join(build, 'addons', 'notify_access_testing.node'));
const probe = require(path.join(build, 'bench', 'notify_access', 'heap_probe.node'));

const BURST = 1000;
const BURSTS = Number(process.argv[2] ?? 100);
const bundled = { bundleIdentifier: 'com.example.bench', authorizationStatus: 2, granted: true, threads: 4 };

const burst = (call) => {
  const promises = new Array(BURST);
  for (let i = 0; i < BURST; i++) promises[i] = call(i);
  return Promise.all(promises);
};
const subjects = {
  bridge: { setup: () => standin.reset(bundled), call: (i) => (i & 1 ? addon.requestAuthorization() : addon.getStatus()), want: 'granted' },
  'js-thread': { setup: () => standin.reset({ ...bundled, delivery: 'sync' }), call: (i) => (i & 1 ? addon.requestAuthorization() : addon.getStatus()), want: 'granted' },
  'no-bundle': { setup: () => standin.reset(), call: (i) => (i & 1 ? addon.requestAuthorization() : addon.getStatus()), want: 'unknown:no-bundle' },
  'js-turn': { setup: () => {}, call: () => new Promise((resolve) => setImmediate(resolve, 'granted')), want: 'granted' },
};

const keepAlive = setInterval(() => {}, 1000); // the addon never holds the loop open itself
const turn = () => new Promise((resolve) => setImmediate(resolve));
async function quiesce() {
  // Finalizers run on turns after the resolutions; then collect.
  for (let i = 0; i < 1000 && (standin.counters().recordsLive || standin.counters().messagesLive); i++) await turn();
  for (let i = 0; i < 3; i++) {
    gc();
    await turn();
  }
  probe.trim();
}
const memory = () => {
  const m = process.memoryUsage();
  return { rss: m.rss, v8: m.heapTotal, native: m.rss - m.heapTotal, malloc: probe.inUse(), js: m.heapUsed };
};

async function round(name) {
  const s = subjects[name];
  s.setup();
  const start = process.hrtime.bigint();
  const answers = await burst(s.call);
  const ns = Number(process.hrtime.bigint() - start);
  if (answers.some((a) => a !== s.want)) throw new Error(`${name}: unexpected answer`);
  return ns;
}

// Warm up every path and the allocators (V8 grows its young generation over the first bursts),
// then take the starting level.
for (let i = 0; i < Math.max(10, BURSTS / 10); i++) for (const name of Object.keys(subjects)) await round(name);
await quiesce();
const before = memory();
const madeBefore = standin.counters().recordsMade;

const totals = Object.fromEntries(Object.keys(subjects).map((name) => [name, 0]));
let peakRss = before.rss;
let bridgeRecords = 0;
for (let b = 0; b < BURSTS; b++) {
  const order = Object.keys(subjects);
  if (b & 1) order.reverse();
  for (const name of order) {
    const made = standin.counters().recordsMade;
    totals[name] += await round(name);
    if (name === 'bridge') bridgeRecords += standin.counters().recordsMade - made;
  }
  peakRss = Math.max(peakRss, process.memoryUsage.rss());
}
await quiesce();
const after = memory();
const c = standin.counters();
clearInterval(keepAlive);

const calls = BURST * BURSTS;
const rate = (name) => calls / (totals[name] / 1e9);
const fmt = (n) => Math.round(n).toLocaleString('en-US');
const mib = (n) => `${(n / 2 ** 20).toFixed(2)} MiB`;
const signed = (n) => `${n >= 0 ? '+' : '-'}${fmt(Math.abs(n))} B`;

console.log(`notify_access: ${fmt(calls)} calls per subject, bursts of ${fmt(BURST)}, interleaved`);
for (const name of Object.keys(subjects)) {
  console.log(`  ${name.padEnd(10)} ${fmt(rate(name)).padStart(10)} calls/s   ${(totals[name] / calls / 1e3).toFixed(2)} µs/call`);
}
for (const peer of ['js-thread', 'no-bundle', 'js-turn']) {
  console.log(`  bridge / ${peer.padEnd(10)} ${(rate('bridge') / rate(peer)).toFixed(3)}`);
}
console.log(`memory (after gc, trim)  before        after        change`);
for (const [label, key] of [
  ['rss', 'rss'],
  ['  v8 heap', 'v8'],
  ['  the rest', 'native'],
  ['malloc in use', 'malloc'],
  ['js objects', 'js'],
]) {
  console.log(`  ${label.padEnd(14)} ${mib(before[key]).padStart(12)} ${mib(after[key]).padStart(12)}   ${signed(after[key] - before[key])}`);
}
console.log(`  peak rss during the run ${mib(peakRss)}`);
const records = c.recordsMade - madeBefore;
console.log(`call records made: ${fmt(bridgeRecords)} by the bridge, ${fmt(records)} in all; still live: records ${c.recordsLive}, messages ${c.messagesLive}`);
const perRecord = (after.malloc - before.malloc) / records;
console.log(`malloc change per call record: ${perRecord.toFixed(3)} B ${Math.abs(perRecord) < 1 ? '(back to its starting level)' : '(LEAK?)'}`);
