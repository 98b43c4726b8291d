// Faults a real file system rarely gives: each case runs fault_scenarios.mjs in a child Node process
// with the fault library (fault_inject.c) preloaded after whatever is preloaded already.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { tempDir, makeDir, fillDir, shippedAddonPath, twinAddonPath } from './helpers.mjs';

const faultLib = process.env.DIR_CURSOR_FAULT_LIB;
const scenarioScript = fileURLToPath(new URL('./fault_scenarios.mjs', import.meta.url));

const root = tempDir('dir-cursor-faults-');
after(() => fs.rmSync(root, { recursive: true, force: true }));

const subdir = (name, entries) => makeDir(root, name, entries);

// Both ways of making entries, where the test-only twin was built.
const addons = [shippedAddonPath, twinAddonPath].filter(Boolean);

function runScenario(scenario, dir, faults, addon = shippedAddonPath) {
  const preload = [process.env.LD_PRELOAD, faultLib].filter(Boolean).join(':');
  const env = { ...process.env, LD_PRELOAD: preload, DIR_CURSOR_ADDON: addon, ...faults };
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--expose-gc', scenarioScript, scenario, dir], { env }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${scenario} failed: ${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

const readFailed = {
  error: { code: 'ERR_DIRECTORY_READ', message: 'directory read failed', keys: ['code'], isError: true },
};

test('a failing directory read rejects; the cursor reads on from where the stream stopped', async () => {
  const dir = subdir('eio');
  fillDir(dir, 10);
  const got = await runScenario('read-fails', dir, { DIR_FAULT_EIO_AFTER: '3' });
  assert.equal(got.first.value.entries.length, 2);
  assert.equal(got.first.value.eof, false);
  assert.deepEqual(got.failed, readFailed);
  // The third entry went with the failed batch; the rest follow.
  assert.equal(got.rest.value.entries.length, 7);
  assert.equal(got.rest.value.eof, true);
  const names = [...got.first.value.entries, ...got.rest.value.entries].map((e) => e.name);
  assert.equal(new Set(names).size, 9);
  assert.ok(names.every((n) => fs.existsSync(path.join(dir, n))));
  assert.deepEqual(got.after.value, { entries: [], eof: true });
  assert.equal(got.close, 'undefined');
});

test('entries without a type are typed by a non-following fstatat, or left untyped if it fails', async () => {
  const dir = subdir('untyped', {
    file: 'file', sub: 'dir', 'dir-link': ['symlink', 'sub'], fifo: 'fifo', vanished: 'file', '.hidden': 'dir',
  });
  const got = await runScenario('listing', dir, { DIR_FAULT_UNKNOWN: '1', DIR_FAULT_FSTATAT: 'vanished' });
  assert.deepEqual(got, {
    listing: { file: 'file', sub: 'dir', 'dir-link': 'symlink', fifo: 'other', vanished: 'other', '.hidden': 'dir' },
    eof: true,
    iterated: true,
  });
});

test('names of 1 to 1023 bytes are listed whole; longer and empty ones are skipped without an error', async () => {
  // Entries renamed as the library hands them back: longer than Linux allows, as long as macOS does.
  const renamed = {
    n255: 'x'.repeat(255),
    n256: '語'.repeat(85) + 'a',
    n600: '日本'.repeat(100),
    n1023: 'é'.repeat(511) + 'z',
    n1024: 'y'.repeat(1024),
    n1100: 'w'.repeat(1100),
    'made-empty': '',
  };
  for (const [from, to] of Object.entries(renamed)) {
    if (from.startsWith('n')) assert.equal(Buffer.byteLength(to), Number(from.slice(1)), from);
  }
  const dir = subdir('long-names', {
    keep: 'file', n255: 'file', n256: 'file', n600: 'dir', n1023: 'file', n1024: 'file', n1100: 'dir', 'made-empty': 'file',
  });
  fillDir(dir, 300);  // the long names spread over several batches
  const rename = Object.entries(renamed).map(([from, to]) => `${from}=${to}`).join('/');
  for (const addon of addons) {
    const got = await runScenario('listing', dir, { DIR_FAULT_RENAME: rename }, addon);
    const { keep, ...rest } = got.listing;
    const long = Object.fromEntries(Object.entries(rest).filter(([name]) => !/^f\d{6}$/.test(name)));
    const others = Object.keys(rest).length - Object.keys(long).length;
    assert.deepEqual({ keep, long, others, eof: got.eof, iterated: got.iterated }, {
      keep: 'file',
      long: { [renamed.n255]: 'file', [renamed.n256]: 'file', [renamed.n600]: 'dir', [renamed.n1023]: 'file' },
      others: 300,
      eof: true,
      iterated: true,
    }, addon);
  }
});

test('where the directory cannot be reopened, a close-on-exec duplicate lists it', async () => {
  const dir = subdir('reopen-refused', { a: 'file', b: 'dir', c: 'file' });
  // The first two reopens are refused. The first cursor reads through a duplicate of the caller's
  // descriptor and leaves it at the end, where the second duplicate finds it; the third cursor is
  // reopened and lists everything again.
  const got = await runScenario('reopen-refused', dir, { DIR_FAULT_REOPEN_FAILS: '2' });
  const all = { a: 'file', b: 'dir', c: 'file' };
  assert.deepEqual(got, {
    duplicate: all, cloexec: process.platform === 'linux' ? true : null, duplicateAfter: {}, reopened: all,
  });
});

test('a cursor sharing the caller\'s position moves it only past what it took', { skip: process.platform !== 'linux' && 'Linux only' }, async () => {
  const dir = subdir('shared-position');
  fillDir(dir, 600);
  const all = fs.readdirSync(dir).sort();
  const got = await runScenario('shared-position', dir, { DIR_FAULT_REOPEN_FAILS: '4' });
  // read(5) takes five entries and no more: the next cursor lists every other one.
  assert.equal(got.taken.length, 5);
  assert.deepEqual([...got.taken, ...got.rest].sort(), all);
  // A loop takes 128 entries at a time: left after 3, the next cursor goes on after the 128th.
  assert.equal(got.iterated.length, 3);
  assert.equal(got.afterLoop.length, 600 - 128);
  assert.ok(got.iterated.every((n) => !got.afterLoop.includes(n)));
});

test("a failing fdopendir closes the cursor's descriptor", async () => {
  const dir = subdir('fdopendir');
  const got = await runScenario('open-fails', dir, { DIR_FAULT_FDOPENDIR: '1' });
  assert.deepEqual(got, { error: { code: 'ERR_NOT_DIRECTORY', message: 'directory fd is not a directory' }, leaked: [] });
});

test('terminating a worker while its read is on the worker thread', async () => {
  const dir = subdir('slow', { a: 'file', b: 'file' });
  const got = await runScenario('worker-terminated', dir, { DIR_FAULT_DELAY_MS: '100' });
  assert.deepEqual(got, { leaked: [] });
});

test('a directory error ends an iteration after every entry read before it, and closes the cursor', async () => {
  const dir = subdir('eio-iterating');
  fillDir(dir, 600);
  // Failures in the first trip, in a later one, and right at the start.
  for (const after of [0, 5, 300]) {
    for (const addon of addons) {
      const got = await runScenario('iterate', dir, { DIR_FAULT_EIO_AFTER: String(after) }, addon);
      const label = `after ${after}, ${addon}`;
      assert.equal(got.names.length, after, label);
      assert.equal(new Set(got.names).size, after, label);
      assert.deepEqual(got.error, readFailed.error, label);
      assert.equal(got.after, 'ERR_CLOSED', label);
    }
  }
});

test('ending, dropping and exiting with a trip on the worker under a slow readdir', async () => {
  const dir = subdir('slow-iterating');
  fillDir(dir, 400);
  for (const addon of addons) {
    assert.deepEqual(await runScenario('end-with-trip-running', dir, { DIR_FAULT_DELAY_MS: '1' }, addon), { leaked: [] });
    assert.deepEqual(await runScenario('worker-terminated-iterating', dir, { DIR_FAULT_DELAY_MS: '1' }, addon), { leaked: [] });
  }
});
