// scripts/merge-packages on this build's packages: each one, packed, merges with a hand-made build of
// the same package for another system into one package whose os/cpu name both; that package installs
// offline into a fresh project and works there, turns to the other system's file on that system, and
// where it holds nothing for a system, says what it holds. Then what the merge refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { listedFolder } from './listed-folder.mjs';

const PACKAGES_DIR = process.env.OSTRANE_PACKAGES_DIR;
assert.ok(PACKAGES_DIR, 'OSTRANE_PACKAGES_DIR must name the build\'s packages');
const MERGE = fileURLToPath(new URL('../scripts/merge-packages', import.meta.url));

// The packages that merge across systems: their folder in the build, the file each prebuild holds,
// what shows the installed package works, and an expression that makes it find its binary.
const PACKAGES = [
  { folder: 'dir_cursor', file: 'dir_cursor.node', probe: (name) => `require('${name}')`,
    works: async (pkg, t) => assert.deepEqual(await listWith(pkg, listedFolder(t)), ['notes.txt', 'photos']) },
  { folder: 'native-host', file: 'ostrane-native-host', probe: (name) => `console.log(require('${name}').hostPath())`,
    works: (pkg) => fs.accessSync(pkg.hostPath(), fs.constants.X_OK) },
];

// Tools run without the sanitizer runtime some builds preload into node; addons keep it.
const plainEnv = { ...process.env };
delete plainEnv.LD_PRELOAD;
for (const k of Object.keys(plainEnv)) if (k.startsWith('npm_config_')) delete plainEnv[k];

// The other system: a universal macOS build beside a Linux one, a Linux x64 build beside a macOS one.
const OTHER = process.platform === 'darwin'
  ? { tuple: 'linux-x64', os: ['linux'], cpu: ['x64'], libc: ['glibc'] }
  : { tuple: 'darwin-x64+arm64', os: ['darwin'], cpu: ['x64', 'arm64'] };
const HERE = `${process.platform}-${process.arch}`;

