// The packages' declarations compiled, not just read: strict consumers of every addon and of the host
// package in the build tree, CommonJS by package name and by folder path, and ES modules through the
// exports maps. Each
// consumer also holds misuses marked @ts-expect-error, so declarations that typed nothing would fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { typecheck } from './typecheck.mjs';

const PACKAGES = process.env.OSTRANE_PACKAGES_DIR;
assert.ok(PACKAGES, 'OSTRANE_PACKAGES_DIR must name the build tree packages');

test('every package type-checks with --strict', (t) => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-types-'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  const folders = {};
  fs.mkdirSync(path.join(project, 'node_modules/@ostrane'), { recursive: true });
  for (const name of fs.readdirSync(PACKAGES)) {
    folders[name] = path.join(PACKAGES, name);
    fs.symlinkSync(folders[name], path.join(project, 'node_modules/@ostrane', name));
  }
  assert.deepEqual(Object.keys(folders).sort(), ['dir_cursor', 'input_control', 'native-host', 'notify_access']);
  const r = typecheck(project, folders);
  assert.equal(r.status, 0, r.output);
  assert.deepEqual(r.files.map((f) => path.basename(f)).sort(), [
    'dir_cursor.by-folder.cts', 'dir_cursor.cts', 'esm.mts', 'input_control.by-folder.cts', 'input_control.cts',
    'native-host.by-folder.cts', 'native-host.cts', 'native-host.mts', 'notify_access.by-folder.cts',
    'notify_access.cts']);
});
