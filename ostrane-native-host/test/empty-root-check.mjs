// The host alone in an otherwise empty root: only the program and its configuration, no C library,
// no /etc, /proc or /dev. It still pairs with a loopback server, so it needs nothing of the system
// it runs on. The root is a chroot (root makes it directly, as in a container; anyone else in a user
// namespace); exit status 77 (skipped) where the system allows none.
//
//   node empty-root-check.mjs <host executable>
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { tokenRequest, runHost, httpServer } from './host-run.mjs';

const host = process.argv[2];
if (!host || !fs.existsSync(host)) {
  console.error(`usage: empty-root-check.mjs <host executable>${host ? ` (no host at ${host})` : ''}`);
  process.exit(2);
}
const jail = process.getuid() === 0 ? ['chroot'] : ['unshare', '--map-root-user', 'chroot'];
const probe = spawnSync(jail[0], [...jail.slice(1), '/', 'true'], { encoding: 'utf8' });
if (probe.status !== 0) {
  console.log(`SKIP: cannot chroot (${jail.join(' ')}: ${(probe.stderr || probe.error?.message || '').trim()})`);
  process.exit(77);
}

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'host-empty-root-'));
after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));

// A fresh root holding the host at /ostrane-native-host and its configuration beside it; run there.
function runAlone(cfg) {
  const root = fs.mkdtempSync(path.join(tmpRoot, 'r'));
  fs.copyFileSync(host, path.join(root, 'ostrane-native-host'));
  fs.chmodSync(path.join(root, 'ostrane-native-host'), 0o755);
  fs.writeFileSync(path.join(root, 'ostrane-native-host.json'), JSON.stringify(cfg), { mode: 0o600 });
  assert.deepEqual(fs.readdirSync(root).sort(), ['ostrane-native-host', 'ostrane-native-host.json']);
  return runHost('/ostrane-native-host', tokenRequest, { wrap: [...jail, root], killAfter: 20000 });
}

const grant = (req, res) => {
  req.resume();
  res.writeHead(200, { 'content-type': 'application/json' }).end('{"token":"alone"}');
};

test('alone in an empty root, the host answers a token, follows a loopback redirect, and says when nothing listens', async () => {
  const app = await httpServer(grant);
  const front = await httpServer((req, res) => {
    req.resume();
    res.writeHead(307, { location: `http://127.0.0.1:${app.port}/moved` }).end();
  });
  const closed = await httpServer(grant);
  await closed.close();
  try {
    const cases = [
      [app.port, { ok: true, token: 'alone', port: app.port }, 0],
      [front.port, { ok: true, token: 'alone', port: front.port }, 0],
      [closed.port, { ok: false, port: closed.port, error: 'desktop app is not running' }, 1],
    ];
    for (const [port, want, code] of cases) {
      const r = await runAlone({ port, secret: 's' });
      assert.equal(r.text, JSON.stringify(want), `port ${port}: ${r.stderr}`);
      assert.ok(r.framed);
      assert.equal(r.code, code);
      assert.equal(r.stderr, '');
    }
  } finally {
    await Promise.all([app.close(), front.close()]);
  }
});
