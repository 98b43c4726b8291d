// The scripts a person runs by hand to make a release: scripts/setup refuses a Node.js older than 20
// before it installs anything; scripts/release-merge takes its paths from the folder it is run in,
// merges this build's packages, and refuses, packing nothing, a package it was not told how to treat,
// a macOS-only package built elsewhere, and an output folder that already holds files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGES_DIR = process.env.OSTRANE_PACKAGES_DIR;
assert.ok(PACKAGES_DIR, 'OSTRANE_PACKAGES_DIR must name the build\'s packages');
const script = (name) => fileURLToPath(new URL(`../scripts/${name}`, import.meta.url));
const ROOT = fileURLToPath(new URL('..', import.meta.url));

const env = { ...process.env };
for (const k of Object.keys(env)) if (k.startsWith('npm_config_') || k === 'LD_PRELOAD') delete env[k];

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-release-scripts-'));
  Object.assign(env, { npm_config_cache: path.join(work, 'cache'), npm_config_offline: 'true',
                       npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' });
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const run = (file, args, cwd, extraEnv = {}) => spawnSync(file, args, { cwd, env: { ...env, ...extraEnv }, encoding: 'utf8' });
const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

test('setup stops at once, naming Node.js 20, when the node first on PATH is 18', () => {
  const bin = path.join(work, 'node18');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho v18.19.0\n', { mode: 0o755 });
  const r = run(script('setup'), [], work, { PATH: `${bin}:${process.env.PATH}` });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.equal(r.stdout, '', 'nothing installed first');
  const lines = r.stderr.trim().split('\n');
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /^setup: Node\.js 20 or later is needed; .*\/node18\/node is v18\.19\.0/);
});

test('release-merge, run from another folder, takes its paths there and refuses what it was not told of', async (t) => {
  const { version } = JSON.parse(fs.readFileSync(path.join(PACKAGES_DIR, 'dir_cursor', 'package.json'), 'utf8'));
  // One system's folder as scripts/release-build leaves it: this build's packages that merge across systems.
  const system = path.join(work, 'packages-here');
  fs.mkdirSync(system);
  for (const p of ['dir_cursor', 'native-host']) {
    const r = run('npm', ['pack', '--pack-destination', system, path.join(PACKAGES_DIR, p)], work);
    assert.equal(r.status, 0, r.stderr);
  }
  const merge = (args) => run(script('release-merge'), args, work);

  await t.test('merges into a relative --out under the folder it was run in', () => {
    const r = merge(['--out', 'dist', '--darwin-only', '', 'packages-here']);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const tarballs = [`ostrane-dir_cursor-${version}.tgz`, `ostrane-native-host-${version}.tgz`];
    assert.deepEqual(listing(path.join(work, 'dist')), ['SHA256SUMS', ...tarballs]);
    const sums = fs.readFileSync(path.join(work, 'dist', 'SHA256SUMS'), 'utf8');
    assert.deepEqual(sums.trim().split('\n').map((l) => l.split(/\s+/)[1]), tarballs);
    assert.equal(fs.existsSync(path.join(ROOT, 'dist')), false, 'nothing in the checkout');
  });

  // A tarball of another package, built for Linux, beside the others.
  const stray = path.join(work, 'stray');
  fs.mkdirSync(path.join(stray, 'prebuilds/linux-x64'), { recursive: true });
  fs.writeFileSync(path.join(stray, 'prebuilds/linux-x64/stray.node'), 'a Linux build');
  fs.writeFileSync(path.join(stray, 'package.json'),
                   JSON.stringify({ name: '@ostrane/stray', version, os: ['linux'], cpu: ['x64'] }));
  const withStray = path.join(work, 'packages-with-stray');
  fs.cpSync(system, withStray, { recursive: true });
  assert.equal(run('npm', ['pack', '--pack-destination', withStray, stray], work).status, 0);

  const cases = [
    ['a package named by neither list', ['--darwin-only', '', 'packages-with-stray'],
     /packages-with-stray\/ostrane-stray-.*\.tgz is @ostrane\/stray, named by neither --across \(dir_cursor,native-host\) nor --darwin-only \(\)/],
    ['a macOS-only package built for Linux', ['--darwin-only', 'stray', 'packages-with-stray'],
     /stray is for \["linux"\], not macOS alone/],
    ['an output folder that holds files', ['--darwin-only', '', 'packages-here'], /dist-refused is not empty/, 'stale.tgz'],
  ];
  for (const [what, args, refusal, stale] of cases) {
    await t.test(`refuses ${what}, packing nothing`, () => {
      const out = path.join(work, 'dist-refused');
      fs.rmSync(out, { recursive: true, force: true });
      if (stale) {
        fs.mkdirSync(out);
        fs.writeFileSync(path.join(out, stale), '');
      }
      const r = merge(['--out', 'dist-refused', ...args]);
      assert.equal(r.status, 1, r.stdout + r.stderr);
      assert.match(r.stderr, refusal);
      assert.deepEqual(listing(out), stale ? [stale] : []);
    });
  }
});
