// Deploys ostrane-native-host for the current user, and registers it with web browsers.
//
// A signed application bundle may not be written to, and a shared install cannot hold one user's
// secret, so the application keeps a copy of the host in a per-user folder with its configuration
// beside it, and points the browsers' manifests at that copy:
//
//   const { deploy } = require('@ostrane/native-host');
//   deploy({ dir, config: { port, secret, flavor }, name, extensionIds, firefoxExtensions });
//
// (`host` defaults to the package's own binary.) The folder, and every folder above it, must be
// safe from other users; the configuration records the package version that deployed it, and an
// older version leaves a newer deployment alone unless told otherwise.
//
// `registerHost` and `unregisterHost` write or remove the browsers' manifests alone (the
// register-host command is a thin user of them). Every call checks all of its input before it
// writes anything; bad input throws an InputError and leaves every file as it was. A failure while
// writing throws a WriteError that names what was written before it. No message ever holds the
// secret. CommonJS, so that require() takes it on every supported Node.js; Node.js built-ins only.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { InputError, WriteError, reason } = require('./errors.js');
const { BROWSERS, browserFolders, checkPlatform, homeOf } = require('./browsers.js');

const HOST_FILE = 'ostrane-native-host';
const DEFAULT_DESCRIPTION = 'Ostrane native messaging host';

// Chromium's rule for host names; Firefox accepts every name that passes it.
const NAME = /^[a-z0-9_]+(\.[a-z0-9_]+)*$/;
const EXTENSION_ID = /^[a-p]{32}$/;
// Firefox add-on ids: an e-mail-like id or a GUID in braces.
const FIREFOX_ID = /^(\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}|[a-zA-Z0-9._-]*@[a-zA-Z0-9._-]+)$/;
// The longest file name macOS and Linux file systems hold, in bytes.
const NAME_MAX = 255;

function checkName(name) {
  if (typeof name !== 'string' || name === '') throw new InputError('a host name is required');
  if (!NAME.test(name)) {
    throw new InputError(`invalid host name "${name}": use lower-case letters, digits, "_" and ".", ` +
                         'with no leading, trailing or doubled dot');
  }
  if (Buffer.byteLength(`${name}.json`) > NAME_MAX) {
    throw new InputError(`host name too long: its manifest ${name.length + 5}-byte file name exceeds ` +
                         `the ${NAME_MAX} bytes a file name may have`);
  }
}

function stringList(value, what) {
  if (value === undefined) return [];
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) {
    throw new InputError(`${what} must be a list of strings`);
  }
  return value;
}

// What a folder path holds today: `existing`, the nearest part of it that exists (the folder itself
// when it is there), and `missing`, the folders to make below it, outermost first. An InputError
// when the folder cannot be made: a part of its path is a file, or a symbolic link leading nowhere
// (it would pass a plain existence check, then fail the first write), or, when `writable`, the part
// that exists may not be written to.
function folderPlan(dir, what, { writable = true } = {}) {
  const full = path.resolve(dir);
  const missing = [];
  let p = full;
  for (;;) {
    let st;
    try {
      st = fs.lstatSync(p);
    } catch (e) {
      if (e.code === 'ENOTDIR') throw new InputError(`${what} ${dir} cannot be a folder: a part of its path is a file`);
      if (e.code !== 'ENOENT') throw new InputError(`${what} ${dir} cannot be examined (${e.code})`);
      missing.unshift(p);
      p = path.dirname(p);
      continue;
    }
    if (st.isSymbolicLink()) {
      try {
        st = fs.statSync(p);
      } catch (e) {
        throw new InputError(`${what} ${dir} cannot be made: ${p} is a symbolic link to ` +
                             `${e.code === 'ENOENT' ? 'nothing' : `what cannot be examined (${e.code})`}`);
      }
    }
    if (!st.isDirectory()) {
      throw new InputError(p === full ? `${what} ${dir} is not a folder`
                                      : `${what} ${dir} cannot be made: ${p} is not a folder`);
    }
    try {
      if (writable) fs.accessSync(p, fs.constants.W_OK | fs.constants.X_OK);
    } catch (e) {
      throw new InputError(`${what} ${dir} cannot be ${p === full ? 'written to' : 'made'}: ` +
                           `${p} may not be written to (${e.code})`);
    }
    return { existing: p, missing };
  }
}

