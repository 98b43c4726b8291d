// The host package's deploy(): the host deployed per user, against a throw-away home folder and the
// built host; a configuration rewritten while hosts start is never read in part.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { pkg, record, HOST_BIN, ID_A, FIREFOX_ID, SECRET, MODULE, root, setup, snapshot, readJson, mode, pairingServer } from './fixture.mjs';

const { deploy, undeploy, InputError, WriteError, HOST_FILE, BROWSERS } = pkg;

test('deploys a copy of the host, its configuration with mode 0600, and manifests naming the copy', () => {
  const { home, base } = setup('.config/chromium', '.mozilla');
  const r = deploy(base);
  const copy = path.join(base.dir, HOST_FILE);
  assert.equal(r.host, copy);
  assert.equal(r.config, `${copy}.json`);
  assert.equal(r.copied, true);
  assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(HOST_BIN)));
  assert.equal(mode(copy), 0o755);
  assert.equal(mode(base.dir), 0o700);
  // The folders it made are recorded for undeploy, outermost first: its own, then the manifests'.
  const createdFolders = ['.local', '.local/share', '.local/share/ostrane', '.config/chromium/NativeMessagingHosts',
                          '.mozilla/native-messaging-hosts'].map((f) => path.join(home, f));
  assert.deepEqual(record(r.config), { ...base.config, createdFolders });
  assert.equal(mode(r.config), 0o600);
  assert.deepEqual(fs.readdirSync(base.dir).sort(), [HOST_FILE, `${HOST_FILE}.json`], 'no temporary file is left');
  const chromium = readJson(path.join(home, '.config/chromium/NativeMessagingHosts/com.ostrane.bridge.json'));
  const firefox = readJson(path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.bridge.json'));
  assert.equal(chromium.path, copy);
  assert.deepEqual(chromium.allowed_origins, [`chrome-extension://${ID_A}/`]);
  assert.equal(firefox.path, copy);
  assert.deepEqual(firefox.allowed_extensions, [FIREFOX_ID]);
  // What was done, per browser, and which browsers were not found (this source tree has no version).
  const chromiumFile = path.join(home, '.config/chromium/NativeMessagingHosts/com.ostrane.bridge.json');
  const firefoxFile = path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.bridge.json');
  assert.deepEqual(r.manifests, [
    { browser: 'chromium', family: 'chromium', file: chromiumFile, action: 'written' },
    { browser: 'firefox', family: 'firefox', file: firefoxFile, action: 'written' },
  ]);
  assert.deepEqual(r.notFound, BROWSERS.filter((b) => !['chromium', 'firefox', 'chrome-canary', 'edge-canary'].includes(b)));
  assert.deepEqual([r.version, r.deployedVersion, r.downgrade], [null, null, false]);

  // The next start: the same host is not copied again, the configuration is replaced whole.
  const inode = fs.statSync(copy).ino;
  const again = deploy({ ...base, config: { port: 4712, secret: `${SECRET}-2` } });
  assert.equal(again.copied, false);
  assert.equal(fs.statSync(copy).ino, inode);
  assert.deepEqual(again.lines.filter((l) => !l.startsWith('unchanged ')), [`wrote ${r.config}`], 'only the configuration is written');
  assert.deepEqual(again.manifests.map((m) => m.action), ['unchanged', 'unchanged']);
  assert.deepEqual(record(r.config), { port: 4712, secret: `${SECRET}-2`, createdFolders }, 'what the first made stays recorded');
  assert.equal(mode(r.config), 0o600);

  // A new host (an update of the application) replaces the copy.
  const updated = path.join(root, 'updated-host');
  fs.writeFileSync(updated, Buffer.concat([fs.readFileSync(HOST_BIN), Buffer.from([0])]), { mode: 0o755 });
  assert.equal(deploy({ ...base, host: updated }).copied, true);
  assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(updated)));

  // A manifest naming another copy is replaced, and says which.
  fs.writeFileSync(chromiumFile, JSON.stringify({ ...chromium, path: '/opt/old/ostrane-native-host' }));
  assert.deepEqual(deploy(base).manifests[0],
                   { browser: 'chromium', family: 'chromium', file: chromiumFile, action: 'replaced',
                     replacedFrom: '/opt/old/ostrane-native-host' });

  // Nothing said about the deployment holds the secret.
  for (const x of [r, again]) assert.ok(!JSON.stringify(x).includes(SECRET), x.lines.join('\n'));
});

