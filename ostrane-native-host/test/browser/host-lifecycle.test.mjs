// The host package through an application's whole life, as an attacker and a busy machine meet it:
// records another user could forge, deploys killed or run at the same moment, an uninstall that
// must leave the home as it was, starts that change nothing, and live runs that misbehave.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { pkg, record, ID_A, SECRET, MODULE, root, setup, snapshot, readJson, mode } from './fixture.mjs';

const { deploy, undeploy, check, deployAsync, undeployAsync, checkAsync, InputError, HOST_FILE } = pkg;
const run = promisify(execFile);
const CHROMIUM = '.config/chromium/NativeMessagingHosts';
const NOBODY = 65534;

// Every path under `home`, folders included, as a sorted list.
const tree = (home) => Object.keys(snapshot(home)).sort();

test('a configuration others could write is never believed: not its version, not its folders', () => {
  const { home, base } = setup('.config/chromium', '.local/share');
  const options = { ...base, firefoxExtensions: [] };
  const r = deploy(options);
  // Another user rewrites the file they may write: a newer version, their port, folders of the home.
  const forged = { port: 1, secret: 'theirs', deployedVersion: '99.0.0',
                   createdFolders: [path.join(home, '.local'), path.join(home, '.local/share'), base.dir] };
  const forge = () => {
    fs.writeFileSync(r.config, JSON.stringify(forged));
    fs.chmodSync(r.config, 0o666);
  };
  forge();
  const again = deploy(options);
  assert.deepEqual([again.deployedVersion, again.hostKept, again.copied], [null, false, false]);
  assert.equal(mode(r.config), 0o600);
  // (What the forger overwrote is lost: the folder the first deploy made is no longer on record.)
  assert.deepEqual(record(r.config), base.config);
  // undeploy believes no forged list either: the folders the deployment did not make stay.
  forge();
  undeploy({ dir: base.dir, name: base.name, env: base.env, platform: 'linux' });
  assert.ok(fs.existsSync(path.join(home, '.local/share')), 'a folder the deployment did not make stays');
  assert.equal(fs.existsSync(r.host), false);
});

test('temporary files a stopped deploy left are removed by the next deploy and by undeploy', () => {
  const { base } = setup('.config/chromium');
  const options = { ...base, firefoxExtensions: [] };
  const r = deploy(options);
  const plant = () => {
    const left = path.join(base.dir, '.ostrane-0123456789ab.tmp');
    fs.writeFileSync(left, JSON.stringify({ port: 4711, secret: `${SECRET}-new` }), { mode: 0o600 });
    return left;
  };
  // Killed before its rename: the next start, which changes nothing else, removes it.
  const left = plant();
  const again = deploy(options);
  assert.equal(fs.existsSync(left), false);
  assert.ok(again.lines.includes(`removed ${left}, left by a deployment that was stopped`), again.lines.join('\n'));
  // A file of another name is not ours.
  fs.writeFileSync(path.join(base.dir, 'notes.tmp'), '');
  plant();
  undeploy({ dir: base.dir, name: base.name, env: base.env, platform: 'linux' });
  assert.deepEqual(fs.readdirSync(base.dir), ['notes.tmp']);
  assert.equal(fs.existsSync(r.config), false);
});

test('first deploys at the same moment keep the record of every folder made: undeploy leaves none', async () => {
  // Each child waits for the same moment, then deploys.
  const script = `const { deploy } = require(${JSON.stringify(MODULE)});
    const [options, at] = JSON.parse(process.argv[1]);
    while (Date.now() < at);
    deploy(options);`;
  for (let trial = 0; trial < 12; trial++) {
    const { home, base } = setup('.config/chromium');
    const options = { ...base, dir: path.join(home, '.local/share/App/native-host'), firefoxExtensions: [] };
    const at = Date.now() + 400;
    await Promise.all([0, 1, 2].map(() => run(process.execPath, ['-e', script, JSON.stringify([options, at])])));
    const { lines } = undeploy({ dir: options.dir, name: base.name, env: base.env, platform: 'linux' });
    assert.deepEqual(tree(home), ['.config', '.config/chromium'], `trial ${trial}:\n${lines.join('\n')}`);
  }
});