const checkFolder = (dir, what, writable = true) => folderPlan(dir, what, { writable });

// Makes the folders `folderPlan` found missing, each with exactly its mode whatever the umask (the
// last, the folder itself, gets `mode`, the others `parentMode`); returns the lines that say so.
function makeFolders({ missing }, mode, parentMode) {
  const lines = [];
  missing.forEach((p, i) => {
    const m = i === missing.length - 1 ? mode : parentMode;
    try {
      fs.mkdirSync(p, { mode: m });
    } catch (e) {
      // Made meanwhile by someone else: not ours to change.
      if (e.code === 'EEXIST') return;
      throw e;
    }
    fs.chmodSync(p, m);
    lines.push(`made ${p} (mode ${m.toString(8).padStart(4, '0')})`);
  });
  return lines;
}

// The rule for a folder that holds an executable the browser runs as this user, as OpenSSH's
// StrictModes applies it to a key's path: the folder and every folder above it, up to the root,
// under the path as given and as resolved. Each must belong to the user or root, and must not be
// writable by group or others unless it has the sticky bit and belongs to root or the user (as
// /tmp): otherwise another user could rename a folder on the way and put another one in its place.
// Returns one text per folder that breaks it; none where the system has no user ids.
function folderFaults(dir, uid = typeof process.getuid === 'function' ? process.getuid() : undefined) {
  if (uid === undefined) return [];
  let existing = path.resolve(dir);
  while (!fs.existsSync(existing) && existing !== path.dirname(existing)) existing = path.dirname(existing);
  const folders = [];
  const add = (from) => {
    for (let p = from; ; p = path.dirname(p)) {
      if (!folders.includes(p)) folders.push(p);
      if (p === path.dirname(p)) break;
    }
  };
  add(existing);
  try {
    add(fs.realpathSync(existing));
  } catch {
    // Only the path as given can be checked.
  }
  const faults = [];
  for (const p of folders) {
    let st;
    try {
      st = fs.statSync(p);
    } catch {
      continue;
    }
    if (!st.isDirectory()) continue;
    const mode = (st.mode & 0o7777).toString(8).padStart(4, '0');
    if (st.uid !== uid && st.uid !== 0) {
      faults.push(`${p} belongs to another user (uid ${st.uid})`);
    } else if ((st.mode & 0o022) && !(st.mode & 0o1000)) {
      faults.push(`${p} may be written by ${st.mode & 0o002 ? 'every user' : 'its group'} (mode ${mode}) ` +
                  'and has no sticky bit');
    }
  }
  return faults;
}

function checkSafeFolder(dir, what) {
  const faults = folderFaults(dir);
  if (faults.length > 0) {
    throw new InputError(`${what} ${dir} is not safe: ${faults.join('; ')}: another user could replace ` +
                         'what the browser runs (use a folder only you, or root, may change)', 'ERR_OSTRANE_UNSAFE_FOLDER');
  }
}

function checkHost(host, what = 'host') {
  if (typeof host !== 'string' || host === '') throw new InputError(`a ${what} path is required`);
  let st;
  try {
    st = fs.statSync(host);
  } catch (e) {
    throw new InputError(`${what} ${host} not found (${e.code})`);
  }
  if (!st.isFile()) throw new InputError(`${what} ${host} is not a file`);
  try {
    fs.accessSync(host, fs.constants.X_OK);
  } catch {
    throw new InputError(`${what} ${host} is not executable`);
  }
}

