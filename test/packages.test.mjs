// The build tree's addon folders are npm packages: each loads with require() by folder and by name
// and with import through its exports map, and the loader says which file it looked for when the
// package holds no binary for this system. So is the host's: @ostrane/native-host carries the built
// host, its hostPath() finds it for this system (or says what it missed), register-host is its bin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { typecheck } from './typecheck.mjs';

const PACKAGES = process.env.OSTRANE_PACKAGES_DIR;
const ADDONS_DIR = process.env.OSTRANE_ADDON_DIR;
assert.ok(PACKAGES && ADDONS_DIR, 'OSTRANE_PACKAGES_DIR and OSTRANE_ADDON_DIR must name the build');
const ADDONS = ['dir_cursor', 'input_control', 'notify_access'];
const HOST_PACKAGE = path.join(PACKAGES, 'native-host');
const HOST_BIN = path.join(process.env.OSTRANE_BUILD_DIR, 'ostrane-native-host', 'ostrane-native-host');
const ROOT_META = JSON.parse(fs.readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
const load = createRequire(import.meta.url);
const here = `${process.platform}-${process.arch}`;
// The build's prebuild folder, as CMake names it (darwin-x64+arm64 for a universal build).
const TUPLE = process.env.OSTRANE_PREBUILD_TUPLE;
assert.ok(TUPLE, 'OSTRANE_PREBUILD_TUPLE must name the build\'s prebuild folder');

const MACOS_ONLY = ['@ostrane/input_control', '@ostrane/notify_access'];

function tempDir(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ostrane-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// What every package.json says alike: name, version, entries, the system it runs on and the Node.js
// floor, the project's own.
function checkMeta(folder, name) {
  const meta = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  assert.equal(meta.name, name);
  assert.equal(meta.version, ROOT_META.version);
  assert.equal(meta.main, 'index.js');
  assert.equal(meta.types, 'index.d.ts');
  assert.deepEqual(meta.exports, { '.': { types: './index.d.ts', import: './index.mjs', default: './index.js' },
                                   './package.json': './package.json' });
  // The build's own prebuild folder, the only one, and os/cpu that name what it serves; the macOS
  // addons name none, so that npm installs them everywhere and their declarations resolve there.
  assert.deepEqual(fs.readdirSync(path.join(folder, 'prebuilds')), [TUPLE], name);
  if (MACOS_ONLY.includes(name)) {
    assert.deepEqual(['os', 'cpu', 'libc'].filter((k) => k in meta), [], name);
  } else {
    assert.deepEqual({ os: meta.os, cpu: meta.cpu }, { os: [TUPLE.split('-')[0]], cpu: TUPLE.split('-')[1].split('+') }, name);
  }
  assert.deepEqual(meta.engines, ROOT_META.engines);
  assert.equal(ROOT_META.engines.node, '>=20');
  return meta;
}

test('each folder is a package whose require() gives the built addon', () => {
  assert.deepEqual(fs.readdirSync(PACKAGES).sort(), [...ADDONS, 'native-host'].sort());
  for (const addon of ADDONS) {
    const folder = path.join(PACKAGES, addon);
    checkMeta(folder, `@ostrane/${addon}`);
    const exported = load(folder);
    const built = load(path.join(ADDONS_DIR, `${addon}.node`));
    assert.deepEqual(Object.keys(exported).sort(), Object.keys(built).sort(), addon);
    for (const key of Object.keys(exported)) assert.equal(typeof exported[key], 'function', `${addon}.${key}`);
  }
});

test('by name, require() and import give the same module, every export by name; ES modules by <folder>/index.mjs too', (t) => {
  const project = tempDir(t, 'consumer');
  fs.mkdirSync(path.join(project, 'node_modules/@ostrane'), { recursive: true });
  const packages = [...ADDONS, 'native-host'];
  for (const name of packages) {
    fs.symlinkSync(path.join(PACKAGES, name), path.join(project, 'node_modules/@ostrane', name));
  }
  fs.writeFileSync(path.join(project, 'probe.mjs'), `
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const report = {};
    for (const addon of ${JSON.stringify(packages)}) {
      const name = '@ostrane/' + addon;
      const required = require(name);
      const imported = await import(name);
      report[addon] = {
        // ES modules cannot import a folder; its index.mjs they can.
        same: imported.default === required
          && (await import(new URL('node_modules/' + name + '/index.mjs', import.meta.url))).default === required,
        required: Object.keys(required).sort(),
        named: Object.keys(imported).filter((k) => k !== 'default').sort(),
        bound: Object.keys(required).every((k) => imported[k] === required[k]),
      };
    }
    console.log(JSON.stringify(report));`);
  const r = spawnSync(process.execPath, ['probe.mjs'], { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  for (const addon of packages) {
    const { same, required, named, bound } = report[addon];
    assert.ok(same && bound, addon);
    assert.deepEqual(named, required, `${addon}: index.mjs names what index.js exports`);
  }
});

test('the loader takes the folder for this platform, one naming several architectures, or says what it missed', async (t) => {
  const cases = [
    { tuple: here, loads: true },
    { tuple: `${process.platform}-${process.arch === 'arm64' ? 'x64' : 'arm64'}+${process.arch}`, loads: true },
    { tuple: `${process.platform === 'darwin' ? 'linux' : 'darwin'}-${process.arch}`, loads: false },
    { tuple: `${process.platform}-${process.arch === 's390x' ? 'riscv64' : 's390x'}`, loads: false },
    { tuple: null, loads: false },
  ];
  const root = tempDir(t, 'loader');
  for (const [i, c] of cases.entries()) {
    await t.test(c.tuple ?? 'no prebuilds', () => {
      const folder = path.join(root, String(i));
      fs.cpSync(path.join(PACKAGES, 'dir_cursor'), folder, { recursive: true });
      fs.rmSync(path.join(folder, 'prebuilds'), { recursive: true });
      if (c.tuple) {
        fs.mkdirSync(path.join(folder, 'prebuilds', c.tuple), { recursive: true });
        fs.copyFileSync(path.join(ADDONS_DIR, 'dir_cursor.node'), path.join(folder, 'prebuilds', c.tuple, 'dir_cursor.node'));
      }
      if (c.loads) {
        assert.equal(typeof load(folder).open, 'function');
        return;
      }
      assert.throws(() => load(folder), (e) => {
        assert.ok(e.message.startsWith(`@ostrane/dir_cursor: no binary for ${here}: looked for ` +
                                       `${path.join(folder, 'prebuilds', here, '*.node')} `), e.message);
        assert.ok(e.message.endsWith(c.tuple ? `holds prebuilds/${c.tuple}/dir_cursor.node` : 'holds no binary'), e.message);
        assert.match(e.cause.message, /^No native build was found/);
        assert.equal(e.code, 'ERR_OSTRANE_NO_BINARY');
        return true;
      });
    });
  }
});

test('the host package carries the built host, which hostPath() finds, and register-host as its command', () => {
  const meta = checkMeta(HOST_PACKAGE, '@ostrane/native-host');
  assert.deepEqual(meta.bin, { 'register-host': 'register-host.js' });
  const { hostPath } = load(HOST_PACKAGE);
  const host = hostPath();
  assert.ok(fs.readFileSync(host).equals(fs.readFileSync(HOST_BIN)), `${host} is the built host`);
  fs.accessSync(host, fs.constants.X_OK);
  // Everything built for this system lies under prebuilds/<tuple>/; the rest is what "files" names.
  const files = fs.readdirSync(HOST_PACKAGE, { recursive: true, withFileTypes: true }).filter((e) => !e.isDirectory())
    .map((e) => path.relative(HOST_PACKAGE, path.join(e.parentPath ?? e.path, e.name))).sort();
  const listed = meta.files.filter((f) => f !== 'prebuilds/');
  assert.deepEqual(files, [...listed, 'package.json', path.relative(HOST_PACKAGE, host)].sort());
  assert.match(path.relative(HOST_PACKAGE, host), /^prebuilds\/[a-z0-9]+-[a-z0-9+]+\/ostrane-native-host$/);
  // The command runs by its own path, as npm's bin link starts it.
  const r = spawnSync(path.join(HOST_PACKAGE, meta.bin['register-host']), ['--help'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^usage:/);
});

test('hostPath() takes the folder for the system, one naming several architectures, in app.asar.unpacked under Electron, or says what it missed', async (t) => {
  const { hostPath } = load(HOST_PACKAGE);
  const cases = [
    { system: 'linux-x64', tuples: ['linux-x64'], found: 'linux-x64' },
    { system: 'darwin-arm64', tuples: ['darwin-x64+arm64'], found: 'darwin-x64+arm64' },
    { system: 'darwin-x64', tuples: ['darwin-arm64', 'darwin-x64+arm64'], found: 'darwin-x64+arm64' },
    { system: 'darwin-arm64', tuples: ['darwin-x64', 'linux-arm64'], found: null },
    { system: 'linux-x64', tuples: ['linux-x64-empty'], found: null },
    { system: 'linux-arm64', tuples: [], found: null },
    { system: 'darwin-x64', tuples: ['darwin-x64'], found: 'darwin-x64', asar: true },
    { system: 'darwin-arm64', tuples: ['darwin-x64+arm64'], found: null, asar: true, packedOnly: true },
  ];
  const root = tempDir(t, 'host-path');
  for (const [i, c] of cases.entries()) {
    await t.test(`${c.system} from ${c.tuples.join(', ') || 'no prebuilds'}${c.asar ? ' inside app.asar' : ''}`, () => {
      const [platform, arch] = c.system.split('-');
      // An application bundle's Resources: the package read through app.asar, its files unpacked beside.
      const resources = path.join(root, String(i), 'Resources');
      const inside = path.join(c.asar ? 'app.asar' : 'app', 'node_modules/@ostrane/native-host');
      const real = path.join(resources, inside.replace(/^app\.asar/, 'app.asar.unpacked'));
      // Left in the archive only, as when the packager was not told to unpack it.
      const holder = c.packedOnly ? path.join(resources, inside) : real;
      for (const tuple of c.tuples) {
        const folder = path.join(holder, 'prebuilds', tuple.replace(/-empty$/, ''));
        fs.mkdirSync(folder, { recursive: true });
        if (!tuple.endsWith('-empty')) fs.writeFileSync(path.join(folder, 'ostrane-native-host'), '', { mode: 0o755 });
      }
      const packageDir = path.join(resources, inside);
      if (c.found) {
        assert.equal(hostPath({ platform, arch, packageDir }), path.join(real, 'prebuilds', c.found, 'ostrane-native-host'));
        return;
      }
      assert.throws(() => hostPath({ platform, arch, packageDir }), (e) => {
        assert.equal(e.code, 'ERR_NO_HOST_BINARY');
        if (c.packedOnly) {
          assert.match(e.message, /is inside app\.asar, where no other program can run it, .* \(asarUnpack: "node_modules\/@ostrane\/\*\/prebuilds\/\*\*"\)$/);
          return true;
        }
        assert.ok(e.message.startsWith(`@ostrane/native-host: no host for ${c.system}: looked for ` +
                                       `${path.join(real, 'prebuilds', c.system, 'ostrane-native-host')} `), e.message);
        const held = c.tuples.filter((x) => !x.endsWith('-empty')).map((x) => `prebuilds/${x}/ostrane-native-host`);
        assert.ok(e.message.endsWith(`this package holds ${held.join(', ') || 'no host'}`), e.message);
        return true;
      });
    });
  }
});

test('a macOS addon built for macOS installs here with npm, its declarations resolve, and loading it says what it holds', {
  skip: process.platform === 'darwin' && 'on macOS the package holds a build for this system',
}, (t) => {
  const work = tempDir(t, 'macos-only');
  const built = path.join(work, 'built');
  fs.cpSync(path.join(PACKAGES, 'input_control'), built, { recursive: true, dereference: true });
  fs.renameSync(path.join(built, 'prebuilds', TUPLE), path.join(built, 'prebuilds', 'darwin-x64+arm64'));
  const npm = (args, cwd) => {
    const r = spawnSync('npm', args, { cwd, encoding: 'utf8', env: { ...process.env, npm_config_cache: path.join(work, 'cache'),
      npm_config_offline: 'true', npm_config_audit: 'false', npm_config_fund: 'false', LD_PRELOAD: '' } });
    assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stderr}${r.stdout}`);
    return r.stdout.trim();
  };
  const tarball = path.join(work, npm(['pack', '--silent', '--pack-destination', work, built], work));
  const project = path.join(work, 'app');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'),
                   JSON.stringify({ name: 'app', private: true, dependencies: { '@ostrane/input_control': `file:${tarball}` } }));
  npm(['install'], project);
  const installed = path.join(project, 'node_modules/@ostrane/input_control');
  const r = typecheck(project, { input_control: installed });
  assert.equal(r.status, 0, r.output);
  assert.throws(() => createRequire(path.join(project, 'index.js'))('@ostrane/input_control'), (e) => {
    assert.equal(e.code, 'ERR_OSTRANE_NO_BINARY');
    assert.match(e.message, new RegExp(`^@ostrane/input_control: no binary for ${here}: .* holds prebuilds/darwin-x64\\+arm64/input_control\\.node$`));
    return true;
  });
});
