#!/usr/bin/env node
// The host started by a real Firefox: headless Firefox, with a fresh profile and a home folder of this
// run's own, gets the test add-on installed as a temporary add-on through its remote protocol
// (Marionette); the add-on asks the host, registered by the register-host command where Firefox reads
// manifests on Linux (~/.mozilla/native-messaging-hosts, found without --dir), for a token from the
// example pairing server and posts what it got to a collector here; then, once the registration is
// removed with --uninstall, that the host can no longer be reached.
//
//   node ostrane-native-host/test/browser/firefox-check.mjs <host executable>
//
// Same discipline as browser-check.mjs (Chromium): only inside a private network namespace with
// nothing but loopback, else skipped with exit status 77. Exit 0: every check held; 1: not.
//
// Where Firefox reads manifests: "Manifest location" in
// https://developer.mozilla.org/docs/Mozilla/Add-ons/WebExtensions/Native_manifests
// The remote protocol: https://firefox-source-docs.mozilla.org/testing/marionette/Protocol.html
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { INSIDE, Run, collector, findExecutable, hostCopy, inside, judge, outside, pairingServer, print,
         registerHost, writeAsks } from './real-browser.mjs';

const self = fileURLToPath(import.meta.url);
const here = path.dirname(self);
const findFirefox = () => findExecutable('firefox-esr', process.env.OSTRANE_FIREFOX, '/usr/lib/firefox-esr/firefox-esr');
// Inside a namespace of our own the port is free whatever else runs on the machine.
const MARIONETTE_PORT = 2828;

// A client for Firefox's Marionette protocol, just what the check needs: each message is
// `<byte length>:<JSON>`; the server first sends a greeting object, then answers each command
// [0, id, name, parameters] with [1, id, error, result].
class Marionette {
  static async connect(port, ms, exited) {
    const deadline = Date.now() + ms;
    for (;;) {
      const socket = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1');
        s.once('connect', () => resolve(s));
        s.once('error', () => resolve(null));
      });
      if (socket) {
        const client = new Marionette(socket);
        const hello = await client.next(Math.max(deadline - Date.now(), 1000));
        if (hello?.applicationType !== 'gecko') throw new Error(`not a Marionette greeting: ${JSON.stringify(hello)}`);
        return client;
      }
      const why = await Promise.race([exited, new Promise((r) => setTimeout(r, 200))]);
      if (why) throw new Error(`the browser ${why} before its remote protocol listened`);
      if (Date.now() > deadline) throw new Error(`no remote protocol on port ${port}`);
    }
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.waiting = [];
    this.id = 0;
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      for (;;) {
        const colon = this.buffer.indexOf(':');
        if (colon < 0) break;
        const length = Number(this.buffer.subarray(0, colon).toString('ascii'));
        if (!Number.isSafeInteger(length)) {
          socket.destroy(new Error('bad Marionette framing'));
          return;
        }
        if (this.buffer.length < colon + 1 + length) break;
        this.messages.push(JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString('utf8')));
        this.buffer = this.buffer.subarray(colon + 1 + length);
      }
      for (const w of this.waiting.splice(0)) w();
    });
    socket.on('close', () => {
      this.closed = true;
      for (const w of this.waiting.splice(0)) w();
    });
    socket.on('error', () => {});
  }

  async next(ms) {
    const deadline = Date.now() + ms;
    while (this.messages.length === 0) {
      if (this.closed) throw new Error('the remote protocol connection closed');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no answer over the remote protocol');
      await new Promise((r) => {
        this.waiting.push(r);
        setTimeout(r, left);
      });
    }
    return this.messages.shift();
  }

  async command(name, parameters, ms = 15000) {
    const id = ++this.id;
    const text = JSON.stringify([0, id, name, parameters]);
    this.socket.write(`${Buffer.byteLength(text)}:${text}`);
    for (;;) {
      const m = await this.next(ms);
      if (!Array.isArray(m) || m[0] !== 1 || m[1] !== id) continue;
      if (m[2]) throw new Error(`${name}: ${m[2].error ?? ''} ${m[2].message ?? JSON.stringify(m[2])}`.trim());
      return m[3];
    }
  }

  close() {
    this.socket.destroy();
  }
}