// The extension ids, add-on ids and browsers asked for, checked and without repeats; an InputError
// for any that is malformed or, for a browser, not made for `platform`.
function checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform) {
  const chromiumIds = [...new Set(stringList(extensionIds, 'extension ids'))];
  const firefoxIds = [...new Set(stringList(firefoxExtensions, 'Firefox add-on ids'))];
  const asked = [...new Set(stringList(browsers, 'browsers'))];
  for (const id of chromiumIds) {
    if (!EXTENSION_ID.test(id)) throw new InputError(`invalid extension id "${id}": 32 letters a-p expected`);
  }
  for (const id of firefoxIds) {
    if (!FIREFOX_ID.test(id)) throw new InputError(`invalid Firefox add-on id "${id}": name@domain or a {GUID} expected`);
  }
  for (const b of asked) {
    if (Object.hasOwn(folders, b)) continue;
    if (BROWSERS.includes(b)) throw new InputError(`${b} is not made for ${platform === 'darwin' ? 'macOS' : 'Linux'}`);
    throw new InputError(`unknown browser "${b}": one of ${Object.keys(folders).join(', ')}`);
  }
  return { chromiumIds, firefoxIds, asked };
}

/**
 * Plans a registration (or, with `uninstall`, its removal): one target per manifest file, each with
 * its browser, family, folder, file and, when registering, the manifest text. Throws an InputError on
 * any bad input. `host` must be absolute; `manifestDir` replaces the browsers' own folders with
 * one folder of one family.
 */
function planRegistration(options) {
  return plan(options, { hostExists: true });
}

// `hostExists` false: the host is about to be put in place (by deploy), so only its path is checked.
// `keepForeign`: a file under our name that is not our manifest stays in the plan, marked, instead
// of being refused (undeploy leaves it and still removes the rest).
function plan({ name, host, extensionIds, firefoxExtensions, browsers, manifestDir, description = DEFAULT_DESCRIPTION,
                uninstall = false, env = process.env, platform = process.platform },
              { hostExists, keepForeign = false }) {
  const folders = browserFolders(platform, homeOf(env), env);
  checkName(name);
  const { chromiumIds, firefoxIds, asked } = checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform);
  if (typeof description !== 'string') throw new InputError('the description must be a string');
  if (manifestDir !== undefined) {
    if (typeof manifestDir !== 'string' || manifestDir === '') throw new InputError('the manifest folder must be named');
    checkFolder(manifestDir, 'manifest folder', !uninstall);
  }

  const ids = { chromium: chromiumIds.map((id) => `chrome-extension://${id}/`), firefox: firefoxIds };
  if (!uninstall) {
    if (hostExists) checkHost(host);
    if (!path.isAbsolute(host)) throw new InputError(`host ${host} must be an absolute path`);
    if (ids.chromium.length === 0 && ids.firefox.length === 0) {
      throw new InputError('give at least one extension id or Firefox add-on id');
    }
    for (const b of asked) {
      if (ids[folders[b].family].length === 0) {
        throw new InputError(b === 'firefox' ? 'firefox needs at least one Firefox add-on id'
                                             : `${b} needs at least one extension id`);
      }
    }
  }

  let targets;
  const notFound = [];
  const withoutIds = [];
  if (manifestDir !== undefined) {
    let families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length === 0 && !uninstall) families = Object.keys(ids).filter((f) => ids[f].length > 0);
    if (families.length > 1) {
      throw new InputError('one manifest folder holds one manifest: name browsers of one family (Chromium-based or firefox)');
    }
    targets = [{ browser: asked.join(',') || families[0] || 'dir', named: asked.length === 1 ? asked[0] : null,
                 family: families[0] ?? 'chromium', dir: manifestDir }];
  } else {
    let chosen = asked;
    if (asked.length === 0) {
      chosen = [];
      for (const b of Object.keys(folders)) {
        if (!folders[b].roots.some((r) => fs.existsSync(r))) notFound.push(b);
        else if (!uninstall && ids[folders[b].family].length === 0) withoutIds.push(b);
        else chosen.push(b);
      }
    }
    targets = chosen.map((b) => ({ browser: b, named: b, family: folders[b].family, dir: folders[b].hosts }));
    for (const t of targets) checkFolder(t.dir, `${t.browser}'s manifest folder`, !uninstall);
  }
  for (const t of targets) {
    t.file = path.join(t.dir, `${name}.json`);
    if (existingManifest(t.file, name) === 'foreign') {
      if (keepForeign) {
        t.foreign = true;
        continue;
      }
      throw new InputError(`${t.file} exists and is not a manifest for ${name}: left alone`, 'ERR_OSTRANE_NOT_OURS');
    }
    if (uninstall) continue;
    const manifest = { name, description, path: host, type: 'stdio' };
    if (t.family === 'firefox') manifest.allowed_extensions = ids.firefox;
    else manifest.allowed_origins = ids.chromium;
    t.text = JSON.stringify(manifest, null, 2) + '\n';
  }
  return { name, host, uninstall, targets, notFound, withoutIds };
}

