// The check of a deployment (register-host --check, and check()): a good one passes; one broken the
// way users and other programs break it, or taken over the way another user on the same machine
// would, is a FAULT; none hangs, and nothing a file holds reaches the terminal raw.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pkg, main, ID_A, FIREFOX_ID, SECRET, HOST_BIN, root, setup, readJson, pairingServer, runCheck } from './fixture.mjs';

const { deploy, undeploy, check, InputError, HOST_FILE } = pkg;
const OTHER = 12345;
const ID_B = 'abcdefghijklmnopabcdefghijklmnop';

// A fresh good deployment for Chromium and Firefox whose configuration names `port`; a case then
// changes one thing.
function deployed(port) {
  const { home, base } = setup('.config/chromium', '.mozilla');
  deploy({ ...base, config: { port, secret: SECRET, flavor: 'dev' } });
  const copy = path.join(base.dir, HOST_FILE);
  return { home, base, dir: base.dir, copy, config: `${copy}.json`,
           chromium: path.join(home, '.config/chromium/NativeMessagingHosts/com.ostrane.bridge.json'),
           firefox: path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.bridge.json') };
}

const writeConfig = (d, text) => fs.writeFileSync(d.config, text, { mode: 0o600 });
const editJson = (file, change) => fs.writeFileSync(file, JSON.stringify(change(readJson(file))), { mode: 0o644 });
// A folder of `root` that every user may write, without the sticky bit.
function openFolder(name) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.chmodSync(dir, 0o777);
  return dir;
}