test('a configuration over the limit once its folders are recorded is refused before anything is written', () => {
  const { home, base } = setup();
  const manifestDir = path.join(home, 'hosts');
  const folders = ['.local', '.local/share', '.local/share/ostrane', 'hosts'].map((f) => path.join(home, f));
  const text = (flavor) => JSON.stringify({ port: 4711, secret: SECRET, flavor, createdFolders: folders });
  const flavor = 'f'.repeat(1048576 + 1 - text('').length);
  const before = snapshot(home);
  assert.throws(() => deploy({ ...base, manifestDir, firefoxExtensions: [], config: { port: 4711, secret: SECRET, flavor } }),
                (e) => e instanceof InputError && /config too large/.test(e.message));
  assert.deepEqual(snapshot(home), before);
  // One byte less fits.
  const r = deploy({ ...base, manifestDir, firefoxExtensions: [], config: { port: 4711, secret: SECRET, flavor: flavor.slice(1) } });
  assert.equal(fs.statSync(r.config).size, 1048576);
});

test('undeploy of one name keeps the copy and configuration that another name\'s manifests still use', () => {
  const { home, base } = setup('.config/chromium', '.mozilla');
  deploy({ ...base, name: 'com.x' });
  const copy = path.join(base.dir, HOST_FILE);
  const y = undeploy({ dir: base.dir, name: 'com.y', env: base.env, platform: 'linux' });
  assert.ok(fs.existsSync(copy) && fs.existsSync(`${copy}.json`), y.lines.join('\n'));
  assert.deepEqual(y.left.map((l) => [l.path, l.reason]), [`${copy}.json`, copy].map((f) => [f, `the manifests of com.x still name ${copy}`]));
  assert.deepEqual(y.removed, []);
  // The name that uses them removes them, and everything the deployment made.
  const x = undeploy({ dir: base.dir, name: 'com.x', env: base.env, platform: 'linux' });
  assert.deepEqual(x.manifests.map((m) => [m.browser, m.action]), [['chromium', 'removed'], ['firefox', 'removed']]);
  assert.deepEqual(tree(home), ['.config', '.config/chromium', '.mozilla']);
});

test('deploy then undeploy leaves a home with no manifest folders as it was', () => {
  // Firefox in use through its XDG folder only: deploy makes ~/.mozilla for its manifests.
  const { home, base } = setup('.config/chromium', '.config/google-chrome', '.config/mozilla');
  const before = tree(home);
  const r = deploy(base);
  assert.deepEqual(r.manifests.map((m) => [m.browser, m.action]), [['chrome', 'written'], ['chromium', 'written'], ['firefox', 'written']]);
  assert.deepEqual(record(r.config).createdFolders.map((f) => path.relative(home, f)), [
    '.local', '.local/share', '.local/share/ostrane', '.config/google-chrome/NativeMessagingHosts',
    '.config/chromium/NativeMessagingHosts', '.mozilla', '.mozilla/native-messaging-hosts']);
  const u = undeploy({ dir: base.dir, name: base.name, env: base.env, platform: 'linux' });
  assert.deepEqual(tree(home), before, u.lines.join('\n'));
});

