// Says why a browser cannot reach the host, or why another user could choose what it runs: for every
// browser deploy would serve (or those named, or the one manifest in `manifestDir`), one finding per
// thing the browser and the host need, and with `live` a run of the host exactly as that browser
// starts it. Nothing is written; no finding ever holds the secret or a token, and every string that
// comes from a file is shown escaped.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { BROWSERS, browserFolders, checkPlatform, homeOf, inUse } = require('./browsers.js');
const { MAX_REPLY_FRAME, loadAsHost, readAsHost, readAsJsonParse, disagreement, replyBytes } = require('./config.js');
const { InputError, checkOptions, shown } = require('./errors.js');
const { lstatOf, readSmallFile, sameBytes } = require('./files.js');
const { walk, fileFault, folderFaults, octal, ourUid } = require('./folder-rule.js');
const { runLive, describeLive } = require('./live.js');
const { MAX_MANIFEST, browserReads, checkChoices, checkName, chromiumOrigin } = require('./manifests.js');

const CHECK_KEYS = ['name', 'extensionIds', 'firefoxExtensions', 'browsers', 'manifestDir', 'live', 'timeoutMs', 'host',
                    'port', 'onFinding', 'env', 'platform'];
const BROWSER_NAMES = new Set(BROWSERS);
const familyName = (family) => (family === 'firefox' ? 'Firefox' : 'a Chromium-based browser');

// The browsers to check when none is named: every one with a manifest of the name (or a link
// where it goes), and every browser in use of the families deploy would serve, those of the ids
// given or, without ids, those that have a manifest somewhere.
function chooseBrowsers(folders, name, ids) {
  const file = (b) => path.join(folders[b].hosts, `${name}.json`);
  const present = (b) => lstatOf(file(b)) !== undefined || walk(folders[b].hosts).dangling !== undefined;
  const all = Object.keys(folders);
  const given = Object.keys(ids).filter((f) => ids[f].length > 0);
  const families = given.length ? given : [...new Set(all.filter(present).map((b) => folders[b].family))];
  return all.filter((b) => present(b) || (inUse(folders[b]) && families.includes(folders[b].family)));
}

// The reference host to compare the deployed copy with: the one given, or this package's own
// where it holds one for this system.
function referenceHost(host) {
  if (host !== undefined) return host;
  try {
    return require('./host-path.js').hostPath();
  } catch {
    return undefined;
  }
}

// What mends each kind of fault. Most are mended by deploying again, which the application does at
// every start.
const MEND = {
  deploy: 'start the application again (it deploys the host at every start)',
  foreign: 'remove that file (it is not a manifest deploy writes), then start the application again',
  link: 'remove that symbolic link, then start the application again',
  unsafe: 'take the write permission from group and others (chmod go-w), or move the deployment out of a folder ' +
          'another user owns (deploy\'s dir), then start the application again',
  ids: 'pass that id to deploy (extensionIds or firefoxExtensions), then start the application again',
  secret: 'the secret may have been read: have the application pick a new secret and start it again (deploy writes ' +
          'the file with mode 0600)',
  flavor: 'shorten the flavor the application passes to deploy, then start it again',
  running: 'start the desktop application',
  pairing: 'the secret is not the running application\'s: start the application again',
  host: 'start the application again; if the fault stays, run the host by hand to see why (README: "Trying the host by hand")',
};

/** Step 0 of check: the options, checked; the browsers' folders and the ids asked for. */
function checkInput(options) {
  const { name, extensionIds, firefoxExtensions, browsers, manifestDir, live = false, timeoutMs = 15000, host, port,
          onFinding, env = process.env, platform = process.platform } = checkOptions(options, CHECK_KEYS, 'check');
  checkPlatform(platform);
  checkName(name);
  const folders = browserFolders(platform, homeOf(env), env);
  const { chromiumIds, firefoxIds, asked } = checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform);
  if (manifestDir !== undefined && (typeof manifestDir !== 'string' || !path.isAbsolute(manifestDir))) {
    throw new InputError(`the manifest folder must be an absolute path, not ${shown(manifestDir)}`);
  }
  if (typeof live !== 'boolean') throw new InputError('live must be true or false');
  if (!Number.isInteger(timeoutMs) || timeoutMs < 1) throw new InputError('timeoutMs must be a positive integer');
  if (host !== undefined && (typeof host !== 'string' || !path.isAbsolute(host))) {
    throw new InputError(`host must be an absolute path, not ${shown(host)}`);
  }
  if (port !== undefined && (!Number.isInteger(port) || port < 1 || port > 65535)) {
    throw new InputError('port must be an integer from 1 to 65535');
  }
  if (onFinding !== undefined && typeof onFinding !== 'function') throw new InputError('onFinding must be a function');
  return { name, manifestDir, live, timeoutMs, port, onFinding, folders, asked, reference: referenceHost(host), uid: ourUid(),
           ids: { chromium: chromiumIds, firefox: firefoxIds } };
}

