// Says why a browser cannot reach the host: for every browser that has a manifest of the name, one
// finding per thing the browser and the host need, and with `live` a run of the host exactly as that
// browser starts it. Nothing is written; no finding ever holds the secret or a token.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const deployment = require('./deploy.js');

const { InputError } = deployment;
const { checkChoices, checkName, checkPlatform, folderFaults } = deployment.internal;
const { MAX_CONFIG_FILE, readAsHost, readAsJsonParse, disagreement } = require('./config.js');

// The manifest as `family` reads it: the fields it needs, or the first fault.
function manifestFaults(m, family, name) {
  if (m === null || typeof m !== 'object' || Array.isArray(m)) return 'it is not a JSON object';
  if (m.name !== name) return `its "name" is ${JSON.stringify(m.name)}, not "${name}"`;
  if (typeof m.description !== 'string') return 'it has no "description" string';
  if (m.type !== 'stdio') return `its "type" is ${JSON.stringify(m.type)}, not "stdio"`;
  if (typeof m.path !== 'string' || !path.isAbsolute(m.path)) {
    return `its "path" ${JSON.stringify(m.path)} is not an absolute path`;
  }
  const key = family === 'firefox' ? 'allowed_extensions' : 'allowed_origins';
  const list = m[key];
  if (!Array.isArray(list) || list.length === 0 || list.some((x) => typeof x !== 'string')) {
    return `its "${key}" is not a non-empty list of strings${family === 'firefox' && m.allowed_origins ? ' (it is a Chromium manifest)' : ''}` +
           `${family === 'chromium' && m.allowed_extensions ? ' (it is a Firefox manifest)' : ''}`;
  }
  if (family === 'chromium') {
    const bad = list.find((o) => !/^chrome-extension:\/\/[a-p]{32}\/$/.test(o));
    if (bad !== undefined) return `its "allowed_origins" holds ${JSON.stringify(bad)}, not chrome-extension://<32 letters a-p>/`;
  }
  return null;
}

// Runs the host as the browser would and reads its one reply frame.
function runLive(exe, args, timeoutMs) {
  return new Promise((resolve) => {
    // Browsers start the host in its own folder.
    const child = spawn(exe, args, { cwd: path.dirname(exe), stdio: ['pipe', 'pipe', 'ignore'] });
    const chunks = [];
    let size = 0;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdout.on('data', (d) => {
      // A browser takes at most 1 MiB from a host.
      if (size <= MAX_CONFIG_FILE + 4) chunks.push(d);
      size += d.length;
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ error: e.code ?? e.message });
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, out: Buffer.concat(chunks) });
    });
    child.stdin.on('error', () => {});
    const body = Buffer.from('{"kind":"token"}');
    const head = Buffer.alloc(4);
    // The frame's length is in the machine's own byte order.
    if (os.endianness() === 'LE') head.writeUInt32LE(body.length);
    else head.writeUInt32BE(body.length);
    child.stdin.end(Buffer.concat([head, body]));
  });
}

function describeLive(run) {
  if (run.error) return { ok: false, text: `could not be started (${run.error})` };
  if (run.timedOut) return { ok: false, text: 'gave no reply in time and was stopped' };
  const out = run.out;
  const length = out.length >= 4 ? (os.endianness() === 'LE' ? out.readUInt32LE(0) : out.readUInt32BE(0)) : -1;
  const ended = run.signal ? `was ended by ${run.signal}` : `exited ${run.code}`;
  if (length < 0 || out.length !== 4 + length) {
    return { ok: false, text: `answered no whole frame (${out.length} bytes) and ${ended}` };
  }
  let reply;
  try {
    reply = JSON.parse(out.subarray(4).toString('utf8'));
  } catch {
    return { ok: false, text: `answered a frame that is not JSON and ${ended}` };
  }
  // The token is a credential: only its length is shown.
  const shown = { ...reply };
  if (typeof shown.token === 'string') shown.token = `<${shown.token.length} characters>`;
  const ok = run.code === 0 && reply !== null && reply.ok === true;
  return { ok, text: `answered ${JSON.stringify(shown)} and ${ended}` };
}

const CHROMIUM_ORIGIN = (id) => `chrome-extension://${id}/`;

/**
 * Checks the deployment of `name` for every browser that has a manifest of it (or those named, or
 * the one in `manifestDir`). Resolves to { ok, findings, lines }; rejects with an InputError on bad
 * input. See index.d.ts.
 */
