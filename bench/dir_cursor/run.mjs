#!/usr/bin/env node
// dir_cursor against Node's own listings and a C readdir loop, all in one run.
//
// W. for await warm: one process, three warm-up listings of each kind, then rounds that list the same
//    100,000 entries with for await, Node's opendir with bufferSize 128 and the C readdir loop, in a
//    rotating order. The C loop and opendir each run in a process of their own started once, which
//    lists whenever it is asked, so no process start comes between two listings and no listing
//    leaves its garbage to another's. Ratios are medians of per-round ratios.
//    Paired with an earlier build's for await where DIR_CURSOR_BEFORE_ADDON names its dir_cursor.node.
//    Beside them, the bound of this machine: the C loop and, in another process started once, a for
//    await over the same entries made from names in memory, asked at the same time; the later of the
//    two ends that row's listing. A listing whose entries are made while the directory is read does at
//    least both, so it can come no nearer the floor than this row (the two share the machine's cores).
//    Then, on Linux, the same rounds of for await and the C loop once more with the thread pool's
//    threads kept on one core and the process's other threads on another (taskset): the part of
//    the gap that is the worker waiting for a core the scheduler gave to the JavaScript thread.
// 0. for await as an application runs it: one listing of 100,000 entries per fresh process, timed from
//    just before open to the end of the loop, against the C readdir loop in its own fresh process,
//    round by round; paired with the earlier build's for await and with a for await over prebuilt
//    entries that lists nothing (the ceiling).
//    Both show, per listing and where Linux reports them, the JavaScript thread's CPU time, its wait for
//    a core and its idle time, how often it was woken from a wait (its voluntary context switches), and
//    the worker threads' CPU time, their wait for a core and the time none of them ran (worker idle).
// 1. Throughput: one directory of 100,000 entries listed completely, interleaved round by round:
//      for await           for await over a cursor
//      read(128)           read(128) until eof
//      opendir             for await over fs.promises.opendir with bufferSize 128
//      readdir             fs.promises.readdir with withFileTypes
//      C readdir loop      readdir_floor.c, timed inside its process (the floor), started once
//    and, where present, the test-only twin that makes entries through Node-API alone, and an earlier
//    build of the addon named by DIR_CURSOR_BEFORE_ADDON (its for await and read(128) loops).
// 2. The JavaScript thread's own CPU time per listing (less disturbed by a busy machine).
// 3. Fairness: the longest gap between two setImmediate turns during a for await listing, with a
//    consumer that does nothing and with one that spends 200 us per 128 entries.
// 4. A slow directory (each readdir made to take 1 ms by the test fault library, where built): how
//    soon the first entry comes, and how long process exit and worker termination wait for a trip.
// 5. Peak RSS of a listing, for await against read(128), each in a fresh process.
// 6. Names kept after their listing: the heap they retain.
//
//   node bench/dir_cursor/run.mjs [rounds] [--paired]
// The build comes from OSTRANE_BUILD_DIR (default build/default); --paired runs W and 0 alone.
// Against an earlier build, e.g. a worktree of an older commit built with its default preset:
//   DIR_CURSOR_BEFORE_ADDON=<that tree>/build/default/addons/dir_cursor.node scripts/bench
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { Worker } from 'node:worker_threads';

