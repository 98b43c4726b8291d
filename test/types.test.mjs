// The addons' declarations compiled, not just read: strict consumers of every addon in the build tree,
// CommonJS by package name and by folder path, and an ES module through the exports maps. Each
// consumer also holds misuses marked @ts-expect-error, so declarations that typed nothing would fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { typecheck } from './typecheck.mjs';

const PACKAGES = process.env.OSTRANE_PACKAGES_DIR;
assert.ok(PACKAGES, 'OSTRANE_PACKAGES_DIR must name the build tree packages');

test('every addon type-checks with --strict through its package', (t) => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-types-'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  const folders = {};
  fs.mkdirSync(path.join(project, 'node_modules/@ostrane'), { recursive: true });
  for (const addon of fs.readdirSync(PACKAGES)) {
    folders[addon] = path.join(PACKAGES, addon);
    fs.symlinkSync(folders[addon], path.join(project, 'node_modules/@ostrane', addon));
  }
  assert.deepEqual(Object.keys(folders).sort(), ['dir_cursor', 'input_control', 'notify_access']);
  const r = typecheck(project, folders);
  assert.equal(r.status, 0, r.output);
  assert.equal(r.files.length, 7);
});