// What lies at `file`: 'absent', { path, text } for a manifest of this name (the host path it names,
// its whole text), or 'foreign' for anything else, which is never replaced or removed.
function existingManifest(file, name) {
  let text;
  try {
    if (!fs.lstatSync(file).isFile()) return 'foreign';
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return 'absent';
    throw new InputError(`${file} cannot be read (${e.code})`);
  }
  try {
    const m = JSON.parse(text);
    return m !== null && typeof m === 'object' && m.name === name ? { path: m.path, text } : 'foreign';
  } catch {
    return 'foreign';
  }
}

// Temporary names are short and fixed in length, so that they fit wherever the final name fits.
const tempName = (dir) => path.join(dir, `.ostrane-${crypto.randomBytes(6).toString('hex')}.tmp`);

// Writes `data` to a fresh temporary file in `dir`, flushed to the disk, and returns its path.
function stageFile(dir, data, mode) {
  const tmp = tempName(dir);
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, mode);
  let ok = false;
  try {
    // The mode given to open is narrowed by the umask; the file's mode must be exactly this one.
    fs.fchmodSync(fd, mode);
    fs.writeFileSync(fd, data);
    fs.fsyncSync(fd);
    ok = true;
  } finally {
    fs.closeSync(fd);
    if (!ok) fs.rmSync(tmp, { force: true });
  }
  return tmp;
}

