// Faults a real file system rarely gives: each case runs fault_scenarios.mjs in a child Node process
// with the fault library (fault_inject.c) preloaded after whatever is preloaded already.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { tempDir, makeDir, fillDir } from './helpers.mjs';

const faultLib = process.env.DIR_CURSOR_FAULT_LIB;
const scenarioScript = fileURLToPath(new URL('./fault_scenarios.mjs', import.meta.url));

const root = tempDir('dir-cursor-faults-');
after(() => fs.rmSync(root, { recursive: true, force: true }));

const subdir = (name, entries) => makeDir(root, name, entries);

function runScenario(scenario, dir, faults) {
  const preload = [process.env.LD_PRELOAD, faultLib].filter(Boolean).join(':');
  const env = { ...process.env, LD_PRELOAD: preload, ...faults };
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [scenarioScript, scenario, dir], { env }, (err, stdout, stderr) => {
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
  });
});

test('empty names and names of 256 bytes are skipped without an error', async () => {
  const dir = subdir('odd-names', { keep: 'file', 'made-long': 'file', 'made-empty': 'file', other: 'dir' });
  const got = await runScenario('listing', dir, { DIR_FAULT_LONG: 'made-long', DIR_FAULT_EMPTY: 'made-empty' });
  assert.deepEqual(got, { listing: { keep: 'file', other: 'dir' }, eof: true });
});

test('a failing fdopendir closes the duplicate', async () => {
  const dir = subdir('fdopendir');
  const got = await runScenario('open-fails', dir, { DIR_FAULT_FDOPENDIR: '1' });
  assert.deepEqual(got, { error: { code: 'ERR_NOT_DIRECTORY', message: 'directory fd is not a directory' }, leaked: [] });
});

test('terminating a worker while its read is on the worker thread', async () => {
  const dir = subdir('slow', { a: 'file', b: 'file' });
  const got = await runScenario('worker-terminated', dir, { DIR_FAULT_DELAY_MS: '100' });
  assert.deepEqual(got, { leaked: [] });
});
