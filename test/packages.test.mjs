// The build tree's addon folders are npm packages: each loads with require() by folder and by name
// and with import through its exports map, and the loader says which file it looked for when the
// package holds no binary for this system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const PACKAGES = process.env.OSTRANE_PACKAGES_DIR;
const ADDONS_DIR = process.env.OSTRANE_ADDON_DIR;
assert.ok(PACKAGES && ADDONS_DIR, 'OSTRANE_PACKAGES_DIR and OSTRANE_ADDON_DIR must name the build');
const ADDONS = ['dir_cursor', 'input_control', 'notify_access'];
const load = createRequire(import.meta.url);
const here = `${process.platform}-${process.arch}`;

function tempDir(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ostrane-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('each folder is a package whose require() gives the built addon', () => {
  assert.deepEqual(fs.readdirSync(PACKAGES).sort(), ADDONS);
  for (const addon of ADDONS) {
    const folder = path.join(PACKAGES, addon);
    const meta = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
    assert.equal(meta.name, `@ostrane/${addon}`);
    assert.equal(meta.version, load('../package.json').version);
    assert.equal(meta.main, 'index.js');
    assert.equal(meta.types, 'index.d.ts');
    assert.deepEqual(meta.exports['.'], { types: './index.d.ts', import: './index.mjs', default: './index.js' });
    assert.ok(meta.os.includes(process.platform) && meta.cpu.includes(process.arch), `${addon}: ${meta.os} ${meta.cpu}`);
    const exported = load(folder);
    const built = load(path.join(ADDONS_DIR, `${addon}.node`));
    assert.deepEqual(Object.keys(exported).sort(), Object.keys(built).sort(), addon);
    for (const key of Object.keys(exported)) assert.equal(typeof exported[key], 'function', `${addon}.${key}`);
  }
});

test('by name, require() and import give the same addon, every function a named export', (t) => {
  const project = tempDir(t, 'consumer');
  fs.mkdirSync(path.join(project, 'node_modules/@ostrane'), { recursive: true });
  for (const addon of ADDONS) {
    fs.symlinkSync(path.join(PACKAGES, addon), path.join(project, 'node_modules/@ostrane', addon));
  }
  fs.writeFileSync(path.join(project, 'probe.mjs'), `
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const report = {};
    for (const addon of ${JSON.stringify(ADDONS)}) {
      const name = '@ostrane/' + addon;
      const required = require(name);
      const imported = await import(name);
      report[addon] = {
        same: imported.default === required,
        required: Object.keys(required).sort(),
        named: Object.keys(imported).filter((k) => k !== 'default').sort(),
        bound: Object.keys(required).every((k) => imported[k] === required[k]),
      };
    }
    console.log(JSON.stringify(report));`);
  const r = spawnSync(process.execPath, ['probe.mjs'], { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  for (const addon of ADDONS) {
    const { same, required, named, bound } = report[addon];
    assert.ok(same && bound, addon);
    assert.deepEqual(named, required, `${addon}: index.mjs names what the addon exports`);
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
        return true;
      });
    });
  }
});
