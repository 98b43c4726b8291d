#!/usr/bin/env node
// The host started by a real browser: headless Chromium loads a test extension that asks the host,
// registered by the register-host command in the browser's own profile, for a token from the example
// pairing server, and posts what it got to a collector here; then, once the registration is removed
// with --uninstall, that the host can no longer be reached.
//
//   node ostrane-native-host/test/browser/browser-check.mjs <host executable>
//
// The browser, the servers and the host run only inside a private network namespace with nothing but
// loopback: the browser tries to reach the internet even headless. Where such a namespace (or the
// browser) cannot be had, the check is skipped with exit status 77. Exit 0: every check held; 1: not.
// firefox-check.mjs does the same with Firefox; real-browser.mjs holds what the two share.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { INSIDE, Run, collector, findExecutable, hostCopy, inside, judge, outside, pairingServer, print,
         registerHost, writeAsks } from './real-browser.mjs';

const self = fileURLToPath(import.meta.url);
const here = path.dirname(self);
const findChromium = () => findExecutable('chromium', process.env.OSTRANE_CHROMIUM, '/usr/lib/chromium/chromium');

function extensionId(manifest) {
  const der = Buffer.from(manifest.key, 'base64');
  const hex = crypto.createHash('sha256').update(der).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

async function check(args) {
  const host = path.resolve(args[0]);
  const started = Date.now();
  inside();
  const chromium = findChromium();
  const version = spawnSync(chromium, ['--version'], { encoding: 'utf8' }).stdout.trim();
  const run = new Run('ostrane-browser-');
  const { work } = run;
  const profile = path.join(work, 'profile');
  const hostsDir = path.join(profile, 'NativeMessagingHosts');
  let reports;
  let failed = false;
  try {
    const server = await pairingServer(run);
    const { port, secret } = server;
    reports = await collector();

    // The extension, copied so that its settings can lie beside it; its fixed key fixes its id.
    const extension = path.join(work, 'extension');
    fs.cpSync(path.join(here, 'extension'), extension, { recursive: true });
    const id = extensionId(JSON.parse(fs.readFileSync(path.join(extension, 'manifest.json'), 'utf8')));
    const flavor = 'browser-check';
    const good = hostCopy(work, 'good', host, { port, secret, flavor });
    const wrong = hostCopy(work, 'wrong', host, { port, secret: `not-${secret}`, flavor });
    const register = (name, exe, extensionId) =>
      registerHost(['--name', name, '--host', exe, '--extension-id', extensionId, '--dir', hostsDir]);
    register('com.ostrane.check', good, id);
    register('com.ostrane.check_refused', wrong, id);
    // Registered for some other extension only: the browser must refuse ours.
    register('com.ostrane.check_forbidden', good, 'abcdefghijklmnopabcdefghijklmnop');
    writeAsks(extension, reports.port);

    // As root the browser's own sandbox cannot run; the private namespace and a profile of its own
    // keep it apart. --load-extension is off by default in recent versions unless asked for.
    const home = path.join(work, 'home');
    fs.mkdirSync(home);
    const browserLog = path.join(work, 'browser.log');
    const logFd = fs.openSync(browserLog, 'w');
    const browser = run.start(chromium, [
      '--headless=new', '--no-sandbox', '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage',
      `--user-data-dir=${profile}`, '--disable-features=DisableLoadExtensionCommandLineSwitch',
      `--load-extension=${extension}`, 'about:blank',
    ], { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
                XDG_CACHE_HOME: path.join(home, '.cache'), TMPDIR: run.tmp },
         stdio: ['ignore', logFd, logFd], detached: true });
    fs.closeSync(logFd);
    const exited = new Promise((r) => browser.once('exit', (code, sig) => r(`exited (${code ?? sig})`)));
    const next = async () => {
      const got = await reports.report(30000, exited);
      if (typeof got === 'string') {
        const tail = fs.readFileSync(browserLog, 'utf8').split('\n').filter((l) => !/dbus/i.test(l)).slice(-15);
        throw new Error(`no report from the extension: the browser ${got}\n${tail.join('\n')}`);
      }
      return got;
    };

    const first = await next();
    // Unregistered: the next round asks the same host again.
    registerHost(['--uninstall', '--name', 'com.ostrane.check', '--dir', hostsDir]);
    first.answer({ token: { host: 'com.ostrane.check', message: { kind: 'token' } } });
    const second = await next();
    second.answer(null);

    const checks = judge({
      report: JSON.parse(first.text), gone: JSON.parse(second.text), port, flavor, issued: server.issued(),
      texts: { disconnect: 'Native host has exited.', forbidden: 'Access to the specified native messaging host is forbidden.',
               missing: 'Specified native messaging host not found.' },
    });
    console.log(`${version}, headless, in a private network namespace (loopback only)`);
    failed = !print(checks);
    if (!failed) console.log(`the extension got ${JSON.stringify(JSON.parse(first.text).token.reply)}`);
  } catch (e) {
    console.log(`FAIL: ${e.message}`);
    failed = true;
  } finally {
    await run.finish();
    reports?.close();
  }
  console.log(`${failed ? 'failed' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[2] === INSIDE) await check(process.argv.slice(3));
else outside(self, process.argv.slice(2), { browser: findChromium(), missing: 'chromium is not installed (scripts/setup installs it)' });
