// `cmake --install` of this build into a temporary prefix: the layout an application packager takes,
// what lands there loads and runs from there, and each installed addon folder packs into a tarball
// that a fresh project installs without a compiler or a registry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { typecheck } from './typecheck.mjs';

const BUILD = process.env.OSTRANE_BUILD_DIR;
const CMAKE = process.env.CMAKE_COMMAND ?? 'cmake';
assert.ok(BUILD, 'OSTRANE_BUILD_DIR must name the build');
const HOSTDIR = process.env.OSTRANE_INSTALL_HOSTDIR ?? 'libexec/ostrane';
const ADDONDIR = process.env.OSTRANE_INSTALL_ADDONDIR ?? 'lib/ostrane';
const SHAREDIR = process.env.OSTRANE_INSTALL_SHAREDIR ?? 'share/ostrane';
// Only what works here is installed: the macOS addons are stand-ins elsewhere.
const ADDONS = process.platform === 'darwin' ? ['dir_cursor', 'input_control', 'notify_access'] : ['dir_cursor'];
const source = { input_control: 'native/macos/input_control', notify_access: 'native/macos/notify_access',
                 dir_cursor: 'native/posix/dir_cursor' };
const EXAMPLE = fileURLToPath(new URL('../examples/import-package.mjs', import.meta.url));

// Tools and the sanitized host carry or need no preloaded sanitizer runtime.
const plainEnv = { ...process.env };
delete plainEnv.LD_PRELOAD;

let prefix;
before(() => {
  prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-install-'));
  const r = spawnSync(CMAKE, ['--install', BUILD, '--prefix', prefix], { env: plainEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);
});
after(() => fs.rmSync(prefix, { recursive: true, force: true }));

const folder = (addon) => path.join(prefix, ADDONDIR, addon);
const filesUnder = (dir) => fs.readdirSync(dir, { recursive: true, withFileTypes: true })
  .filter((e) => !e.isDirectory())
  .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name))).sort();
const packageFiles = (addon) => ['index.d.ts', 'index.js', 'index.mjs', 'package.json',
  `prebuilds/${process.platform}-${process.arch}/${addon}.node`,
  'vendor/node-gyp-build/LICENSE', 'vendor/node-gyp-build/node-gyp-build.js'];

// A directory with known entries for the addon to list.
function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-listed-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'notes.txt'), '');
  fs.mkdirSync(path.join(dir, 'photos'));
  return dir;
}

async function listWith(dirCursor, dir) {
  const fd = fs.openSync(dir, 'r');
  const cursor = dirCursor.open(fd);
  fs.closeSync(fd);
  const names = [];
  for (let batch = { eof: false }; !batch.eof;) {
    batch = await cursor.read(8);
    names.push(...batch.entries.map((e) => e.name));
  }
  cursor.close();
  return names.sort();
}

test('lays out the host, the addons that work here as packages, and the scripts', () => {
  const files = filesUnder(prefix);
  const expected = [`${HOSTDIR}/ostrane-native-host`];
  for (const a of ADDONS) expected.push(...packageFiles(a).map((f) => `${ADDONDIR}/${a}/${f}`));
  const scripts = files.filter((f) => f.startsWith(`${SHAREDIR}/`));
  assert.deepEqual(scripts, ['check.js', 'deploy.js', 'host-path.js', 'index.d.ts', 'index.js', 'index.mjs', 'register-host.js'].map((f) => `${SHAREDIR}/${f}`));
  assert.deepEqual(files.filter((f) => !scripts.includes(f)), expected.sort(), 'nothing else, no stand-in');
  for (const a of ADDONS) {
    assert.equal(fs.readFileSync(path.join(folder(a), 'index.d.ts'), 'utf8'),
                 fs.readFileSync(path.join(source[a], 'index.d.ts'), 'utf8'));
  }
  const mode = fs.statSync(path.join(prefix, HOSTDIR, 'ostrane-native-host')).mode;
  assert.equal(mode & 0o111, 0o111, 'the host is executable');
});

test('the installed addons load by folder and run from the prefix', async (t) => {
  const load = createRequire(import.meta.url);
  const loaded = Object.fromEntries(ADDONS.map((a) => [a, load(folder(a))]));
  assert.deepEqual(await listWith(loaded.dir_cursor, fixture(t)), ['notes.txt', 'photos']);
  if (process.platform === 'darwin') {
    assert.equal(typeof loaded.input_control.injectKey, 'function');
    assert.equal(typeof loaded.notify_access.getStatus, 'function');
  }
});

test('the installed host runs and looks for its configuration beside itself', () => {
  const host = path.join(prefix, HOSTDIR, 'ostrane-native-host');
  const body = Buffer.from('{"kind":"token"}');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  const r = spawnSync(host, [], { input: Buffer.concat([head, body]), env: plainEnv });
  assert.equal(r.status, 1);
  const reply = JSON.parse(r.stdout.subarray(4).toString('utf8'));
  assert.equal(reply.ok, false);
  assert.match(reply.error, /^host not configured: /);
  assert.ok(reply.error.includes(`${host}.json`), reply.error);
});

test('the installed registration command runs from the prefix, beside the module it uses', () => {
  const r = spawnSync(process.execPath, [path.join(prefix, SHAREDIR, 'register-host.js'), '--help'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^usage:/);
});

test('npm pack of each installed folder installs into a fresh project, offline, and is used by name', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-pack-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // An empty cache of its own: nothing may come from a registry, nor from what an earlier run cached.
  const npmEnv = { ...plainEnv, npm_config_cache: path.join(work, 'cache'), npm_config_offline: 'true',
                   npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' };
  const npm = (args, cwd) => {
    const r = spawnSync('npm', args, { cwd, env: npmEnv, encoding: 'utf8' });
    assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stderr}${r.stdout}`);
    return r.stdout;
  };

  const tarballs = [];
  for (const a of ADDONS) {
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work, folder(a)], work));
    assert.deepEqual(packed.files.map((f) => f.path).sort(), packageFiles(a), `${a}: what the tarball holds`);
    tarballs.push(path.join(work, packed.filename));
  }

  const project = path.join(work, 'app');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "app", "private": true }\n');
  npm(['install', ...tarballs], project);
  const manifest = JSON.parse(fs.readFileSync(path.join(project, 'package.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest.dependencies).sort(), ADDONS.map((a) => `@ostrane/${a}`));

  const require = createRequire(path.join(project, 'package.json'));
  const dir = fixture(t);
  assert.deepEqual(await listWith(require('@ostrane/dir_cursor'), dir), ['notes.txt', 'photos']);
  assert.equal(require.resolve('@ostrane/dir_cursor'), path.join(project, 'node_modules/@ostrane/dir_cursor/index.js'));

  // The ES module example, run from the project as an application would.
  fs.copyFileSync(EXAMPLE, path.join(project, 'import-package.mjs'));
  const r = spawnSync(process.execPath, ['import-package.mjs', dir], { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout.split('\n').filter(Boolean).sort(), ['notes.txt', 'photos/']);
  assert.match(r.stderr, /default export is the same addon: true/);

  // TypeScript --strict, by package name in the project and by the installed folder's path.
  const folders = Object.fromEntries(ADDONS.map((a) => [a, folder(a)]));
  const typed = typecheck(project, folders, plainEnv);
  assert.equal(typed.status, 0, typed.output);
});