// Per-thread times, where Linux reports them: CPU and wait for a core from schedstat, in ms, and the
// times the thread was woken from a wait.
const taskDir = '/proc/self/task';
const hasTasks = process.platform === 'linux' && fs.existsSync(taskDir);
const tasks = () => (hasTasks ? fs.readdirSync(taskDir) : []);
function schedOf(tid) {
  try {
    const [cpu, wait] = fs.readFileSync(`${taskDir}/${tid}/schedstat`, 'utf8').split(' ').map(Number);
    return { cpu: cpu / 1e6, wait: wait / 1e6 };
  } catch {
    return { cpu: 0, wait: 0 };
  }
}
function wakesOf(tid) {
  try {
    return Number(/voluntary_ctxt_switches:\s*(\d+)/.exec(fs.readFileSync(`${taskDir}/${tid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}
// The thread pool's threads, which run the listings' work: those that run a few CPU-bound pool jobs,
// one each, unlike the JavaScript thread and V8's own threads.
let poolTasks = [];
async function findPool() {
  if (!hasTasks) return;
  const size = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const cpu0 = new Map(tasks().map((t) => [t, schedOf(t).cpu]));
  const job = () => new Promise((resolve) => crypto.pbkdf2('pool', 'probe', 100_000, 32, 'sha256', resolve));
  await Promise.all(Array.from({ length: size }, job));
  poolTasks = tasks().filter((t) => t !== String(process.pid) && schedOf(t).cpu - (cpu0.get(t) ?? 0) > 5);
}
function threadsNow() {
  const pool = poolTasks.map(schedOf);
  return {
    js: schedOf(process.pid), wakes: wakesOf(process.pid),
    poolCpu: pool.reduce((a, w) => a + w.cpu, 0), poolWait: pool.reduce((a, w) => a + w.wait, 0),
  };
}
// What the threads did between two snapshots around a listing of `ms`.
function threadsDid(a, b, ms) {
  const workerCpu = b.poolCpu - a.poolCpu;
  const workerWait = b.poolWait - a.poolWait;
  return {
    mainCpu: b.js.cpu - a.js.cpu, mainWait: b.js.wait - a.js.wait, wakes: b.wakes - a.wakes,
    workerCpu, workerWait, workerIdle: ms - workerCpu - workerWait,
  };
}

const self = fileURLToPath(import.meta.url);
const root = path.resolve(path.dirname(self), '../..');
const buildDir = path.resolve(process.env.OSTRANE_BUILD_DIR ?? path.join(root, 'build/default'));
const addonPath = path.join(buildDir, 'addons/dir_cursor.node');
const twinPath = path.join(buildDir, 'native/posix/dir_cursor/dir_cursor_without_script.node');
const beforePath = process.env.DIR_CURSOR_BEFORE_ADDON;
const floorBin = path.join(buildDir, 'bench/dir_cursor/dir_cursor_readdir_floor');
const faultLib = path.join(buildDir, 'native/posix/dir_cursor/libdir_cursor_faults.so');
const load = createRequire(import.meta.url);
const ENTRIES = 100_000;
const LIMIT = 128;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const MiB = 1024 * 1024;

function cursorOn(open, dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    return open(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Each lister returns { n, dirs }; dirs checks that the types came through.
async function iterateWith(open, dir, perEntry = () => {}) {
  let n = 0;
  let dirs = 0;
  for await (const e of cursorOn(open, dir)) {
    n++;
    if (e.directory) dirs++;
    perEntry(n);
  }
  return { n, dirs };
}

async function readWith(open, dir, perBatch = () => {}) {
  const cursor = cursorOn(open, dir);
  let n = 0;
  let dirs = 0;
  for (;;) {
    const { entries, eof } = await cursor.read(LIMIT);
    for (const e of entries) {
      n++;
      if (e.directory) dirs++;
    }
    perBatch(n);
    if (eof) break;
  }
  cursor.close();
  return { n, dirs };
}

function fillDir(dir, count, nameOf, dirEvery = 10) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) {
    const p = path.join(dir, nameOf(i));
    if (dirEvery && i % dirEvery === 0) fs.mkdirSync(p);
    else fs.closeSync(fs.openSync(p, 'w'));
  }
}

// ---- Children, started by the parent below: `run.mjs --child <what> <directory>`.

const children = {
  // Peak RSS growth of one listing, in bytes.
  async rss(dir, how) {
    const { open } = load(how === 'before' ? beforePath : addonPath);
    // The plainest for await there is, an async generator over read(128): what any for await
    // listing costs over a read loop before reading ahead comes into it.
    async function* overRead() {
      const cursor = cursorOn(open, dir);
      for (;;) {
        const { entries, eof } = await cursor.read(LIMIT);
        yield* entries;
        if (eof) break;
      }
      cursor.close();
    }
    const base = process.memoryUsage().rss;
    let n = 0;
    if (how === 'iterate') ({ n } = await iterateWith(open, dir));
    else if (how === 'generator') for await (const e of overRead()) n += e.name ? 1 : 0;
    else ({ n } = await readWith(open, dir));
    return { n, grew: process.resourceUsage().maxRSS * 1024 - base };
  },

  // W's rounds, the builds loaded in the order named.
  async warm(dir, order, count, apart) {
    const now = ['for await', addonPath];
    const before = ['for await, before', beforePath];
    if (apart) return warmApart(dir, now, Number(count), Number(apart));
    const builds = !beforePath ? [now] : order === 'before first' ? [before, now] : [now, before];
    return { runs: await warmRounds(dir, builds, Number(count)) };
  },

  // Heap kept by a few names of a listing: every 100th name, or the first of every 128.
  async retain(dir, how, which) {
    const gc = vm.runInNewContext('gc');
    const file = how === 'before' || how === 'copies' ? beforePath ?? addonPath : addonPath;
    const { open } = load(file);
    const pick = which === 'every100' ? (i) => i % 100 === 0 : (i) => i % 128 === 0;
    const kept = [];
    let i = 0;
    const keep = (name) => {
      if (pick(i++)) kept.push(how === 'copies' ? Buffer.from(name).toString() : name);
    };
    if (how === 'iterate') {
      for await (const e of cursorOn(open, dir)) keep(e.name);
    } else {
      const cursor = cursorOn(open, dir);
      for (;;) {
        const { entries, eof } = await cursor.read(LIMIT);
        for (const e of entries) keep(e.name);
        if (eof) break;
      }
      cursor.close();
    }
    // One turn of the event loop first: what the listing left to finalizers is released there, not
    // between the two measurements.
    await new Promise((resolve) => setImmediate(resolve));
    for (let k = 0; k < 3; k++) gc();
    const withNames = process.memoryUsage().heapUsed;
    const count = kept.length;
    kept.length = 0;
    for (let k = 0; k < 3; k++) gc();
    return { kept: count, retained: withNames - process.memoryUsage().heapUsed };
  },

  // Under a slow readdir: milliseconds to the first entry, read(128) and for await.
  async first(dir) {
    const { open } = load(addonPath);
    let t0 = performance.now();
    const cursor = cursorOn(open, dir);
    await cursor.read(LIMIT);
    const read = performance.now() - t0;
    cursor.close();
    t0 = performance.now();
    const it = cursorOn(open, dir)[Symbol.asyncIterator]();
    await it.next();
    const iterate = performance.now() - t0;
    await it.return();
    return { read, iterate };
  },

  // Under a slow readdir: exits right after a step of a listing, with a trip on the worker
  // ("trip") or with nothing out ("idle"); the parent times the exit.
  async exit(dir, how) {
    const { open } = load(addonPath);
    const cursor = cursorOn(open, dir);
    if (how === 'trip') {
      const it = cursor[Symbol.asyncIterator]();
      for (let i = 0; i < 200; i++) await it.next();
    }
    process.stdout.write(`${JSON.stringify({ at: performance.timeOrigin + performance.now() })}\n`);
    process.exit(0);
  },

  // Under a slow readdir: how long worker.terminate() takes with a trip running, and idle.
  async terminate(dir) {
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const { open } = require(workerData.addonPath);
      const fd = fs.openSync(workerData.dir, 'r');
      const cursor = open(fd);
      fs.closeSync(fd);
      (async () => {
        let n = 0;
        if (workerData.trip) for await (const e of cursor) { if (++n === 200) parentPort.postMessage('ready'); }
        else parentPort.postMessage('ready');
      })();`;
    const out = {};
    for (const trip of [true, false]) {
      const times = [];
      for (let i = 0; i < 5; i++) {
        const worker = new Worker(code, { eval: true, workerData: { addonPath, dir, trip } });
        await new Promise((resolve) => worker.once('message', resolve));
        const t0 = performance.now();
        await worker.terminate();
        times.push(performance.now() - t0);
      }
      out[trip ? 'trip' : 'idle'] = median(times);
    }
    return out;
  },
};

// Lists once for every line read from standard input and answers "<entries> <ns> <directories>".
// Nothing after a call of it runs in the serving process.
async function serveListings(list) {
  let pending = Promise.resolve();
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    for (let k = 0; k < chunk.split('\n').length - 1; k++) {
      pending = pending.then(async () => {
        const t0 = process.hrtime.bigint();
        const { n, dirs } = await list();
        process.stdout.write(`${n} ${process.hrtime.bigint() - t0} ${dirs}\n`);
      });
    }
  });
  process.stdin.on('end', () => pending.then(() => process.exit(0)));
  await new Promise(() => {});
}

// Node's opendir in a process of its own started once, like the C loop: it lists whenever it is
// asked, three times first to warm up, and times itself.
if (process.argv[2] === '--serve-opendir') {
  const d = process.argv[3];
  for (let w = 0; w < 3; w++) await opendirList(d);
  process.stdout.write('ready\n');
  await serveListings(() => opendirList(d));
}

// The JavaScript half of a listing alone, in a process of its own started once: a for await over
// the directory's entries made from names already in memory (each name a string of its own, each
// entry the cursor's object), 128 at a time, with the loop W's cursors run. Nothing is listed, and
// nothing waits for anything, so beside the C loop it shows what listing and making entries at the
// same time on this machine's cores allow at best.
if (process.argv[2] === '--serve-made') {
  const found = fs.readdirSync(process.argv[3], { withFileTypes: true });
  // The benchmark's names are ASCII, which the cursor, too, makes as Latin-1.
  if (found.some((e) => /[^\x00-\x7f]/.test(e.name))) throw new Error('--serve-made takes ASCII names only');
  const packed = Buffer.from(found.map((e) => e.name).join(''), 'latin1');
  const ends = [];
  const types = [];
  let end = 0;
  for (const e of found) {
    ends.push((end += e.name.length));
    types.push(e.isDirectory() ? 'd' : e.isSymbolicLink() ? 'l' : e.isFile() ? 'f' : 'o');
  }
  const made = () => {
    let at = 0;
    let chunk = [];
    let i = 0;
    return {
      [Symbol.asyncIterator]() {
        return this;
      },
      next() {
        if (i === chunk.length) {
          if (at === ends.length) return Promise.resolve({ value: undefined, done: true });
          chunk = [];
          i = 0;
          for (const stop = Math.min(at + LIMIT, ends.length); at < stop; at++) {
            const type = types[at];
            const name = packed.latin1Slice(at === 0 ? 0 : ends[at - 1], ends[at]);
            chunk.push({ name, directory: type === 'd', symlink: type === 'l', file: type === 'f' });
          }
        }
        const value = chunk[i];
        chunk[i++] = undefined;
        return Promise.resolve({ value, done: false });
      },
    };
  };
  const loop = ownLoop();
  for (let w = 0; w < 3; w++) await loop(made());
  process.stdout.write('ready\n');
  await serveListings(() => loop(made()));
}

if (process.argv[2] === '--child') {
  const [what, ...args] = process.argv.slice(3);
  process.stdout.write(`${JSON.stringify(await children[what](...args))}\n`);
  process.exit(0);
}

// One for await listing, as a user's fresh process runs it: `node -e` loads no module through the
// thread pool, so the pool starts with the listing's first trip and the threads that appear
// meanwhile are its workers. Their CPU time and the time they waited for a core leave the rest of
// the wall time as time when no trip was out (the ring full, or a hand-off); the JavaScript thread's
// leave its idle time, waiting for entries. Linux only for the thread figures.
const listOnce = `
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const [dir, addonFile, count] = process.argv.slice(1);
// Without an addon, the protocol alone: one of two prebuilt entries per step, nothing listed. No
// for await over a listing can be quicker than this in a fresh process of this machine.
const open = addonFile ? require(addonFile).open : () => ({
  [Symbol.asyncIterator]() {
    const kinds = [{ name: 'f', directory: false, symlink: false, file: true }, { name: 'd', directory: true, symlink: false, file: false }];
    const total = Number(count);
    let i = 0;
    return {
      next() {
        if (i === total) return Promise.resolve({ value: undefined, done: true });
        return Promise.resolve({ value: kinds[i++ % 10 === 0 ? 1 : 0], done: false });
      },
    };
  },
});
const tasks = () => (process.platform === 'linux' ? fs.readdirSync('/proc/self/task') : []);
function times(tid) {
  try {
    const [cpu, wait] = fs.readFileSync('/proc/self/task/' + tid + '/schedstat', 'utf8').split(' ').map(Number);
    return { cpu: cpu / 1e6, wait: wait / 1e6 };
  } catch {
    return { cpu: 0, wait: 0 };
  }
}
function wakes(tid) {
  try {
    return Number(/voluntary_ctxt_switches:\\s*(\\d+)/.exec(fs.readFileSync('/proc/self/task/' + tid + '/status', 'utf8'))[1]);
  } catch {
    return 0;
  }
}
(async () => {
  const before = new Set(tasks());
  const main0 = times(process.pid);
  const wakes0 = wakes(process.pid);
  const t0 = performance.now();
  const fd = fs.openSync(dir, 'r');
  const cursor = open(fd);
  fs.closeSync(fd);
  let n = 0;
  let dirs = 0;
  for await (const e of cursor) {
    n++;
    if (e.directory) dirs++;
  }
  const ms = performance.now() - t0;
  const main1 = times(process.pid);
  const wakes1 = wakes(process.pid);
  const pool = tasks().filter((t) => !before.has(t)).map(times);
  const sum = (f) => pool.reduce((a, w) => a + f(w), 0);
  process.stdout.write(JSON.stringify({ n, dirs, ms, mainCpu: main1.cpu - main0.cpu, mainWait: main1.wait - main0.wait, wakes: wakes1 - wakes0, workerCpu: sum((w) => w.cpu),
    workerWait: sum((w) => w.wait), workers: pool.length }) + '\\n');
})();
`;
function listOnceIn(dir, addonFile) {
  const out = execFileSync(process.execPath, ['-e', listOnce, dir, addonFile, String(ENTRIES)], { encoding: 'utf8' });
  return JSON.parse(out);
}

function child(args, { env = {}, nodeArgs = [] } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [...nodeArgs, self, '--child', ...args], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    let firstLineAt = 0;
    p.stdout.on('data', (d) => {
      out += d;
      if (!firstLineAt && out.includes('\n')) firstLineAt = performance.timeOrigin + performance.now();
    });
    p.on('error', reject);
    p.on('exit', (code) => {
      const endedAt = performance.timeOrigin + performance.now();
      if (code !== 0) reject(new Error(`child ${args.join(' ')} exited with ${code}`));
      else resolve({ ...JSON.parse(out.split('\n')[0]), endedAt, firstLineAt });
    });
  });
}