test('each broken or unsafe deployment is a FAULT that names it', async () => {
  const server = await pairingServer();
  const { port } = server.address();
  const ids = ['--extension-id', ID_A, '--firefox-extension', FIREFOX_ID];
  // A stand-in host that answers as the host does, but with {"ok":true} and no token.
  const tokenless = (d) => {
    const fake = path.join(d.dir, 'tokenless-host');
    fs.writeFileSync(fake, `#!${process.execPath}\nconst b = Buffer.from('{"ok":true}'); const h = Buffer.alloc(4); ` +
                           "h.writeUInt32LE(b.length); process.stdout.write(Buffer.concat([h, b]));\n", { mode: 0o755 });
    fs.copyFileSync(d.config, `${fake}.json`);
    editJson(d.chromium, (m) => ({ ...m, path: fake }));
  };
  try {
    // [what, how to break it, arguments after the ids (null: no ids at all), exit status, lines expected]
    const cases = [
      ['good, live', () => {}, ['--live'], 0, [
        /^chromium: ok: manifest ".*chromium\/NativeMessagingHosts\/com\.ostrane\.bridge\.json" reads as a Chromium-based browser reads it$/m,
        /^firefox: ok: it allows "host-check@ostrane\.example"$/m,
        /^chromium: ok: the configuration .* holds port \d+ and a secret, mode 0600, yours$/m,
        new RegExp(`^chromium: ok: started as a Chromium-based browser starts it \\(".*ostrane-native-host" "chrome-extension://${ID_A}/"\\), ` +
                   `the host answered \\{"ok":true,"token":"<17 characters>","port":${port},"flavor":"dev"\\} and exited 0$`, 'm'),
        /^firefox: ok: started as Firefox starts it \(".*ostrane-native-host" ".*native-messaging-hosts\/com\.ostrane\.bridge\.json" "host-check@ostrane\.example"\), the host answered \{"ok":true,/m]],
      ['nothing deployed', (d) => undeploy({ dir: d.dir, name: 'com.ostrane.bridge', env: { HOME: d.home }, platform: 'linux' }), [], 1,
        [/^chromium: FAULT: no manifest ".*chromium\/NativeMessagingHosts\/com\.ostrane\.bridge\.json": chromium, in use here, cannot start the host$/m,
         /^firefox: FAULT: no manifest ".*native-messaging-hosts\/com\.ostrane\.bridge\.json": firefox, in use here, cannot start the host$/m]],
      ['manifest not JSON', (d) => fs.writeFileSync(d.chromium, '{"name":'), [], 1, [/^chromium: FAULT: manifest .* is not JSON/m]],
      ['manifest of another name', (d) => editJson(d.chromium, (m) => ({ ...m, name: 'com.other' })), [], 1,
        [/^chromium: FAULT: .*its "name" is "com\.other", not "com\.ostrane\.bridge"$/m]],
      ['relative host path', (d) => editJson(d.firefox, (m) => ({ ...m, path: 'ostrane-native-host' })), [], 1,
        [/^firefox: FAULT: .*its "path" "ostrane-native-host" is not an absolute path$/m]],
      ['Chromium manifest in Firefox\'s folder', (d) => fs.copyFileSync(d.chromium, d.firefox), [], 1,
        [/^firefox: FAULT: manifest .* is not one Firefox accepts: its "allowed_extensions" is not a non-empty list of strings \(it is a Chromium manifest\)$/m]],
      ['another extension', () => {}, ['--extension-id', 'abcdefghijklmnopabcdefghijklmnop'], 1,
        [/^chromium: FAULT: it does not allow "chrome-extension:\/\/abcdefghijklmnopabcdefghijklmnop\/" .*"Access to the specified native messaging host is forbidden"$/m]],
      ['host missing', (d) => fs.rmSync(d.copy), [], 1, [/^chromium: FAULT: the host ".*ostrane-native-host" does not exist$/m]],
      ['host not executable', (d) => fs.chmodSync(d.copy, 0o644), [], 1, [/^firefox: FAULT: the host .* is not executable \(mode 0644\)$/m]],
      ['host a link to a copy with no configuration beside it', (d) => {
        fs.rmSync(d.copy);
        fs.symlinkSync(HOST_BIN, d.copy);
      }, [], 1, [new RegExp(`^chromium: FAULT: the host answers "host not configured: open ${HOST_BIN.replace(/[.]/g, '\\.')}\\.json: No such file or directory"$`, 'm')]],
      ['configuration missing, live', (d) => fs.rmSync(d.config), ['--live'], 1,
        [/^chromium: FAULT: the host answers "host not configured: open .*: No such file or directory"$/m, /^chromium: FAULT: started as .* the host answered \{"ok":false,"error":"host not configured: open .*: No such file or directory"\} and exited 1$/m]],
      ['configuration readable by others', (d) => fs.chmodSync(d.config, 0o644), [], 1,
        [/^chromium: FAULT: the configuration .* has mode 0644: others may read the secret — to mend: the secret may have been read: have the application pick a new secret/m]],
      ['configuration of another user', (d) => fs.chownSync(d.config, 12345, 12345), [], 1,
        [/^chromium: FAULT: the configuration .* belongs to uid 12345, not to you \(uid 0\)$/m]],
      ['configuration without a secret', (d) => writeConfig(d, `{"port":${port},"secret":null}`), [], 1,
        [/^chromium: FAULT: the configuration ".*ostrane-native-host\.json": "secret" is missing, null or empty; the host answers "host not configured: config is incomplete"$/m]],
      ['configuration with port 0 and a negative one after it', (d) => writeConfig(d, `{"port":0,"secret":"s","PORT":-4}`), [], 1,
        [/^chromium: FAULT: the configuration ".*ostrane-native-host\.json": "port" is -4; the host answers "host not configured: config is incomplete"; JSON\.parse and the host's rules differ: port 0 with JSON\.parse, -4/m]],
      ['a port only JSON.parse takes', (d) => writeConfig(d, `{"port":${port}.0,"secret":"${SECRET}"}`), [], 1,
        [/^chromium: FAULT: the host answers "host not configured: JSON: number with a fraction or exponent for integer field \\"port\\""; JSON\.parse reads it, the host's rules refuse it .*$/m]],
      ['keys only the host reads alike, live', (d) => writeConfig(d, `{"port":1,"secret":"x","Port":${port},"SECRET":"${SECRET}","secret":null}`), ['--live'], 0,
        [new RegExp(`^chromium: ok: the configuration .* holds port ${port} and a secret, mode 0600, yours$`, 'm'),
         new RegExp(`^chromium: note: the configuration .*: JSON\\.parse and the host's rules differ: port 1 with JSON\\.parse, ${port} with the host's rules; the secret differs: the host's rules answered$`, 'm'),
         /^chromium: ok: started as .*the host answered \{"ok":true,"token":"<17 characters>"/m]],
      ['ill-formed UTF-8 in the secret', (d) => fs.writeFileSync(d.config, Buffer.concat([Buffer.from(`{"port":${port},"secret":"${SECRET}`), Buffer.from([0xff]), Buffer.from('"}')])), ['--live'], 1,
        [/^chromium: FAULT: started as .*"error":"desktop app refused pairing \(403\)"/m]],
      ['port out of range', (d) => writeConfig(d, `{"port":70000,"secret":"s"}`), [], 1,
        [/^chromium: FAULT: the configuration .* names port 70000, which no connection can use$/m]],
      ['configuration too large', (d) => writeConfig(d, `{"port":${port},"secret":"s","flavor":"${'f'.repeat(1 << 20)}"}`), [], 1,
        [/^chromium: FAULT: the host answers "host not configured: read .*: larger than 1048576 bytes"$/m]],
      ['host folder writable by others, live', (d) => fs.chmodSync(d.dir, 0o777), ['--live'], 1,
        [/^chromium: FAULT: a folder of the host: ".*ostrane" may be written by every user \(mode 0777\) and has no sticky bit: another user could choose what the browser runs$/m,
         /^chromium: FAULT: not started: another user may have chosen what it runs \(see above\)$/m]],
      ['host writable by its group, manifest folder another user\'s', (d) => {
        fs.chmodSync(d.copy, 0o775);
        fs.chownSync(path.dirname(d.firefox), 12345, 12345);
      }, [], 1, [/^firefox: FAULT: the host: ".*ostrane-native-host" may be written by its group \(mode 0775\): another user could/m,
                 /^firefox: FAULT: a folder of the manifest: ".*native-messaging-hosts" belongs to another user \(uid 12345\): another user could/m]],
      ['wrong secret, live', (d) => writeConfig(d, `{"port":${port},"secret":"wrong"}`), ['--live', '--browser', 'firefox'], 1,
        [/^firefox: FAULT: started as Firefox starts it .* the host answered \{"ok":false,"port":\d+,"error":"desktop app refused pairing \(403\)"\} and exited 1$/m]],
      ['a browser in use without its manifest, no browser named nor id given', (d) => fs.mkdirSync(path.join(d.home, '.config/google-chrome')), null, 1,
        [/^chrome: FAULT: no manifest ".*google-chrome\/NativeMessagingHosts\/com\.ostrane\.bridge\.json": chrome, in use here, cannot start the host$/m]],
      ['a manifest folder that is a link to nothing', (d) => {
        fs.rmSync(path.dirname(d.chromium), { recursive: true });
        fs.symlinkSync(path.join(d.home, 'nowhere'), path.dirname(d.chromium));
      }, [], 1, [/^chromium: FAULT: no manifest ".*": ".*chromium\/NativeMessagingHosts" on its path is a symbolic link to nothing$/m]],
      ['the same, named', (d) => {
        fs.rmSync(path.dirname(d.chromium), { recursive: true });
        fs.symlinkSync(path.join(d.home, 'nowhere'), path.dirname(d.chromium));
      }, ['--browser', 'chromium'], 1, [/^chromium: FAULT: no manifest .* is a symbolic link to nothing$/m]],
      ['a manifest every user may write', (d) => fs.chmodSync(d.chromium, 0o666), [], 1,
        [/^chromium: FAULT: the manifest: ".*com\.ostrane\.bridge\.json" may be written by every user \(mode 0666\): another user could choose what the browser runs$/m]],
      ['a manifest every user may write, naming a host that cannot run', (d) => {
        fs.chmodSync(d.chromium, 0o666);
        fs.chmodSync(d.copy, 0o644);
      }, [], 1, [/^chromium: FAULT: the manifest: ".*" may be written by every user \(mode 0666\)/m,
                 /^chromium: FAULT: the host ".*" is not executable \(mode 0644\)$/m]],
      ['a manifest of another user', (d) => fs.chownSync(d.firefox, OTHER, OTHER), [], 1,
        [/^firefox: FAULT: the manifest: ".*" belongs to another user \(uid 12345\)/m]],
      ['a manifest that is a link into a folder every user may write', (d) => {
        const moved = path.join(openFolder(`open-m-${path.basename(d.home)}`), 'm.json');
        fs.renameSync(d.chromium, moved);
        fs.symlinkSync(moved, d.chromium);
      }, [], 1, [/^chromium: FAULT: a folder of the manifest: ".*open-m-home\d+" may be written by every user \(mode 0777\)/m]],
      ['a host path through a folder every user may write, linked to the real copy', (d) => {
        const link = path.join(openFolder(`open-h-${path.basename(d.home)}`), HOST_FILE);
        fs.symlinkSync(d.copy, link);
        editJson(d.chromium, (m) => ({ ...m, path: link }));
      }, ['--live'], 1, [/^chromium: FAULT: a folder of the host: ".*open-h-home\d+" may be written by every user/m,
                                 /^chromium: FAULT: not started: another user may have chosen what it runs/m]],
      ['a host path with .. after a link into a folder every user may write, live', (d) => {
        // The system reads "link/.." as the parent of the link's target: the planted program, not the copy.
        const open = openFolder(`open-dd-${path.basename(d.home)}`);
        fs.mkdirSync(path.join(open, 'inner'));
        fs.writeFileSync(path.join(open, HOST_FILE), `#!/bin/sh\ntouch "${open}/ran"\n`, { mode: 0o755 });
        fs.symlinkSync(path.join(open, 'inner'), path.join(d.dir, 'link'));
        editJson(d.chromium, (m) => ({ ...m, path: `${d.dir}/link/../${HOST_FILE}` }));
      }, ['--live', '--browser', 'chromium'], 1,
        [/^chromium: ok: the host ".*\/link\/\.\.\/ostrane-native-host" is an executable file \(resolved: ".*open-dd-home\d+\/ostrane-native-host"\)$/m,
         /^chromium: FAULT: a folder of the host: ".*open-dd-home\d+" may be written by every user/m,
         /^chromium: FAULT: not started: another user may have chosen what it runs/m]],
      ['a configuration moved into a folder every user may write and linked back', (d) => {
        const moved = path.join(openFolder(`open-c-${path.basename(d.home)}`), 'c.json');
        fs.renameSync(d.config, moved);
        fs.symlinkSync(moved, d.config);
      }, [], 1, [/^chromium: FAULT: a folder of the configuration: ".*open-c-home\d+" may be written by every user \(mode 0777\) and has no sticky bit: another user could choose where the host sends the secret$/m]],
      ['a check told the port the application listens on', () => {}, ['--port', '1'], 1,
        [new RegExp(`^chromium: FAULT: the configuration .* names port ${port}, and the application listens on port 1: the host cannot reach it$`, 'm')]],
      ['the same port', () => {}, ['--port', String(port)], 0,
        [new RegExp(`^chromium: ok: the configuration .* holds port ${port}, the application's, and a secret`, 'm')]],
      ['a live reply of {"ok":true} with no token', tokenless, ['--live', '--browser', 'chromium'], 1,
        [/^chromium: FAULT: started as a Chromium-based browser starts it .*, the host answered \{"ok":true\} and exited 0 \(no token\)$/m]],
      ['an extension the manifest does not allow, live', () => {}, ['--live', '--browser', 'chromium', '--extension-id', ID_B], 1,
        [/^chromium: FAULT: not started: the manifest does not allow "chrome-extension:\/\/abcdefghijklmnopabcdefghijklmnop\/"/m]],
      ['a FIFO where the configuration goes', (d) => {
        fs.rmSync(d.config);
        execFileSync('mkfifo', ['-m', '600', d.config]);
      }, [], 1, [/^chromium: FAULT: the host answers "host not configured: read .*ostrane-native-host\.json: not a regular file"$/m]],
      ['a flavor that makes the reply too large, live', (d) => fs.writeFileSync(d.config, JSON.stringify({ port, secret: SECRET, flavor: '<'.repeat(200000) }), { mode: 0o600 }),
       ['--live', '--browser', 'firefox'], 1,
        [/^firefox: FAULT: the configuration ".*" makes the host's reply 1200\d+ bytes even with a one-character token, over the 1048576 bytes a browser takes from a host: the host answers "reply too large to send"/m,
         /^firefox: FAULT: started as Firefox .*"error":"reply too large to send"/m]],
    ];
    for (const [what, breakIt, args, code, expected] of cases) {
      const d = deployed(port);
      breakIt(d);
      const r = await runCheck(d.home, args === null ? [] : [...ids, ...args]);
      assert.equal(r.code, code, `${what}:\n${r.out}\n${r.err}`);
      // Every FAULT says how to mend it; the cases match what comes before.
      const faults = r.out.split('\n').filter((l) => / FAULT: /.test(l));
      for (const l of faults) assert.match(l, / — to mend: \S/, `${what}: ${l}`);
      const said = r.out.replace(/ — to mend: .*$/gm, '');
      for (const e of expected) assert.match(/to mend/.test(e.source) ? r.out : said, e, `${what}:\n${r.out}`);
      assert.ok(!r.out.includes(SECRET) && !r.out.includes('TOKEN-never-shown'), `${what}: nothing secret shown`);
    }
  } finally {
    await new Promise((r) => server.close(r));
  }
});

test('what a manifest holds reaches the terminal escaped: no line can be forged', async () => {
  const d = deployed(4711);
  const forged = `${d.copy}\nchromium: ok: everything is fine\u001b[2K\u001b]0;title\u0007\u009b1A\u202e`;
  editJson(d.chromium, (m) => ({ ...m, path: forged }));
  editJson(d.firefox, (m) => ({ ...m, allowed_extensions: [FIREFOX_ID, 'x\nfirefox: ok: \u001b[1m'] }));
  const r = await runCheck(d.home, []);
  assert.equal(r.code, 1);
  assert.doesNotMatch(r.out, /^chromium: ok: everything is fine/m);
  assert.doesNotMatch(r.out, /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u202e]/, 'no control, escape or direction character');
  assert.match(r.out, /\\nchromium: ok: everything is fine\\u001b\[2K\\u001b\]0;title\\u0007\\u009b1A\\u202e/);
  assert.match(r.out, /^firefox: note: no add-on id given to check: it allows "host-check@ostrane\.example", "x\\nfirefox: ok: \\u001b\[1m"$/m);

  // Every control and format character, wherever a string is shown: C1 controls and a
  // right-to-left override in a flavor only the host's rules read, and two ids that differ only by
  // an invisible tag or a prepended number sign.
  const e = deployed(4711);
  fs.writeFileSync(e.config, JSON.stringify({ port: 4711, secret: SECRET, flavor: 'a' }).replace('}', ',"FLAVOR":"\u0085\u009b\u202e"}'));
  editJson(e.firefox, (m) => ({ ...m, allowed_extensions: [FIREFOX_ID, `${FIREFOX_ID}\u{e0041}`, `\u0600${FIREFOX_ID}`, `${FIREFOX_ID}\u{1d173}`] }));
  const shown = await runCheck(e.home, []);
  assert.doesNotMatch(shown.out, /(?!\n)[\p{Cc}\p{Cf}]/u, 'no control or format character reaches the terminal');
  assert.match(shown.out, /JSON\.parse and the host's rules differ: flavor "a" with JSON\.parse, "\\u0085\\u009b\\u202e" with the host's rules/);
  assert.match(shown.out, /it allows "host-check@ostrane\.example", "host-check@ostrane\.example\\udb40\\udc41", "\\u0600host-check@ostrane\.example", "host-check@ostrane\.example\\ud834\\udd73"$/m);
});

test('a copy that is not the package\'s host is noted as outdated; the same one is not', async () => {
  const d = deployed(4711);
  const newer = path.join(d.dir, '..', 'newer-host');
  fs.writeFileSync(newer, Buffer.concat([fs.readFileSync(HOST_BIN), Buffer.from([0])]), { mode: 0o755 });
  const options = { name: 'com.ostrane.bridge', browsers: ['chromium'], env: { HOME: d.home }, platform: 'linux' };
  const outdated = await check({ ...options, host: newer });
  assert.equal(outdated.ok, true, outdated.lines.join('\n'));
  assert.match(outdated.lines.join('\n'), /^chromium: note: the host ".*" is not this package's host ".*newer-host": an outdated copy, until deploy\(\) replaces it$/m);
  const same = await check({ ...options, host: HOST_BIN });
  assert.doesNotMatch(same.lines.join('\n'), /outdated/);
});

test('check() takes no options it does not know, and no relative folder', async () => {
  for (const [options, message] of [[undefined, /check takes an options object/],
                                     [{ name: 'x', live: true, lve: true }, /check: unknown option "lve"/],
                                     [{ name: 'x', manifestDir: 'hosts' }, /the manifest folder must be an absolute path, not "hosts"/]]) {
    await assert.rejects(check(options), message);
  }
});

test('register-host --check: bad input is exit status 2', async () => {
  const { home } = setup();
  for (const [args, message] of [
    [['--name', 'Bad'], /invalid host name/],
    [['--extension-id', 'nope'], /invalid extension id "nope"/],
    [['--browser', 'netscape'], /unknown browser "netscape"/],
    [['--host', '/bin/true'], /--host does not go with --check/],
  ]) {
    const r = await runCheck(home, args);
    assert.deepEqual([r.code, r.out], [2, ''], args.join(' '));
    assert.match(r.err, message);
  }
  const err = [];
  assert.equal(main(['--live', '--name', 'x'], { err: (l) => err.push(l) }), 2);
  assert.match(err.join(''), /--live goes with --check/);
});

test('check() from JavaScript: one manifest folder, its family read from the manifest; bad input rejects', async () => {
  const { home, base } = setup();
  const manifestDir = path.join(home, 'hosts');
  deploy({ ...base, manifestDir, extensionIds: [] });
  const r = await check({ name: base.name, manifestDir, firefoxExtensions: [FIREFOX_ID], env: base.env, platform: 'linux' });
  assert.equal(r.ok, true, r.lines.join('\n'));
  assert.deepEqual(r.findings[0], { browser: manifestDir, subject: 'manifest', status: 'ok',
                                    text: `manifest "${path.join(manifestDir, `${base.name}.json`)}" reads as Firefox reads it` });
  assert.deepEqual(r.findings.map((f) => f.subject), ['manifest', 'allowed', 'host', 'folder', 'config']);
  // Named as a Chromium-based browser's folder, the same manifest is not one it accepts.
  const asChromium = await check({ name: base.name, manifestDir, browsers: ['chromium'], env: base.env, platform: 'linux' });
  assert.equal(asChromium.ok, false);
  assert.match(asChromium.lines[0], /^chromium: FAULT: .*"allowed_origins" is not a non-empty list of strings \(it is a Firefox manifest\) — to mend: remove that file/);
  await assert.rejects(check({ name: base.name, platform: 'win32' }), (e) => e instanceof InputError && e.code === 'ERR_OSTRANE_UNSUPPORTED_PLATFORM');
});
