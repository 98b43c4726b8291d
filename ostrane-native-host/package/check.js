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
                    'onFinding', 'env', 'platform'];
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

/**
 * Checks the deployment of `name`. Resolves to { ok, findings, lines }; rejects with an InputError
 * on bad input. See index.d.ts.
 */
async function check(options) {
  const { name, extensionIds, firefoxExtensions, browsers, manifestDir, live = false, timeoutMs = 15000, host,
          onFinding, env = process.env, platform = process.platform } = checkOptions(options, CHECK_KEYS, 'check');
  checkPlatform(platform);
  checkName(name);
  const folders = browserFolders(platform, homeOf(env), env);
  const { chromiumIds, firefoxIds, asked } = checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform);
  const ids = { chromium: chromiumIds, firefox: firefoxIds };
  if (manifestDir !== undefined && (typeof manifestDir !== 'string' || !path.isAbsolute(manifestDir))) {
    throw new InputError(`the manifest folder must be an absolute path, not ${shown(manifestDir)}`);
  }
  if (typeof live !== 'boolean') throw new InputError('live must be true or false');
  if (!Number.isInteger(timeoutMs) || timeoutMs < 1) throw new InputError('timeoutMs must be a positive integer');
  if (host !== undefined && (typeof host !== 'string' || !path.isAbsolute(host))) {
    throw new InputError(`host must be an absolute path, not ${shown(host)}`);
  }
  if (onFinding !== undefined && typeof onFinding !== 'function') throw new InputError('onFinding must be a function');

  const findings = [];
  const lines = [];
  // `browser`: a browser's name, a manifest folder (shown escaped in the line), or null for all.
  const add = (browser, subject, status, text) => {
    const finding = { browser, subject, status, text };
    const line = `${browser === null ? 'all' : BROWSER_NAMES.has(browser) ? browser : shown(browser)}: ` +
                 `${status === 'fault' ? 'FAULT' : status}: ${text}`;
    findings.push(finding);
    lines.push(line);
    onFinding?.(finding, line);
  };

  let targets;
  if (manifestDir !== undefined) {
    const families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length > 1) throw new InputError('one manifest folder holds one manifest: name browsers of one family');
    targets = [{ browser: asked.length === 1 ? asked[0] : null, family: families[0], dir: manifestDir }];
  } else {
    targets = (asked.length ? asked : chooseBrowsers(folders, name, ids))
      .map((b) => ({ browser: b, family: folders[b].family, dir: folders[b].hosts }));
    if (targets.length === 0) {
      add(null, 'manifest', 'fault', `no browser has a manifest for ${name}: none of ` +
          `${[...new Set(Object.values(folders).map((f) => f.hosts))].map(shown).join(', ')} holds ${name}.json`);
    }
  }
  const reference = referenceHost(host);
  const uid = ourUid();

  for (const t of targets) {
    t.file = path.join(t.dir, `${name}.json`);
    const who = t.browser ?? t.dir;
    const fault = (subject, text) => add(who, subject, 'fault', text);
    const ok = (subject, text) => add(who, subject, 'ok', text);
    const note = (subject, text) => add(who, subject, 'note', text);
    const file = shown(t.file);

    // The manifest: there, a file nobody else may change, in folders nobody else may change.
    const place = walk(t.file);
    if (!place.exists) {
      const why = place.loop ? 'symbolic links on its path loop'
        : place.dangling === undefined ? `${t.browser === null ? 'the browser' : `${t.browser}, in use here,`} cannot start the host`
          : place.dangling === t.file ? 'it is a symbolic link to nothing'
            : `${shown(place.dangling)} on its path is a symbolic link to nothing`;
      fault('manifest', `no manifest ${file}: ${why}`);
      continue;
    }
    const read = readSmallFile(t.file, MAX_MANIFEST);
    if (read.error) {
      fault('manifest', `manifest ${file} cannot be read (${read.error})`);
      continue;
    }
    // Whoever may change the manifest, the host or a folder on their paths chooses what the browser
    // runs: each such fault is said as soon as it is found, whatever else is wrong.
    let unsafe = 0;
    const unsafeFinding = (text) => {
      unsafe++;
      fault('folder', `${text}: another user could choose what the browser runs`);
    };
    const manifestFault = fileFault(place.resolved, read.stat, uid);
    if (manifestFault) unsafeFinding(`the manifest: ${manifestFault}`);
    for (const f of folderFaults(t.file, uid)) unsafeFinding(`a folder of the manifest: ${f}`);
    let m;
    try {
      m = JSON.parse(read.data.toString('utf8'));
    } catch (e) {
      fault('manifest', `manifest ${file} is not JSON (${shown(e.message)})`);
      continue;
    }
    const family = t.family ?? (m && Array.isArray(m.allowed_extensions) ? 'firefox' : 'chromium');
    const wrong = browserReads(m, family, name);
    if (wrong) {
      fault('manifest', `manifest ${file} is not one ${familyName(family)} accepts: ${wrong}`);
      continue;
    }
    ok('manifest', `manifest ${file}${place.resolved !== t.file ? ` (resolved: ${shown(place.resolved)})` : ''} ` +
       `reads as ${familyName(family)} reads it`);

    // Who may start the host.
    const allowed = family === 'firefox' ? m.allowed_extensions : m.allowed_origins;
    const wanted = family === 'firefox' ? ids.firefox : ids.chromium.map(chromiumOrigin);
    const missing = wanted.filter((x) => !allowed.includes(x));
    if (wanted.length === 0) {
      note('allowed', `no ${family === 'firefox' ? 'add-on' : 'extension'} id given to check: it allows ${allowed.map(shown).join(', ')}`);
    } else if (missing.length > 0) {
      fault('allowed', `it does not allow ${missing.map(shown).join(', ')} (it allows ${allowed.map(shown).join(', ')}): the browser answers ` +
            `${family === 'firefox' ? '"No such native application"' : '"Access to the specified native messaging host is forbidden"'}`);
    } else {
      ok('allowed', `it allows ${wanted.map(shown).join(', ')}`);
    }

    // The host it names: an executable file nobody else may change, on a path nobody else may change.
    const exe = shown(m.path);
    const route = walk(m.path);
    if (!route.exists) {
      fault('host', `the host ${exe} does not exist${route.dangling !== undefined ? `: ${shown(route.dangling)} is a symbolic link to nothing` : ''}`);
      continue;
    }
    const st = fs.statSync(route.resolved);
    if (!st.isFile()) {
      fault('host', `the host ${exe} is not a regular file`);
      continue;
    }
    try {
      fs.accessSync(route.resolved, fs.constants.X_OK);
    } catch {
      fault('host', `the host ${exe} is not executable (mode ${octal(st.mode)})`);
      continue;
    }
    const resolved = route.resolved;
    ok('host', `the host ${exe} is an executable file${resolved !== m.path ? ` (resolved: ${shown(resolved)})` : ''}`);
    const hostFault = fileFault(resolved, st, uid);
    if (hostFault) unsafeFinding(`the host: ${hostFault}`);
    for (const f of folderFaults(m.path, uid)) unsafeFinding(`a folder of the host: ${f}`);
    if (unsafe === 0) {
      ok('folder', 'the manifest, the host and every folder on their paths are safe from other users');
    }
    if (reference !== undefined && !sameBytes(reference, resolved)) {
      note('host', `the host ${exe} is not this package's host ${shown(reference)}: an outdated copy, until deploy() replaces it`);
    }

    // Its configuration, beside the resolved path, read once as the host reads it.
    const configFile = `${resolved}.json`;
    const config = loadAsHost(configFile);
    const cfg = shown(configFile);
    if (config.error) {
      const differ = config.data ? disagreement(readAsHost(config.data), readAsJsonParse(config.data)) : null;
      fault('config', `the host answers "host not configured: ${shown(config.error).slice(1, -1)}"${differ ? `; ${differ}` : ''}`);
    } else {
      const mode = octal(config.stat.mode);
      const bad = [];
      if (config.stat.mode & 0o077) bad.push(`the configuration ${cfg} has mode ${mode}: others may read the secret (chmod 600)`);
      if (uid !== undefined && config.stat.uid !== uid) bad.push(`the configuration ${cfg} belongs to uid ${config.stat.uid}, not to you (uid ${uid})`);
      if (config.port > 65535n) bad.push(`the configuration ${cfg} names port ${config.port}, which no connection can use`);
      const bytes = replyBytes({ ok: true, token: 'x', port: config.port, flavor: config.flavor });
      if (bytes > MAX_REPLY_FRAME) {
        bad.push(`the configuration ${cfg} makes the host's reply ${bytes} bytes even with a one-character token, over the ` +
                 `${MAX_REPLY_FRAME} bytes a browser takes from a host: the host answers "reply too large to send" (shorten the flavor)`);
      }
      const differ = disagreement(config, readAsJsonParse(config.data));
      for (const b of bad) fault('config', `${b}${differ ? `; ${differ}: the host's rules answered` : ''}`);
      if (bad.length === 0) ok('config', `the configuration ${cfg} holds port ${config.port} and a secret, mode ${mode}, yours`);
      if (differ && bad.length === 0) note('config', `the configuration ${cfg}: ${differ}: the host's rules answered`);
    }

    if (!live) continue;
    if (unsafe > 0) {
      // Not ours to run what another user may have put there.
      fault('live', 'not started: another user may have chosen what it runs (see above)');
      continue;
    }
    if (missing.length > 0) {
      fault('live', `not started: the manifest does not allow ${missing.map(shown).join(', ')}, so the browser would not start it`);
      continue;
    }
    const args = family === 'firefox' ? [t.file, ids.firefox[0] ?? m.allowed_extensions[0]]
      : [ids.chromium.length ? chromiumOrigin(ids.chromium[0]) : m.allowed_origins[0]];
    const answer = describeLive(await runLive(m.path, args, timeoutMs));
    add(who, 'live', answer.ok ? 'ok' : 'fault', `started as ${family === 'firefox' ? 'Firefox' : 'a Chromium-based browser'} ` +
        `starts it (${[m.path, ...args].map(shown).join(' ')}), the host ${answer.text}`);
  }
  return { ok: findings.every((f) => f.status !== 'fault'), findings, lines };
}

module.exports = { check };