// The findings and their lines; `browser` a browser's name, a manifest folder (shown escaped in
// the line), or null for all.
function report(onFinding) {
  const findings = [];
  const lines = [];
  const add = (browser, subject, status, text, mend) => {
    const finding = { browser, subject, status, text, ...(mend !== undefined ? { mend } : {}) };
    const line = `${browser === null ? 'all' : BROWSER_NAMES.has(browser) ? browser : shown(browser)}: ` +
                 `${status === 'fault' ? 'FAULT' : status}: ${text}${mend !== undefined ? ` — to mend: ${mend}` : ''}`;
    findings.push(finding);
    lines.push(line);
    onFinding?.(finding, line);
  };
  return { findings, lines, add };
}

// The manifests to check: the one in `manifestDir`, those named, or those deploy would serve.
function checkTargets(c, add) {
  const { folders, asked, manifestDir, name, ids } = c;
  if (manifestDir !== undefined) {
    const families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length > 1) throw new InputError('one manifest folder holds one manifest: name browsers of one family');
    return [{ browser: asked.length === 1 ? asked[0] : null, family: families[0], dir: manifestDir }];
  }
  const targets = (asked.length ? asked : chooseBrowsers(folders, name, ids))
    .map((b) => ({ browser: b, family: folders[b].family, dir: folders[b].hosts }));
  if (targets.length === 0) {
    add(null, 'manifest', 'fault', `no browser has a manifest for ${name}: none of ` +
        `${[...new Set(Object.values(folders).map((f) => f.hosts))].map(shown).join(', ')} holds ${name}.json`, MEND.deploy);
  }
  return targets;
}

// Step 1: the manifest there, a file nobody else may change in folders nobody else may change, read
// as its browser reads it. Returns { m, family } or undefined (its fault said).
function manifestStep(c, t, f) {
  const file = shown(t.file);
  const place = walk(t.file);
  if (!place.exists) {
    const why = place.loop ? 'symbolic links on its path loop'
      : place.dangling === undefined ? `${t.browser === null ? 'the browser' : `${t.browser}, in use here,`} cannot start the host`
        : place.dangling === t.file ? 'it is a symbolic link to nothing'
          : `${shown(place.dangling)} on its path is a symbolic link to nothing`;
    f.fault('manifest', `no manifest ${file}: ${why}`, place.loop || place.dangling !== undefined ? MEND.link : MEND.deploy);
    return undefined;
  }
  const read = readSmallFile(t.file, MAX_MANIFEST);
  if (read.error) {
    f.fault('manifest', `manifest ${file} cannot be read (${read.error})`, MEND.foreign);
    return undefined;
  }
  // Whoever may change the manifest, the host or a folder on their paths chooses what the browser
  // runs: each such fault is said as soon as it is found, whatever else is wrong.
  const manifestFault = fileFault(place.resolved, read.stat, c.uid);
  if (manifestFault) f.unsafe(`the manifest: ${manifestFault}`);
  for (const x of folderFaults(t.file, c.uid)) f.unsafe(`a folder of the manifest: ${x}`);
  let m;
  try {
    m = JSON.parse(read.data.toString('utf8'));
  } catch (e) {
    f.fault('manifest', `manifest ${file} is not JSON (${shown(e.message)})`, MEND.foreign);
    return undefined;
  }
  const family = t.family ?? (m && Array.isArray(m.allowed_extensions) ? 'firefox' : 'chromium');
  const wrong = browserReads(m, family, c.name);
  if (wrong) {
    f.fault('manifest', `manifest ${file} is not one ${familyName(family)} accepts: ${wrong}`, MEND.foreign);
    return undefined;
  }
  f.ok('manifest', `manifest ${file}${place.resolved !== t.file ? ` (resolved: ${shown(place.resolved)})` : ''} ` +
       `reads as ${familyName(family)} reads it`);
  return { m, family };
}

