// scripts/register-host.mjs against a throw-away home folder: what it writes, where, what it leaves
// alone, and that bad input writes nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../scripts/register-host.mjs');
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

// The command in this process, as a user in homeDir would run it from cwd.
function run(homeDir, args, cwd = root) {
  const env = { ...process.env, HOME: homeDir };
  delete env.XDG_CONFIG_HOME;
  const out = [];
  const err = [];
  const code = main(args, { env, cwd, out: (l) => out.push(l), err: (l) => err.push(l) });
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

  r = run(h, ['--name', 'com.ostrane.bridge', '--host', host, '--firefox-extension', FIREFOX_ID,
              '--browser', 'firefox', '--browser', 'vivaldi', '--extension-id', ID_B]);
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(readJson(path.join(h, HOSTS.firefox, 'com.ostrane.bridge.json'))
    .allowed_extensions, [FIREFOX_ID]);
  assert.deepEqual(readJson(path.join(h, HOSTS.vivaldi, 'com.ostrane.bridge.json'))
    .allowed_origins, [`chrome-extension://${ID_B}/`], 'a browser named is registered even without its folder');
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
  for (const args of [['--host', host, '--extension-id', ID_A], ['--uninstall']]) {
    const refused = run(h, ['--name', 'com.ostrane.foreign', ...args]);
    assert.equal(refused.code, 2);
    assert.match(refused.err, /is not a manifest for com\.ostrane\.foreign: left alone/);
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
    [['--name', 'x', '--host', path.join(root, 'missing'), '--extension-id', ID_A], /host .*missing not found/],
    [['--name', 'x', '--host', plainFile, '--extension-id', ID_A], /is not executable/],
    [['--name', 'x', '--host', root, '--extension-id', ID_A], /is not a file/],
    [['--name', 'x', '--host', host], /at least one --extension-id or --firefox-extension/],
    [['--name', 'x', ...ok, '--browser', 'firefox'], /firefox needs at least one --firefox-extension/],
    [['--name', 'x', '--host', host, '--firefox-extension', FIREFOX_ID, '--browser', 'edge'], /edge needs at least one --extension-id/],
    [['--name', 'x', ...ok, '--browser', 'netscape'], /unknown browser "netscape"/],
    [['--name', 'x', ...ok, '--firefox-extension', FIREFOX_ID, '--dir', dir], /--dir holds one manifest/],
    [['--name', 'x', ...ok, '--browser', 'chrome', '--browser', 'firefox', '--firefox-extension', FIREFOX_ID,
      '--dir', dir], /--dir holds one manifest/],
    [['--name', 'x', ...ok, '--frobnicate'], /Unknown option '--frobnicate'/],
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