async function check({ name, extensionIds, firefoxExtensions, browsers, manifestDir, live = false, timeoutMs = 15000,
                       env = process.env, platform = process.platform } = {}) {
  checkPlatform(platform);
  checkName(name);
  const folders = deployment.browserFolders(platform, env.HOME || os.homedir(), env);
  const { chromiumIds, firefoxIds, asked } = checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform);
  const ids = { chromium: chromiumIds, firefox: firefoxIds };
  if (manifestDir !== undefined && (typeof manifestDir !== 'string' || manifestDir === '')) {
    throw new InputError('the manifest folder must be named');
  }
  if (typeof live !== 'boolean') throw new InputError('live must be true or false');
  if (!Number.isInteger(timeoutMs) || timeoutMs < 1) throw new InputError('timeoutMs must be a positive integer');

  const findings = [];
  const add = (browser, subject, status, text) => findings.push({ browser, subject, status, text });

  let targets;
  if (manifestDir !== undefined) {
    const families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length > 1) throw new InputError('one manifest folder holds one manifest: name browsers of one family');
    targets = [{ browser: asked.length === 1 ? asked[0] : null, family: families[0], file: path.join(path.resolve(manifestDir), `${name}.json`) }];
  } else {
    targets = (asked.length ? asked : Object.keys(folders))
      .map((b) => ({ browser: b, family: folders[b].family, file: path.join(folders[b].hosts, `${name}.json`) }))
      .filter((t) => asked.length > 0 || fs.existsSync(t.file) || isLink(t.file));
    if (targets.length === 0) {
      add(null, 'manifest', 'fault', `no browser has a manifest for ${name}: none of ` +
          `${Object.values(folders).map((f) => f.hosts).filter((v, i, a) => a.indexOf(v) === i).join(', ')} holds ${name}.json`);
    }
  }

  for (const t of targets) {
    const who = t.browser ?? path.dirname(t.file);
    const fault = (subject, text) => add(who, subject, 'fault', text);
    const ok = (subject, text) => add(who, subject, 'ok', text);
    const note = (subject, text) => add(who, subject, 'note', text);

    // The manifest, as the browser reads it.
    let text;
    try {
      text = fs.readFileSync(t.file, 'utf8');
    } catch (e) {
      fault('manifest', e.code === 'ENOENT' ? `no manifest ${t.file}${isLink(t.file) ? ' (a symbolic link to nothing)' : ''}`
        : `manifest ${t.file} cannot be read (${e.code})`);
      continue;
    }
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      fault('manifest', `manifest ${t.file} is not JSON (${e.message})`);
      continue;
    }
    const family = t.family ?? (m && Array.isArray(m.allowed_extensions) ? 'firefox' : 'chromium');
    const wrong = manifestFaults(m, family, name);
    if (wrong) {
      fault('manifest', `manifest ${t.file} is not one ${family === 'firefox' ? 'Firefox' : 'a Chromium-based browser'} accepts: ${wrong}`);
      continue;
    }
    ok('manifest', `manifest ${t.file} reads as ${family === 'firefox' ? 'Firefox' : 'a Chromium-based browser'} reads it`);

    // Who may start the host.
    const allowed = family === 'firefox' ? m.allowed_extensions : m.allowed_origins;
    const wanted = family === 'firefox' ? ids.firefox : ids.chromium.map(CHROMIUM_ORIGIN);
    const missing = wanted.filter((x) => !allowed.includes(x));
    if (wanted.length === 0) {
      note('allowed', `no ${family === 'firefox' ? 'add-on' : 'extension'} id given to check: it allows ${allowed.join(', ')}`);
    } else if (missing.length > 0) {
      fault('allowed', `it does not allow ${missing.join(', ')} (it allows ${allowed.join(', ')}): the browser answers ` +
            `${family === 'firefox' ? '"No such native application"' : '"Access to the specified native messaging host is forbidden"'}`);
    } else {
      ok('allowed', `it allows ${wanted.join(', ')}`);
    }

    // The host it names.
    let st;
    try {
      st = fs.statSync(m.path);
    } catch (e) {
      fault('host', `the host ${m.path} does not exist (${e.code})${isLink(m.path) ? ': a symbolic link to nothing' : ''}`);
      continue;
    }
    if (!st.isFile()) {
      fault('host', `the host ${m.path} is not a regular file`);
      continue;
    }
    try {
      fs.accessSync(m.path, fs.constants.X_OK);
    } catch {
      fault('host', `the host ${m.path} is not executable (mode ${(st.mode & 0o7777).toString(8).padStart(4, '0')})`);
      continue;
    }
    const resolved = fs.realpathSync(m.path);
    const uid = typeof process.getuid === 'function' ? process.getuid() : undefined;
    const hostMode = (st.mode & 0o7777).toString(8).padStart(4, '0');
    // Whoever may change the host, or a folder on its way, chooses what the browser runs.
    let unsafe = folderFaults(path.dirname(resolved)).map((f) => `host folder unsafe: ${f}`);
    if (uid !== undefined && st.uid !== uid && st.uid !== 0) unsafe.push(`the host ${resolved} belongs to another user (uid ${st.uid})`);
    if (st.mode & 0o022) unsafe.push(`the host ${resolved} may be written by ${st.mode & 0o002 ? 'every user' : 'its group'} (mode ${hostMode})`);
    unsafe = [...unsafe, ...folderFaults(path.dirname(t.file)).map((f) => `manifest folder unsafe: ${f}`)];
    ok('host', `the host ${m.path} is an executable file${resolved !== m.path ? ` (resolved: ${resolved})` : ''}`);
    for (const f of unsafe) fault('folder', f);
    if (unsafe.length === 0) {
      ok('folder', `the host, its folder ${path.dirname(resolved)}, the manifest's folder and those above them are safe from other users`);
    }

    // Its configuration, beside the resolved path, as the host reads it.
    const config = `${resolved}.json`;
    let cst;
    try {
      cst = fs.statSync(config);
    } catch (e) {
      fault('config', `no configuration ${config} (${e.code}): the host answers "host not configured"`);
    }
    if (cst && !cst.isFile()) fault('config', `the configuration ${config} is not a regular file`);
    else if (cst && cst.size > MAX_CONFIG_FILE) fault('config', `the configuration ${config} is larger than the ${MAX_CONFIG_FILE} bytes the host reads`);
    else if (cst) {
      const mode = (cst.mode & 0o7777).toString(8).padStart(4, '0');
      if (cst.mode & 0o077) fault('config', `the configuration ${config} has mode ${mode}: others may read the secret (chmod 600)`);
      if (uid !== undefined && cst.uid !== uid) fault('config', `the configuration ${config} belongs to uid ${cst.uid}, not to you (uid ${uid})`);
      let buf;
      try {
        buf = fs.readFileSync(config);
      } catch (e) {
        fault('config', `the configuration ${config} cannot be read (${e.code})`);
      }
      if (buf) {
        const asHost = readAsHost(buf);
        const differ = disagreement(asHost, readAsJsonParse(buf));
        const answered = differ ? `; ${differ}: the host's rules answered` : '';
        if (asHost.error) {
          fault('config', `the configuration ${config} is refused by the host: ${asHost.error}${answered}`);
        } else if (asHost.port <= 0n || asHost.secret === '') {
          fault('config', `the configuration ${config} is incomplete: ${asHost.port <= 0n ? 'no port above 0' : 'no secret'}${answered}`);
        } else if (asHost.port > 65535n) {
          fault('config', `the configuration ${config} names port ${asHost.port}, which no connection can use${answered}`);
        } else {
          if (!(cst.mode & 0o077) && (uid === undefined || cst.uid === uid)) {
            ok('config', `the configuration ${config} holds port ${asHost.port} and a secret, mode ${mode}, yours`);
          }
          if (differ) note('config', `the configuration ${config}: ${differ}: the host's rules answered`);
        }
      }
    }

    if (!live) continue;
    if (unsafe.length > 0) {
      // Not ours to run what another user may have put there.
      fault('live', 'not started: another user may have chosen what it runs (see above)');
      continue;
    }
    let args;
    if (family === 'firefox') {
      args = [t.file, ids.firefox[0] ?? m.allowed_extensions[0]];
    } else {
      args = [ids.chromium.length ? CHROMIUM_ORIGIN(ids.chromium[0]) : m.allowed_origins[0]];
    }
    const answer = describeLive(await runLive(m.path, args, timeoutMs));
    add(who, 'live', answer.ok ? 'ok' : 'fault', `started as ${family === 'firefox' ? 'Firefox' : 'a Chromium-based browser'} ` +
        `starts it (${[m.path, ...args].join(' ')}), the host ${answer.text}`);
  }
  const lines = findings.map((f) => `${f.browser ?? 'all'}: ${f.status === 'fault' ? 'FAULT' : f.status}: ${f.text}`);
  return { ok: findings.every((f) => f.status !== 'fault'), findings, lines };
}

function isLink(p) {
  try {
    return fs.lstatSync(p).isSymbolicLink();
  } catch {
    return false;
  }
}

module.exports = { check };
