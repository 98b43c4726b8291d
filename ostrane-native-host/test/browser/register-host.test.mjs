// The register-host command against a throw-away home folder: what it writes, where, what it leaves
// alone, and that bad input writes nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../package/register-host.js');
const { main } = await import(SCRIPT);
const ID_A = 'ecajjnpeaglocmfknbglogklfdlgkdep';
const ID_B = 'abcdefghijklmnopabcdefghijklmnop';
const FIREFOX_ID = 'host-check@ostrane.example';

let root;
let host; // an executable stand-in for the host: registration only checks that it exists and runs
let plainFile;
let n = 0;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'register-host-'));
  host = path.join(root, 'ostrane-native-host');
  fs.writeFileSync(host, '#!/bin/sh\n', { mode: 0o755 });
  plainFile = path.join(root, 'not-executable');
  fs.writeFileSync(plainFile, '', { mode: 0o644 });
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

// A fresh home folder holding the given browser folders.
function home(...folders) {
  const dir = path.join(root, `home${n++}`);
  for (const f of ['', ...folders]) fs.mkdirSync(path.join(dir, f), { recursive: true });
  return dir;
}

// The command in this process, as a user in homeDir would run it from cwd, with `vars` added to
// the environment, on `platform` (whose folders it lays out under homeDir).
function run(homeDir, args, { cwd = root, vars = {}, platform = process.platform } = {}) {
  const env = { ...process.env, HOME: homeDir, ...vars };
  for (const v of ['XDG_CONFIG_HOME', 'CHROME_CONFIG_HOME']) if (!(v in vars)) delete env[v];
  const out = [];
  const err = [];
  const code = main(args, { env, cwd, platform, out: (l) => out.push(l), err: (l) => err.push(l) });
  return { code, out: out.map((l) => `${l}\n`).join(''), err: err.map((l) => `${l}\n`).join('') };
}

// Every file under dir with its content, to tell exactly what a run changed.
function snapshot(dir) {
  const files = {};
  for (const e of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    const p = path.join(e.parentPath ?? e.path, e.name);
    files[path.relative(dir, p)] = e.isFile() ? fs.readFileSync(p, 'utf8') : '<dir>';
  }
  return files;
}

const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));
// A few browsers' own folders and the manifest folders inside them, relative to the home folder.
const ROOT = process.platform === 'darwin'
  ? { chromium: 'Library/Application Support/Chromium', chrome: 'Library/Application Support/Google/Chrome',
      vivaldi: 'Library/Application Support/Vivaldi', firefox: 'Library/Application Support/Mozilla' }
  : { chromium: '.config/chromium', chrome: '.config/google-chrome', vivaldi: '.config/vivaldi', firefox: '.mozilla' };
const FIREFOX_HOSTS = process.platform === 'darwin' ? 'NativeMessagingHosts' : 'native-messaging-hosts';
const HOSTS = Object.fromEntries(Object.entries(ROOT).map(([b, root]) =>
  [b, path.join(root, b === 'firefox' ? FIREFOX_HOSTS : 'NativeMessagingHosts')]));
const chromiumHosts = (h) => path.join(h, HOSTS.chromium);

test('writes the Chromium form into --dir, with the host made absolute and ids once each', () => {
  const h = home();
  const dir = path.join(h, 'hosts');
  const r = run(h, ['--name', 'com.ostrane.bridge', '--host', path.basename(host), '--dir', dir,
                    '--extension-id', ID_A, '--extension-id', ID_B, '--extension-id', ID_A,
                    '--description', 'Bridge']);
  assert.equal(r.code, 0, r.err);
  const file = path.join(dir, 'com.ostrane.bridge.json');
  assert.deepEqual(readJson(file), {
    name: 'com.ostrane.bridge',
    description: 'Bridge',
    path: host,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${ID_A}/`, `chrome-extension://${ID_B}/`],
  });
  assert.deepEqual(fs.readdirSync(dir), ['com.ostrane.bridge.json'], 'no temporary file is left');
  assert.equal(fs.statSync(file).mode & 0o022, 0, 'writable by its owner only');
});

