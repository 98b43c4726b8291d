// `cmake --install` of this build into a temporary prefix: the layout an application packager takes,
// and that what lands there loads and runs from there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const BUILD = process.env.OSTRANE_BUILD_DIR;
const CMAKE = process.env.CMAKE_COMMAND ?? 'cmake';
assert.ok(BUILD, 'OSTRANE_BUILD_DIR must name the build');
const ADDONS = ['input_control', 'notify_access', 'dir_cursor'];
const source = { input_control: 'native/macos/input_control', notify_access: 'native/macos/notify_access',
                 dir_cursor: 'native/posix/dir_cursor' };

// Tools and the sanitized host carry or need no preloaded sanitizer runtime.
const plainEnv = { ...process.env };
delete plainEnv.LD_PRELOAD;

let prefix;
before(() => {
  prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-install-'));
  const r = spawnSync(CMAKE, ['--install', BUILD, '--prefix', prefix], { env: plainEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);
});
after(() => fs.rmSync(prefix, { recursive: true, force: true }));

test('lays out the host, each addon beside its declarations, and the registration command', () => {
  const files = fs.readdirSync(prefix, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => path.relative(prefix, path.join(e.parentPath ?? e.path, e.name))).sort();
  const expected = ['libexec/ostrane/ostrane-native-host', 'share/ostrane/register-host.mjs',
                    'share/ostrane/host-deploy.mjs', 'share/ostrane/host-deploy.d.mts'];
  for (const a of ADDONS) {
    expected.push(`lib/ostrane/${a}/${a}.node`, `lib/ostrane/${a}/index.d.ts`);
    if (process.platform !== 'darwin' && a !== 'dir_cursor') expected.push(`lib/ostrane/${a}/lib${a}_standin.so`);
  }
  assert.deepEqual(files, expected.sort());
  for (const a of ADDONS) {
    assert.equal(fs.readFileSync(path.join(prefix, `lib/ostrane/${a}/index.d.ts`), 'utf8'),
                 fs.readFileSync(path.join(source[a], 'index.d.ts'), 'utf8'));
  }
  const mode = fs.statSync(path.join(prefix, 'libexec/ostrane/ostrane-native-host')).mode;
  assert.equal(mode & 0o111, 0o111, 'the host is executable');
});

test('the installed addons load from the prefix', () => {
  const load = createRequire(import.meta.url);
  const exports = Object.fromEntries(ADDONS.map((a) => [a, load(path.join(prefix, `lib/ostrane/${a}/${a}.node`))]));
  assert.equal(typeof exports.input_control.injectKey, 'function');
  assert.equal(typeof exports.notify_access.getStatus, 'function');
  assert.equal(typeof exports.dir_cursor.open, 'function');
});

test('the installed host runs and looks for its configuration beside itself', () => {
  const host = path.join(prefix, 'libexec/ostrane/ostrane-native-host');
  const body = Buffer.from('{"kind":"token"}');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  const r = spawnSync(host, [], { input: Buffer.concat([head, body]), env: plainEnv });
  assert.equal(r.status, 1);
  const reply = JSON.parse(r.stdout.subarray(4).toString('utf8'));
  assert.equal(reply.ok, false);
  assert.match(reply.error, /^host not configured: /);
  assert.ok(reply.error.includes(`${host}.json`), reply.error);
});

test('the installed registration command runs from the prefix, beside the module it uses', () => {
  const r = spawnSync(process.execPath, [path.join(prefix, 'share/ostrane/register-host.mjs'), '--help'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^usage:/);
});