// Step 2: who may start the host. Returns the ids given that the manifest does not allow.
function allowedStep(c, { m, family }, f) {
  const allowed = family === 'firefox' ? m.allowed_extensions : m.allowed_origins;
  const wanted = family === 'firefox' ? c.ids.firefox : c.ids.chromium.map(chromiumOrigin);
  const missing = wanted.filter((x) => !allowed.includes(x));
  if (wanted.length === 0) {
    f.note('allowed', `no ${family === 'firefox' ? 'add-on' : 'extension'} id given to check: it allows ${allowed.map(shown).join(', ')}`);
  } else if (missing.length > 0) {
    f.fault('allowed', `it does not allow ${missing.map(shown).join(', ')} (it allows ${allowed.map(shown).join(', ')}): the browser answers ` +
            `${family === 'firefox' ? '"No such native application"' : '"Access to the specified native messaging host is forbidden"'}`, MEND.ids);
  } else {
    f.ok('allowed', `it allows ${wanted.map(shown).join(', ')}`);
  }
  return missing;
}

// Step 3: the host it names, an executable file nobody else may change on a path nobody else may
// change, resolved name by name as the system starts it. Returns its resolved path or undefined.
function hostStep(c, { m }, f) {
  const exe = shown(m.path);
  const route = walk(m.path);
  if (!route.exists) {
    f.fault('host', `the host ${exe} does not exist${route.dangling !== undefined ? `: ${shown(route.dangling)} is a symbolic link to nothing` : ''}`,
            route.dangling !== undefined ? MEND.link : MEND.deploy);
    return undefined;
  }
  const st = fs.statSync(route.resolved);
  if (!st.isFile()) {
    f.fault('host', `the host ${exe} is not a regular file`, MEND.deploy);
    return undefined;
  }
  try {
    fs.accessSync(route.resolved, fs.constants.X_OK);
  } catch {
    f.fault('host', `the host ${exe} is not executable (mode ${octal(st.mode)})`, MEND.deploy);
    return undefined;
  }
  const resolved = route.resolved;
  f.ok('host', `the host ${exe} is an executable file${resolved !== m.path ? ` (resolved: ${shown(resolved)})` : ''}`);
  const hostFault = fileFault(resolved, st, c.uid);
  if (hostFault) f.unsafe(`the host: ${hostFault}`);
  for (const x of folderFaults(m.path, c.uid)) f.unsafe(`a folder of the host: ${x}`);
  if (c.reference !== undefined && !sameBytes(c.reference, resolved)) {
    f.note('host', `the host ${exe} is not this package's host ${shown(c.reference)}: an outdated copy, until deploy() replaces it`);
  }
  return resolved;
}

// What the host's "config is incomplete" rests on, member by member.
function incomplete(data) {
  const r = readAsHost(data);
  const why = [];
  if (r.port <= 0n) why.push(r.port === 0n ? '"port" is missing, null or 0' : `"port" is ${r.port}`);
  if (r.secret === '') why.push('"secret" is missing, null or empty');
  return why.join(' and ');
}

