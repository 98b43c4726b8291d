#!/usr/bin/env node
// Lists one directory of 100,000 entries completely, four ways, interleaved round by round:
//   dir_cursor          read(128) until eof
//   opendir             fs.promises.opendir with bufferSize 128, iterated
//   readdir             fs.promises.readdir with withFileTypes
//   C readdir loop      bench/dir_cursor/readdir_floor.c, timed inside the process (the floor)
// (and, where the build has the test-only twin, dir_cursor making its entries through Node-API alone)
// and prints the medians, entries per second and the ratios. Then the JavaScript thread's own time
// per read, split into the fixed cost of a read and the cost of making its entries.
//
//   node bench/dir_cursor/run.mjs [rounds]     (build from OSTRANE_BUILD_DIR, default build/default)
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(process.env.OSTRANE_BUILD_DIR ?? path.join(root, 'build/default'));
const rounds = Number(process.argv[2] ?? 15);
const ENTRIES = 100_000;
const LIMIT = 128;

const load = createRequire(import.meta.url);
const { open } = load(path.join(buildDir, 'addons/dir_cursor.node'));
// The test-only twin that makes entries through Node-API alone, as in a runtime that compiles no
// scripts; listed for reference where the build has it.
const twinPath = path.join(buildDir, 'native/posix/dir_cursor/dir_cursor_without_script.node');
const twinOpen = fs.existsSync(twinPath) ? load(twinPath).open : null;
const floorBin = path.join(buildDir, 'bench/dir_cursor/dir_cursor_readdir_floor');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dir-cursor-bench-'));
const dir = path.join(work, 'entries');
fs.mkdirSync(dir);
process.stdout.write(`creating ${ENTRIES} entries in ${dir} ... `);
for (let i = 0; i < ENTRIES; i++) {
  const p = path.join(dir, `entry-${String(i).padStart(6, '0')}`);
  if (i % 10 === 0) fs.mkdirSync(p);
  else fs.closeSync(fs.openSync(p, 'w'));
}
console.log('done');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Each lister returns { n, dirs, ms }; dirs checks that the types came through.
async function withCursor(limit = LIMIT, stopAfter = Infinity, openCursor = open) {
  const t0 = performance.now();
  const fd = fs.openSync(dir, 'r');
  const cursor = openCursor(fd);
  fs.closeSync(fd);
  let n = 0;
  let dirs = 0;
  let reads = 0;
  for (;;) {
    const { entries, eof } = await cursor.read(limit);
    reads++;
    for (const e of entries) {
      n++;
      if (e.directory) dirs++;
    }
    if (eof || n >= stopAfter) break;
  }
  cursor.close();
  return { n, dirs, reads, ms: performance.now() - t0 };
}

async function withOpendir() {
  const t0 = performance.now();
  const handle = await fs.promises.opendir(dir, { bufferSize: LIMIT });
  let n = 0;
  let dirs = 0;
  for await (const e of handle) {
    n++;
    if (e.isDirectory()) dirs++;
  }
  return { n, dirs, ms: performance.now() - t0 };
}

async function withReaddir() {
  const t0 = performance.now();
  const list = await fs.promises.readdir(dir, { withFileTypes: true });
  let n = 0;
  let dirs = 0;
  for (const e of list) {
    n++;
    if (e.isDirectory()) dirs++;
  }
  return { n, dirs, ms: performance.now() - t0 };
}

function withFloor() {
  const [n, ns, dirs] = execFileSync(floorBin, [dir, '1'], { encoding: 'utf8' }).trim().split(' ').map(Number);
  return { n, dirs, ms: ns / 1e6 };
}

const listers = {
  dir_cursor: () => withCursor(),
  opendir: withOpendir,
  readdir: withReaddir,
  'C readdir loop': withFloor,
};
if (twinOpen) listers['dir_cursor, no script'] = () => withCursor(LIMIT, Infinity, twinOpen);
const names = Object.keys(listers);
const times = Object.fromEntries(names.map((k) => [k, []]));

for (const k of names) await listers[k]();  // warm the caches and the code once
for (let r = 0; r < rounds; r++) {
  // Rotate the order so that no lister always runs first or right after another.
  for (let i = 0; i < names.length; i++) {
    const k = names[(r + i) % names.length];
    const { n, dirs, ms } = await listers[k]();
    if (n !== ENTRIES || dirs !== ENTRIES / 10) throw new Error(`${k} listed ${n} entries, ${dirs} directories`);
    times[k].push(ms);
  }
}