// Renames a staged file into place; the staged file goes when the rename fails (for the
// configuration, it holds the secret).
function moveIntoPlace(tmp, file) {
  try {
    fs.renameSync(tmp, file);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

// Flushes a folder's entries (a rename is durable only once its folder is).
function syncFolder(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Carries out a plan: { lines, manifests }, the second one entry per target as deploy reports it.
function carryOut({ name, host, uninstall, targets }, { dryRun = false } = {}) {
  const found = targets.map((t) => (t.foreign ? 'foreign' : existingManifest(t.file, name)));
  targets.forEach((t, i) => {
    if (found[i] === 'foreign' && !t.foreign) {
      throw new InputError(`${t.file} exists and is not a manifest for ${name}: left alone`, 'ERR_OSTRANE_NOT_OURS');
    }
  });
  const lines = [];
  const entry = (t, action, more = {}) => ({ browser: t.named ?? null, family: t.family, file: t.file, action, ...more });
  if (uninstall) {
    const removed = [];
    const manifests = [];
    targets.forEach((t, i) => {
      if (found[i] === 'foreign') {
        lines.push(`left ${t.file}: it is not a manifest for ${name}`);
        return manifests.push(entry(t, 'left'));
      }
      if (found[i] === 'absent') return lines.push(`not registered: ${t.file}`);
      if (dryRun) return lines.push(`would remove ${t.file}`);
      try {
        fs.unlinkSync(t.file);
      } catch (e) {
        if (e.code !== 'ENOENT') throw new WriteError(`cannot remove ${t.file} (${reason(e)})`, removed.map((f) => `removed ${f}`));
      }
      removed.push(t.file);
      lines.push(`removed ${t.file}`);
      manifests.push(entry(t, 'removed'));
    });
    return { lines, manifests };
  }
  const note = (t, i) => {
    const was = found[i].path;
    return was !== undefined && was !== host ? `; it named ${JSON.stringify(was)} before, now ${host}` : '';
  };
  // A manifest that already reads as it should is left as it is: deploy runs on every start.
  const same = targets.map((t, i) => found[i] !== 'absent' && found[i].text === t.text);
  if (dryRun) {
    targets.forEach((t, i) => lines.push(same[i] ? `would leave ${t.file} (${t.browser}) as it is`
      : `would write ${t.file} (${t.browser})${note(t, i)}:\n${t.text.trimEnd()}`));
    return { lines, manifests: [] };
  }
  // Every temporary file first, then the renames: a failure while staging leaves no manifest
  // changed, and one while renaming names the manifests already in place.
  const made = [];
  const staged = [];
  const toWrite = targets.filter((_, i) => !same[i]);
  try {
    for (const t of toWrite) {
      made.push(...makeFolders(folderPlan(t.dir, `${t.browser}'s manifest folder`), 0o755, 0o755));
      staged.push({ t, tmp: stageFile(t.dir, t.text, 0o644) });
    }
  } catch (e) {
    for (const { tmp } of staged) fs.rmSync(tmp, { force: true });
    throw new WriteError(`cannot write ${toWrite[staged.length].file} (${reason(e)})`, made);
  }
  const done = [...made];
  staged.forEach(({ t, tmp }, k) => {
    try {
      moveIntoPlace(tmp, t.file);
    } catch (e) {
      for (const rest of staged.slice(k + 1)) fs.rmSync(rest.tmp, { force: true });
      throw new WriteError(`cannot write ${t.file} (${reason(e)})`, done);
    }
    done.push(`wrote ${t.file}`);
  });
  lines.push(...made);
  const manifests = targets.map((t, i) => {
    const was = found[i] === 'absent' ? undefined : found[i].path;
    const replaced = !same[i] && was !== undefined && was !== host;
    const verb = same[i] ? 'unchanged' : found[i] === 'absent' ? 'wrote' : replaced ? 'replaced' : 'rewrote';
    lines.push(`${verb} ${t.file} (${t.browser})${same[i] ? '' : note(t, i)}`);
    return entry(t, same[i] ? 'unchanged' : replaced ? 'replaced' : 'written',
                 replaced ? { replacedFrom: typeof was === 'string' ? was : JSON.stringify(was) } : {});
  });
  return { lines, manifests };
}

/**
 * Carries out a plan of `planRegistration`: returns the lines that say what was done (or, with
 * `dryRun`, what would be). A manifest that is not one of this name is left alone (InputError,
 * nothing written); a failure while writing throws a WriteError naming what was written before it.
 */
function applyRegistration(registration, options) {
  return carryOut(registration, options).lines;
}

/** Writes the browsers' manifests for `host`; returns what was done, line by line. */
function registerHost(options) {
  return applyRegistration(planRegistration(options), options);
}

/** Removes the browsers' manifests of `name`; returns what was done, line by line. */
function unregisterHost(options) {
  return applyRegistration(planRegistration({ ...options, uninstall: true }), options);
}

const { MAX_CONFIG_FILE, VERSION_KEY, configText: checkConfig } = require('./config.js');

// Semantic versions: major.minor.patch, an optional pre-release, an optional build (ignored).
const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]+)?$/;

const validVersion = (v) => (typeof v === 'string' && SEMVER.test(v) ? v : undefined);

// <0, 0 or >0 as a is older than, as old as, or newer than b (semantic versioning's precedence).
function compareVersions(a, b) {
  const [, ...pa] = SEMVER.exec(a);
  const [, ...pb] = SEMVER.exec(b);
  for (let i = 0; i < 3; i++) {
    const d = BigInt(pa[i]) - BigInt(pb[i]);
    if (d !== 0n) return d < 0n ? -1 : 1;
  }
  if (pa[3] === undefined || pb[3] === undefined) return (pa[3] === undefined) - (pb[3] === undefined);
  const xa = pa[3].split('.');
  const xb = pb[3].split('.');
  for (let i = 0; i < Math.min(xa.length, xb.length); i++) {
    const na = /^\d+$/.test(xa[i]);
    const nb = /^\d+$/.test(xb[i]);
    if (na && nb) {
      const d = BigInt(xa[i]) - BigInt(xb[i]);
      if (d !== 0n) return d < 0n ? -1 : 1;
    } else if (na !== nb) {
      return na ? -1 : 1;
    } else if (xa[i] !== xb[i]) {
      return xa[i] < xb[i] ? -1 : 1;
    }
  }
  return Math.sign(xa.length - xb.length);
}

// This package's version, from the package.json the packaging writes beside this file; undefined
// in a source tree, which has none.
function packageVersion(packageDir = __dirname) {
  try {
    return validVersion(JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8')).version);
  } catch {
    return undefined;
  }
}

// The version recorded in the configuration at `file`, when there is one to read.
function deployedVersion(file) {
  try {
    const st = fs.lstatSync(file);
    if (!st.isFile() || st.size > MAX_CONFIG_FILE) return undefined;
    const record = JSON.parse(fs.readFileSync(file, 'utf8'));
    return record !== null && typeof record === 'object' ? validVersion(record[VERSION_KEY]) : undefined;
  } catch {
    return undefined;
  }
}

function isFile(p) {
  try {
    return fs.lstatSync(p).isFile();
  } catch {
    return false;
  }
}

function sameContent(a, b) {
  let sb;
  try {
    sb = fs.lstatSync(b);
  } catch (e) {
    if (e.code === 'ENOENT') return false;
    throw e;
  }
  // A symbolic link is never the copy, even to the same bytes: the host reads its configuration
  // beside its resolved path, which would then be the link's target.
  if (!sb.isFile() || fs.statSync(a).size !== sb.size || (sb.mode & 0o777) !== 0o755) return false;
  return fs.readFileSync(a).equals(fs.readFileSync(b));
}

// A file we are to replace in our folder: absent, a file or a symbolic link (the rename replaces
// the link itself); anything else cannot be replaced by a rename.
function checkReplaceable(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw new InputError(`${file} cannot be examined (${e.code})`);
  }
  if (!st.isFile() && !st.isSymbolicLink()) {
    throw new InputError(`${file} is ${st.isDirectory() ? 'a folder' : 'not a file'}: it cannot be replaced; ` +
                         'remove it', 'ERR_OSTRANE_NOT_OURS');
  }
}

function defaultHost() {
  try {
    return require('./host-path.js').hostPath();
  } catch (e) {
    throw new InputError(e.message, e.code ?? 'ERR_NO_HOST_BINARY');
  }
}

/**
 * Deploys the host for the current user (see the top of this file and index.d.ts). Throws
 * InputError (nothing written) or WriteError.
 */
function deploy({ host, dir, config, name, extensionIds, firefoxExtensions, browsers, manifestDir, description,
                  allowDowngrade = false, env = process.env, platform = process.platform }) {
  checkPlatform(platform);
  if (host === undefined) host = defaultHost();
  checkHost(host, 'source host');
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) throw new InputError('dir must be an absolute folder path');
  const folder = folderPlan(dir, 'folder');
  const version = packageVersion();
  const text = checkConfig(config, version);
  checkSafeFolder(dir, 'folder');
  // The host reads its configuration beside its resolved path: the manifests name that path too.
  const resolvedDir = fs.existsSync(dir) ? fs.realpathSync(dir) : dir;
  const copy = path.join(resolvedDir, HOST_FILE);
  const configPath = `${copy}.json`;
  checkReplaceable(copy);
  checkReplaceable(configPath);
  const registration = plan({ name, host: copy, extensionIds, firefoxExtensions, browsers, manifestDir,
                              description, env, platform }, { hostExists: false });
  // A deployment whose copy is gone has nothing left to protect.
  const before = isFile(copy) ? deployedVersion(configPath) : undefined;
  const result = { host: copy, config: configPath, copied: false, version: version ?? null,
                   deployedVersion: before ?? null, downgrade: false, manifests: [],
                   notFound: registration.notFound, withoutIds: registration.withoutIds, lines: [] };

  // Another version's deployment is left to it unless this one is known to be at least as new.
  if (before !== undefined && (version === undefined || compareVersions(version, before) < 0)) {
    if (!allowDowngrade) {
      result.manifests = registration.targets.map((t) => ({ browser: t.named ?? null, family: t.family, file: t.file,
                                                             action: 'left' }));
      result.lines.push(`left the deployment in ${resolvedDir} as it is: version ${before} deployed it, and this is ` +
                        `${version === undefined ? 'a package of unknown version' : `version ${version}`} ` +
                        '(allowDowngrade replaces it)');
      return result;
    }
    result.downgrade = true;
  }

  const written = [];
  const fail = (what, e) => {
    throw e instanceof WriteError ? new WriteError(e.failed, [...written, ...e.written])
      : new WriteError(`cannot ${what} (${reason(e)})`, written);
  };
  try {
    written.push(...makeFolders(folder, 0o700, 0o755));
  } catch (e) {
    fail(`make ${dir}`, e);
  }
  try {
    if (!sameContent(host, copy)) {
      moveIntoPlace(stageFile(resolvedDir, fs.readFileSync(host), 0o755), copy);
      result.copied = true;
      written.push(`copied the host to ${copy}${result.downgrade ? ` (version ${before} deployed the one it replaced)` : ''}`);
    }
  } catch (e) {
    fail(`copy the host to ${copy}`, e);
  }
  try {
    moveIntoPlace(stageFile(resolvedDir, text, 0o600), configPath);
    syncFolder(resolvedDir);
    written.push(`wrote ${configPath}`);
  } catch (e) {
    fail(`write ${configPath}`, e);
  }
  let done;
  try {
    done = carryOut(registration);
  } catch (e) {
    fail('register the host', e);
  }
  result.manifests = done.manifests;
  result.lines = [...written, ...done.lines];
  if (registration.targets.length === 0) result.lines.push('no browser folder found: no manifest written');
  return result;
}

