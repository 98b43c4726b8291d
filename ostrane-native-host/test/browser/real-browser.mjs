// What the real-browser checks share: the private network namespace, the children they start and how
// they are stopped, the pairing server, the collector the test extension reports to, copies of the
// host, the registration command, and the judging of what the extension saw.
//
// A check script calls outside() with its own path; that runs the script again inside a fresh network
// namespace, where the script calls inside() before it starts anything. Exit status 77: skipped.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SKIP = 77;
export const INSIDE = '--inside-private-network';
export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

// The first of the given paths that is an executable file, or of `name` on PATH.
export function findExecutable(name, ...paths) {
  const candidates = [...paths, ...(process.env.PATH ?? '').split(':').filter(Boolean).map((d) => path.join(d, name))];
  return candidates.filter(Boolean).find((c) => {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return fs.statSync(c).isFile();
    } catch {
      return false;
    }
  });
}

const hasCommand = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;

// Outside: check the host and the browser, then run `self` again inside a fresh network namespace.
// `browser` is the browser's path, or undefined with `missing` saying why.
export function outside(self, args, { browser, missing }) {
  const host = args[0];
  if (!host) {
    console.error(`usage: ${path.basename(self)} <host executable>`);
    process.exit(2);
  }
  if (!fs.existsSync(host)) {
    console.error(`no host at ${host}`);
    process.exit(1);
  }
  if (!browser) skip(missing);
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
  const child = spawn('unshare', [...flags, '--', process.execPath, self, INSIDE, ...args], { stdio: 'inherit' });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

// Inside: loopback up, and the guard that matters: nothing but loopback may be reachable from here.
export function inside() {
  const ipUp = spawnSync('ip', ['link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  if (ipUp.status !== 0) skip(`cannot bring up loopback in the private network namespace: ${ipUp.stderr.trim()}`);
  const foreign = Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal)).map(([name]) => name);
  if (foreign.length > 0) {
    console.log(`FAIL: not a private network: interfaces ${foreign.join(', ')} are up; the browser is not started`);
    process.exit(1);
  }
}

// Lines a child prints, one at a time, for as long as it runs.
export function lines(stream) {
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    await sleep(50);
  }
}

// Processes the browser left behind outside its group (crash handlers put themselves in sessions of
// their own): those with this run's own folder on their command lines, and those `owned` says are
// this run's by their arguments.
function strays(work, owned) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv.some((a) => a.includes(work)) || owned.some((o) => o(argv))) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

async function stopStrays(work, owned) {
  for (let waited = 0; ; waited += 50) {
    const pids = strays(work, owned);
    if (pids.length === 0) return;
    for (const pid of pids) {
      try {
        process.kill(pid, waited >= 5000 ? 'SIGKILL' : 'SIGTERM');
      } catch {
        // gone meanwhile
      }
    }
    await sleep(50);
  }
}

// One run: a work folder of its own and every child started in it, all stopped by process id at the
// end or on an interruption, whichever comes first.
export class Run {
  constructor(prefix) {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    // The browser's own temporary folder (its TMPDIR), inside the work folder: what the browser leaves
    // there (Chromium's org.chromium.Chromium.* folders) goes with it.
    this.tmp = path.join(this.work, 'tmp');
    fs.mkdirSync(this.tmp);
    this.children = [];
    // Tests on a process's arguments that tell a helper of this run's browser living outside its group.
    this.owned = [];
    this.stopping = undefined;
    for (const sig of ['SIGINT', 'SIGTERM']) {
      process.on(sig, () => this.stopAll().finally(() => {
        console.log(`interrupted (${sig})`);
        fs.rmSync(this.work, { recursive: true, force: true });
        process.exit(1);
      }));
    }
  }

  // Every child is started here, and none once stopping has begun. `detached` makes it the leader of a
  // process group of its own, stopped as a whole.
  start(cmd, argv, options) {
    if (this.stopping) throw new Error('interrupted');
    const child = spawn(cmd, argv, options);
    child.group = options.detached === true;
    this.children.push(child);
    return child;
  }

  stopAll() {
    this.stopping ??= (async () => {
      for (const child of this.children.reverse()) await stop(child);
      await stopStrays(this.work, this.owned);
    })();
    return this.stopping;
  }

