// `cmake --install` of this build into a temporary prefix: the layout an application packager takes,
// what lands there loads and runs from there, and each installed package folder (the addons that work
// here and the host's) packs into a tarball that a fresh project installs without a compiler or a
// registry, and uses: the addons by name, the host deployed by examples/ship-host.mjs, which gets a
// token through it, and register-host through npx.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { listedFolder } from './listed-folder.mjs';
import { typecheck } from './typecheck.mjs';

const BUILD = process.env.OSTRANE_BUILD_DIR;
const CMAKE = process.env.CMAKE_COMMAND ?? 'cmake';
assert.ok(BUILD, 'OSTRANE_BUILD_DIR must name the build');
const PACKAGEDIR = process.env.OSTRANE_INSTALL_PACKAGEDIR ?? 'lib/ostrane';
// The build's own prebuild folder, as CMake names it: a universal macOS build's darwin-x64+arm64 is
// not the running Node.js's darwin-arm64.
const TUPLE = process.env.OSTRANE_PREBUILD_TUPLE;
assert.ok(TUPLE, 'OSTRANE_PREBUILD_TUPLE must name the build\'s prebuild folder');
const [TUPLE_OS, TUPLE_ARCHS] = TUPLE.split('-');
assert.ok(TUPLE_OS === process.platform && TUPLE_ARCHS.split('+').includes(process.arch),
          `this Node.js (${process.platform}-${process.arch}) cannot run a build for ${TUPLE}`);
// Only what works here is installed: the macOS addons are stand-ins elsewhere.
const ADDONS = process.platform === 'darwin' ? ['dir_cursor', 'input_control', 'notify_access'] : ['dir_cursor'];
const source = { input_control: 'native/macos/input_control', notify_access: 'native/macos/notify_access',
                 dir_cursor: 'native/posix/dir_cursor' };
const EXAMPLE = fileURLToPath(new URL('../examples/import-package.mjs', import.meta.url));
const SHIP_EXAMPLE = fileURLToPath(new URL('../examples/ship-host.mjs', import.meta.url));
// The host package: its JavaScript as written, and package.json.
const HOST_JS = fileURLToPath(new URL('../ostrane-native-host/package/', import.meta.url));
const HOST_FILES = [...fs.readdirSync(HOST_JS).filter((f) => /\.(js|mjs|d\.ts)$/.test(f)), 'package.json'].sort();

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

const folder = (name) => path.join(prefix, PACKAGEDIR, name);
const filesUnder = (dir) => fs.readdirSync(dir, { recursive: true, withFileTypes: true })
  .filter((e) => !e.isDirectory())
  .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name))).sort();
const packageFiles = (name) => (name === 'native-host'
  ? [...HOST_FILES, `prebuilds/${TUPLE}/ostrane-native-host`]
  : ['index.d.ts', 'index.js', 'index.mjs', 'package.json', `prebuilds/${TUPLE}/${name}.node`,
     'vendor/node-gyp-build/LICENSE', 'vendor/node-gyp-build/node-gyp-build.js']).sort();
const PACKAGES = [...ADDONS, 'native-host'];
const installedHost = () => path.join(folder('native-host'), 'prebuilds', TUPLE, 'ostrane-native-host');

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

test('lays out the addons that work here and the host as packages, nothing else', () => {
  const expected = PACKAGES.flatMap((p) => packageFiles(p).map((f) => `${PACKAGEDIR}/${p}/${f}`));
  assert.deepEqual(filesUnder(prefix), expected.sort(), 'nothing else, no stand-in');
  for (const a of ADDONS) {
    assert.equal(fs.readFileSync(path.join(folder(a), 'index.d.ts'), 'utf8'),
                 fs.readFileSync(path.join(source[a], 'index.d.ts'), 'utf8'));
  }
  for (const f of HOST_FILES.filter((f) => f !== 'package.json')) {
    assert.equal(fs.readFileSync(path.join(folder('native-host'), f), 'utf8'),
                 fs.readFileSync(path.join(HOST_JS, f), 'utf8'), f);
  }
  // Each says it runs on what its one prebuild folder serves.
  for (const p of PACKAGES) {
    const { os: system, cpu } = JSON.parse(fs.readFileSync(path.join(folder(p), 'package.json'), 'utf8'));
    assert.deepEqual({ system, cpu }, { system: [TUPLE_OS], cpu: TUPLE_ARCHS.split('+') }, p);
  }
  for (const file of [installedHost(), path.join(folder('native-host'), 'register-host.js')]) {
    assert.equal(fs.statSync(file).mode & 0o111, 0o111, `${file} is executable`);
  }
});

