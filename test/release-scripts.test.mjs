// The scripts a person runs by hand to make a release: scripts/setup refuses a Node.js older than 20
// before it installs anything; scripts/release-merge takes its paths from the folder it is run in,
// merges this build's packages, and refuses, packing nothing, a package it was not told how to treat,
// a macOS-only package built elsewhere, a prebuild that is not for the machine its folder names, and
// an output folder that already holds files; it fails when what it packed is not in its output;
// scripts/release-build runs its steps (CMake, CTest and npm stood in for) and names the skipped tests.
// All of it under the bash first on PATH, then again under bash 3.2, the macOS runners' /bin/bash:
// OSTRANE_BASH32, else build/bash-3.2/bash (scripts/build-bash32 makes it), else that part is skipped.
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
const { version } = JSON.parse(fs.readFileSync(path.join(PACKAGES_DIR, 'dir_cursor', 'package.json'), 'utf8'));

const env = { ...process.env };
for (const k of Object.keys(env)) if (k.startsWith('npm_config_') || k === 'LD_PRELOAD') delete env[k];

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-release-scripts-'));
  Object.assign(env, { npm_config_cache: path.join(work, 'cache'), npm_config_offline: 'true',
                       npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' });
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);
const bashVersion = (bash, extraEnv = {}) => {
  const r = spawnSync(bash, ['-c', 'echo "$BASH_VERSION"'], { env: { ...env, ...extraEnv }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
};

// bash 3.2: { bash } to run under, { skip } with the reason there is none, or { fault } when
// OSTRANE_BASH32 names something that is not one.
function findBash32() {
  const onPath = bashVersion('bash');
  if (onPath?.startsWith('3.2.')) return { skip: `the bash first on PATH is ${onPath} already` };
  const named = process.env.OSTRANE_BASH32;
  const bash = named || path.join(ROOT, 'build', 'bash-3.2', 'bash');
  if (!named && !fs.existsSync(bash)) {
    return { skip: 'no bash 3.2 (scripts/build-bash32 <bash 3.2 source folder> builds one into build/bash-3.2/bash; or set OSTRANE_BASH32)' };
  }
  const v = bashVersion(bash);
  if (!v?.startsWith('3.2.')) return { fault: `OSTRANE_BASH32=${bash} is ${v ? `bash ${v}` : 'not a runnable bash'}, not 3.2` };
  return { bash };
}

// ELF and Mach-O headers, as much of them as scripts/check-prebuilds reads.
const ELF_MACHINE = { x64: 62, arm64: 183 };
const MACHO_CPU = { x64: 0x01000007, arm64: 0x0100000c };
function elf(arch) {
  const b = Buffer.alloc(64);
  b.writeUInt32BE(0x7f454c46, 0);
  b[4] = 2; // 64-bit
  b[5] = 1; // little-endian
  b.writeUInt16LE(ELF_MACHINE[arch], 18);
  return b;
}
function macho(archs) {
  if (archs.length === 1) {
    const b = Buffer.alloc(32);
    b.writeUInt32LE(0xfeedfacf, 0);
    b.writeUInt32LE(MACHO_CPU[archs[0]], 4);
    return b;
  }
  const b = Buffer.alloc(8 + 20 * archs.length);
  b.writeUInt32BE(0xcafebabe, 0);
  b.writeUInt32BE(archs.length, 4);
  archs.forEach((a, i) => b.writeUInt32BE(MACHO_CPU[a], 8 + 20 * i));
  return b;
}

// A copy of the build's package `folder` (or a package of that name made up, for a macOS-only one)
// whose prebuilds are one folder, prebuilds/<tuple>/<file> holding `bytes`, its os/cpu saying so.
function variant(folder, file, tuple, bytes) {
  const dir = path.join(fs.mkdtempSync(path.join(work, `${folder}-`)), 'package');
  const built = path.join(PACKAGES_DIR, folder);
  if (fs.existsSync(built)) fs.cpSync(built, dir, { recursive: true });
  fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'prebuilds', tuple), { recursive: true });
  fs.writeFileSync(path.join(dir, 'prebuilds', tuple, file), bytes);
  const metaFile = path.join(dir, 'package.json');
  const meta = fs.existsSync(metaFile) ? JSON.parse(fs.readFileSync(metaFile, 'utf8')) : { name: `@ostrane/${folder}`, version };
  const [platform, archs] = tuple.split('-');
  // A package that names no system (the macOS addons, to install everywhere) stays so.
  if (meta.os !== undefined || !fs.existsSync(metaFile)) Object.assign(meta, { os: [platform], cpu: archs.split('+') });
  if (platform !== 'linux') delete meta.libc;
  fs.writeFileSync(metaFile, JSON.stringify(meta, null, 2));
  return dir;
}

// Packs a folder named "package" into dest as npm would name its tarball, with tar (npm takes seconds).
function tarball(dir, dest) {
  const { name } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  fs.mkdirSync(dest, { recursive: true });
  const file = path.join(dest, `${name.replace('@', '').replace('/', '-')}-${version}.tgz`);
  const r = spawnSync('tar', ['-czf', file, '-C', path.dirname(dir), 'package'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// The systems' folders the merges are given, made once for every shell: this build's packages as
// scripts/release-build leaves them, and beside them other systems', strays and wrong builds.
let folders;
function systemFolders() {
  if (folders) return folders;
  const dir = fs.mkdtempSync(path.join(work, 'systems-'));
  const here = path.join(dir, 'packages-here');
  fs.mkdirSync(here);
  for (const p of ['dir_cursor', 'native-host']) {
    const r = spawnSync('npm', ['pack', '--pack-destination', here, path.join(PACKAGES_DIR, p)], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  // The release's own shape: another system's build of the same packages, and a macOS-only package.
  const other = process.platform === 'darwin' ? { tuple: 'linux-x64', bytes: elf('x64') }
    : { tuple: 'darwin-x64+arm64', bytes: macho(['x64', 'arm64']) };
  const there = path.join(dir, 'packages-there');
  tarball(variant('dir_cursor', 'dir_cursor.node', other.tuple, other.bytes), there);
  tarball(variant('native-host', 'ostrane-native-host', other.tuple, other.bytes), there);
  tarball(variant('input_control', 'input_control.node', 'darwin-x64+arm64', macho(['x64', 'arm64'])), there);
  // A tarball of another package, built for Linux, beside this build's.
  const withStray = path.join(dir, 'packages-with-stray');
  fs.cpSync(here, withStray, { recursive: true });
  tarball(variant('stray', 'stray.node', 'linux-x64', 'a Linux build'), withStray);
  // Prebuilds whose files are not what their folder names: a build that ran on the wrong machine.
  for (const [tuple, bytes] of WRONG) tarball(variant('dir_cursor', 'dir_cursor.node', tuple, bytes), path.join(dir, `packages-wrong-${tuple}`));
  folders = dir;
  return dir;
}
const WRONG = [
  ['linux-arm64', elf('x64'), /prebuilds\/linux-arm64\/dir_cursor\.node is an ELF file for x64, not arm64/],
  ['linux-x64', macho(['x64']), /prebuilds\/linux-x64\/dir_cursor\.node is not an ELF file/],
  ['darwin-x64+arm64', macho(['x64']), /prebuilds\/darwin-x64\+arm64\/dir_cursor\.node holds the slices x64, not x64\+arm64/],
  ['darwin-arm64', elf('arm64'), /prebuilds\/darwin-arm64\/dir_cursor\.node is not a Mach-O file/],
];

// The suite, run with PATH as given: the scripts' `#!/usr/bin/env bash` finds the bash first on it.
async function suite(t, PATH) {
  const run = (file, args, cwd, extraEnv = {}) =>
    spawnSync(file, args, { cwd, env: { ...env, PATH, ...extraEnv }, encoding: 'utf8' });
  const base = fs.mkdtempSync(path.join(work, 'suite-'));
  const systems = systemFolders();
  for (const f of fs.readdirSync(systems)) fs.symlinkSync(path.join(systems, f), path.join(base, f));

  await t.test('setup stops at once, naming Node.js 20, when the node first on PATH is 18', () => {
    const bin = path.join(base, 'node18');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho v18.19.0\n', { mode: 0o755 });
    const r = run(script('setup'), [], base, { PATH: `${bin}:${PATH}` });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.equal(r.stdout, '', 'nothing installed first');
    const lines = r.stderr.trim().split('\n');
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], /^setup: Node\.js 20 or later is needed; .*\/node18\/node is v18\.19\.0/);
  });

  const merge = (args, extraEnv) => run(script('release-merge'), args, base, extraEnv);

  await t.test('merges into a relative --out under the folder it was run in', () => {
    const r = merge(['--out', 'dist', '--darwin-only', '', 'packages-here']);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const tarballs = [`ostrane-dir_cursor-${version}.tgz`, `ostrane-native-host-${version}.tgz`];
    assert.deepEqual(listing(path.join(base, 'dist')), ['SHA256SUMS', ...tarballs]);
    const sums = fs.readFileSync(path.join(base, 'dist', 'SHA256SUMS'), 'utf8');
    assert.deepEqual(sums.trim().split('\n').map((l) => l.split(/\s+/)[1]), tarballs);
    assert.equal(fs.existsSync(path.join(ROOT, 'dist')), false, 'nothing in the checkout');
  });

  await t.test('merges this build with another system\'s and a macOS-only package, each for the machines it names', () => {
    const r = merge(['--out', 'dist-both', '--darwin-only', 'input_control', 'packages-here', 'packages-there']);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.deepEqual(listing(path.join(base, 'dist-both')),
                     ['SHA256SUMS', ...['dir_cursor', 'input_control', 'native-host'].map((p) => `ostrane-${p}-${version}.tgz`)]);
  });

  const wrong = WRONG.map(([tuple, , refusal]) =>
    [`a ${tuple} prebuild that is not for it`, ['--across', 'dir_cursor', '--darwin-only', '', `packages-wrong-${tuple}`], refusal]);
  const cases = [
    ['a package named by neither list', ['--darwin-only', '', 'packages-with-stray'],
     /packages-with-stray\/ostrane-stray-.*\.tgz is @ostrane\/stray, named by neither --across \(dir_cursor,native-host\) nor --darwin-only \(\)/],
    ['a macOS-only package built for Linux', ['--darwin-only', 'stray', 'packages-with-stray'],
     /stray holds prebuilds\/linux-x64, not macOS builds alone/],
    ...wrong,
    ['an output folder that holds files', ['--darwin-only', '', 'packages-here'], /dist-refused is not empty/, 'stale.tgz'],
  ];
  for (const [what, args, refusal, stale] of cases) {
    await t.test(`refuses ${what}, packing nothing`, () => {
      const out = path.join(base, 'dist-refused');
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

  // CMake, CTest and npm stand-ins: release-build's own steps, in seconds rather than a whole build.
  await t.test('release-build configures, builds, tests, packs each package folder the install holds, and names the skipped tests', () => {
    const bin = path.join(base, 'build-tools');
    fs.mkdirSync(bin);
    const tools = {
      cmake: 'echo "cmake $*" >>"$TOOLS_LOG"\n[ "$1" != -S ] || mkdir -p "$4"\n' +
             '[ "$1" != --install ] || for p in dir_cursor/dir_cursor.node native-host/ostrane-native-host; do\n' +
             '  mkdir -p "$4/lib/ostrane/${p%/*}/prebuilds/linux-x64"; cp "$ELF_X64" "$4/lib/ostrane/${p%/*}/prebuilds/linux-x64/${p#*/}"\n' +
             'done',
      ctest: 'echo "ctest $*" >>"$TOOLS_LOG"\nprintf \'100%% tests passed, 0 tests failed out of 2\\n\\nThe following tests did not run:\\n\\t  2 - host_browser (Skipped)\\n\'',
      npm: 'echo "npm $*" >>"$TOOLS_LOG"\ntouch "$3/$(basename "$4").tgz"',
    };
    for (const [name, body] of Object.entries(tools)) fs.writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    const log = path.join(base, 'tools.log');
    const elfFile = path.join(base, 'elf-x64');
    fs.writeFileSync(elfFile, elf('x64'));
    // The arm64 leg builds for real only: the release runs it, and try-linux tries what it packs.
    const r = run(script('release-build'), ['build-here', 'packs', '-DX=1'], base,
                  { PATH: `${bin}:${PATH}`, TOOLS_LOG: log, GITHUB_ACTIONS: '', ELF_X64: elfFile, OSTRANE_RELEASE_CROSS: '0' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.deepEqual(listing(path.join(base, 'packs')), ['dir_cursor.tgz', 'native-host.tgz']);
    assert.match(r.stdout, /release-build: skipped on this system, so this build was not tried by them: host_browser/);
    const calls = fs.readFileSync(log, 'utf8');
    assert.match(calls, /^cmake -S .* -B build-here -G Ninja .*-DX=1$/m);
    assert.match(calls, /^ctest --test-dir build-here --output-on-failure -j \d+( -LE standin\|macos_real)?$/m);
  });

  await t.test('a script that cleans up on exit fails when an unset variable stops it, and cleans up', () => {
    const temp = fs.mkdtempSync(path.join(base, 'temp-'));
    const file = path.join(base, 'stops-early');
    fs.writeFileSync(file, `#!/usr/bin/env bash\nset -euo pipefail\n. "${script('lib/exit-trap.bash')}"\n` +
                           `remove_on_exit "${temp}"\nstep=\$never_set\nfinished\n`, { mode: 0o755 });
    const r = run(file, [], base);
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, /never_set: unbound variable/);
    assert.equal(fs.existsSync(temp), false);
  });

  await t.test('fails, listing no sums, when a package it packed is not in its output', () => {
    const bin = path.join(base, 'npm-packs-nothing');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'npm'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const r = merge(['--out', 'dist-unpacked', '--darwin-only', '', 'packages-here'], { PATH: `${bin}:${PATH}` });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, /dist-unpacked holds no ostrane-dir_cursor-.*\.tgz/);
    assert.deepEqual(listing(path.join(base, 'dist-unpacked')), []);
  });
}

test('release scripts, under the bash first on PATH', (t) => suite(t, env.PATH));

const bash32 = findBash32();
test('release scripts, under bash 3.2', { skip: bash32.skip }, async (t) => {
  assert.ok(!bash32.fault, bash32.fault);
  const dir = path.join(work, 'bash-3.2');
  fs.mkdirSync(dir);
  fs.symlinkSync(path.resolve(bash32.bash), path.join(dir, 'bash'));
  const PATH = `${dir}:${env.PATH}`;
  assert.match(bashVersion('bash', { PATH }), /^3\.2\./, 'the scripts find bash 3.2 first on PATH');

  await t.test('every bash script of the project parses', () => {
    const dirs = ['scripts', 'scripts/lib', '.github'].map((d) => path.join(ROOT, d));
    const scripts = dirs.flatMap((d) => fs.readdirSync(d).map((f) => path.join(d, f)))
      .filter((f) => fs.statSync(f).isFile() &&
                     (f.endsWith('.bash') || /^#!.*\bbash\b/.test(fs.readFileSync(f, 'utf8').split('\n', 1)[0])));
    assert.ok(scripts.length > 5, scripts.join(' '));
    for (const f of scripts) {
      const r = spawnSync(bash32.bash, ['-n', f], { encoding: 'utf8' });
      assert.equal(r.status, 0, `${f}: ${r.stderr}`);
    }
  });
  await suite(t, PATH);
});
