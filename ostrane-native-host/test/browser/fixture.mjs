// What the host package's tests share: the package, the built host, a throw-away home folder with
// browser folders in it, and a loopback pairing server.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const MODULE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../package/index.js');
export const pkg = await import(MODULE);
export const { main } = await import(path.join(path.dirname(MODULE), 'register-host.js'));
export const HOST_BIN = process.env.OSTRANE_HOST_BIN
  ?? (process.env.OSTRANE_BUILD_DIR && path.join(process.env.OSTRANE_BUILD_DIR, 'ostrane-native-host', 'ostrane-native-host'));
assert.ok(HOST_BIN && fs.existsSync(HOST_BIN), 'OSTRANE_HOST_BIN (or OSTRANE_BUILD_DIR) must lead to the built host');
export const ID_A = 'ecajjnpeaglocmfknbglogklfdlgkdep';
export const FIREFOX_ID = 'host-check@ostrane.example';
export const SECRET = 'TOP-SECRET-never-shown';

export let root;
let n = 0;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'host-deploy-'));
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

// A fresh home folder with the given browser folders, and the options that deploy into it.
export function setup(...folders) {
  const home = path.join(root, `home${n++}`);
  for (const f of ['', ...folders]) fs.mkdirSync(path.join(home, f), { recursive: true });
  const base = {
    host: HOST_BIN, dir: path.join(home, '.local/share/ostrane'), config: { port: 4711, secret: SECRET, flavor: 'dev' },
    name: 'com.ostrane.bridge', extensionIds: [ID_A], firefoxExtensions: [FIREFOX_ID],
    env: { HOME: home }, platform: 'linux',
  };
  return { home, base };
}

// Every file and folder under dir with its mode and, for a file, its content.
export function snapshot(dir) {
  const files = {};
  for (const e of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    const p = path.join(e.parentPath ?? e.path, e.name);
    const st = fs.lstatSync(p);
    files[path.relative(dir, p)] = `${st.mode.toString(8)} ${st.isFile() ? fs.readFileSync(p, 'latin1') : ''}`;
  }
  return files;
}

export const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));
// A configuration deploy wrote, without the stamp that spares reading the host at the next start.
export function record(p) {
  const { hostStamp, ...rest } = readJson(p);
  return rest;
}
export const mode = (p) => fs.statSync(p).mode & 0o777;

// A desktop application's pairing endpoint on loopback: a token for the right secret, 403 otherwise.
export async function pairingServer(token = () => 'TOKEN-never-shown') {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const good = JSON.parse(Buffer.concat(parts)).secret === SECRET;
      res.writeHead(good ? 200 : 403, { 'content-type': 'application/json' });
      res.end(good ? JSON.stringify({ token: token() }) : '{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

// register-host --check as a user would run it: its exit status and its lines.

// register-host --check for the user of `home`, in this process: its exit status and lines.
export async function runCheck(home, args) {
  const out = [];
  const err = [];
  const code = await main(['--check', '--name', 'com.ostrane.bridge', ...args],
                          { env: { HOME: home }, cwd: home, platform: 'linux', out: (l) => out.push(l), err: (l) => err.push(l) });
  return { code, out: out.join('\n'), err: err.join('\n') };
}
