// deploy() when a browser's folder is broken, taken over or reached through links: the deployment
// and every other browser are still served, and nothing another user owns is kept as ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pkg, setup, readJson, mode } from './fixture.mjs';

const { deploy, undeploy, defaultDir, InputError, HOST_FILE } = pkg;
const OTHER = 12345;
const CHROMIUM = '.config/chromium/NativeMessagingHosts';
const CHROME = '.config/google-chrome/NativeMessagingHosts';
const FIREFOX = '.mozilla/native-messaging-hosts';
const manifestIn = (home, folder) => path.join(home, folder, 'com.ostrane.bridge.json');

test('one broken browser folder refuses that browser alone: the configuration and the others are written', () => {
  // [what, how to break Chrome's side, the code, the reason expected]
  const cases = [
    ['a file of our name that is not JSON', (home) => fs.writeFileSync(manifestIn(home, CHROME), '{'),
     'ERR_OSTRANE_NOT_OURS', /is not ours to replace: it is not JSON$/],
    ['a manifest of another name', (home) => fs.writeFileSync(manifestIn(home, CHROME), '{"name":"com.other"}'),
     'ERR_OSTRANE_NOT_OURS', /is not ours to replace: it is not a manifest for com\.ostrane\.bridge$/],
    ['a manifest folder that is a link to nothing', (home) => {
      fs.rmSync(path.join(home, CHROME), { recursive: true });
      fs.symlinkSync(path.join(home, 'gone'), path.join(home, CHROME));
    },
     'ERR_OSTRANE_FOLDER', /NativeMessagingHosts" is a symbolic link to nothing$/],
    ['a file where the manifest folder goes', (home) => {
      fs.rmSync(path.join(home, CHROME), { recursive: true });
      fs.writeFileSync(path.join(home, CHROME), '');
    },
     'ERR_OSTRANE_FOLDER', /NativeMessagingHosts" is not a folder$/],
    ['a manifest folder every user may write', (home) => fs.chmodSync(path.join(home, '.config/google-chrome'), 0o777),
     'ERR_OSTRANE_UNSAFE_FOLDER', /google-chrome" may be written by every user \(mode 0777\) and has no sticky bit/],
    ['a manifest folder of another user', (home) => fs.chownSync(path.join(home, '.config/google-chrome'), OTHER, OTHER),
     'ERR_OSTRANE_UNSAFE_FOLDER', /google-chrome" belongs to another user \(uid 12345\)/],
  ];
  for (const [what, breakIt, code, reason] of cases) {
    const { home, base } = setup('.config/chromium', '.config/google-chrome', CHROME, '.mozilla');
    deploy(base);
    breakIt(home);
    const chromeBefore = fs.existsSync(manifestIn(home, CHROME)) ? fs.readFileSync(manifestIn(home, CHROME), 'utf8') : null;
    // The application picked a new port at this start.
    const r = deploy({ ...base, config: { ...base.config, port: 4800 } });
    assert.equal(readJson(r.config).port, 4800, `${what}: the configuration is updated`);
    assert.deepEqual(r.manifests.map((m) => [m.browser, m.action]),
                     [['chrome', 'refused'], ['chromium', 'unchanged'], ['firefox', 'unchanged']], what);
    assert.equal(r.refused.length, 1, what);
    assert.equal(r.refused[0].file, manifestIn(home, CHROME), what);
    assert.equal(r.refused[0].code, code, what);
    assert.match(r.refused[0].reason, reason, what);
    assert.ok(r.lines.includes(`refused chrome: ${r.refused[0].reason}`), `${what}:\n${r.lines.join('\n')}`);
    if (chromeBefore !== null) assert.equal(fs.readFileSync(manifestIn(home, CHROME), 'utf8'), chromeBefore, `${what}: left as it was`);
    assert.ok(!fs.existsSync(path.join(home, 'gone')), `${what}: nothing made through the link`);
  }
});

test('a browser named but not installed is refused and gets no folder of its own', () => {
  const { home, base } = setup('.config/chromium');
  const r = deploy({ ...base, browsers: ['chromium', 'edge'], firefoxExtensions: [] });
  assert.deepEqual(r.manifests.map((m) => [m.browser, m.action, m.code]),
                   [['chromium', 'written', undefined], ['edge', 'refused', 'ERR_OSTRANE_NOT_INSTALLED']]);
  assert.equal(fs.existsSync(path.join(home, '.config/microsoft-edge')), false);
});

test('a home reached through a link: manifests name the resolved copy, a second deploy changes nothing, undeploy removes them', () => {
  const { home, base } = setup();
  const real = path.join(home, 'real');
  fs.mkdirSync(path.join(real, CHROMIUM), { recursive: true });
  const linked = path.join(home, 'linked');
  fs.symlinkSync(real, linked);
  // The folder does not exist yet: what exists of it is resolved.
  const options = { ...base, dir: path.join(linked, '.local/share/ostrane'), env: { HOME: linked }, firefoxExtensions: [] };
  const copy = path.join(real, '.local/share/ostrane', HOST_FILE);
  const first = deploy(options);
  assert.equal(first.host, copy);
  assert.equal(readJson(manifestIn(real, CHROMIUM)).path, copy);
  assert.deepEqual(deploy(options).manifests.map((m) => m.action), ['unchanged']);

  // A manifest that names the same copy through the link is ours: rewritten, not "replaced".
  const manifest = manifestIn(real, CHROMIUM);
  fs.writeFileSync(manifest, JSON.stringify({ ...readJson(manifest), path: path.join(linked, '.local/share/ostrane', HOST_FILE) }));
  const again = deploy(options);
  assert.deepEqual(again.manifests.map((m) => [m.action, m.replacedFrom]), [['written', undefined]]);
  assert.equal(readJson(manifest).path, copy);

  const { lines } = undeploy({ dir: options.dir, name: base.name, env: options.env, platform: 'linux' });
  assert.ok(lines.includes(`removed ${path.join(linked, CHROMIUM, 'com.ostrane.bridge.json')}`), lines.join('\n'));
  assert.equal(fs.existsSync(manifest), false);
  assert.equal(fs.existsSync(copy), false);
});

test('a copy, configuration or manifest another user owns, or others may write, is replaced by ours', () => {
  const cases = [
    ['copy of another user', (d) => fs.chownSync(d.copy, OTHER, OTHER), 'copy'],
    ['copy writable by all', (d) => fs.chmodSync(d.copy, 0o777), 'copy'],
    ['configuration of another user', (d) => fs.chownSync(d.config, OTHER, OTHER), 'config'],
    ['manifest writable by all', (d) => fs.chmodSync(d.manifest, 0o666), 'manifest'],
    ['manifest of another user', (d) => fs.chownSync(d.manifest, OTHER, OTHER), 'manifest'],
  ];
  for (const [what, takeOver, which] of cases) {
    const { home, base } = setup('.config/chromium');
    const options = { ...base, firefoxExtensions: [] };
    const r = deploy(options);
    const d = { copy: r.host, config: r.config, manifest: manifestIn(home, CHROMIUM) };
    takeOver(d);
    const again = deploy(options);
    const st = fs.statSync(d[which]);
    assert.equal(st.uid, process.getuid(), what);
    assert.equal(st.mode & 0o777, { copy: 0o755, config: 0o600, manifest: 0o644 }[which], what);
    if (which === 'copy') assert.equal(again.copied, true, what);
    if (which === 'manifest') assert.deepEqual(again.manifests.map((m) => m.action), ['written'], what);
  }
});

test('folders are given their mode through a descriptor: a link swapped in after mkdir is never followed', (t) => {
  const { home, base } = setup();
  const elsewhere = path.join(home, 'elsewhere');
  fs.mkdirSync(elsewhere, { mode: 0o755 });
  const mkdir = fs.mkdirSync;
  t.mock.method(fs, 'mkdirSync', (p, o) => {
    mkdir(p, o);
    if (p === base.dir) {
      // Between the mkdir and the mode: the new folder becomes a link to another one.
      fs.rmdirSync(p);
      fs.symlinkSync(elsewhere, p);
    }
  });
  assert.throws(() => deploy({ ...base, manifestDir: path.join(home, 'hosts'), firefoxExtensions: [] }),
                (e) => e.code === 'ERR_OSTRANE_WRITE' && /ELOOP|ENOTDIR/.test(e.message));
  fs.mkdirSync.mock.restore();
  assert.equal(mode(elsewhere), 0o755, 'the folder behind the link keeps its mode');
});

test('undeploy removes the folders deploy made once they are empty, and says which it left', () => {
  const { home, base } = setup('.config/chromium');
  const dir = path.join(home, '.local/share/MyApp/native-host');
  const options = { ...base, dir, firefoxExtensions: [] };
  deploy(options);
  deploy(options);
  // The application keeps its own files in its folder: that one stays.
  fs.writeFileSync(path.join(home, '.local/share/MyApp/settings.json'), '{}');
  const { lines } = undeploy({ dir, name: base.name, env: base.env, platform: 'linux' });
  assert.deepEqual(lines.filter((l) => l.includes('the folder')), [
    `removed the folder ${path.join(home, CHROMIUM)}`,
    `removed the folder ${dir}`,
    `left the folder ${path.join(home, '.local/share/MyApp')}: it is not empty`,
    `left the folder ${path.join(home, '.local/share')}: it is not empty`,
    `left the folder ${path.join(home, '.local')}: it is not empty`,
  ]);
  assert.ok(fs.existsSync(path.join(home, '.local/share/MyApp/settings.json')));
  // A folder the deployment did not make is never removed, even empty.
  const { home: home2, base: base2 } = setup('.config/chromium', '.local/share/ostrane', CHROMIUM);
  deploy({ ...base2, firefoxExtensions: [] });
  assert.deepEqual(undeploy({ dir: base2.dir, name: base2.name, env: base2.env, platform: 'linux' }).lines
    .filter((l) => l.includes('the folder')), []);
  assert.ok(fs.existsSync(base2.dir));
  assert.ok(fs.existsSync(path.join(home2, '.config/chromium')));
});

test('defaultDir() is the per-user data folder of the system, under the application\'s name', () => {
  const home = '/home/u';
  const cases = [
    ['linux', {}, '/home/u/.local/share/MyApp/native-host'],
    ['linux', { XDG_DATA_HOME: '/data' }, '/data/MyApp/native-host'],
    // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
    ['linux', { XDG_DATA_HOME: 'data' }, '/home/u/.local/share/MyApp/native-host'],
    ['linux', { XDG_DATA_HOME: '' }, '/home/u/.local/share/MyApp/native-host'],
    ['darwin', { XDG_DATA_HOME: '/data' }, '/home/u/Library/Application Support/MyApp/native-host'],
  ];
  for (const [platform, vars, expected] of cases) {
    assert.equal(defaultDir('MyApp', { env: { HOME: home, ...vars }, platform }), expected, `${platform} ${JSON.stringify(vars)}`);
  }
  for (const [name, env] of [['', { HOME: home }], ['..', { HOME: home }], ['a/b', { HOME: home }], [7, { HOME: home }],
                             ['MyApp', { HOME: 'relative' }]]) {
    assert.throws(() => defaultDir(name, { env, platform: 'linux' }), InputError, JSON.stringify([name, env]));
  }
});

test('an error about one browser or one file names it', () => {
  const { home, base } = setup('.config/chromium');
  const file = path.join(home, 'a-file');
  fs.writeFileSync(file, '');
  const copyIsFolder = path.join(home, 'copy-is-folder');
  fs.mkdirSync(path.join(copyIsFolder, HOST_FILE), { recursive: true });
  for (const [change, about] of [
    [{ dir: path.join(file, 'sub') }, { file: path.join(file, 'sub') }],
    [{ dir: copyIsFolder }, { file: path.join(copyIsFolder, HOST_FILE) }],
    [{ host: file }, { file }],
    [{ browsers: ['chrome-canary'] }, { browser: 'chrome-canary' }],
    [{ browsers: ['firefox'], firefoxExtensions: [] }, { browser: 'firefox' }],
  ]) {
    assert.throws(() => deploy({ ...base, ...change }), (e) => {
      assert.ok(e instanceof InputError, e.stack);
      assert.deepEqual({ browser: e.browser, file: e.file }, { browser: undefined, file: undefined, ...about }, JSON.stringify(change));
      return true;
    });
  }
});