/**
 * Undoes `deploy`: removes the manifests of `name` that name this copy of the host, then the
 * configuration and the copy. A file under our name that is not our manifest, or a manifest of that
 * name for another copy, is left alone and reported. Returns what was done, line by line.
 */
function undeploy({ dir, name, browsers, manifestDir, env = process.env, platform = process.platform }) {
  checkPlatform(platform);
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) throw new InputError('dir must be an absolute folder path');
  checkFolder(dir, 'folder', false);
  const resolvedDir = fs.existsSync(dir) ? fs.realpathSync(dir) : dir;
  const copy = path.join(resolvedDir, HOST_FILE);
  const removal = plan({ name, browsers, manifestDir, env, platform, uninstall: true },
                       { hostExists: false, keepForeign: true });
  const lines = [];
  removal.targets = removal.targets.filter((t) => {
    const m = t.foreign ? 'foreign' : existingManifest(t.file, name);
    if (m !== 'absent' && m !== 'foreign' && m.path !== copy) {
      lines.push(`left ${t.file}: it names ${JSON.stringify(m.path)}, not ${copy}`);
      return false;
    }
    return true;
  });
  lines.push(...carryOut(removal).lines);
  const done = lines.filter((l) => l.startsWith('removed '));
  for (const file of [`${copy}.json`, copy]) {
    try {
      fs.unlinkSync(file);
      lines.push(`removed ${file}`);
      done.push(`removed ${file}`);
    } catch (e) {
      if (e.code !== 'ENOENT') throw new WriteError(`cannot remove ${file} (${reason(e)})`, done);
    }
  }
  return lines;
}

module.exports = {
  InputError,
  WriteError,
  HOST_FILE,
  DEFAULT_DESCRIPTION,
  BROWSERS,
  browserFolders,
  planRegistration,
  applyRegistration,
  registerHost,
  unregisterHost,
  deploy,
  undeploy,
};
// For check.js, beside the package's exports (index.js spreads only what is enumerable).
Object.defineProperty(module.exports, 'internal', {
  value: { checkChoices, checkName, checkPlatform, folderFaults },
});