async function check(args) {
  const host = path.resolve(args[0]);
  const started = Date.now();
  inside();
  const firefox = findFirefox();
  const run = new Run('ostrane-firefox-');
  const { work } = run;
  const home = path.join(work, 'home');
  const profile = path.join(work, 'profile');
  fs.mkdirSync(home);
  fs.mkdirSync(profile);
  // The user's environment, for the registration command and for Firefox alike.
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
                XDG_CACHE_HOME: path.join(home, '.cache'), TMPDIR: run.tmp, MOZ_CRASHREPORTER_DISABLE: '1' };
  const version = spawnSync(firefox, ['--version'], { encoding: 'utf8', env }).stdout.trim();
  let reports;
  let marionette;
  let failed = false;
  try {
    const server = await pairingServer(run);
    const { port, secret } = server;
    reports = await collector();

    // The add-on, copied so that its settings can lie beside it; its gecko id names it.
    const addon = path.join(work, 'addon');
    fs.cpSync(path.join(here, 'extension-firefox'), addon, { recursive: true, dereference: true });
    const id = JSON.parse(fs.readFileSync(path.join(addon, 'manifest.json'), 'utf8')).browser_specific_settings.gecko.id;
    const flavor = 'firefox-check';
    const good = hostCopy(work, 'good', host, { port, secret, flavor });
    const wrong = hostCopy(work, 'wrong', host, { port, secret: `not-${secret}`, flavor });
    // Registered as a user would: no --dir, no --browser. The command finds Firefox by the folder a
    // current Firefox makes (only $XDG_CONFIG_HOME/mozilla) and writes where Firefox reads manifests.
    fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'mozilla'), { recursive: true });
    const register = (name, exe, addonId) =>
      registerHost(['--name', name, '--host', exe, '--firefox-extension', addonId], env);
    register('com.ostrane.check', good, id);
    const manifest = path.join(home, '.mozilla/native-messaging-hosts/com.ostrane.check.json');
    const written = fs.existsSync(manifest) && JSON.parse(fs.readFileSync(manifest, 'utf8'));
    register('com.ostrane.check_refused', wrong, id);
    // Registered for some other add-on only: Firefox must refuse ours.
    register('com.ostrane.check_forbidden', good, 'other@ostrane.example');
    writeAsks(addon, reports.port);

    fs.writeFileSync(path.join(profile, 'user.js'), [
      `user_pref("marionette.port", ${MARIONETTE_PORT});`,
      // Nothing to reach in here anyway; fewer attempts, a quieter log.
      'user_pref("browser.shell.checkDefaultBrowser", false);',
      'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
      'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
      'user_pref("browser.startup.homepage_override.mstone", "ignore");',
      '',
    ].join('\n'));
    const browserLog = path.join(work, 'browser.log');
    const logFd = fs.openSync(browserLog, 'w');
    const browser = run.start(firefox, ['-headless', '-no-remote', '-profile', profile, '-marionette', 'about:blank'],
                              { env, stdio: ['ignore', logFd, logFd], detached: true });
    fs.closeSync(logFd);
    // Firefox's crash helper leaves the browser's process group and session, and names only the
    // browser's process id on its command line.
    run.owned.push((argv) => path.basename(argv[0]) === 'crashhelper' && argv[1] === String(browser.pid));
    const exited = new Promise((r) => browser.once('exit', (code, sig) => r(`exited (${code ?? sig})`)));
    const logTail = () => fs.readFileSync(browserLog, 'utf8').split('\n').filter((l) => !/dbus/i.test(l)).slice(-15).join('\n');

    try {
      marionette = await Marionette.connect(MARIONETTE_PORT, 30000, exited);
      await marionette.command('WebDriver:NewSession', { capabilities: {} });
      const installed = await marionette.command('Addon:Install', { path: addon, temporary: true });
      if (installed?.value !== id) throw new Error(`installed ${JSON.stringify(installed)}, not ${id}`);
    } catch (e) {
      throw new Error(`${e.message}\n${logTail()}`);
    }
    const next = async () => {
      const got = await reports.report(30000, exited);
      if (typeof got === 'string') throw new Error(`no report from the add-on: the browser ${got}\n${logTail()}`);
      return got;
    };

    const first = await next();
    // Unregistered: the next round asks the same host again.
    registerHost(['--uninstall', '--name', 'com.ostrane.check'], env);
    first.answer({ token: { host: 'com.ostrane.check', message: { kind: 'token' } } });
    const second = await next();
    second.answer(null);

    // Firefox answers a host it cannot find and one whose manifest does not list the add-on with the
    // same text; that the forbidden host did not run shows in the count of tokens issued.
    const checks = judge({
      report: JSON.parse(first.text), gone: JSON.parse(second.text), port, flavor, issued: server.issued(),
      texts: { disconnect: null, forbidden: 'No such native application com.ostrane.check_forbidden',
               missing: 'No such native application com.ostrane.check' },
    });
    checks.unshift({ what: 'registered without --dir in ~/.mozilla/native-messaging-hosts, the folder Firefox reads',
                     ok: written?.path === good && written.allowed_extensions?.join() === id,
                     seen: JSON.stringify(written) });
    console.log(`${version}, headless, in a private network namespace (loopback only)`);
    failed = !print(checks);
    if (!failed) console.log(`the add-on got ${JSON.stringify(JSON.parse(first.text).token.reply)}`);
  } catch (e) {
    console.log(`FAIL: ${e.message}`);
    failed = true;
  } finally {
    marionette?.close();
    await run.finish();
    reports?.close();
  }
  console.log(`${failed ? 'failed' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[2] === INSIDE) await check(process.argv.slice(3));
else outside(self, process.argv.slice(2), { browser: findFirefox(), missing: 'firefox-esr is not installed (scripts/setup installs it)' });