test('a start that changes nothing writes nothing; a new port writes the configuration alone', (t) => {
  const { base } = setup('.config/chromium', '.mozilla');
  const r = deploy(base);
  const writes = [];
  for (const f of ['openSync', 'renameSync', 'fsyncSync', 'mkdirSync', 'unlinkSync', 'writeFileSync']) {
    const real = fs[f];
    t.mock.method(fs, f, (...args) => {
      if (f !== 'openSync' || (args[1] & (fs.constants.O_WRONLY | fs.constants.O_RDWR))) writes.push(`${f} ${args[0]}`);
      return real(...args);
    });
  }
  const same = deploy(base);
  assert.deepEqual(writes, [], 'nothing written');
  assert.deepEqual(same.manifests.map((m) => m.action), ['unchanged', 'unchanged']);
  deploy({ ...base, config: { ...base.config, port: 4800 } });
  assert.ok(writes.some((w) => w.startsWith(`renameSync ${base.dir}`)), writes.join('\n'));
  assert.ok(!writes.some((w) => /NativeMessagingHosts|native-messaging-hosts/.test(w)), writes.join('\n'));
  t.mock.restoreAll();
  assert.equal(record(r.config).port, 4800);
  // A copy changed in place, its size and inode kept, is not taken for the host: copied again.
  const bytes = fs.readFileSync(r.host);
  bytes[bytes.length - 1] ^= 1;
  fs.writeFileSync(r.host, bytes);
  assert.equal(deploy({ ...base, config: { ...base.config, port: 4800 } }).copied, true);
  assert.ok(fs.readFileSync(r.host).equals(fs.readFileSync(base.host)));
  // A configuration whose mode was widened is not "unchanged": written anew with 0600.
  fs.chmodSync(r.config, 0o644);
  deploy({ ...base, config: { ...base.config, port: 4800 } });
  assert.equal(mode(r.config), 0o600);
});

test('the promise forms give what the synchronous calls give, and their errors as the same classes', async () => {
  const { home, base } = setup('.config/chromium');
  const options = { ...base, firefoxExtensions: [] };
  const r = await deployAsync(options);
  assert.deepEqual(r.manifests.map((m) => m.action), ['written']);
  assert.deepEqual((await deployAsync(options)).manifests.map((m) => m.action), ['unchanged']);
  const seen = [];
  const c = await checkAsync({ name: base.name, extensionIds: [ID_A], env: base.env, platform: 'linux',
                               onFinding: (f, line) => seen.push(line) });
  assert.equal(c.ok, true, c.lines.join('\n'));
  assert.deepEqual(seen, c.lines);
  await assert.rejects(deployAsync({ ...options, config: { port: 0, secret: 's' } }),
                       (e) => e instanceof InputError && e.code === 'ERR_OSTRANE_INPUT' && /config\.port/.test(e.message));
  await assert.rejects(checkAsync({ name: base.name, onFinding: 7 }), InputError);
  const u = await undeployAsync({ dir: base.dir, name: base.name, env: base.env, platform: 'linux' });
  assert.ok(u.removed.includes(r.config));
  assert.deepEqual(tree(home), ['.config', '.config/chromium']);
});

// A stand-in host for a live run: a Node.js script, its configuration beside it, named in
// Chromium's manifest of a fresh deployment.
function standIn(body) {
  const { home, base } = setup('.config/chromium');
  deploy({ ...base, firefoxExtensions: [] });
  const fake = path.join(base.dir, 'stand-in-host');
  fs.writeFileSync(fake, `#!${process.execPath}\n${body}\n`, { mode: 0o755 });
  fs.copyFileSync(path.join(base.dir, `${HOST_FILE}.json`), `${fake}.json`);
  const manifest = path.join(home, CHROMIUM, `${base.name}.json`);
  fs.writeFileSync(manifest, JSON.stringify({ ...readJson(manifest), path: fake }), { mode: 0o644 });
  return { home, base, dir: base.dir };
}

const frame = (payloadExpr) => `const b = Buffer.from(${payloadExpr}); const h = Buffer.alloc(4); h.writeUInt32LE(b.length); ` +
  'process.stdout.write(Buffer.concat([h, b]));';