  async finish() {
    await this.stopAll();
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}

// The example pairing server with a secret of this run's own; it names each token it issues.
export async function pairingServer(run) {
  const secret = crypto.randomBytes(18).toString('base64url');
  const server = run.start(process.execPath, [path.join(repo, 'examples/pairing-server.mjs'), '0'], {
    env: { ...process.env, OSTRANE_PAIRING_SECRET: secret, OSTRANE_PAIRING_SHOW_TOKENS: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const out = lines(server.stdout);
  const listening = await out.find(/^listening on (\d+)$/, 10000);
  if (!listening) throw new Error('the pairing server did not start');
  return {
    port: Number(listening[1]),
    secret,
    issued: () => out.seen.map((l) => l.match(/^issued (\S+)$/)?.[1]).filter(Boolean),
  };
}

// Where the test extension posts what it saw, one report a round. Each report is held unanswered
// until the test answers it: with the next round's asks, or with none to end.
export async function collector() {
  const queue = [];
  const waiting = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/report') {
        res.writeHead(404).end();
        return;
      }
      const answer = (next) => {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(next ? { asks: next } : {}));
      };
      queue.push({ text: Buffer.concat(parts).toString('utf8'), answer });
      for (const w of waiting.splice(0)) w();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    // The next report, or a string saying why none came: the browser's exit or the time running out.
    async report(ms, exited) {
      const timeout = sleep(ms).then(() => 'timed out');
      while (queue.length === 0) {
        const why = await Promise.race([new Promise((r) => waiting.push(r)).then(() => null), exited, timeout]);
        if (why && queue.length === 0) return why;
      }
      return queue.shift();
    },
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// A copy of the host in its own folder with its own configuration beside it: the host reads the
// configuration next to its resolved path, so each copy answers with its own.
export function hostCopy(work, dirName, host, config) {
  const dir = path.join(work, dirName);
  fs.mkdirSync(dir);
  const exe = path.join(dir, 'ostrane-native-host');
  fs.copyFileSync(host, exe);
  fs.chmodSync(exe, 0o755);
  fs.writeFileSync(exe + '.json', JSON.stringify(config), { mode: 0o600 });
  return exe;
}

// The register-host command as a user runs it; `env` stands for the user's environment.
export function registerHost(args, env = process.env) {
  const r = spawnSync(process.execPath, [path.join(repo, 'ostrane-native-host/package/register-host.js'), ...args],
                      { encoding: 'utf8', env });
  if (r.status !== 0) throw new Error(`register-host ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

// The extension's settings, beside it: where to report, and what to ask of the hosts every check
// registers (com.ostrane.check, its twin holding a wrong secret, and one registered for another
// extension only).
export function writeAsks(extensionDir, collectorPort) {
  const token = { kind: 'token' };
  fs.writeFileSync(path.join(extensionDir, 'settings.json'), JSON.stringify({
    collector: collectorPort,
    asks: {
      token: { host: 'com.ostrane.check', message: token },
      connect: { host: 'com.ostrane.check', message: token, connectNative: true },
      nope: { host: 'com.ostrane.check', message: { kind: 'nope' } },
      refused: { host: 'com.ostrane.check_refused', message: token },
      forbidden: { host: 'com.ostrane.check_forbidden', message: token },
    },
  }));
}

// The checks on what the extension saw, the same for every browser but for the browser's own texts:
// `texts.forbidden` for a host registered for another extension, `texts.missing` for an unregistered
// host, `texts.disconnect` for a port whose host exited after its one reply.
export function judge({ report, gone, port, flavor, issued, texts }) {
  const checks = [];
  const check = (what, ok, seen) => checks.push({ what, ok, seen });
  const show = (v) => JSON.stringify(v);
  const granted = (r) => r && Object.keys(r).join() === 'ok,token,port,flavor' && r.ok === true &&
    issued.includes(r.token) && r.port === port && r.flavor === flavor;
  check('sendNativeMessage {"kind":"token"}: the token the server issued, its port and the flavor',
        granted(report.token?.reply), show(report.token));
  check(`connectNative: exactly one message, a token, then ${texts.disconnect === null ? 'closed without an error'
                                                                                  : show(texts.disconnect)}`,
        report.connect?.messages?.length === 1 && granted(report.connect.messages[0]) &&
        report.connect.disconnect === texts.disconnect, show(report.connect));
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
        show(report.forbidden) === show({ error: texts.forbidden }), show(report.forbidden));
  check('after --uninstall: the host is unreachable',
        show(gone?.token) === show({ error: texts.missing }) && issued.length === 2, show(gone?.token));
  check('no exception in the extension', report.exception === undefined && gone?.exception === undefined,
        report.exception ?? gone?.exception);
  return checks;
}

export function print(checks) {
  for (const c of checks) console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.what}${c.ok ? '' : `\n     got ${c.seen}`}`);
  return checks.every((c) => c.ok);
}