console.log(`\n${rounds} rounds, ${ENTRIES} entries each, medians:`);
const med = Object.fromEntries(names.map((k) => [k, median(times[k])]));
for (const k of names) {
  const rate = ENTRIES / (med[k] / 1000);
  console.log(`  ${k.padEnd(22)} ${med[k].toFixed(1).padStart(8)} ms  ${(rate / 1e6).toFixed(2).padStart(6)} M entries/s`);
}
const ratio = (a, b) => (med[b] / med[a]).toFixed(2);
console.log(`  dir_cursor vs opendir (bufferSize ${LIMIT}):  ${ratio('dir_cursor', 'opendir')}x the throughput (goal >= 1.5)`);
console.log(`  dir_cursor vs readdir withFileTypes:     ${ratio('dir_cursor', 'readdir')}x the throughput (goal >= 1.5)`);
console.log(`  dir_cursor reaches ${(100 * med['C readdir loop'] / med.dir_cursor).toFixed(0)}% of the C readdir loop's throughput`);

// The JavaScript thread's own time per read: CPU time of this thread where Linux reports it (so a
// busy machine does not inflate it), else the event loop's busy time. At limit 1 a read is almost
// all fixed cost (set-up, queueing, completion, settling); the rest of a 128-entry read is making
// its entries. Plain JS building 128 objects of the same shape from strings already in memory is
// printed beside them for scale.
const schedstat = `/proc/self/task/${process.pid}/schedstat`;
const threadCpu = fs.existsSync(schedstat);
async function jsThreadPerRead(limit, stopAfter) {
  const cpu0 = threadCpu ? Number(fs.readFileSync(schedstat, 'utf8').split(' ')[0]) : 0;
  const elu0 = performance.eventLoopUtilization();
  const { reads } = await withCursor(limit, stopAfter);
  const ms = threadCpu
    ? (Number(fs.readFileSync(schedstat, 'utf8').split(' ')[0]) - cpu0) / 1e6
    : performance.eventLoopUtilization(elu0).active;
  return (ms * 1000) / reads;  // microseconds
}
function buildObjectsPerBatch() {
  const batchNames = fs.readdirSync(dir).slice(0, LIMIT);
  const batches = 2000;
  let sink = 0;
  const t0 = performance.now();
  for (let b = 0; b < batches; b++) {
    const entries = new Array(LIMIT);
    for (let i = 0; i < LIMIT; i++) {
      entries[i] = { name: batchNames[i], directory: (i & 7) === 0, symlink: false, file: (i & 7) !== 0 };
    }
    sink += entries.length;
  }
  const us = ((performance.now() - t0) * 1000) / batches;
  return sink > 0 ? us : 0;
}
const per128 = [];
const per1 = [];
const build = [];
for (let r = 0; r < 7; r++) {
  per128.push(await jsThreadPerRead(LIMIT, Infinity));
  per1.push(await jsThreadPerRead(1, 5000));
  build.push(buildObjectsPerBatch());
}
const [p128, p1, b128] = [median(per128), median(per1), median(build)];
const entriesCost = p128 - p1;
console.log(`\nJavaScript thread (${threadCpu ? 'CPU time of the thread' : 'event-loop busy time'}), medians of 7:`);
console.log(`  per read(${LIMIT}):                      ${p128.toFixed(1).padStart(6)} us  (${((p128 * 1000) / LIMIT).toFixed(0)} ns per entry, all told)`);
console.log(`  per read(1), the fixed cost of a read: ${p1.toFixed(1).padStart(6)} us`);
console.log(`  making ${LIMIT} entries (the difference):  ${entriesCost.toFixed(1).padStart(6)} us  (${((entriesCost * 1000) / LIMIT).toFixed(0)} ns per entry)`);
console.log(`  fixed cost / making the entries:       ${(p1 / entriesCost).toFixed(2).padStart(6)}`);
console.log(`  plain JS, ${LIMIT} objects from ready strings: ${b128.toFixed(1).padStart(5)} us`);

fs.rmSync(work, { recursive: true, force: true });