test('a live run: a reply with a process left holding the output is read; one over 1 MiB is refused', async () => {
  // Replies, then exits, leaving a process that holds its output open long after the time allowed.
  const lingering = standIn(`${frame('\'{"ok":true,"token":"abc"}\'')}
    const c = require('node:child_process').spawn('sleep', ['30'], { stdio: ['ignore', 'inherit', 'ignore'] });
    require('node:fs').writeFileSync(__dirname + '/lingering.pid', String(c.pid));
    c.unref();`);
  const options = (d) => ({ name: d.base.name, browsers: ['chromium'], extensionIds: [ID_A], live: true, timeoutMs: 5000,
                            env: d.base.env, platform: 'linux' });
  const r = await check(options(lingering));
  const live = r.findings.find((f) => f.subject === 'live');
  assert.equal(live.status, 'ok', r.lines.join('\n'));
  assert.match(live.text, /answered \{"ok":true,"token":"<3 characters>"\} and exited 0$/);
  // What it left is stopped with the run.
  const pid = Number(fs.readFileSync(path.join(lingering.dir, 'lingering.pid'), 'utf8'));
  // (Dead: gone, or a zombie where nothing reaps orphans.)
  const state = () => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1][0];
    } catch {
      return 'gone';
    }
  };
  for (let i = 0; i < 50 && !['Z', 'gone'].includes(state()); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(['Z', 'gone'].includes(state()), `the process left behind is ${state()}`);

  // One byte over what a browser takes.
  const large = standIn(frame('JSON.stringify({ ok: true, token: "t", pad: "x".repeat(1048577 - 32) })'));
  const big = await check(options(large));
  const bigLive = big.findings.find((f) => f.subject === 'live');
  assert.equal(bigLive.status, 'fault', bigLive.text.slice(0, 300));
  assert.match(bigLive.text, /answered a frame of 1048577 bytes, over the 1048576 bytes a browser takes from a host, and exited 0$/);
  // One byte less is a reply a browser takes, shown by its start.
  const largest = await check(options(standIn(frame('JSON.stringify({ ok: true, token: "t", pad: "x".repeat(1048576 - 32) })'))));
  const largestLive = largest.findings.find((f) => f.subject === 'live');
  assert.equal(largestLive.status, 'ok', largestLive.text.slice(0, 300));
  assert.match(largestLive.text, /^started as .*, the host answered \{"ok":true,"token":"<1 characters>","pad":"x{900,}… \(1048576 bytes in all\) and exited 0$/);
});

test('the machine\'s state is not the caller\'s input: a WriteError or a refusal, with the system\'s code', { skip: process.getuid() !== 0 && 'needs root to act as nobody' }, () => {
  // A home of nobody's whose ~/.local/share and browser folder belong to root: nobody may not write there.
  const { home, base } = setup('.local/share', '.config/chromium');
  fs.chmodSync(root, 0o755);
  for (const f of ['', '.local', '.config']) fs.chownSync(path.join(home, f), NOBODY, NOBODY);
  const script = `const { deploy } = require(${JSON.stringify(MODULE)});
    try { console.log(JSON.stringify({ result: deploy(JSON.parse(process.argv[1])) })); }
    catch (e) { console.log(JSON.stringify({ error: { name: e.name, ...e, message: e.message } })); }`;
  const asNobody = (options) => {
    const r = spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', process.execPath, '-e', script,
                                    JSON.stringify(options)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const { error } = asNobody({ ...base, firefoxExtensions: [] });
  assert.deepEqual([error.name, error.code, error.systemCode, error.file], ['WriteError', 'ERR_OSTRANE_WRITE', 'EACCES', base.dir]);
  const share = path.join(home, '.local/share');
  assert.equal(error.message, `folder ${JSON.stringify(base.dir)} cannot be made: ${JSON.stringify(share)} may not be written to (EACCES); ` +
                              'no file was written');
  // In a folder of nobody's, the deployment is made; the browser whose folder is root's is refused.
  const { result } = asNobody({ ...base, dir: path.join(home, '.local/app'), firefoxExtensions: [] });
  assert.deepEqual(result.refused.map((m) => [m.browser, m.code, m.systemCode]), [['chromium', 'ERR_OSTRANE_FOLDER', 'EACCES']]);
  assert.equal(result.refused[0].reason, `chromium's manifest folder ${JSON.stringify(path.join(home, CHROMIUM))} cannot be made: ` +
                                         `${JSON.stringify(path.join(home, '.config/chromium'))} may not be written to (EACCES)`);
  assert.ok(fs.existsSync(path.join(home, '.local/app', HOST_FILE)));
});