let work;
let npmEnv;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-merge-'));
  // An empty cache of its own and no network: everything must come from the tarballs.
  npmEnv = { ...plainEnv, npm_config_cache: path.join(work, 'cache'), npm_config_offline: 'true',
             npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' };
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

function npm(args, cwd) {
  const r = spawnSync('npm', args, { cwd, env: npmEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stderr}${r.stdout}`);
  return r.stdout;
}

const merge = (args) => spawnSync(process.execPath, [MERGE, ...args], { env: npmEnv, encoding: 'utf8' });

async function listWith(dirCursor, dir) {
  const fd = fs.openSync(dir, 'r');
  const cursor = dirCursor.open(fd);
  fs.closeSync(fd);
  const names = [];
  for await (const { name } of cursor) names.push(name);
  return names.sort();
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const writeJson = (file, value) => fs.writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);

// A copy of a package folder, its prebuilds replaced by `tuples` ({ tuple: bytes }) and its
// package.json edited; the file names are the package's own.
function variant(from, into, { tuples, file, edit }) {
  fs.cpSync(from, into, { recursive: true });
  if (tuples) {
    fs.rmSync(path.join(into, 'prebuilds'), { recursive: true });
    for (const [tuple, bytes] of Object.entries(tuples)) {
      fs.mkdirSync(path.join(into, 'prebuilds', tuple), { recursive: true });
      fs.writeFileSync(path.join(into, 'prebuilds', tuple, file), bytes, { mode: 0o755 });
    }
  }
  if (edit) {
    const manifest = readJson(path.join(into, 'package.json'));
    edit(manifest);
    writeJson(path.join(into, 'package.json'), manifest);
  }
  return into;
}

// Runs `code` in the project under node pretending to run on another platform and architecture.
function pretending(project, platform, arch, code) {
  const pretend = path.join(work, 'pretend.cjs');
  fs.writeFileSync(pretend, `Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });\n`);
  const r = spawnSync(process.execPath, ['--require', pretend, '-e', code],
                      { cwd: project, env: { ...process.env, npm_config_arch: '', npm_config_platform: '' }, encoding: 'utf8' });
  return `${r.stdout}${r.stderr}`;
}

for (const p of PACKAGES) {
  test(`${p.folder}: this build and another system's merge into one package that installs and loads`, async (t) => {
    const real = path.join(PACKAGES_DIR, p.folder);
    const { name, version } = readJson(path.join(real, 'package.json'));
    const dir = fs.mkdtempSync(path.join(work, `${p.folder}-`));

    // This build as the release has it, a tarball; the other system's as a folder.
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', dir, real], dir));
    const other = variant(real, path.join(dir, 'other'), {
      tuples: { [OTHER.tuple]: 'not a binary for this system' }, file: p.file,
      edit: (m) => {
        m.os = OTHER.os;
        m.cpu = OTHER.cpu;
        if (OTHER.libc) m.libc = OTHER.libc;
        else delete m.libc;
      },
    });
    const out = path.join(dir, 'merged');
    const r = merge(['--out', out, '--pack', dir, '--version', version, path.join(dir, packed.filename), other]);
    assert.equal(r.status, 0, r.stderr + r.stdout);
    const tarball = /packed (.+\.tgz)$/m.exec(r.stdout)?.[1];
    assert.ok(tarball && fs.existsSync(tarball), r.stdout);

    const here = fs.readdirSync(path.join(real, 'prebuilds'));
    const manifest = readJson(path.join(out, 'package.json'));
    assert.equal(manifest.version, version);
    const held = [...here, OTHER.tuple].sort();
    assert.deepEqual(fs.readdirSync(path.join(out, 'prebuilds')).sort(), held);
    assert.deepEqual([...manifest.os].sort(), [...new Set(held.map((h) => h.split('-')[0]))].sort());
    assert.deepEqual([...manifest.cpu].sort(), [...new Set(held.flatMap((h) => h.split('-')[1].split('+')))].sort());
    // npm would refuse a package naming a libc on macOS; the build's own libc goes.
    assert.equal(manifest.libc, undefined);
    // Everything outside prebuilds/ is this build's own, the loader included.
    for (const f of fs.readdirSync(real, { recursive: true })) {
      const from = path.join(real, f);
      if (f === 'package.json' || f.startsWith('prebuilds') || fs.statSync(from).isDirectory()) continue;
      assert.ok(fs.readFileSync(path.join(out, f)).equals(fs.readFileSync(from)), `${f} is the build's own`);
    }

    // A fresh project installs the merged tarball offline, then uses it by name.
    const project = path.join(dir, 'app');
    fs.mkdirSync(project);
    writeJson(path.join(project, 'package.json'), { name: 'app', private: true });
    npm(['install', tarball], project);
    const pkg = createRequire(path.join(project, 'package.json'))(name);
    await p.works(pkg, t);

    // npm's checks of os, cpu and libc pass on the other system too: told to assume it (--os, --cpu,
    // --libc), npm checks optional dependencies only, and leaves out one that fails them.
    const [otherPlatform, otherArchs] = OTHER.tuple.split('-');
    const elsewhere = path.join(dir, 'app-elsewhere');
    fs.mkdirSync(elsewhere);
    writeJson(path.join(elsewhere, 'package.json'), { name: 'app', private: true, optionalDependencies: { [name]: `file:${tarball}` } });
    npm(['install', '--os', otherPlatform, '--cpu', otherArchs.split('+').at(-1), ...(OTHER.libc ? ['--libc', OTHER.libc[0]] : [])],
        elsewhere);
    assert.ok(fs.existsSync(path.join(elsewhere, 'node_modules', name, 'prebuilds', OTHER.tuple, p.file)),
              `npm left ${name} out on ${otherPlatform}`);
    // There it turns to the other build's file; where it holds nothing, it says what it holds.
    const there = pretending(project, otherPlatform, otherArchs.split('+').at(-1), p.probe(name));
    assert.ok(there.includes(`prebuilds/${OTHER.tuple}/${p.file}`), there);
    const missingArch = ['arm64', 'x64', 'ia32'].find((a) => !here.some((h) => h.startsWith(`${process.platform}-`) &&
                                                                              h.split('-')[1].split('+').includes(a)));
    const refused = pretending(project, process.platform, missingArch, p.probe(name));
    assert.match(refused, new RegExp(`${name}: no \\w+ for ${process.platform}-${missingArch}: `));
    const holds = refused.slice(refused.indexOf('this package holds '));
    for (const h of held) assert.ok(holds.includes(`prebuilds/${h}/${p.file}`), `names prebuilds/${h}: ${refused}`);
    t.diagnostic(`${HERE}: ${held.join(' + ')}; elsewhere: ${refused.split('\n').find((l) => l.startsWith('Error: '))}`);
  });
}