test('the installed addons load by folder and run from the prefix', async (t) => {
  const load = createRequire(import.meta.url);
  const loaded = Object.fromEntries(ADDONS.map((a) => [a, load(folder(a))]));
  assert.deepEqual(await listWith(loaded.dir_cursor, listedFolder(t)), ['notes.txt', 'photos']);
  if (process.platform === 'darwin') {
    assert.equal(typeof loaded.input_control.injectKey, 'function');
    assert.equal(typeof loaded.notify_access.getStatus, 'function');
  }
});

test('the installed host runs and looks for its configuration beside itself', () => {
  const host = installedHost();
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
  const r = spawnSync(path.join(folder('native-host'), 'register-host.js'), ['--help'], { encoding: 'utf8' });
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
  for (const p of PACKAGES) {
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work, folder(p)], work));
    assert.deepEqual(packed.files.map((f) => f.path).sort(), packageFiles(p), `${p}: what the tarball holds`);
    tarballs.push(path.join(work, packed.filename));
  }

  const project = path.join(work, 'app');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "app", "private": true }\n');
  npm(['install', ...tarballs], project);
  const manifest = JSON.parse(fs.readFileSync(path.join(project, 'package.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest.dependencies).sort(), PACKAGES.map((p) => `@ostrane/${p}`).sort());
  // Node.js as the tests start it (with the sanitizer runtime the addons need, where they have one).
  const run = (file, args = [], env = process.env) => {
    fs.copyFileSync(file, path.join(project, path.basename(file)));
    return spawnSync(process.execPath, [path.basename(file), ...args], { cwd: project, env, encoding: 'utf8' });
  };

  await t.test('the addons, by require() and from an ES module', async () => {
    const require = createRequire(path.join(project, 'package.json'));
    const dir = listedFolder(t);
    assert.deepEqual(await listWith(require('@ostrane/dir_cursor'), dir), ['notes.txt', 'photos']);
    assert.equal(require.resolve('@ostrane/dir_cursor'), path.join(project, 'node_modules/@ostrane/dir_cursor/index.js'));

    // The ES module example, run from the project as an application would.
    const r = run(EXAMPLE, [dir]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.stdout.split('\n').filter(Boolean).sort(), ['notes.txt', 'photos/']);
    assert.match(r.stderr, /default export is the same addon: true/);
  });

  await t.test('the host package, by require() and import: hostPath() is its executable host', () => {
    fs.writeFileSync(path.join(work, 'host-probe.mjs'), `
      import { createRequire } from 'node:module';
      import imported, { hostPath } from '@ostrane/native-host';
      const required = createRequire(import.meta.url)('@ostrane/native-host');
      console.log(JSON.stringify({ host: required.hostPath(), same: imported === required && hostPath === required.hostPath }));`);
    const r = run(path.join(work, 'host-probe.mjs'));
    assert.equal(r.status, 0, r.stderr);
    const { host, same } = JSON.parse(r.stdout);
    assert.ok(same, 'import and require() give the same module');
    assert.equal(host, path.join(project, 'node_modules/@ostrane/native-host/prebuilds', TUPLE, 'ostrane-native-host'));
    fs.accessSync(host, fs.constants.X_OK);
    assert.ok(fs.readFileSync(host).equals(fs.readFileSync(installedHost())));
  });

  await t.test('examples/ship-host.mjs deploys the host from the package and a browser-like run gets a token', () => {
    // A home of its own with one browser in use; deploy() writes and undeploy() removes only there.
    const home = path.join(work, 'home');
    const browser = process.platform === 'darwin' ? 'Library/Application Support/Chromium' : '.config/chromium';
    fs.mkdirSync(path.join(home, browser), { recursive: true });
    const env = { ...plainEnv, HOME: home }; // no addon here; the host brings its own sanitizer runtime
    for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'CHROME_CONFIG_HOME']) delete env[k];
    const r = run(SHIP_EXAMPLE, [], env);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const manifest = path.join(home, browser, 'NativeMessagingHosts/com.example.ostrane.json');
    assert.ok(r.stdout.includes(`\nbrowser: ${manifest} names ${home}/`), r.stdout);
    assert.match(r.stdout, /^browser: token received \(32 characters, the one the application issued\)/m);
    assert.match(r.stdout, /^undeploy: removed .*com\.example\.ostrane\.json$/m);
    assert.deepEqual(filesUnder(home), [], 'undeploy left no file behind');
  });

  await t.test('npx register-host runs the package\'s command', () => {
    const r = spawnSync('npx', ['register-host', '--help'], { cwd: project, env: npmEnv, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /^usage:/);
  });

  await t.test('TypeScript --strict, by package name and by the installed folder\'s path', () => {
    const folders = Object.fromEntries(PACKAGES.map((p) => [p, folder(p)]));
    const typed = typecheck(project, folders, plainEnv);
    assert.equal(typed.status, 0, typed.output);
  });
});
