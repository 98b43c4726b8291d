// register-host --check against deployments broken the way users and other programs break them, and
// taken over the way another user on the same machine would: every one is a FAULT, none hangs, and
// nothing a file holds reaches the terminal raw.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pkg, ID_A, FIREFOX_ID, SECRET, HOST_BIN, root, setup, readJson, pairingServer, runCheck } from './fixture.mjs';

const { deploy, check, HOST_FILE } = pkg;
const OTHER = 12345;
const ID_B = 'abcdefghijklmnopabcdefghijklmnop';

// A good deployment for Chromium and Firefox whose configuration names `port`.
function deployed(port) {
  const { home, base } = setup('.config/chromium', '.mozilla');
  deploy({ ...base, config: { port, secret: SECRET, flavor: 'dev' } });
  const copy = path.join(base.dir, HOST_FILE);
  return { home, base, dir: base.dir, copy, config: `${copy}.json`,
           chromium: path.join(home, '.config/chromium/NativeMessagingHosts/com.ostrane.bridge.json'),
           firefox: path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.bridge.json') };
}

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
    // [what, how to break it, arguments (ids when null), exit status, lines expected]
    const cases = [
      ['a browser in use without its manifest, no browser named', (d) => fs.mkdirSync(path.join(d.home, '.config/google-chrome')), [], 1,
        [/^chrome: FAULT: no manifest ".*google-chrome\/NativeMessagingHosts\/com\.ostrane\.bridge\.json": chrome, in use here, cannot start the host$/m]],
      ['a manifest folder that is a link to nothing', (d) => {
        fs.rmSync(path.dirname(d.chromium), { recursive: true });
        fs.symlinkSync(path.join(d.home, 'nowhere'), path.dirname(d.chromium));
      }, null, 1, [/^chromium: FAULT: no manifest ".*": ".*chromium\/NativeMessagingHosts" on its path is a symbolic link to nothing$/m]],
      ['the same, named', (d) => {
        fs.rmSync(path.dirname(d.chromium), { recursive: true });
        fs.symlinkSync(path.join(d.home, 'nowhere'), path.dirname(d.chromium));
      }, ['--browser', 'chromium', '--extension-id', ID_A], 1, [/^chromium: FAULT: no manifest .* is a symbolic link to nothing$/m]],
      ['a manifest every user may write', (d) => fs.chmodSync(d.chromium, 0o666), null, 1,
        [/^chromium: FAULT: the manifest: ".*com\.ostrane\.bridge\.json" may be written by every user \(mode 0666\): another user could choose what the browser runs$/m]],
      ['a manifest of another user', (d) => fs.chownSync(d.firefox, OTHER, OTHER), null, 1,
        [/^firefox: FAULT: the manifest: ".*" belongs to another user \(uid 12345\)/m]],
      ['a manifest that is a link into a folder every user may write', (d) => {
        const moved = path.join(openFolder(`open-m-${path.basename(d.home)}`), 'm.json');
        fs.renameSync(d.chromium, moved);
        fs.symlinkSync(moved, d.chromium);
      }, null, 1, [/^chromium: FAULT: a folder of the manifest: ".*open-m-home\d+" may be written by every user \(mode 0777\)/m]],
      ['a host path through a folder every user may write, linked to the real copy', (d) => {
        const link = path.join(openFolder(`open-h-${path.basename(d.home)}`), HOST_FILE);
        fs.symlinkSync(d.copy, link);
        editJson(d.chromium, (m) => ({ ...m, path: link }));
      }, ['--live', ...ids], 1, [/^chromium: FAULT: a folder of the host: ".*open-h-home\d+" may be written by every user/m,
                                 /^chromium: FAULT: not started: another user may have chosen what it runs/m]],
      ['a live reply of {"ok":true} with no token', tokenless, ['--live', '--browser', 'chromium', '--extension-id', ID_A], 1,
        [/^chromium: FAULT: started as a Chromium-based browser starts it .*, the host answered \{"ok":true\} and exited 0 \(no token\)$/m]],
      ['an extension the manifest does not allow, live', () => {}, ['--live', '--browser', 'chromium', '--extension-id', ID_B], 1,
        [/^chromium: FAULT: not started: the manifest does not allow "chrome-extension:\/\/abcdefghijklmnopabcdefghijklmnop\/"/m]],
      ['a FIFO where the configuration goes', (d) => {
        fs.rmSync(d.config);
        execFileSync('mkfifo', ['-m', '600', d.config]);
      }, null, 1, [/^chromium: FAULT: the host answers "host not configured: read .*ostrane-native-host\.json: not a regular file"$/m]],
      ['a flavor that makes the reply too large, live', (d) => fs.writeFileSync(d.config, JSON.stringify({ port, secret: SECRET, flavor: '<'.repeat(200000) }), { mode: 0o600 }),
       ['--live', '--browser', 'firefox', '--firefox-extension', FIREFOX_ID], 1,
        [/^firefox: FAULT: the configuration ".*" makes the host's reply 1200\d+ bytes even with a one-character token, over the 1048576 bytes a browser takes from a host: the host answers "reply too large to send"/m,
         /^firefox: FAULT: started as Firefox .*"error":"reply too large to send"/m]],
    ];
    for (const [what, breakIt, args, code, expected] of cases) {
      const d = deployed(port);
      breakIt(d);
      const r = await runCheck(d.home, args ?? ids);
      assert.equal(r.code, code, `${what}:\n${r.out}\n${r.err}`);
      for (const e of expected) assert.match(r.out, e, `${what}:\n${r.out}`);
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