test('a merge refuses packages that are not builds of one package, and says why', async (t) => {
  const real = path.join(PACKAGES_DIR, PACKAGES[0].folder);
  const file = PACKAGES[0].file;
  const { version } = readJson(path.join(real, 'package.json'));
  const dir = fs.mkdtempSync(path.join(work, 'refusals-'));
  const mac = { tuples: { 'darwin-x64+arm64': 'mac' }, file,
                edit: (m) => Object.assign(m, { os: ['darwin'], cpu: ['x64', 'arm64'] }) };
  const cases = [
    ['another version', { edit: (m) => (m.version = `${version}-next`) }, /different versions of .*: .* is 0\.\d+\.\d+, .* is .*-next/],
    ['another package', { edit: (m) => (m.name = '@ostrane/other') }, /different packages: .* is @ostrane\/\w+, .* is @ostrane\/other/],
    ['another description', { edit: (m) => (m.description += ' (stand-in)') }, /package\.json differs between .* in description/],
    ['a changed loader', { file, tuples: null, edit: null, loader: true }, /vendor\/node-gyp-build\/node-gyp-build\.js differs between/],
    ['the same platform, other bytes', { tuples: Object.fromEntries(fs.readdirSync(path.join(real, 'prebuilds'))
      .map((tuple) => [tuple, 'other bytes'])), file }, /prebuilds\/\S+ is in .* and .* with different contents/],
    ['a second folder for the same platform and architecture',
     { tuples: { 'darwin-arm64': 'mac' }, file, edit: (m) => Object.assign(m, { os: ['darwin'], cpu: ['arm64'] }), also: mac },
     /prebuilds\/darwin-x64\+arm64 and prebuilds\/darwin-arm64 both serve darwin-arm64/],
    ['os and cpu that do not say what it holds', { ...mac, edit: (m) => Object.assign(m, { os: ['darwin', 'linux'] }) },
     /package\.json says os \["darwin","linux"\], cpu .* but it holds prebuilds\/darwin-x64\+arm64/],
  ];
  for (const [what, variation, refusal] of cases) {
    const slug = what.replace(/\W+/g, '-');
    const inputs = [real];
    if (variation.also) inputs.push(variant(real, path.join(dir, `${slug}-also`), variation.also));
    const bad = variant(real, path.join(dir, slug), variation);
    if (variation.loader) fs.appendFileSync(path.join(bad, 'vendor/node-gyp-build/node-gyp-build.js'), '\n// patched\n');
    inputs.push(bad);
    const out = path.join(dir, `${slug}-out`);
    const r = merge(['--out', out, ...inputs]);
    assert.equal(r.status, 1, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, /^merge-packages: refused: /, what);
    assert.match(r.stderr, refusal, what);
    assert.equal(fs.existsSync(out), false, `${what}: nothing written`);
  }

  // The same build given twice is one build; a Linux-only merge keeps its libc.
  const out = path.join(dir, 'twice');
  const r = merge(['--out', out, real, real]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(readJson(path.join(out, 'package.json')).libc, readJson(path.join(real, 'package.json')).libc);
  t.diagnostic(`${cases.length} refusals`);
});
