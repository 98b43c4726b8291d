// notify_access on the real frameworks: a process without a bundle identifier, or with one but no
// application bundle, is answered at once without the notification centre, and a process inside a
// minimal application bundle gets an answer from the centre in bounded time. Only the status is read:
// a request would show the user a prompt. A machine whose centre does not answer a bundle it has
// never seen (a build runner, where no user session may be set up for notifications) makes that a
// skip naming it, and a failure only where OSTRANE_EXPECT_NOTIFY=1 says the machine answers.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { notProven } from './not-proven.mjs';

const addonPath = path.join(process.env.OSTRANE_ADDON_DIR, 'notify_access.node');
const STATUS = /^(granted|denied|not-determined|unknown(:.+)?)$/;
const LSREGISTER =
  '/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister';
const probe = fileURLToPath(new URL('fixtures/notify_probe.mjs', import.meta.url));

// Runs the probe under the given node binary and hands back what it printed; fails past the bound.
function runProbe(node, ms = 60000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(node, [probe, addonPath], { stdio: ['ignore', 'pipe', 'inherit'], timeout: ms });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const hung = Date.now() - started >= ms ? `: no end within ${ms} ms` : '';
      if (signal) reject(new Error(`the probe was ended by ${signal}${hung}`));
      else if (code !== 0) reject(new Error(`the probe exited with ${code}: ${out}`));
      else resolve(JSON.parse(out));
    });
  });
}

// Plain node is no application, whether or not its binary carries an Info.plist of its own.
test('plain node is answered "unknown:no-bundle" by both functions', async () => {
  assert.deepEqual(await runProbe(process.execPath), { getStatus: 'unknown:no-bundle', requestAuthorization: 'unknown:no-bundle' });
});

// A tool with an embedded Info.plist has a bundle identifier but no application bundle: there the
// notification centre would end the process (it raises inside a dispatch_once block, past any @try),
// so the addon must answer as for an unbundled process, before the centre is asked for.
test('a command-line tool with an embedded Info.plist is answered "unknown:no-bundle", not ended', async () => {
  const tool = process.env.OSTRANE_NOTIFY_TOOL;
  const { stdout } = await new Promise((resolve, reject) => {
    execFile(tool, [addonPath], { timeout: 60000 }, (error, out, err) =>
      error ? reject(new Error(`${tool} ended with ${error.signal ?? error.code}: ${err}`)) : resolve({ stdout: out }));
  });
  assert.deepEqual(JSON.parse(stdout), { identifier: 'test.ostrane.notify-tool', getStatus: 'unknown:no-bundle',
                                         requestAuthorization: 'unknown:no-bundle' });
});

test('inside a minimal application bundle the centre answers getStatus in bounded time', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'notify-access-'));
  try {
    const contents = path.join(root, 'Notify Probe.app', 'Contents');
    fs.mkdirSync(path.join(contents, 'MacOS'), { recursive: true });
    fs.writeFileSync(path.join(contents, 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>test.ostrane.notify-probe</string>
  <key>CFBundleName</key><string>Notify Probe</string>
  <key>CFBundleExecutable</key><string>node</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
  <key>CFBundleVersion</key><string>1</string>
  <key>LSUIElement</key><true/>
</dict>
</plist>
`);
    // The bundle's executable is this very node (a clone on APFS, so no time is spent copying).
    const node = path.join(contents, 'MacOS', 'node');
    fs.copyFileSync(process.execPath, node, fs.constants.COPYFILE_FICLONE);
    fs.chmodSync(node, 0o755);
    // Made known to Launch Services first, as an installed application would be; where that cannot
    // be done the centre may still answer (an exception becomes a status text too).
    try {
      execFileSync(LSREGISTER, ['-f', path.dirname(contents)], { stdio: 'ignore' });
    } catch (error) {
      t.diagnostic(`lsregister: ${error.message}`);
    }
    const answer = await runProbe(node);
    t.diagnostic(`answered ${JSON.stringify(answer)}`);
    if (answer.getStatus === 'no answer') {
      notProven(t, 'OSTRANE_EXPECT_NOTIFY', 'the notification centre gave a minimal bundle no answer within 30 s, ' +
                'so no status from the centre was checked');
      return;
    }
    assert.match(answer.getStatus, STATUS);
    assert.notEqual(answer.getStatus, 'unknown:no-bundle', 'the bundle identifier was not seen');
  } finally {
    try {
      execFileSync(LSREGISTER, ['-u', path.join(root, 'Notify Probe.app')], { stdio: 'ignore' });
    } catch {
      // Never registered, or the tool is missing: nothing to undo.
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
});