// Step 4: the configuration beside the host's resolved path, read once as the host reads it, in
// folders nobody else may change (whoever may swap it chooses where the host sends the secret).
function configStep(c, resolved, f) {
  const configFile = `${resolved}.json`;
  const cfg = shown(configFile);
  for (const x of folderFaults(configFile, c.uid)) {
    f.fault('folder', `a folder of the configuration: ${x}: another user could choose where the host sends the secret`, MEND.unsafe);
  }
  const config = loadAsHost(configFile);
  if (config.error) {
    const differ = config.data ? disagreement(readAsHost(config.data), readAsJsonParse(config.data)) : null;
    const member = config.error === 'config is incomplete' ? `the configuration ${cfg}: ${incomplete(config.data)}; ` : '';
    f.fault('config', `${member}the host answers "host not configured: ${shown(config.error).slice(1, -1)}"${differ ? `; ${differ}` : ''}`,
            MEND.deploy);
    return;
  }
  const mode = octal(config.stat.mode);
  const bad = [];
  if (config.stat.mode & 0o077) bad.push([`the configuration ${cfg} has mode ${mode}: others may read the secret`, MEND.secret]);
  if (c.uid !== undefined && config.stat.uid !== c.uid) {
    bad.push([`the configuration ${cfg} belongs to uid ${config.stat.uid}, not to you (uid ${c.uid})`, MEND.deploy]);
  }
  if (config.port > 65535n) bad.push([`the configuration ${cfg} names port ${config.port}, which no connection can use`, MEND.deploy]);
  if (c.port !== undefined && config.port !== BigInt(c.port)) {
    bad.push([`the configuration ${cfg} names port ${config.port}, and the application listens on port ${c.port}: ` +
              'the host cannot reach it', MEND.deploy]);
  }
  const bytes = replyBytes({ ok: true, token: 'x', port: config.port, flavor: config.flavor });
  if (bytes > MAX_REPLY_FRAME) {
    bad.push([`the configuration ${cfg} makes the host's reply ${bytes} bytes even with a one-character token, over the ` +
              `${MAX_REPLY_FRAME} bytes a browser takes from a host: the host answers "reply too large to send"`, MEND.flavor]);
  }
  const differ = disagreement(config, readAsJsonParse(config.data));
  for (const [b, mend] of bad) f.fault('config', `${b}${differ ? `; ${differ}: the host's rules answered` : ''}`, mend);
  if (bad.length === 0) {
    f.ok('config', `the configuration ${cfg} holds port ${config.port}${c.port !== undefined ? ', the application\'s,' : ''} ` +
         `and a secret, mode ${mode}, yours`);
  }
  if (differ && bad.length === 0) f.note('config', `the configuration ${cfg}: ${differ}: the host's rules answered`);
}

// Step 5: the host run exactly as that browser starts it, unless another user may have chosen it
// or the browser would not start it.
async function liveStep(c, t, { m, family }, missing, f) {
  if (f.unsafeCount() > 0) {
    // Not ours to run what another user may have put there.
    f.fault('live', 'not started: another user may have chosen what it runs (see above)', MEND.unsafe);
    return;
  }
  if (missing.length > 0) {
    f.fault('live', `not started: the manifest does not allow ${missing.map(shown).join(', ')}, so the browser would not start it`, MEND.ids);
    return;
  }
  const args = family === 'firefox' ? [t.file, c.ids.firefox[0] ?? m.allowed_extensions[0]]
    : [c.ids.chromium.length ? chromiumOrigin(c.ids.chromium[0]) : m.allowed_origins[0]];
  const answer = describeLive(await runLive(m.path, args, c.timeoutMs));
  const mend = answer.ok ? undefined : /desktop app is not running/.test(answer.text) ? MEND.running
    : /refused pairing/.test(answer.text) ? MEND.pairing : /reply too large/.test(answer.text) ? MEND.flavor : MEND.host;
  f.add('live', answer.ok ? 'ok' : 'fault', `started as ${familyName(family) === 'Firefox' ? 'Firefox' : 'a Chromium-based browser'} ` +
        `starts it (${[m.path, ...args].map(shown).join(' ')}), the host ${answer.text}`, mend);
}

/**
 * Checks the deployment of `name`, step by step for each manifest: the manifest, who may start the
 * host, the host, its configuration, and with `live` a run of it. Resolves to { ok, findings,
 * lines }; rejects with an InputError on bad input. See index.d.ts.
 */
async function check(options) {
  const c = checkInput(options);
  const r = report(c.onFinding);
  for (const t of checkTargets(c, r.add)) {
    t.file = path.join(t.dir, `${c.name}.json`);
    const who = t.browser ?? t.dir;
    let unsafe = 0;
    const f = {
      add: (subject, status, text, mend) => r.add(who, subject, status, text, mend),
      fault: (subject, text, mend) => r.add(who, subject, 'fault', text, mend),
      ok: (subject, text) => r.add(who, subject, 'ok', text),
      note: (subject, text) => r.add(who, subject, 'note', text),
      unsafe: (text) => {
        unsafe++;
        r.add(who, 'folder', 'fault', `${text}: another user could choose what the browser runs`, MEND.unsafe);
      },
      unsafeCount: () => unsafe,
    };
    const manifest = manifestStep(c, t, f);
    if (manifest === undefined) continue;
    const missing = allowedStep(c, manifest, f);
    const resolved = hostStep(c, manifest, f);
    if (resolved === undefined) continue;
    if (unsafe === 0) f.ok('folder', 'the manifest, the host and every folder on their paths are safe from other users');
    configStep(c, resolved, f);
    if (c.live) await liveStep(c, t, manifest, missing, f);
  }
  return { ok: r.findings.every((x) => x.status !== 'fault'), findings: r.findings, lines: r.lines };
}

module.exports = { check };