// ---- The parent.

const argv = process.argv.slice(2);
const pairedOnly = argv.includes('--paired');
const rounds = Number(argv.find((a) => !a.startsWith('--')) ?? 15);
const { open } = load(addonPath);
const twinOpen = fs.existsSync(twinPath) ? load(twinPath).open : null;
const beforeOpen = beforePath ? load(beforePath).open : null;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dir-cursor-bench-'));
const dir = path.join(work, 'entries');
process.stdout.write(`creating ${ENTRIES} entries in ${dir} ... `);
fillDir(dir, ENTRIES, (i) => `entry-${String(i).padStart(6, '0')}`);
// Written out now, so that the kernel's writeback of 100,000 new entries does not compete for the
// cores with the listings timed below.
execFileSync('sync');
console.log('done');
console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} (${os.cpus().length} CPUs)`);
// Some virtual machines' kernels gather runnable threads on fewer virtual cores, so that the others
// may stay halted: then the JavaScript thread, woken, often runs on the worker's core (see W, apart).
try {
  const pack = fs.readFileSync('/proc/sys/kernel/sched_vcpu_pack', 'utf8').trim();
  console.log(`this kernel packs threads onto fewer virtual cores: sched_vcpu_pack ${pack}`);
} catch {
  // Not such a kernel, or not ours to read.
}

// The table of a protocol: per row, medians per 100,000 entries of the wall time and of what the
// threads did; per round, each row's share of that round's floor, so a busy stretch of the machine
// hits both sides.
const q = (xs, f) => [...xs].sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(xs.length * f))];
function report(runs, floorName, goals) {
  const per100k = (x) => ((x * 100_000) / ENTRIES).toFixed(1);
  const cols = ['wall ms', 'floor', 'JS CPU', 'JS waits', 'JS idle', 'wakes', 'worker CPU', 'waits', 'idle'];
  console.log(`  ${''.padEnd(24)} ${cols.map((c) => c.padStart(c === 'floor' ? 6 : 9)).join(' ')}`);
  const share = (k) => runs[k].map((g, i) => runs[floorName][i].ms / g.ms);
  for (const [k, g] of Object.entries(runs)) {
    const m = (f) => median(g.map(f));
    const line = [per100k(m((x) => x.ms)).padStart(9), `${(100 * median(share(k))).toFixed(0)}%`.padStart(6)];
    // JS waits: runnable, waiting for a core. JS idle: nothing to do, waiting for entries. Wakes: times
    // it was woken from such a wait. Worker idle: no pool thread ran (ring full, or a hand-off).
    if (g[0].mainCpu !== undefined) {
      line.push(per100k(m((x) => x.mainCpu)), per100k(m((x) => x.mainWait)), per100k(m((x) => x.ms - x.mainCpu - x.mainWait)),
        m((x) => x.wakes).toFixed(0));
      if (g[0].workerCpu !== undefined && m((x) => x.workerCpu) > 0.05) {
        line.push(per100k(m((x) => x.workerCpu)), per100k(m((x) => x.workerWait)), per100k(m((x) => x.ms - x.workerCpu - x.workerWait)));
      }
    }
    console.log(`  ${k.padEnd(24)} ${line.map((c) => String(c).padStart(9)).join(' ')}`);
  }
  for (const [k, goal] of Object.entries(goals)) {
    if (!runs[k]) continue;
    const s = share(k);
    console.log(`  ${k} per round: median ${(100 * median(s)).toFixed(0)}% of the floor (quartiles ${(100 * q(s, 0.25)).toFixed(0)}%..${(100 * q(s, 0.75)).toFixed(0)}%; ${goal})`);
  }
  if (runs['for await, before']) {
    const ratios = runs['for await'].map((g, i) => runs['for await, before'][i].ms / g.ms);
    console.log(`  for await now vs before, paired per round: ${median(ratios).toFixed(2)}x the throughput (quartiles ${q(ratios, 0.25).toFixed(2)}..${q(ratios, 0.75).toFixed(2)})`);
  }
}

// A pause before each listing, so that what the one before left running (a process's collection of
// its garbage, the kernel's freeing) is over and every listing starts on cores that are as quiet.
function settle() {
  return new Promise((resolve) => setTimeout(resolve, 20));
}

// Runs each kind once per round and checks every listing. The order rotates, and every other round
// runs backwards: a rotation alone lets each kind always follow the same other kind (one build's
// listing right after the C loop's, say, and the other's right after that).
async function interleave(kinds, count) {
  const names = Object.keys(kinds);
  const runs = Object.fromEntries(names.map((k) => [k, []]));
  for (let r = 0; r < count; r++) {
    const order = names.map((_, i) => names[(r + i) % names.length]);
    if (r % 2) order.reverse();
    for (const k of order) {
      await settle();
      const got = await kinds[k]();
      if (got.n !== ENTRIES || got.dirs !== ENTRIES / 10) throw new Error(`${k} listed ${got.n} entries, ${got.dirs} directories`);
      runs[k].push(got);
    }
  }
  return runs;
}

// The C loop in a process started once: it lists each time it is asked, and times itself.
function floorServer(mode, d) {
  return listingServer(floorBin, [d, 'serve', ...(mode ? [mode] : [])]);
}

// A lister in a process started once, which lists each time it is asked and answers one line,
// "<entries> <ns> <directories>", for each (a "ready" line first is passed over).
function listingServer(file, args) {
  const p = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  p.stdout.setEncoding('utf8');
  let buffered = '';
  let waiting = null;
  p.stdout.on('data', (d) => {
    buffered += d;
    for (let i; (i = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(i + 1)) {
      if (buffered.startsWith('ready\n')) continue;
      const [n, ns, dirs] = buffered.slice(0, i).split(' ').map(Number);
      const resolve = waiting;
      waiting = null;
      resolve({ n, dirs, ms: ns / 1e6 });
    }
  });
  return {
    list: () => new Promise((resolve) => {
      waiting = resolve;
      p.stdin.write('\n');
    }),
    end: () => p.stdin.end(),
  };
}

// One listing in this process, with what its threads did.
async function timed(list) {
  const a = threadsNow();
  const t0 = performance.now();
  const got = await list();
  const ms = performance.now() - t0;
  return { ...got, ms, ...(hasTasks ? threadsDid(a, threadsNow(), ms) : {}) };
}

async function opendirList(d) {
  let n = 0;
  let dirs = 0;
  for await (const e of await fs.promises.opendir(d, { bufferSize: LIMIT })) {
    n++;
    if (e.isDirectory()) dirs++;
  }
  return { n, dirs };
}

// The loop of an application's for await. Each build gets a copy of its own: one loop over the
// iterators of both would carry V8's feedback for both, which can favour one of them.
function ownLoop() {
  return new Function('cursor', `return (async () => {
    let n = 0;
    let dirs = 0;
    for await (const e of cursor) {
      n++;
      if (e.directory) dirs++;
    }
    return { n, dirs };
  })();`);
}

// W's rounds in one process (a child of the parent): the builds are loaded in the order given, the
// floor is listed by a C process started once, three warm-up listings of each kind come first.
// The same build ran faster loaded second than loaded first (both compile the same builder), so
// with an earlier build the parent runs this twice, once in each order, and pools the rounds.
async function warmRounds(d, builds, count) {
  await findPool();
  return listWarm(d, builds, count, floorServer(undefined, d), true);
}

// W's rounds of the build alone against the C loop, with this process's threads kept apart: the
// thread pool's on one core (the first or second the process may use: poolCore 0 or 1), the
// JavaScript thread and V8's own on the other. Linux only: it shows what the listing does when the
// worker keeps a core of its own, which only the one who runs the application can arrange.
async function warmApart(d, build, count, poolCore) {
  if (!hasTasks) return { skipped: 'the threads of a process cannot be told apart here' };
  await findPool();
  const server = floorServer(undefined, d);  // started before, so it is not kept on either core
  try {
    const list = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
    const cpus = list.split(',').flatMap((part) => {
      const [a, b = a] = part.split('-').map(Number);
      return Array.from({ length: b - a + 1 }, (_, i) => a + i);
    });
    if (cpus.length < 2 || poolTasks.length === 0) throw new Error(`one core to run on (${list})`);
    for (const t of tasks()) {
      const core = poolTasks.includes(t) ? poolCore : 1 - poolCore;
      execFileSync('taskset', ['-p', '-c', String(cpus[core]), t], { stdio: 'ignore' });
    }
  } catch (err) {
    server.end();
    return { skipped: `the threads could not be kept apart: ${err.message.split('\n')[0]}` };
  }
  return { runs: await listWarm(d, [build], count, server, false) };
}

async function listWarm(d, builds, count, server, others) {
  // opendir's 100,000 Dirent objects a listing would leave the cursors' rounds to collect: it, too,
  // runs warm in a process of its own.
  const opendirServer = others ? listingServer(process.execPath, [self, '--serve-opendir', d]) : null;
  const madeServer = others ? listingServer(process.execPath, [self, '--serve-made', d]) : null;
  const kinds = {};
  for (const [name, file] of builds) {
    const { open: openIt } = load(file);
    const loop = ownLoop();
    kinds[name] = () => timed(() => loop(cursorOn(openIt, d)));
  }
  const ordered = {
    ...(kinds['for await'] ? { 'for await': kinds['for await'] } : {}),
    ...(kinds['for await, before'] ? { 'for await, before': kinds['for await, before'] } : {}),
    ...(opendirServer ? { 'opendir(128)': () => opendirServer.list() } : {}),
    'C readdir loop': () => server.list(),
    // The C loop and the entries made in memory at the same time, each in its process: the later
    // of the two ends the listing.
    ...(madeServer
      ? {
          'C loop + entries made': async () => {
            const [listed, made] = await Promise.all([server.list(), madeServer.list()]);
            return { ...listed, ms: Math.max(listed.ms, made.ms) };
          },
          'entries made, alone': () => madeServer.list(),
        }
      : {}),
  };
  for (let w = 0; w < 3; w++) for (const list of Object.values(ordered)) await list();
  const runs = await interleave(ordered, count);
  server.end();
  opendirServer?.end();
  madeServer?.end();
  return runs;
}

// W. for await warm, one process per order of loading the builds.
async function warm() {
  const count = Math.max(rounds, 15);
  const orders = beforePath ? ['now first', 'before first'] : ['now first'];
  const got = [];
  for (const order of orders) got.push(await child(['warm', dir, order, String(count)]));
  const runs = pooled(got);
  console.log(`\nW. Warm, in one process for each order of loading the builds (${orders.join(', ')}), ${count} rounds each after 3 warm-up listings, medians per ${ENTRIES} entries:`);
  report(runs, 'C readdir loop', {
    'for await': 'goal >= 85%',
    ...(beforePath ? { 'for await, before': 'before' } : {}),
    'C loop + entries made': 'the most a listing that makes its entries while it lists reaches here',
  });
  const vsOpendir = (k) => runs[k].map((g, i) => runs['opendir(128)'][i].ms / g.ms);
  console.log(`  for await vs opendir(128), per round: median ${median(vsOpendir('for await')).toFixed(2)}x (quartiles ${q(vsOpendir('for await'), 0.25).toFixed(2)}..${q(vsOpendir('for await'), 0.75).toFixed(2)}; goal >= 3.75)${beforePath ? `; before ${median(vsOpendir('for await, before')).toFixed(2)}x` : ''}`);

  // The worker's waits for a core above are the part of the gap that is the scheduler's: the same
  // rounds with the worker on a core of its own, once on each of two cores, since one core of a
  // virtual machine may be the slower.
  const apart = [];
  for (const core of ['0', '1']) apart.push(await child(['warm', dir, 'now first', String(count), core]));
  console.log(`\nW, apart: the same rounds of for await and the C loop, the thread pool's threads kept on one core and every other thread of the process on another (each way round, ${count} rounds each):`);
  const skipped = apart.find((a) => a.skipped);
  if (skipped) {
    console.log(`  skipped: ${skipped.skipped}`);
  } else {
    report(pooled(apart), 'C readdir loop', { 'for await': 'the worker waits for no core' });
  }
}

