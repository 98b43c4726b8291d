#!/usr/bin/env node
// The host started by a real browser: headless Chromium loads a test extension that asks the host,
// registered by scripts/register-host.mjs in the browser's own profile, for a token from the example
// pairing server, and posts what it got to a collector here.
//
//   node ostrane-native-host/test/browser/browser-check.mjs <host executable>
//
// The browser, the servers and the host run only inside a private network namespace with nothing but
// loopback: the browser tries to reach the internet even headless. Where such a namespace (or the
// browser) cannot be had, the check is skipped with exit status 77. Exit 0: every check held; 1: not.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const self = fileURLToPath(import.meta.url);
const here = path.dirname(self);
const repo = path.resolve(here, '../../..');
const INSIDE = '--inside-private-network';

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

function findChromium() {
  const candidates = [process.env.OSTRANE_CHROMIUM, '/usr/lib/chromium/chromium',
                      ...(process.env.PATH ?? '').split(':').filter(Boolean).map((d) => path.join(d, 'chromium'))];
  return candidates.find((c) => {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

const hasCommand = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;

// Outside: find what is needed, then run this script again inside a fresh network namespace.
function outside(args) {
  const host = args[0];
  if (!host) {
    console.error('usage: browser-check.mjs <host executable>');
    process.exit(2);
  }
  if (!fs.existsSync(host)) {
    console.error(`no host at ${host}`);
    process.exit(1);
  }
  if (!findChromium()) skip('chromium is not installed (scripts/setup installs it)');
  for (const cmd of ['unshare', 'ip']) {
    if (!hasCommand(cmd)) skip(`"${cmd}" is missing (scripts/setup installs it); no private network to run the browser in`);
  }
  // Root makes the namespace directly; anyone else through a user namespace, where the system allows it.
  const flags = process.getuid() === 0 ? ['--net'] : ['--map-root-user', '--net'];
  const probe = spawnSync('unshare', [...flags, 'true'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    skip(`cannot make a private network namespace (${(probe.stderr || probe.error?.message || '').trim()}); ` +
         'the browser is never run on the shared network');
  }
  const child = spawn('unshare', [...flags, '--', process.execPath, self, INSIDE, ...args],
                      { stdio: 'inherit' });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

// Lines a child prints, one at a time, for as long as it runs.
function lines(stream) {
  const waiting = [];
  const seen = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    seen.push(line);
    for (const w of waiting.splice(0)) w();
  });
  return {
    seen,
    async find(re, ms) {
      const deadline = Date.now() + ms;
      for (;;) {
        for (const l of seen) {
          const m = l.match(re);
          if (m) return m;
        }
        const left = deadline - Date.now();
        if (left <= 0) return null;
        await new Promise((r) => {
          waiting.push(r);
          setTimeout(r, left);
        });
      }
    },
  };
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Stops one child by its process id: politely, then for certain. A child started as the leader of its
// own process group (the browser, whose helpers live on in that group) is stopped with the whole group.
async function stop(child) {
  const target = child.group ? -child.pid : child.pid;
  const running = () => (child.group ? alive(target) : child.exitCode === null && child.signalCode === null);
  if (!running()) return;
  try {
    process.kill(target, 'SIGTERM');
  } catch {
    return;
  }
  for (let waited = 0; running(); waited += 50) {
    if (waited === 5000) process.kill(target, 'SIGKILL');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Processes the browser left behind outside its group (its crash handlers put themselves in sessions
// of their own), known by this run's own folder on their command lines.
function strays(work) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(work)) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

async function stopStrays(work) {
  for (let waited = 0; ; waited += 50) {
    const pids = strays(work);
    if (pids.length === 0) return;
    for (const pid of pids) {
      try {
        process.kill(pid, waited >= 5000 ? 'SIGKILL' : 'SIGTERM');
      } catch {
        // gone meanwhile
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

function extensionId(manifest) {
  const der = Buffer.from(manifest.key, 'base64');
  const hex = crypto.createHash('sha256').update(der).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// A copy of the host in its own folder with its own configuration beside it: the host reads the
// configuration next to its resolved path, so each copy answers with its own.
function hostCopy(work, dirName, host, config) {
  const dir = path.join(work, dirName);
  fs.mkdirSync(dir);
  const exe = path.join(dir, 'ostrane-native-host');
  fs.copyFileSync(host, exe);
  fs.chmodSync(exe, 0o755);
  fs.writeFileSync(exe + '.json', JSON.stringify(config), { mode: 0o600 });
  return exe;
}

function register(name, exe, extension, profile) {
  const r = spawnSync(process.execPath, [path.join(repo, 'scripts/register-host.mjs'), '--name', name,
                      '--host', exe, '--extension-id', extension,
                      '--dir', path.join(profile, 'NativeMessagingHosts')], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`registering ${name} failed: ${r.stderr}`);
}

async function inside(args) {
  const host = path.resolve(args[0]);
  const started = Date.now();
  const ipUp = spawnSync('ip', ['link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  if (ipUp.status !== 0) skip(`cannot bring up loopback in the private network namespace: ${ipUp.stderr.trim()}`);
  // The guard that matters: nothing but loopback may be reachable from here.
  const foreign = Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal)).map(([name]) => name);
  if (foreign.length > 0) {
    console.log(`FAIL: not a private network: interfaces ${foreign.join(', ')} are up; the browser is not started`);
    process.exit(1);
  }

  const chromium = findChromium();
  const version = spawnSync(chromium, ['--version'], { encoding: 'utf8' }).stdout.trim();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-browser-'));
  const profile = path.join(work, 'profile');
  const children = [];
  // Once, whoever asks first: the end of the run or an interruption.
  let stopping;
  const stopAll = () => (stopping ??= (async () => {
    for (const child of children.reverse()) await stop(child);
    await stopStrays(work);
  })());
  // Every child is started here, and none once stopping has begun.
  const start = (cmd, argv, options) => {
    if (stopping) throw new Error('interrupted');
    const child = spawn(cmd, argv, options);
    child.group = options.detached === true;
    children.push(child);
    return child;
  };
  // Interrupted: stop what was started, by process id, before going.
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => stopAll().finally(() => {
      console.log(`interrupted (${sig})`);
      fs.rmSync(work, { recursive: true, force: true });
      process.exit(1);
    }));
  }
  let collector;
  let failed = false;
  try {
    // The example pairing server, with a secret of this run's own.
    const secret = crypto.randomBytes(18).toString('base64url');
    const server = start(process.execPath, [path.join(repo, 'examples/pairing-server.mjs'), '0'], {
      env: { ...process.env, OSTRANE_PAIRING_SECRET: secret, OSTRANE_PAIRING_SHOW_TOKENS: '1' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const serverOut = lines(server.stdout);
    const listening = await serverOut.find(/^listening on (\d+)$/, 10000);
    if (!listening) throw new Error('the pairing server did not start');
    const port = Number(listening[1]);

    // The collector: the extension posts one report here.
    let deliver;
    const reported = new Promise((r) => { deliver = r; });
    collector = http.createServer((req, res) => {
      const parts = [];
      req.on('data', (d) => parts.push(d));
      req.on('end', () => {
        res.end('ok');
        if (req.method === 'POST' && req.url === '/report') deliver(Buffer.concat(parts).toString('utf8'));
      });
    });
    await new Promise((r) => collector.listen(0, '127.0.0.1', r));

    // The extension, copied so that its settings can lie beside it; its fixed key fixes its id.
    const extension = path.join(work, 'extension');
    fs.cpSync(path.join(here, 'extension'), extension, { recursive: true });
    const id = extensionId(JSON.parse(fs.readFileSync(path.join(extension, 'manifest.json'), 'utf8')));
    const flavor = 'browser-check';
    const good = hostCopy(work, 'good', host, { port, secret, flavor });
    const wrong = hostCopy(work, 'wrong', host, { port, secret: `not-${secret}`, flavor });
    register('com.ostrane.check', good, id, profile);
    register('com.ostrane.check_refused', wrong, id, profile);
    // Registered for some other extension only: the browser must refuse ours.
    register('com.ostrane.check_forbidden', good, 'abcdefghijklmnopabcdefghijklmnop', profile);
    const token = { kind: 'token' };
    fs.writeFileSync(path.join(extension, 'settings.json'), JSON.stringify({
      collector: collector.address().port,
      asks: {
        token: { host: 'com.ostrane.check', message: token },
        connect: { host: 'com.ostrane.check', message: token, connectNative: true },
        nope: { host: 'com.ostrane.check', message: { kind: 'nope' } },
        refused: { host: 'com.ostrane.check_refused', message: token },
        forbidden: { host: 'com.ostrane.check_forbidden', message: token },
      },
    }));

    // As root the browser's own sandbox cannot run; the private namespace and a profile of its own
    // keep it apart. --load-extension is off by default in recent versions unless asked for.
    const home = path.join(work, 'home');
    fs.mkdirSync(home);
    const browserLog = path.join(work, 'browser.log');
    const logFd = fs.openSync(browserLog, 'w');
    const browser = start(chromium, [
      '--headless=new', '--no-sandbox', '--no-first-run', '--disable-gpu', '--disable-dev-shm-usage',
      `--user-data-dir=${profile}`, '--disable-features=DisableLoadExtensionCommandLineSwitch',
      `--load-extension=${extension}`, 'about:blank',
    ], { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
                XDG_CACHE_HOME: path.join(home, '.cache') },
         stdio: ['ignore', logFd, logFd], detached: true });
    fs.closeSync(logFd);
    const exited = new Promise((r) => browser.once('exit', (code, sig) => r(`exited (${code ?? sig})`)));
    const text = await Promise.race([reported, exited,
                                     new Promise((r) => setTimeout(() => r('timed out'), 30000))]);
    if (!text.startsWith('{')) {
      const tail = fs.readFileSync(browserLog, 'utf8').split('\n').filter((l) => !/dbus/i.test(l)).slice(-15);
      throw new Error(`no report from the extension: the browser ${text}\n${tail.join('\n')}`);
    }
    const report = JSON.parse(text);
    const issued = serverOut.seen.map((l) => l.match(/^issued (\S+)$/)?.[1]).filter(Boolean);

    const checks = [];
    const check = (what, ok, seen) => {
      checks.push({ what, ok, seen });
      if (!ok) failed = true;
    };
    const show = (v) => JSON.stringify(v);
    const granted = (r) => r && Object.keys(r).join() === 'ok,token,port,flavor' && r.ok === true &&
      issued.includes(r.token) && r.port === port && r.flavor === flavor;
    check('sendNativeMessage {"kind":"token"}: the token the server issued, its port and the flavor',
          granted(report.token?.reply), show(report.token));
    check('connectNative: exactly one message, a token, then "Native host has exited."',
          report.connect?.messages?.length === 1 && granted(report.connect.messages[0]) &&
          report.connect.disconnect === 'Native host has exited.', show(report.connect));
    const received = [report.token?.reply?.token, report.connect?.messages?.[0]?.token];
    check('the server issued exactly the two tokens the extension received, no more',
          issued.length === 2 && received.every((t) => issued.includes(t)) && received[0] !== received[1],
          `issued ${show(issued)}, received ${show(received)}`);
    check('{"kind":"nope"}: "unsupported request"',
          show(report.nope) === show({ reply: { ok: false, error: 'unsupported request' } }), show(report.nope));
    check('a wrong secret: the refusal with 403, the port and the flavor',
          show(report.refused) === show({ reply: { ok: false, port, error: 'desktop app refused pairing (403)', flavor } }),
          show(report.refused));
    check('a host registered for another extension: not started',
          report.forbidden?.error === 'Access to the specified native messaging host is forbidden.',
          show(report.forbidden));
    check('no exception in the extension', report.exception === undefined, report.exception);

    console.log(`${version}, headless, in a private network namespace (loopback only)`);
    for (const c of checks) console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.what}${c.ok ? '' : `\n     got ${c.seen}`}`);
    if (!failed) console.log(`the extension got ${show(report.token.reply)}`);
  } catch (e) {
    console.log(`FAIL: ${e.message}`);
    failed = true;
  } finally {
    await stopAll();
    collector?.closeAllConnections();
    collector?.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`${failed ? 'failed' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[2] === INSIDE) await inside(process.argv.slice(3));
else outside(process.argv.slice(2));
