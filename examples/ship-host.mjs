#!/usr/bin/env node
// An application shipping the host with @ostrane/native-host, start to finish:
//   1. at start-up the application's pairing server listens on 127.0.0.1 (here, a small one in this
//      file) and deploy() puts a copy of the host in a per-user folder, its configuration (the port and
//      a fresh secret) beside it, and a manifest in each browser's folder in use;
//   2. a browser's part, played here: read the manifest, start the host it names with the extension's
//      origin as Chromium does, send one framed {"kind":"token"} and read the framed reply;
//   3. undeploy() removes the manifests, the configuration, the copy and the folders deploy made, as
//      the application's uninstaller would (an application deploys on every start and undeploys only then).
// Run it from a project that has installed the package (npm install <the packed tarball>):
//   node ship-host.mjs
// It deploys into the home folder ($HOME) and removes everything again; point HOME elsewhere to try it
// aside. The secret is never printed; of the token only its length.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { browserFolders, defaultDir, deploy, undeploy } from '@ostrane/native-host';

const NAME = 'com.example.ostrane';
const EXTENSION_ID = 'abcdefghijklmnopabcdefghijklmnop';

// The per-user folder for the host's copy, in the application's own data folder.
const dir = defaultDir('Example');

// The application's pairing endpoint: a fresh token for the secret it gave the host, 403 otherwise.
const secret = crypto.randomBytes(32).toString('base64url');
const issued = [];
const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (chunk) => parts.push(chunk));
  req.on('end', () => {
    let given;
    try {
      given = JSON.parse(Buffer.concat(parts).toString('utf8')).secret;
    } catch {
      // refused below
    }
    const digest = (s) => crypto.createHash('sha256').update(s).digest();
    const ok = req.method === 'POST' && req.url === '/__ostrane/relay/pair/native' && typeof given === 'string' &&
      crypto.timingSafeEqual(digest(given), digest(secret));
    const token = ok ? crypto.randomBytes(24).toString('base64url') : undefined;
    if (token) issued.push(token);
    res.writeHead(ok ? 200 : 403, { 'content-type': 'application/json' });
    res.end(JSON.stringify(ok ? { token } : { error: 'pairing refused' }));
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
console.log(`application: pairing server on 127.0.0.1:${port}`);

let status = 1;
try {
  // The host deployed is the one this package carries for the running system. A browser whose
  // folder cannot be written is refused in `deployed.refused`; the others are served all the same.
  const deployed = deploy({
    dir,
    config: { port, secret, flavor: 'example' },
    name: NAME,
    extensionIds: [EXTENSION_ID],
  });
  for (const line of deployed.lines) console.log(`deploy: ${line}`);

  // The browser's part: its manifest names the host and the extensions allowed to start it.
  const folders = Object.values(browserFolders(process.platform, os.homedir(), process.env));
  const manifestFile = folders.filter((f) => f.family === 'chromium').map((f) => path.join(f.hosts, `${NAME}.json`))
    .find((file) => fs.existsSync(file));
  const origin = `chrome-extension://${EXTENSION_ID}/`;
  let hostFile = deployed.host;
  if (manifestFile) {
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    if (!manifest.allowed_origins.includes(origin)) throw new Error(`${manifestFile} does not allow ${origin}`);
    hostFile = manifest.path;
    console.log(`browser: ${manifestFile} names ${hostFile}`);
  } else {
    console.log('browser: no Chromium-family browser in use here, so no manifest: starting the copy itself');
  }
  const reply = await askHost(hostFile, [origin], { kind: 'token' });
  if (reply.ok && issued.includes(reply.token)) {
    console.log(`browser: token received (${reply.token.length} characters, the one the application issued), ` +
                `port ${reply.port}, flavor ${reply.flavor}`);
    status = 0;
  } else {
    console.log(`browser: no token: ${reply.error ?? 'a token the application never issued'}`);
  }
} finally {
  for (const line of undeploy({ dir, name: NAME }).lines) console.log(`undeploy: ${line}`);
  server.close();
}
process.exitCode = status;

// Starts the host as a browser does and exchanges one message. The frame, both ways: a 4-byte length
// in the machine's byte order (little-endian on every system the host runs on), then that many bytes
// of UTF-8 JSON. The reply must not be waited for synchronously: the pairing server above answers the
// host from this same event loop.
function askHost(file, args, message) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.on('error', reject);
    child.on('close', () => {
      const data = Buffer.concat(out);
      if (data.length < 4 || data.length !== 4 + data.readUInt32LE(0)) {
        reject(new Error(`${file} gave no whole frame`));
        return;
      }
      resolve(JSON.parse(data.subarray(4).toString('utf8')));
    });
    const body = Buffer.from(JSON.stringify(message), 'utf8');
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length);
    child.stdin.end(Buffer.concat([head, body]));
  });
}