// The rounds of several W children, kind by kind.
function pooled(children) {
  const runs = {};
  for (const { runs: got } of children) for (const [k, g] of Object.entries(got)) runs[k] = [...(runs[k] ?? []), ...g];
  return runs;
}

// 0. for await as a user runs it: each listing, and the floor, in a fresh process, round by round.
async function fresh() {
  const kinds = {
    'for await': () => listOnceIn(dir, addonPath),
    ...(beforePath ? { 'for await, before': () => listOnceIn(dir, beforePath) } : {}),
    'for await, no listing': () => listOnceIn(dir, ''),
    'C readdir loop': () => floor(),
  };
  const count = Math.max(rounds, 15);
  const runs = await interleave(kinds, count);
  console.log(`\n0. Each listing in a fresh process, ${count} rounds, medians per ${ENTRIES} entries:`);
  report(runs, 'C readdir loop', { 'for await': 'goal >= 55%', 'for await, no listing': 'the most any for await reaches here' });
}

function floor(mode) {
  const args = [dir, '1', ...(mode ? [mode] : [])];
  const [n, ns, dirs] = execFileSync(floorBin, args, { encoding: 'utf8' }).trim().split(' ').map(Number);
  return { n, dirs, ms: ns / 1e6 };
}

await warm();
await fresh();
if (pairedOnly) {
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`\nload average at the end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  process.exit(0);
}

const floors = [floorServer(undefined, dir), ...(process.platform === 'linux' ? [floorServer('getdents', dir)] : [])];
const listers = {
  'for await': () => iterateWith(open, dir),
  'read(128)': () => readWith(open, dir),
  opendir: () => opendirList(dir),
  readdir: async () => {
    let n = 0;
    let dirs = 0;
    for (const e of await fs.promises.readdir(dir, { withFileTypes: true })) {
      n++;
      if (e.isDirectory()) dirs++;
    }
    return { n, dirs };
  },
  'C readdir loop': floors[0].list,
};
if (process.platform === 'linux') listers['C getdents64 loop'] = floors[1].list;
if (beforeOpen) {
  listers['for await, before'] = () => iterateWith(beforeOpen, dir);
  listers['read(128), before'] = () => readWith(beforeOpen, dir);
}
if (twinOpen) {
  listers['for await, no script'] = () => iterateWith(twinOpen, dir);
  listers['read(128), no script'] = () => readWith(twinOpen, dir);
}
const names = Object.keys(listers);
const times = Object.fromEntries(names.map((k) => [k, []]));
for (const k of names) await listers[k]();  // warm the caches and the code once
for (let r = 0; r < rounds; r++) {
  // Rotate the order so that no lister always runs first or right after another.
  for (let i = 0; i < names.length; i++) {
    const k = names[(r + i) % names.length];
    const t0 = performance.now();
    const { n, dirs, ms } = await listers[k]();
    if (n !== ENTRIES || dirs !== ENTRIES / 10) throw new Error(`${k} listed ${n} entries, ${dirs} directories`);
    times[k].push(ms ?? performance.now() - t0);
  }
}
const med = Object.fromEntries(names.map((k) => [k, median(times[k])]));
console.log(`\n1. ${rounds} rounds, ${ENTRIES} entries each, medians:`);
for (const k of names) {
  console.log(`  ${k.padEnd(22)} ${med[k].toFixed(1).padStart(8)} ms  ${(ENTRIES / med[k] / 1000).toFixed(2).padStart(6)} M entries/s`);
}
const ratio = (a, b) => (med[b] / med[a]).toFixed(2);
const share = (k) => `${((100 * med['C readdir loop']) / med[k]).toFixed(0)}%`;
console.log(`  for await vs opendir (bufferSize ${LIMIT}):   ${ratio('for await', 'opendir')}x (the goal, >= 3.75, is W's per-round median)`);
console.log(`  for await vs readdir withFileTypes:      ${ratio('for await', 'readdir')}x (goal >= 3)`);
console.log(`  for await reaches ${share('for await')} of the C readdir loop (the goal, >= 85%, is W's per-round median)`);
console.log(`  read(128) vs opendir (bufferSize ${LIMIT}):   ${ratio('read(128)', 'opendir')}x (stays > 1); ${share('read(128)')} of the floor`);
if (beforeOpen) {
  console.log(`  for await now vs before:                 ${ratio('for await', 'for await, before')}x the throughput; before ${share('for await, before')} of the floor`);
  console.log(`  read(128) now vs before:                 ${ratio('read(128)', 'read(128), before')}x the throughput`);
}
if (listers['C getdents64 loop']) {
  console.log(`  getdents64 loop vs readdir loop:         ${ratio('C getdents64 loop', 'C readdir loop')}x the throughput`);
}

// 2. CPU time of the JavaScript thread where Linux reports it, else the event loop's busy time.
const schedstat = `/proc/self/task/${process.pid}/schedstat`;
const threadCpu = fs.existsSync(schedstat);
const cpuNow = () => (threadCpu ? Number(fs.readFileSync(schedstat, 'utf8').split(' ')[0]) / 1e6 : performance.now());
const cpu = { 'for await': [], 'read(128)': [], opendir: [] };
for (let r = 0; r < 5; r++) {
  for (const k of Object.keys(cpu)) {
    const elu0 = performance.eventLoopUtilization();
    const c0 = cpuNow();
    await listers[k]();
    cpu[k].push(threadCpu ? cpuNow() - c0 : performance.eventLoopUtilization(elu0).active);
  }
}
console.log(`\n2. JavaScript thread per listing (${threadCpu ? 'its CPU time' : 'event-loop busy time'}), medians of 5:`);
for (const k of Object.keys(cpu)) {
  const ms = median(cpu[k]);
  console.log(`  ${k.padEnd(12)} ${ms.toFixed(1).padStart(7)} ms  (${((ms * 1e6) / ENTRIES).toFixed(0)} ns per entry)`);
}

// 3. Fairness: gaps between setImmediate turns while a listing runs.
function spin(us) {
  const end = performance.now() + us / 1000;
  while (performance.now() < end);
}
// The longest gap between two turns, the 99th percentile, and the longest beyond the consumer's own
// time in it. (The thread's CPU time is not asked: Linux updates it only at scheduler ticks.)
async function gaps(list) {
  let last = performance.now();
  let spun = 0;  // consumer time since the last turn
  const all = [];
  let worstBeyond = 0;
  let running = true;
  const turn = () => {
    const t = performance.now();
    all.push(t - last);
    worstBeyond = Math.max(worstBeyond, t - last - spun);
    spun = 0;
    last = performance.now();
    if (running) setImmediate(turn);
  };
  setImmediate(turn);
  await list((us) => {
    const t0 = performance.now();
    spin(us);
    spun += performance.now() - t0;
  });
  running = false;
  all.sort((a, b) => a - b);
  return { worst: all.at(-1), p99: all[Math.floor(all.length * 0.99)], worstBeyond };
}
const fairness = {
  'for await, idle consumer': (consume) => iterateWith(open, dir),
  'for await, 200 us per 128': (consume) => iterateWith(open, dir, (n) => n % 128 === 0 && consume(200)),
  ...(beforeOpen ? { 'for await, before, idle': (consume) => iterateWith(beforeOpen, dir) } : {}),
  'read(128), idle consumer': (consume) => readWith(open, dir),
  'read(128), 200 us per 128': (consume) => readWith(open, dir, () => consume(200)),
};
console.log('\n3. Gaps between setImmediate turns during a listing, ms (medians of 5 listings):');
console.log(`  ${''.padEnd(28)} ${'longest'.padStart(8)} ${'p99'.padStart(6)} ${'longest beyond own'.padStart(18)}`);
for (const [k, list] of Object.entries(fairness)) {
  const runs = [];
  for (let r = 0; r < 5; r++) runs.push(await gaps(list));
  const m = (f) => median(runs.map(f)).toFixed(2);
  console.log(`  ${k.padEnd(28)} ${m((g) => g.worst).padStart(8)} ${m((g) => g.p99).padStart(6)} ${m((g) => g.worstBeyond).padStart(18)}`);
}
console.log('  goals for await: longest < 2 ms with an idle consumer, < 5 ms beyond its own time with a busy one');

// 4. A slow directory.
if (process.platform === 'linux' && fs.existsSync(faultLib)) {
  const slow = path.join(work, 'slow');
  fillDir(slow, 1000, (i) => `s${i}`, 0);
  const env = { LD_PRELOAD: [process.env.LD_PRELOAD, faultLib].filter(Boolean).join(':'), DIR_FAULT_DELAY_MS: '1' };
  const firsts = [];
  for (let r = 0; r < 3; r++) firsts.push(await child(['first', slow], { env }));
  console.log('\n4. Each readdir taking 1 ms (medians of 3):');
  console.log(`  first entry: read(128) ${median(firsts.map((f) => f.read)).toFixed(1)} ms, for await ${median(firsts.map((f) => f.iterate)).toFixed(1)} ms`);
  const exits = { trip: [], idle: [] };
  for (let r = 0; r < 5; r++) {
    for (const how of ['trip', 'idle']) {
      const { at, endedAt } = await child(['exit', slow, how], { env });
      exits[how].push(endedAt - at);
    }
  }
  const [et, ei] = [median(exits.trip), median(exits.idle)];
  console.log(`  process.exit() to the process's end: ${et.toFixed(1)} ms with a trip running, ${ei.toFixed(1)} ms idle (delay ${(et - ei).toFixed(1)} ms; goal <= 25)`);
  const term = await child(['terminate', slow], { env });
  console.log(`  worker.terminate(): ${term.trip.toFixed(1)} ms with a trip running, ${term.idle.toFixed(1)} ms idle (delay ${(term.trip - term.idle).toFixed(1)} ms; goal <= 25)`);
} else {
  console.log('\n4. skipped: the fault library that slows readdir is built on Linux with the tests only');
}

// 5. Peak RSS, each listing in a fresh process.
const rss = {};
const rssKinds = ['iterate', 'generator', 'read', ...(beforePath ? ['before'] : [])];
for (const k of rssKinds) rss[k] = [];
for (let r = 0; r < 5; r++) for (const k of rssKinds) rss[k].push((await child(['rss', dir, k])).grew);
// The same without the optimizing compiler, whose transient memory the for await path's extra
// functions add to a cold process: what is left is the listing's own.
const rssNoOpt = { iterate: [], read: [] };
for (let r = 0; r < 5; r++) {
  for (const k of Object.keys(rssNoOpt)) rssNoOpt[k].push((await child(['rss', dir, k], { nodeArgs: ['--no-opt'] })).grew);
}
console.log('\n5. Peak RSS growth of one 100k listing in a fresh process (medians of 5):');
const rssLabel = { iterate: 'for await', generator: 'async generator over read(128)', read: 'read(128)', before: 'read(128), before' };
for (const k of rssKinds) console.log(`  ${rssLabel[k].padEnd(32)} ${(median(rss[k]) / MiB).toFixed(2).padStart(7)} MiB`);
const rssBase = median(rss[beforePath ? 'before' : 'read']);
console.log(`  for await over the async generator: ${((median(rss.iterate) - median(rss.generator)) / MiB).toFixed(2)} MiB (goal <= 1.5)`);
console.log(`  for await over ${rssLabel[beforePath ? 'before' : 'read']}: ${((median(rss.iterate) - rssBase) / MiB).toFixed(2)} MiB`);
const noOpt = (k) => median(rssNoOpt[k]) / MiB;
console.log(`  with --no-opt: for await ${noOpt('iterate').toFixed(2)} MiB, read(128) ${noOpt('read').toFixed(2)} MiB, difference ${(noOpt('iterate') - noOpt('read')).toFixed(2)} MiB`);

// 6. Names kept after the listing.
const keepers = [
  ['every100', 'every 100th of 25,600 names of 200 bytes', (i) => `${String(i).padStart(7, '0')}${'x'.repeat(193)}`, 25_600],
  ['first128', 'the first of every 128 of 128k names of 255 bytes, one character above U+00FF', (i) => `\u0100${String(i).padStart(7, '0')}${'y'.repeat(246)}`, 128_000],
];
console.log('\n6. Heap kept by names held after their listing:');
for (const [which, label, nameOf, count] of keepers) {
  const kdir = path.join(work, which);
  fillDir(kdir, count, nameOf, 0);
  const hows = [...(beforePath ? ['before'] : []), 'read', 'iterate', 'copies'];
  const howLabel = { before: 'read(128), before', read: 'read(128)', iterate: 'for await', copies: 'copies of the names' };
  console.log(`  ${label}:`);
  // Medians of five fresh processes: the heap's own garbage makes a single figure wander by 0.1 MiB.
  for (const how of hows) {
    const got = [];
    for (let r = 0; r < 5; r++) got.push(await child(['retain', kdir, how, which], { nodeArgs: ['--expose-gc'] }));
    const retained = median(got.map((g) => g.retained));
    console.log(`    ${howLabel[how].padEnd(20)} ${got[0].kept} names keep ${(retained / MiB).toFixed(2).padStart(7)} MiB`);
  }
  fs.rmSync(kdir, { recursive: true, force: true });
}
console.log(`\nload average at the end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

for (const f of floors) f.end();
fs.rmSync(work, { recursive: true, force: true });