test('writes the Firefox form for firefox', () => {
  const h = home();
  const dir = path.join(h, 'hosts');
  const r = run(h, ['--name', 'ostrane_bridge', '--host', host, '--dir', dir, '--browser', 'firefox',
                    '--firefox-extension', FIREFOX_ID, '--extension-id', ID_A]);
  assert.equal(r.code, 0, r.err);
  const m = readJson(path.join(dir, 'ostrane_bridge.json'));
  assert.deepEqual(m.allowed_extensions, [FIREFOX_ID]);
  assert.equal(m.allowed_origins, undefined);
});

test('by default registers with each browser whose folder exists, for the extensions given', () => {
  const h = home(ROOT.chromium, ROOT.chrome, ROOT.firefox);
  let r = run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_A]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(Object.keys(snapshot(h)).filter((f) => f.endsWith('.json')).sort(), [
    path.join(HOSTS.chromium, 'com.ostrane.bridge.json'),
    path.join(HOSTS.chrome, 'com.ostrane.bridge.json'),
  ].sort(), 'Firefox has no add-on id, so it is left out');

  // A browser named but not installed is refused, and gets no folder that would make it look installed.
  r = run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--firefox-extension', FIREFOX_ID,
              '--browser', 'firefox', '--browser', 'vivaldi', '--extension-id', ID_B]);
  assert.equal(r.code, 3, r.err);
  assert.deepEqual(readJson(path.join(h, HOSTS.firefox, 'com.ostrane.bridge.json'))
    .allowed_extensions, [FIREFOX_ID]);
  assert.match(r.out, /^refused vivaldi: vivaldi is not installed here: none of ".*vivaldi" exists$/m);
  assert.equal(fs.existsSync(path.join(h, ROOT.vivaldi)), false);
});

test('re-registering replaces its own manifest and leaves every other file alone', () => {
  const h = home(HOSTS.chromium);
  const hosts = chromiumHosts(h);
  const other = path.join(hosts, 'com.other.host.json');
  fs.writeFileSync(other, '{"name":"com.other.host"}');
  assert.equal(run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_A]).code, 0);
  const r = run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_B]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(readJson(path.join(hosts, 'com.ostrane.bridge.json')).allowed_origins,
                   [`chrome-extension://${ID_B}/`]);

  // A file under our name that is not our manifest is someone else's: refused, untouched.
  const foreign = path.join(hosts, 'com.ostrane.foreign.json');
  fs.writeFileSync(foreign, '{"name":"com.other.host"}');
  const before = snapshot(h);
  for (const [args, verb] of [[['--host', host, '--extension-id', ID_A], 'replace'], [['--uninstall'], 'remove']]) {
    const refused = run(h, ['--name', 'com.ostrane.foreign', ...args]);
    assert.equal(refused.code, 3, refused.err);
    assert.match(refused.out, new RegExp(`^refused chromium: ".*com\\.ostrane\\.foreign\\.json" is not ours to ${verb}: ` +
                                         'it is not a manifest for com\\.ostrane\\.foreign$', 'm'));
  }
  assert.deepEqual(snapshot(h), before);

  const gone = run(h, ['--uninstall', '--name', 'com.ostrane.bridge']);
  assert.equal(gone.code, 0, gone.err);
  assert.match(gone.out, /^removed .*com\.ostrane\.bridge\.json$/m);
  assert.deepEqual(fs.readdirSync(hosts).sort(), ['com.ostrane.foreign.json', 'com.other.host.json']);
  assert.match(run(h, ['--uninstall', '--name', 'com.ostrane.bridge']).out, /^not registered: /m);
});