test('a folder reached through a symbolic link: the configuration and the manifests follow the resolved path', () => {
  const { home, base } = setup();
  const real = path.join(home, 'real');
  fs.mkdirSync(real, { mode: 0o700 });
  fs.symlinkSync(real, path.join(home, 'link'));
  const manifestDir = path.join(home, 'hosts');
  const r = deploy({ ...base, dir: path.join(home, 'link'), manifestDir, firefoxExtensions: [] });
  assert.equal(r.config, path.join(real, `${HOST_FILE}.json`));
  assert.equal(readJson(path.join(manifestDir, 'com.ostrane.bridge.json')).path, path.join(real, HOST_FILE));
});

test('bad input throws an InputError, writes nothing and never shows the secret', () => {
  const { home, base } = setup('.config/chromium');
  const file = path.join(home, 'a-file');
  fs.writeFileSync(file, '');
  const open = path.join(home, 'open');
  fs.mkdirSync(open);
  fs.chmodSync(open, 0o777);
  const hosts = path.join(home, '.config/chromium/NativeMessagingHosts');
  fs.mkdirSync(hosts);
  fs.writeFileSync(path.join(hosts, 'com.ostrane.other.json'), '{"name":"someone.else"}');
  // Paths that pass an existence check yet cannot be made or written: links to nothing, a folder
  // where the copy or its configuration goes.
  const dangling = path.join(home, 'dangling');
  fs.symlinkSync(path.join(home, 'nowhere'), dangling);
  const ffHome = path.join(home, 'ff');
  fs.mkdirSync(path.join(ffHome, '.mozilla'), { recursive: true });
  fs.symlinkSync(path.join(home, 'nowhere'), path.join(ffHome, '.mozilla/native-messaging-hosts'));
  const copyIsFolder = path.join(home, 'copy-is-folder');
  fs.mkdirSync(path.join(copyIsFolder, HOST_FILE), { recursive: true });
  const configIsFolder = path.join(home, 'config-is-folder');
  fs.mkdirSync(path.join(configIsFolder, `${HOST_FILE}.json`), { recursive: true });
  const cfg = (c) => ({ config: { ...base.config, ...c } });
  const cases = [
    [cfg({ port: 0 }), /config\.port must be an integer from 1 to 65535/],
    [cfg({ port: -1 }), /config\.port/],
    [cfg({ port: 80.5 }), /config\.port/],
    [cfg({ port: '4711' }), /config\.port/],
    [cfg({ port: 65536 }), /config\.port/],
    [cfg({ secret: '' }), /config\.secret must be a non-empty string/],
    [cfg({ secret: undefined }), /config\.secret must be a non-empty string/],
    [cfg({ secret: `${SECRET}\ud800` }), /config\.secret must be well-formed Unicode/],
    [cfg({ flavor: 7 }), /config\.flavor must be a string/],
    [cfg({ flavor: 'f'.repeat(1 << 20) }), /config too large: the host reads a configuration file of at most 1048576 bytes/],
    [{ config: null }, /config must be an object/],
    [{ dir: file }, /folder .*a-file" is not a folder/],
    [{ dir: path.join(file, 'sub') }, /a part of its path is a file/],
    [{ dir: open }, /open" may be written by every user \(mode 0777\) and has no sticky bit/, 'ERR_OSTRANE_UNSAFE_FOLDER'],
    [{ host: path.join(home, 'missing') }, /source host .*missing" not found/],
    [{ host: file }, /source host .*a-file" is not executable/],
    [{ name: 'Com.Bridge' }, /invalid host name/],
    [{ dir: 'relative/dir' }, /dir must be an absolute folder path, not "relative\/dir"/],
    [{ dir: '~/app' }, /dir must be an absolute folder path, not "~\/app"/],
    [{ manifestDir: 'hosts', firefoxExtensions: [] }, /the manifest folder must be an absolute path, not "hosts"/],
    [{ host: 'ostrane-native-host' }, /source host "ostrane-native-host" must be an absolute path/],
    [{ env: { HOME: '' } }, /HOME must be an absolute folder path, not ""/],
    [{ env: { HOME: 'relhome' } }, /HOME must be an absolute folder path, not "relhome"/],
    [{ env: { HOME: home, XDG_CONFIG_HOME: 'cfg' } }, /XDG_CONFIG_HOME must be an absolute folder path, not "cfg"/],
    [{ dirr: '/tmp/x' }, /deploy: unknown option "dirr"; known: host, dir, /],
    [{ firefoxExtensions: [`${'a'.repeat(70)}@example.org`] }, /Firefox add-on id ".*" too long: Firefox takes ids of at most 80 characters/],
    [{ extensionIds: ['nope'] }, /invalid extension id "nope"/],
    [{ extensionIds: [], firefoxExtensions: [] }, /at least one extension id or Firefox add-on id/],
    [{ browsers: ['chrome-canary'] }, /chrome-canary is not made for Linux/],
    [{ platform: 'win32' }, /Windows keeps native-messaging registrations in its registry/, 'ERR_OSTRANE_UNSUPPORTED_PLATFORM'],
    [{ manifestDir: dangling, firefoxExtensions: [] }, /manifest folder .*dangling" cannot be made: .*dangling" is a symbolic link to nothing/],
    [{ manifestDir: path.join(dangling, 'sub'), firefoxExtensions: [] }, /dangling" is a symbolic link to nothing/],
    [{ dir: dangling }, /folder .*dangling" cannot be made: .*dangling" is a symbolic link to nothing/],
    [{ dir: path.join(dangling, 'sub') }, /dangling" is a symbolic link to nothing/],
    [{ dir: copyIsFolder }, /copy-is-folder\/ostrane-native-host" is a folder: it cannot be replaced/, 'ERR_OSTRANE_NOT_OURS'],
    [{ dir: configIsFolder }, /config-is-folder\/ostrane-native-host\.json" is a folder/, 'ERR_OSTRANE_NOT_OURS'],
  ];
  const beforeRun = snapshot(home);
  for (const bad of [undefined, null, 'dir']) {
    assert.throws(() => deploy(bad), (e) => e instanceof InputError && /deploy takes an options object/.test(e.message));
  }
  for (const [change, message, code = 'ERR_OSTRANE_INPUT'] of cases) {
    const label = JSON.stringify(change);
    assert.throws(() => deploy({ ...base, ...change }), (e) => {
      assert.ok(e instanceof InputError, `${label}: ${e.stack}`);
      assert.match(e.message, message, label);
      assert.equal(e.code, code, label);
      assert.ok(!e.message.includes(SECRET), label);
      return true;
    });
  }
  assert.deepEqual(snapshot(home), beforeRun);
});

test('a host name as long as a file name allows is deployed whole', () => {
  const { home, base } = setup();
  const manifestDir = path.join(home, 'hosts');
  for (const name of ['a'.repeat(233), 'a'.repeat(250)]) {
    const r = deploy({ ...base, name, manifestDir, firefoxExtensions: [] });
    assert.deepEqual(r.manifests.map((m) => [path.basename(m.file), m.action]), [[`${name}.json`, 'written']]);
    assert.equal(readJson(path.join(manifestDir, `${name}.json`)).name, name);
  }
  assert.deepEqual(fs.readdirSync(manifestDir).filter((f) => f.endsWith('.tmp')), []);
});

test('a rename that fails removes what it staged: the copy, the configuration (its secret) and a manifest', (t) => {
  const { home, base } = setup();
  const manifestDir = path.join(home, 'hosts');
  const options = { ...base, manifestDir, firefoxExtensions: [] };
  const copy = path.join(base.dir, HOST_FILE);
  const manifest = path.join(manifestDir, `${base.name}.json`);
  // The file system refuses the rename onto each of the three in turn (as when a folder appears there).
  for (const target of [copy, `${copy}.json`, manifest]) {
    fs.rmSync(base.dir, { recursive: true, force: true });
    fs.rmSync(manifestDir, { recursive: true, force: true });
    const rename = fs.renameSync;
    t.mock.method(fs, 'renameSync', (from, to) => {
      if (to === target) throw Object.assign(new Error(`EISDIR: rename ${to}`), { code: 'EISDIR', syscall: 'rename' });
      return rename(from, to);
    });
    if (target === manifest) {
      // A manifest is its browser's own outcome: refused, with the deployment in place.
      const r = deploy(options);
      assert.deepEqual(r.refused, [{ browser: null, family: 'chromium', file: manifest, action: 'refused', code: 'ERR_OSTRANE_WRITE',
                                     reason: `cannot write ${JSON.stringify(manifest)} (EISDIR in rename)`, systemCode: 'EISDIR' }]);
      assert.ok(fs.existsSync(`${copy}.json`));
    } else {
      assert.throws(() => deploy(options), (e) => {
        assert.ok(e instanceof WriteError, e.stack);
        assert.match(e.message, new RegExp(`cannot (copy the host to|write) ${target.replace(/[.]/g, '\\.')} \\(EISDIR in rename\\)`));
        assert.equal(e.file, target);
        return true;
      });
    }
    fs.renameSync.mock.restore();
    for (const folder of [base.dir, manifestDir]) {
      const left = fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => f.endsWith('.tmp')) : [];
      assert.deepEqual(left, [], `${path.basename(target)}: nothing staged is left in ${folder}`);
    }
  }
});

test('a symbolic link where the copy goes is replaced by a real copy, even one to the same bytes', async () => {
  const { home, base } = setup();
  const manifestDir = path.join(home, 'hosts');
  const options = { ...base, manifestDir, firefoxExtensions: [] };
  deploy(options);
  const copy = path.join(base.dir, HOST_FILE);
  fs.rmSync(copy);
  fs.symlinkSync(HOST_BIN, copy);
  const r = deploy(options);
  assert.equal(r.copied, true);
  assert.ok(fs.lstatSync(copy).isFile());
  assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(HOST_BIN)));
  // The host now finds its configuration beside itself (through the link it would not).
  const { reply } = await ask(copy);
  assert.match(reply.error ?? '', /^desktop app/, JSON.stringify(reply));
});

test('folders are made with their own modes whatever the umask', () => {
  const { home, base } = setup('.config/chromium');
  const old = process.umask(0);
  try {
    deploy({ ...base, firefoxExtensions: [] });
  } finally {
    process.umask(old);
  }
  assert.equal(mode(path.join(home, '.local')), 0o755);
  assert.equal(mode(path.join(home, '.local/share')), 0o755);
  assert.equal(mode(base.dir), 0o700);
  assert.equal(mode(path.join(home, '.config/chromium/NativeMessagingHosts')), 0o755);
});

test('the folder and every folder above it must be safe from other users', () => {
  const { home, base } = setup();
  const OTHER = 12345;
  // Each case: a folder tree under home ([relative path, mode, owner]), the dir to deploy to, the
  // folder named as unsafe (or null: accepted).
  const cases = [
    [[['open', 0o777]], 'open/app', /open" may be written by every user \(mode 0777\)/],
    [[['group', 0o775]], 'group/app', /group" may be written by its group \(mode 0775\)/],
    [[['group2', 0o770], ['group2/app', 0o700]], 'group2/app', /group2" may be written by its group/],
    [[['open2', 0o777], ['open2/a', 0o755], ['open2/a/b', 0o755]], 'open2/a/b/app', /open2" may be written by every user/],
    [[['theirs', 0o755, OTHER]], 'theirs/app', /theirs" belongs to another user \(uid 12345\)/],
    [[['mine', 0o755], ['mine/app', 0o700, OTHER]], 'mine/app', /app" belongs to another user/],
    [[['sticky-theirs', 0o1777, OTHER]], 'sticky-theirs/app', /sticky-theirs" belongs to another user/],
    [[['sticky-mine', 0o1777]], 'sticky-mine/app', null],
    [[['plain', 0o755]], 'plain/app', null],
  ];
  for (const [i, [tree, rel, unsafe]] of cases.entries()) {
    for (const [f, m, uid] of tree) {
      const p = path.join(home, f);
      fs.mkdirSync(p, { recursive: true });
      fs.chmodSync(p, m);
      if (uid !== undefined) fs.chownSync(p, uid, uid);
    }
    const dir = path.join(home, rel);
    // Reached through a link from a safe folder too: the resolved path counts.
    const link = path.join(home, `link${i}`);
    fs.symlinkSync(path.dirname(dir), link);
    for (const d of [dir, path.join(link, path.basename(dir))]) {
      const options = { ...base, dir: d, manifestDir: path.join(home, 'hosts'), firefoxExtensions: [] };
      if (unsafe === null) {
        assert.equal(deploy(options).host, path.join(fs.realpathSync(dir), HOST_FILE), d);
        continue;
      }
      const before = snapshot(home);
      assert.throws(() => deploy(options), (e) => {
        assert.ok(e instanceof InputError, `${d}: ${e.stack}`);
        assert.equal(e.code, 'ERR_OSTRANE_UNSAFE_FOLDER');
        assert.match(e.message, unsafe, d);
        return true;
      });
      assert.deepEqual(snapshot(home), before, d);
    }
  }
});

// A copy of the package as the packaging lays it out: its JavaScript, a package.json of `version`
// (none when undefined) and, unless `host` is null, a host binary for this system.
let copies = 0;
function packageCopy(version, host = HOST_BIN) {
  const dir = path.join(root, `package-${copies++}`);
  fs.cpSync(path.dirname(MODULE), dir, { recursive: true });
  if (version !== undefined) fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: '@ostrane/native-host', version }));
  if (host !== null) {
    const prebuilt = path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`);
    fs.mkdirSync(prebuilt, { recursive: true });
    fs.copyFileSync(host, path.join(prebuilt, HOST_FILE));
  }
  return createRequire(path.join(dir, 'index.js'))('./index.js');
}

test('deploy takes the package\'s own host; an older version keeps a newer copy but writes its own port and secret', () => {
  const { home, base } = setup('.config/chromium');
  const { host, ...options } = { ...base, firefoxExtensions: [] };
  const hostFile = (tag) => {
    const f = path.join(root, `host-${tag}`);
    fs.writeFileSync(f, Buffer.concat([fs.readFileSync(HOST_BIN), Buffer.from(tag)]), { mode: 0o755 });
    return f;
  };
  const v = {
    '2.0.0': packageCopy('2.0.0', hostFile('2.0.0')),
    '10.0.0-rc.1': packageCopy('10.0.0-rc.1', hostFile('10.0.0-rc.1')),
    '10.0.0': packageCopy('10.0.0', hostFile('10.0.0')),
    '9.9.9': packageCopy('9.9.9', hostFile('9.9.9')),
    unknown: packageCopy(undefined, hostFile('unknown')),
  };
  const copy = path.join(base.dir, HOST_FILE);
  const manifest = path.join(home, '.config/chromium/NativeMessagingHosts/com.ostrane.bridge.json');
  const deployed = () => ({ host: fs.readFileSync(copy).subarray(-12).toString('latin1'), config: fs.readFileSync(`${copy}.json`, 'utf8'),
                            manifest: fs.readFileSync(manifest, 'utf8') });
  const secret = (s) => ({ config: { ...base.config, secret: s } });

  // Not yet deployed, or deployed with no version recorded: deployed, and the version recorded.
  const first = v['2.0.0'].deploy(options);
  assert.deepEqual([first.copied, first.version, first.deployedVersion, first.downgrade], [true, '2.0.0', null, false]);
  assert.ok(deployed().host.endsWith('2.0.0'));
  assert.equal(record(`${copy}.json`).deployedVersion, '2.0.0');
  // Newer: replaces (10 after 2 counts as numbers, a pre-release before its release).
  for (const version of ['10.0.0-rc.1', '10.0.0']) {
    const r = v[version].deploy(options);
    assert.deepEqual([r.copied, r.deployedVersion], [true, version === '10.0.0' ? '10.0.0-rc.1' : '2.0.0'], version);
    assert.ok(deployed().host.endsWith(version));
  }
  // Older, or of unknown version (a rollback, a second copy of the application): the newer copy
  // stays, but the configuration and the manifests are the running application's, or pairing fails.
  const kept = deployed().host;
  for (const [i, version] of ['9.9.9', '10.0.0-rc.1', 'unknown'].entries()) {
    const r = v[version].deploy({ ...options, ...secret(`${SECRET}-${version}`), config: { port: 5000 + i, secret: `${SECRET}-${version}` },
                                  extensionIds: ['abcdefghijklmnopabcdefghijklmnop'] });
    assert.deepEqual([r.copied, r.hostKept, r.version, r.deployedVersion, r.downgrade],
                     [false, true, version === 'unknown' ? null : version, '10.0.0', false], version);
    assert.deepEqual(r.manifests, [{ browser: 'chromium', family: 'chromium', file: manifest, action: i ? 'unchanged' : 'written' }], version);
    assert.match(r.lines.join('\n'), new RegExp(`^kept the host copy of version 10\\.0\\.0: this is ` +
                                                `(version ${version.replace(/\./g, '\\.')}|a package of unknown version) \\(allowDowngrade replaces it\\)$`, 'm'));
    assert.equal(deployed().host, kept, version);
    assert.deepEqual(record(`${copy}.json`), { port: 5000 + i, secret: `${SECRET}-${version}`, deployedVersion: '10.0.0',
                                                 createdFolders: record(`${copy}.json`).createdFolders }, version);
    assert.match(deployed().manifest, /abcdefghijklmnopabcdefghijklmnop/, version);
  }
  // Unless asked to.
  const r = v['9.9.9'].deploy({ ...options, allowDowngrade: true });
  assert.deepEqual([r.copied, r.downgrade, r.deployedVersion], [true, true, '10.0.0']);
  assert.ok(deployed().host.endsWith('9.9.9'));
  assert.equal(record(`${copy}.json`).deployedVersion, '9.9.9');
  // A newer deployment whose copy is gone protects nothing: it is replaced.
  v['10.0.0'].deploy(options);
  fs.rmSync(copy);
  const broken = v['9.9.9'].deploy(options);
  assert.deepEqual([broken.copied, broken.deployedVersion, broken.downgrade], [true, null, false]);

  // A package without a host for this system says so, as bad input.
  assert.throws(() => packageCopy('1.0.0', null).deploy(options), (e) => e instanceof Error && e.code === 'ERR_NO_HOST_BINARY' &&
                /no host for /.test(e.message));
});

test('a manifest that cannot be written is a refused browser; the deployment is in place', { skip: !fs.existsSync('/proc/self') }, () => {
  const { base } = setup();
  // No file can be made in /proc, not even by root.
  const r = deploy({ ...base, manifestDir: '/proc', firefoxExtensions: [] });
  const copy = path.join(base.dir, HOST_FILE);
  assert.deepEqual(r.lines, [`made ${path.dirname(path.dirname(base.dir))} (mode 0755)`, `made ${path.dirname(base.dir)} (mode 0755)`,
                             `made ${base.dir} (mode 0700)`, `copied the host to ${copy}`, `wrote ${copy}.json`,
                             'refused chromium: cannot write "/proc/com.ostrane.bridge.json" (ENOENT in open)']);
  assert.deepEqual(r.manifests.map((m) => [m.action, m.code]), [['refused', 'ERR_OSTRANE_WRITE']]);
});

test('undeploy removes the manifests naming this copy, its configuration and the copy; another copy\'s manifest stays', () => {
  const { home, base } = setup('.config/chromium', '.config/google-chrome', '.mozilla');
  deploy(base);
  // Chrome's manifest of the same name now belongs to another install.
  const chrome = path.join(home, '.config/google-chrome/NativeMessagingHosts/com.ostrane.bridge.json');
  const foreign = { ...readJson(chrome), path: '/opt/other/ostrane-native-host' };
  fs.writeFileSync(chrome, JSON.stringify(foreign));
  // And in Firefox's folder a file of our name that is no manifest of ours: it must not keep the
  // configuration, and its secret, in place.
  const firefox = path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.bridge.json');
  fs.writeFileSync(firefox, 'not a manifest');
  const { lines } = undeploy({ dir: base.dir, name: base.name, env: base.env, platform: 'linux' });
  assert.ok(lines.some((l) => l.startsWith(`left ${chrome}: it names "/opt/other/ostrane-native-host"`)), lines.join('\n'));
  assert.ok(lines.includes(`refused firefox: ${JSON.stringify(firefox)} is not ours to remove: it is not JSON`), lines.join('\n'));
  assert.deepEqual(readJson(chrome), foreign);
  assert.equal(fs.readFileSync(firefox, 'utf8'), 'not a manifest');
  // The folders deploy made go once empty; the home folder it did not make stays.
  assert.deepEqual(lines.slice(-3), ['.local/share/ostrane', '.local/share', '.local'].map((f) => `removed the folder ${path.join(home, f)}`));
  assert.equal(fs.existsSync(base.dir), false);
  assert.equal(fs.existsSync(path.join(home, '.config/chromium/NativeMessagingHosts')), false);
  assert.ok(fs.existsSync(path.join(home, '.config/chromium')), 'the browser\'s own folder stays');
});

// Runs the host on one token request; resolves with its exit status and its decoded reply.
function ask(exe) {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, [], { stdio: ['pipe', 'pipe', 'ignore'] });
    const out = [];
    child.stdout.on('data', (d) => out.push(d));
    child.on('error', reject);
    child.on('close', (code) => {
      const raw = Buffer.concat(out);
      let reply;
      try {
        reply = raw.length >= 4 && raw.readUInt32LE(0) === raw.length - 4 ? JSON.parse(raw.subarray(4)) : { raw: raw.toString() };
      } catch {
        reply = { raw: raw.toString() };
      }
      resolve({ code, reply });
    });
    const body = Buffer.from('{"kind":"token"}');
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length);
    child.stdin.end(Buffer.concat([head, body]));
  });
}

test('a host started while its configuration is rewritten reads a whole file, never a part', async () => {
  // At least this many rewrites, and on until this many hosts have answered, within the time limit.
  const REWRITES = 200;
  const HOST_RUNS = 60;
  const TIME_LIMIT_MS = 60_000;
  const PARALLEL = 3;
  // A long flavor makes a torn read likelier: the file is some 20 KB.
  const FLAVOR = `dev-${'x'.repeat(20_000)}`;
  let issued = 0;
  const server = await pairingServer(() => `t-${++issued}`);
  const { port } = server.address();
  const { base } = setup();
  const options = { ...base, manifestDir: path.join(path.dirname(base.dir), 'hosts'), firefoxExtensions: [],
                    config: { port, secret: SECRET, flavor: FLAVOR } };
  const exe = deploy(options).host;

  // The application side, on its own thread: deploy again and again, the right and a wrong secret
  // by turns, as many starts of the application would. shared[0] counts the hosts that answered,
  // shared[1] says stop.
  const shared = new Int32Array(new SharedArrayBuffer(8));
  const worker = new Worker(`
    const { workerData, parentPort } = require('node:worker_threads');
    import(workerData.module).then(({ deploy }) => {
      const { options, secret, rewrites, hostRuns, shared } = workerData;
      let i = 0;
      for (; (i < rewrites || Atomics.load(shared, 0) < hostRuns) && !Atomics.load(shared, 1); i++) {
        deploy({ ...options, config: { ...options.config, secret: i % 2 ? secret : 'wrong-' + 'y'.repeat(i % 7) } });
      }
      parentPort.postMessage(i);
    });`, { eval: true, workerData: { module: MODULE, options, secret: SECRET, rewrites: REWRITES, hostRuns: HOST_RUNS, shared } });
  let rewritten = -1;
  const finished = new Promise((resolve, reject) => {
    worker.on('message', (m) => { rewritten = m; resolve(); });
    worker.on('error', reject);
  });

  const started = Date.now();
  const counts = { token: 0, refused: 0 };
  const odd = [];
  let runs = 0;
  const runner = async () => {
    while (rewritten < 0 && Date.now() - started < TIME_LIMIT_MS && odd.length < 5) {
      runs++;
      const { code, reply } = await ask(exe);
      Atomics.add(shared, 0, 1);
      if (code === 0 && reply.ok === true && /^t-\d+$/.test(reply.token) && reply.port === port && reply.flavor === FLAVOR) {
        counts.token++;
      } else if (code === 1 && reply.ok === false && reply.error === 'desktop app refused pairing (403)' &&
                 reply.port === port && reply.flavor === FLAVOR) {
        counts.refused++;
      } else {
        odd.push({ code, reply: JSON.stringify(reply).slice(0, 300) });
      }
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, runner));
  Atomics.store(shared, 1, 1);
  await finished;
  await worker.terminate();
  await new Promise((r) => server.close(r));
  assert.deepEqual(odd, [], 'every reply is a token or a clean refusal');
  assert.ok(rewritten >= REWRITES && Atomics.load(shared, 0) >= HOST_RUNS,
            `${REWRITES} rewrites and ${HOST_RUNS} hosts within ${TIME_LIMIT_MS} ms: ${rewritten} and ${runs}`);
  assert.ok(counts.token > 0 && counts.refused > 0, `hosts ran during the rewrites: ${JSON.stringify(counts)} of ${runs}`);
  console.log(`${rewritten} rewrites, ${runs} hosts: ${counts.token} tokens, ${counts.refused} refusals, ${Date.now() - started} ms`);
});

// A pairing server that grants a token for SECRET, as the desktop application would.