test('--dry-run prints what it would do and changes nothing', () => {
  const h = home(HOSTS.chromium);
  const manifest = path.join(chromiumHosts(h), 'com.ostrane.bridge.json');
  let r = run(h, ['--dry-run', '--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_A]);
  assert.equal(r.code, 0, r.err);
  assert.ok(r.out.includes(`would write ${manifest} (chromium):\n{\n  "name": "com.ostrane.bridge"`), r.out);
  assert.equal(fs.existsSync(manifest), false);

  fs.writeFileSync(manifest, '{"name":"com.ostrane.bridge"}');
  r = run(h, ['--dry-run', '--uninstall', '--name', 'com.ostrane.bridge']);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /^would remove /m);
  assert.equal(fs.existsSync(manifest), true);
});

test('bad input gets a clear error and writes nothing', () => {
  const h = home(ROOT.chromium, ROOT.firefox);
  const dir = path.join(h, 'hosts');
  const ok = ['--host', host, '--extension-id', ID_A];
  const cases = [
    [[...ok], /--name is required/],
    [['--name', 'Com.ostrane', ...ok], /invalid host name "Com\.ostrane"/],
    [['--name', '.com.ostrane', ...ok], /invalid host name/],
    [['--name', 'com.ostrane.', ...ok], /invalid host name/],
    [['--name', 'com..ostrane', ...ok], /invalid host name/],
    [['--name', 'com-ostrane', ...ok], /invalid host name/],
    [['--name', '../evil', ...ok], /invalid host name/],
    [['--name', 'x', '--host', host, '--extension-id', ID_A.slice(1)], /invalid extension id/],
    [['--name', 'x', '--host', host, '--extension-id', ID_A.slice(1) + 'q'], /invalid extension id/],
    [['--name', 'x', '--host', host, '--extension-id', ID_A.toUpperCase()], /invalid extension id/],
    [['--name', 'x', '--host', host, '--extension-id', ID_A, '--extension-id', 'nope'], /invalid extension id "nope"/],
    [['--name', 'x', '--host', host, '--firefox-extension', 'no-at-sign'], /invalid Firefox add-on id/],
    [['--name', 'x', '--extension-id', ID_A], /--host is required/],
    [['--name', 'x', '--host', path.join(root, 'missing'), '--extension-id', ID_A], /host .*missing" not found/],
    [['--name', 'x', '--host', plainFile, '--extension-id', ID_A], /is not executable/],
    [['--name', 'x', '--host', root, '--extension-id', ID_A], /is not a file/],
    [['--name', 'x', '--host', host], /at least one extension id or Firefox add-on id/],
    [['--name', 'x', ...ok, '--browser', 'firefox'], /firefox needs at least one Firefox add-on id/],
    [['--name', 'x', '--host', host, '--firefox-extension', FIREFOX_ID, '--browser', 'edge-beta'], /edge-beta needs at least one extension id/],
    [['--name', 'x', ...ok, '--browser', 'netscape'], /unknown browser "netscape"/],
    [['--name', 'x', ...ok, '--firefox-extension', FIREFOX_ID, '--dir', dir], /one manifest folder holds one manifest/],
    [['--name', 'x', ...ok, '--browser', 'chrome', '--browser', 'firefox', '--firefox-extension', FIREFOX_ID,
      '--dir', dir], /one manifest folder holds one manifest/],
    [['--name', 'x', ...ok, '--dir', plainFile], /manifest folder .*not-executable" is not a folder/],
    [['--name', 'x', ...ok, '--dir', path.join(plainFile, 'sub')], /manifest folder .* a part of its path is a file/],
    [['--name', 'x'.repeat(251), ...ok, '--dir', dir], /host name too long: .*256-byte file name exceeds the 255 bytes/],
    [['--name', 'x', ...ok, '--frobnicate'], /Unknown option '--frobnicate'/],
    [['--name', 'x', ...ok, '--dir', '~/hosts'], /--dir "~\/hosts" starts with "~", which no shell expanded/],
    [['--name', 'x', '--host', '~/bin/host', '--extension-id', ID_A], /--host "~\/bin\/host" starts with "~"/],
    [['--name', 'x', '--host', host, '--firefox-extension', `${'a'.repeat(70)}@example.org`],
     /Firefox add-on id ".*" too long: Firefox takes ids of at most 80 characters/],
    [['--name', 'x', ...ok, 'stray'], /Unexpected argument 'stray'/],
    [['--name', 'x', '--host'], /argument missing/],
  ];
  const before = snapshot(h);
  for (const [args, message] of cases) {
    const r = run(h, args);
    assert.equal(r.code, 2, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, /^register-host: /, args.join(' '));
    assert.match(r.err, message, args.join(' '));
    assert.equal(r.out, '', args.join(' '));
  }
  assert.deepEqual(snapshot(h), before);

  // Nowhere to register: no browser folder exists and none is named.
  const empty = home();
  const r = run(empty, ['--name', 'x', ...ok]);
  assert.equal(r.code, 2);
  assert.match(r.err, /no browser folder found/);
  assert.deepEqual(snapshot(empty), {});
});

test('no arguments, and systems other than macOS and Linux, get exit status 2 and no file', () => {
  const h = home(ROOT.chromium);
  const before = snapshot(h);
  let r = run(h, []);
  assert.equal(r.code, 2);
  assert.match(r.err, /^usage:\n/);
  assert.equal(r.out, '');
  const args = ['--name', 'x', '--host', host, '--extension-id', ID_A];
  for (const [platform, message] of [['win32', /Windows keeps native-messaging registrations in its registry/],
                                     ['freebsd', /unsupported system "freebsd": macOS and Linux only/]]) {
    for (const extra of [[], ['--dir', path.join(h, 'hosts')]]) {
      r = run(h, [...args, ...extra], { platform });
      assert.equal(r.code, 2, platform);
      assert.match(r.err, message);
    }
  }
  assert.deepEqual(snapshot(h), before);
});

// Where each browser reads manifests, as its maker documents it (see the package's deploy.js).
test('release channels on both systems; $CHROME_CONFIG_HOME moves Chrome and Chromium only', () => {
  const h = home();
  const moved = { CHROME_CONFIG_HOME: path.join(h, 'cch'), XDG_CONFIG_HOME: path.join(h, 'xdg') };
  const support = 'Library/Application Support';
  const cases = [
    ['linux', {}, 'chrome-dev', '.config/google-chrome-unstable/NativeMessagingHosts'],
    ['linux', moved, 'chrome-beta', 'cch/google-chrome-beta/NativeMessagingHosts'],
    ['linux', moved, 'chromium', 'cch/chromium/NativeMessagingHosts'],
    ['linux', moved, 'edge-dev', 'xdg/microsoft-edge-dev/NativeMessagingHosts'],
    ['linux', moved, 'vivaldi', 'xdg/vivaldi/NativeMessagingHosts'],
    ['linux', moved, 'firefox', '.mozilla/native-messaging-hosts'],
    ['darwin', moved, 'chrome', `${support}/Google/Chrome/NativeMessagingHosts`],
    ['darwin', {}, 'chrome-canary', `${support}/Google/Chrome Canary/NativeMessagingHosts`],
    ['darwin', {}, 'edge-beta', `${support}/Microsoft Edge Beta/NativeMessagingHosts`],
    ['darwin', {}, 'firefox', `${support}/Mozilla/NativeMessagingHosts`],
  ];
  for (const [platform, vars, browser, folder] of cases) {
    // Installed: its own folder is there.
    fs.mkdirSync(path.dirname(path.join(h, folder)), { recursive: true });
    const r = run(h, ['--dry-run', '--name', 'x', '--host', host, '--extension-id', ID_A,
                      '--firefox-extension', FIREFOX_ID, '--browser', browser], { platform, vars });
    assert.equal(r.code, 0, r.err);
    assert.ok(r.out.startsWith(`would write ${path.join(h, folder, 'x.json')} (${browser}):`), `${browser}: ${r.out}`);
  }
  const r = run(h, ['--name', 'x', '--host', host, '--extension-id', ID_A, '--browser', 'edge-canary'], { platform: 'linux' });
  assert.equal(r.code, 2);
  assert.match(r.err, /edge-canary is not made for Linux/);
  // A relative or empty home, or a relative folder setting, would lead wherever the command runs.
  for (const [vars, message] of [[{ HOME: '' }, /HOME must be an absolute folder path, not ""/],
                                 [{ HOME: 'relhome' }, /HOME must be an absolute folder path, not "relhome"/],
                                 [{ XDG_CONFIG_HOME: 'xdg' }, /XDG_CONFIG_HOME must be an absolute folder path/],
                                 [{ CHROME_CONFIG_HOME: 'relative' }, /CHROME_CONFIG_HOME must be an absolute folder path/]]) {
    const bad = run(h, ['--name', 'x', '--host', host, '--extension-id', ID_A, '--browser', 'chrome'], { platform: 'linux', vars });
    assert.equal(bad.code, 2, JSON.stringify(vars));
    assert.match(bad.err, message);
  }
  assert.equal(fs.existsSync(path.join(root, 'relhome')), false);
});

test('Firefox on Linux is found by ~/.mozilla or by its XDG folder, and registered where it reads', () => {
  for (const [folder, vars] of [['.mozilla', {}], ['.config/mozilla', {}], ['xdg/mozilla', { XDG_CONFIG_HOME: 'xdg' }]]) {
    const h = home(folder);
    if (vars.XDG_CONFIG_HOME) vars.XDG_CONFIG_HOME = path.join(h, vars.XDG_CONFIG_HOME);
    const r = run(h, ['--name', 'x', '--host', host, '--firefox-extension', FIREFOX_ID], { platform: 'linux', vars });
    assert.equal(r.code, 0, `${folder}: ${r.err}`);
    assert.deepEqual(readJson(path.join(h, '.mozilla/native-messaging-hosts/x.json')).allowed_extensions, [FIREFOX_ID]);
  }
  const r = run(home('.config/mozilla-not'), ['--name', 'x', '--host', host, '--firefox-extension', FIREFOX_ID],
                { platform: 'linux' });
  assert.equal(r.code, 2);
  assert.match(r.err, /no browser folder found/);
});

test('replacing a manifest that named another host says so', () => {
  const h = home();
  const dir = path.join(h, 'hosts');
  const other = path.join(root, 'other-host');
  fs.copyFileSync(host, other);
  const args = ['--name', 'x', '--extension-id', ID_A, '--dir', dir];
  assert.match(run(h, [...args, '--host', other]).out, /^made .*hosts \(mode 0755\)\nwrote /);
  let r = run(h, [...args, '--host', host]);
  assert.equal(r.code, 0, r.err);
  assert.ok(r.out.startsWith(`replaced ${path.join(dir, 'x.json')} (chromium); it named "${other}" before, now ${host}\n`), r.out);
  r = run(h, [...args, '--host', host, '--extension-id', ID_B]);
  assert.match(r.out, /^rewrote .*x\.json \(chromium\)$/m, 'the same host, other extensions');
  assert.doesNotMatch(r.out, /named/);
  const stat = fs.statSync(path.join(dir, 'x.json'));
  r = run(h, [...args, '--host', host, '--extension-id', ID_B]);
  assert.match(r.out, /^unchanged .*x\.json \(chromium\)$/m);
  assert.equal(fs.statSync(path.join(dir, 'x.json')).ino, stat.ino, 'a manifest as it should be is not written again');
});

test('a manifest that cannot be written refuses its browser alone: exit status 3', { skip: !fs.existsSync('/proc/self') }, () => {
  // No file can be made in /proc, not even by root: one browser's folder leads there.
  const h = home(HOSTS.chrome, ROOT.chromium);
  fs.symlinkSync('/proc', path.join(h, HOSTS.chromium));
  const r = run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_A]);
  assert.equal(r.code, 3, r.err);
  assert.match(r.out, /^refused chromium: cannot write ".*chromium\/NativeMessagingHosts\/com\.ostrane\.bridge\.json" \(ENOENT in open\)$/m);
  assert.equal(readJson(path.join(h, HOSTS.chrome, 'com.ostrane.bridge.json')).path, host);
  assert.deepEqual(fs.readdirSync(path.join(h, HOSTS.chrome)), ['com.ostrane.bridge.json'], 'no temporary file is left');
});

test('as a command: exit status 0 when done, 2 on bad input', () => {
  const h = home();
  const dir = path.join(h, 'hosts');
  const command = (...args) => spawnSync(process.execPath, [SCRIPT, ...args], { encoding: 'utf8' });
  let r = command('--name', 'com.ostrane.bridge', '--host', host, '--extension-id', ID_A, '--dir', dir);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^wrote .*com\.ostrane\.bridge\.json \(chromium\)$/m);
  r = command('--name', 'com..bridge', '--host', host, '--extension-id', ID_A, '--dir', dir);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /^register-host: invalid host name/);
});
