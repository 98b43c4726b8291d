// Deploys ostrane-native-host for the current user, and registers it with web browsers.
//
// A signed application bundle may not be written to, and a shared install cannot hold one user's
// secret, so the application keeps a copy of the host in a per-user folder with its configuration
// beside it, and points the browsers' manifests at that copy:
//
//   const { deploy, defaultDir } = require('@ostrane/native-host');
//   deploy({ dir: defaultDir('MyApp'), config: { port, secret, flavor }, name, extensionIds, firefoxExtensions });
//
// The copy and its configuration are the deployment: bad input about them throws an InputError
// before anything is written; what the machine refuses (a folder not writable, a failed write) a
// WriteError. Each browser's manifest is an outcome of its own (see register.js). No message ever
// holds the secret. An application's start that changes nothing writes nothing.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { browserFolders, checkPlatform, envFolder, homeOf } = require('./browsers.js');
const { MAX_CONFIG_FILE, VERSION_KEY, configText } = require('./config.js');
const { InputError, WriteError, checkOptions, reason, shown } = require('./errors.js');
const { LOCK_FILE, checkReplaceable, folderPlan, leftovers, lstatOf, makeFolders, readSmallFile, sameBytes, staleLock, syncFolder,
        lockFolder, writeAtomically } = require('./files.js');
const { folderFaults, resolvePath, ourUid, readingOnce } = require('./folder-rule.js');
const { existingManifest } = require('./manifests.js');
const { carryOut, checkHost, plan, sameFile } = require('./register.js');
const { compareVersions, packageVersion, validVersion } = require('./versions.js');

const HOST_FILE = 'ostrane-native-host';
const COPY_MODE = 0o755;
const CONFIG_MODE = 0o600;
// The member of the configuration that lists the folders deployments made, outermost first, for
// undeploy to remove once empty. The host ignores members it does not know.
const FOLDERS_KEY = 'createdFolders';
// The member that says which source the copy holds the bytes of, so that a start need not read both
// to compare them: see stampOf.
const STAMP_KEY = 'hostStamp';

const DEPLOY_KEYS = ['host', 'dir', 'config', 'name', 'extensionIds', 'firefoxExtensions', 'browsers', 'manifestDir',
                     'description', 'allowDowngrade', 'env', 'platform'];
const UNDEPLOY_KEYS = ['dir', 'name', 'browsers', 'manifestDir', 'env', 'platform'];

/**
 * The per-user folder for the host of application `appName` on this system:
 * `$XDG_DATA_HOME/<app>/native-host` (when absolute; else `~/.local/share/...`) on Linux,
 * `~/Library/Application Support/<app>/native-host` on macOS.
 */
function defaultDir(appName, { env = process.env, platform = process.platform } = {}) {
  checkPlatform(platform);
  if (typeof appName !== 'string' || appName === '' || appName === '.' || appName === '..' || /[/\0]/.test(appName) ||
      Buffer.byteLength(appName) > 255) {
    throw new InputError(`the application name ${shown(appName)} cannot be a folder name`);
  }
  const home = homeOf(env);
  if (platform === 'darwin') return path.join(home, 'Library', 'Application Support', appName, 'native-host');
  // XDG: a relative value is to be ignored, as if unset.
  let data;
  try {
    data = envFolder(env, 'XDG_DATA_HOME');
  } catch {
    data = undefined;
  }
  return path.join(data ?? path.join(home, '.local', 'share'), appName, 'native-host');
}

function defaultHost() {
  try {
    return require('./host-path.js').hostPath();
  } catch (e) {
    throw new InputError(e.message, e.code ?? 'ERR_NO_HOST_BINARY');
  }
}

// Whether `file` is a copy we may keep: a regular file of the user's with the copy's mode. A
// symbolic link never is, even to the same bytes: the host reads its configuration beside its
// resolved path, which would then be the link's target.
function keepableCopy(file) {
  const st = lstatOf(file);
  const uid = ourUid();
  return st !== undefined && st.isFile() && (st.mode & 0o7777) === COPY_MODE && (uid === undefined || st.uid === uid);
}

/**
 * The configuration a deployment left, when it is a record to believe: a regular file of the
 * user's that neither group nor others may write (anyone who could write it could forge its
 * version or the folders undeploy removes). Returns { record, data, exact } (`exact`: mode 0600,
 * as deploy writes it), or undefined.
 */
function trustedRecord(file) {
  const st = lstatOf(file);
  const uid = ourUid();
  if (!st || !st.isFile() || (uid !== undefined && st.uid !== uid) || (st.mode & 0o022)) return undefined;
  const r = readSmallFile(file, MAX_CONFIG_FILE, { nofollow: true });
  if (r.error || (r.stat.mode & 0o022) || (uid !== undefined && r.stat.uid !== uid)) return undefined;
  try {
    const record = JSON.parse(r.data.toString('utf8'));
    if (record === null || typeof record !== 'object' || Array.isArray(record)) return undefined;
    return { record, data: r.data, exact: (r.stat.mode & 0o7777) === CONFIG_MODE };
  } catch {
    return undefined;
  }
}

// A folder as a record may name it: an absolute, normal path other than the root.
const folderName = (f) => typeof f === 'string' && path.isAbsolute(f) && f === path.normalize(f) && f !== '/';

// Where a deployment may have made folders: `dir`, each browser's manifest folder, and the folders
// above them. Undeploy removes nothing else that a record names.
function foldersOfDeployment(dir, hostFolders) {
  const within = (f, top) => f === top || top.startsWith(f.endsWith('/') ? f : `${f}/`);
  return (f) => folderName(f) && [dir, ...hostFolders].some((top) => within(f, top));
}

// The folders a record says deployments made, as far as they may have made them.
const recordedFolders = (record, allowed) => (Array.isArray(record?.[FOLDERS_KEY]) ? record[FOLDERS_KEY].filter(allowed) : []);

function checkDir(dir) {
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) {
    throw new InputError(`dir must be an absolute folder path, not ${shown(dir)}`);
  }
}

// The manifest folders of this system's browsers (and `manifestDir`), resolved.
function hostFolders({ manifestDir, env, platform }) {
  const folders = Object.values(browserFolders(platform, homeOf(env), env)).map((f) => f.hosts);
  if (typeof manifestDir === 'string' && path.isAbsolute(manifestDir)) folders.push(manifestDir);
  return [...new Set(folders.map(resolvePath))];
}

/**
 * Step 1 of deploy: everything that can be checked, checked before anything is written. Returns
 * what the later steps need.
 */
function deployPlan(options) {
  const { host: given, dir, config, name, extensionIds, firefoxExtensions, browsers, manifestDir, description,
          allowDowngrade = false, env = process.env, platform = process.platform } = checkOptions(options, DEPLOY_KEYS, 'deploy');
  checkPlatform(platform);
  const host = given === undefined ? defaultHost() : given;
  checkHost(host, 'source host');
  checkDir(dir);
  if (typeof allowDowngrade !== 'boolean') throw new InputError('allowDowngrade must be true or false');
  const version = packageVersion();
  configText(config, version);
  const folder = folderPlan(dir, 'folder');
  const faults = folderFaults(dir, ourUid(), folder.route);
  if (faults.length > 0) {
    throw new InputError(`folder ${shown(dir)} is not safe: ${faults.join('; ')}: another user could replace ` +
                         'what the browser runs (use a folder only you, or root, may change)', 'ERR_OSTRANE_UNSAFE_FOLDER',
                         { file: dir });
  }
  // The host reads its configuration beside its resolved path, and the manifests name that path:
  // every link on the way is resolved now, whether the folder exists yet or not.
  const resolvedDir = folder.route.resolved;
  const copy = path.join(resolvedDir, HOST_FILE);
  const configPath = `${copy}.json`;
  checkReplaceable(copy);
  checkReplaceable(configPath);
  const registration = plan({ name, host: copy, extensionIds, firefoxExtensions, browsers, manifestDir,
                              description, env, platform }, { hostExists: false });
  const previous = trustedRecord(configPath);
  // The configuration at its largest: every folder this deployment may make recorded (a manifest
  // folder's too), so that a file over the host's limit is refused before anything is made.
  const mayMake = [...folder.missing, ...registration.targets.filter((t) => !t.refused && t.text !== undefined)
    .flatMap((t) => t.folder.missing)];
  // (The version recorded is this package's or, for a copy kept, the one there: the longer counts.)
  const versions = [version, validVersion(previous?.record[VERSION_KEY])].filter((v) => v !== undefined);
  configText(config, versions.sort((a, b) => b.length - a.length)[0],
             { [FOLDERS_KEY]: [...new Set([...recordedFolders(previous?.record, folderName), ...mayMake])] });
  return { host, dir, config, version, allowDowngrade, folder, resolvedDir, copy, configPath, registration, previous };
}

/**
 * Step 2: what becomes of the copy. The port and the secret are always the running application's;
 * what no downgrade protects is the host copy: one that a newer version of this package deployed
 * (or any recorded one, while this package's version is unknown) stays, since the host's protocol
 * is the same across versions. Returns { write, recorded, recordVersion, kept, downgrade }: `recorded`
 * the version the copy there was deployed by, while it is there.
 */
function copyPlan(p) {
  const keepable = keepableCopy(p.copy);
  const recorded = keepable ? validVersion(p.previous?.record[VERSION_KEY]) : undefined;
  const newerThere = recorded !== undefined && (p.version === undefined || compareVersions(p.version, recorded) < 0);
  const stamp = keepable ? stampOf(p.host, p.copy) : undefined;
  if (keepable && ((stamp !== undefined && p.previous?.record[STAMP_KEY] === stamp) || sameBytes(p.host, p.copy))) {
    return { write: false, recorded, recordVersion: newerThere ? recorded : p.version ?? recorded, kept: false, downgrade: false, stamp };
  }
  if (newerThere && !p.allowDowngrade) return { write: false, recorded, recordVersion: recorded, kept: true, downgrade: false };
  return { write: true, recorded, recordVersion: p.version, kept: false, downgrade: newerThere };
}

/**
 * The source and the copy as the file system tells files apart: device, inode, size, modification
 * and change times. A copy written or replaced in any way (only its owner, or root, may: its folder
 * keeps the folder rule) gets a new inode or change time, and so does a source that an update of
 * the application replaced; while both stamps are as recorded when the bytes were last found equal,
 * they still are. Undefined where either cannot be examined.
 */
function stampOf(source, copy) {
  try {
    return [fs.statSync(source, { bigint: true }), fs.lstatSync(copy, { bigint: true })]
      .map((s) => `${s.dev}:${s.ino}:${s.size}:${s.mtimeNs}:${s.ctimeNs}`).join(' ');
  } catch {
    return undefined;
  }
}

// The configuration's text: the running application's port, secret and flavor, the version of the
// copy, the folders deployments made, and the stamp of a copy known to hold the source's bytes.
function recordText(p, c, folders) {
  const record = folders.length ? { [FOLDERS_KEY]: folders } : {};
  const text = configText(p.config, c.recordVersion, record);
  if (c.stamp === undefined) return text;
  try {
    return configText(p.config, c.recordVersion, { ...record, [STAMP_KEY]: c.stamp });
  } catch (e) {
    // The stamp only saves reading the host: a configuration at the host's limit goes without it.
    if (e instanceof InputError) return text;
    throw e;
  }
}

/**
 * Deploys the host for the current user (see the top of this file and index.d.ts). Throws
 * InputError (bad input, nothing written) or WriteError (the machine refused: a folder not
 * writable, or the copy or the configuration could not be written).
 */
function deploy(options) {
  const { p, c } = readingOnce(() => {
    const plan = deployPlan(options);
    return { p: plan, c: copyPlan(plan) };
  });
  const { resolvedDir, copy, configPath, registration } = p;
  const result = { host: copy, config: configPath, copied: false, version: p.version ?? null,
                   deployedVersion: c.recorded ?? null, downgrade: c.downgrade,
                   hostKept: c.kept, manifests: [], refused: [], notFound: registration.notFound,
                   withoutIds: registration.withoutIds, lines: [] };
  const kept = c.kept ? [`kept the host copy of version ${result.deployedVersion}: this is ${p.version === undefined
    ? 'a package of unknown version' : `version ${p.version}`} (allowDowngrade replaces it)`] : [];
  const written = [];
  const fail = (what, e, file) => {
    throw new WriteError(`cannot ${what} (${reason(e)})`, written, { file, systemCode: e.code });
  };
  // Nothing changed (the usual start): nothing is written, not even the configuration. The folders
  // are carried as recorded: undeploy holds them to where a deployment may have made folders.
  const unchanged = !c.write && p.folder.missing.length === 0 && p.previous?.exact && leftovers(resolvedDir).length === 0 &&
    p.previous.data.equals(Buffer.from(recordText(p, c, recordedFolders(p.previous.record, folderName))));
  let made = [];
  if (!unchanged) {
    try {
      const f = makeFolders(p.folder, 0o700, 0o755);
      written.push(...f.lines);
      made = [...f.made, ...f.meanwhile].map(resolvePath);
    } catch (e) {
      fail(`make ${p.dir}`, e, p.dir);
    }
    underLock(p, fail, () => {
      for (const f of leftovers(resolvedDir)) {
        fs.rmSync(f, { force: true });
        written.push(`removed ${f}, left by a deployment that was stopped`);
      }
      try {
        if (c.write) {
          writeAtomically(copy, fs.readFileSync(p.host), COPY_MODE);
          c.stamp = stampOf(p.host, copy);
          result.copied = true;
          written.push(`copied the host to ${copy}${c.downgrade ? ` (version ${result.deployedVersion} deployed the one it replaced)` : ''}`);
        }
      } catch (e) {
        fail(`copy the host to ${copy}`, e, copy);
      }
      writeRecord(p, c, made, written, fail);
    });
  }
  const done = carryOut(registration);
  const newFolders = done.made.map(resolvePath);
  if (newFolders.length > 0) {
    // Folders made for a manifest are recorded too, so that undeploy leaves no empty one behind.
    underLock(p, fail, () => writeRecord(p, c, newFolders, [], fail));
  }
  result.manifests = done.manifests;
  result.refused = done.manifests.filter((m) => m.action === 'refused');
  result.lines = [...kept, ...written, ...done.lines];
  if (registration.targets.length === 0) result.lines.push('no browser folder found: no manifest written');
  return result;
}

// Runs `fn` holding the lock of the deployment's folder.
function underLock(p, fail, fn) {
  let unlock;
  try {
    unlock = lockFolder(p.resolvedDir);
  } catch (e) {
    fail(`lock ${p.resolvedDir}`, e, path.join(p.resolvedDir, LOCK_FILE));
  }
  try {
    fn();
  } finally {
    unlock();
  }
}

// Writes the configuration, under the folder's lock: the record read again there, so that
// deployments at the same moment each add the folders they made.
function writeRecord(p, c, made, written, fail) {
  const now = trustedRecord(p.configPath);
  const folders = [...new Set([...recordedFolders(now?.record, folderName), ...made])];
  const text = recordText(p, c, folders);
  if (now?.exact && now.data.equals(Buffer.from(text))) return;
  try {
    writeAtomically(p.configPath, text, CONFIG_MODE);
    syncFolder(p.resolvedDir);
    written.push(`wrote ${p.configPath}`);
  } catch (e) {
    fail(`write ${p.configPath}`, e, p.configPath);
  }
}

// The names whose manifests, in the folders given, name `copy` (through whichever path).
function otherUsers(copy, name, folders) {
  const users = new Set();
  for (const dir of folders) {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      continue;
    }
    for (const n of names) {
      if (!n.endsWith('.json') || n === `${name}.json`) continue;
      const m = existingManifest(path.join(dir, n), n.slice(0, -5));
      if (m !== 'absent' && !m.foreign && sameFile(m.path, copy)) users.add(n.slice(0, -5));
    }
  }
  return [...users];
}

/**
 * Undoes `deploy`: removes the manifests of `name` that name this copy of the host (through
 * whichever path), then the configuration and the copy, unless a manifest of another name still
 * names them, then the folders deployments made that are now empty. A file under our name that is
 * not our manifest, or a manifest of that name for another copy, is left alone and reported.
 * Returns { manifests, removed, left, lines } (see index.d.ts).
 */
function undeploy(options) {
  const { dir, name, browsers, manifestDir, env = process.env, platform = process.platform } =
    checkOptions(options, UNDEPLOY_KEYS, 'undeploy');
  checkPlatform(platform);
  checkDir(dir);
  folderPlan(dir, 'folder', { writable: false });
  const resolvedDir = resolvePath(dir);
  const copy = path.join(resolvedDir, HOST_FILE);
  const configPath = `${copy}.json`;
  const removal = plan({ name, browsers, manifestDir, env, platform, uninstall: true });
  const lines = [];
  const left = [];
  const leave = (file, why, what = '') => {
    left.push({ path: file, reason: why });
    lines.push(`left ${what}${file}: ${why}`);
  };
  const manifests = [];
  removal.targets = removal.targets.filter((t) => {
    const m = t.existing;
    if (!t.refused && m !== 'absent' && !sameFile(m.path, copy)) {
      leave(t.file, `it names ${shown(m.path)}, not ${copy}`);
      manifests.push({ browser: t.named ?? null, family: t.family, file: t.file, action: 'left', reason: left.at(-1).reason });
      return false;
    }
    return true;
  });
  const done = carryOut(removal);
  lines.push(...done.lines);
  manifests.push(...done.manifests);
  const removed = done.manifests.filter((m) => m.action === 'removed').map((m) => m.file);
  const folders = hostFolders({ manifestDir, env, platform });
  const users = otherUsers(copy, name, folders);
  const record = trustedRecord(configPath)?.record;
  const recorded = recordedFolders(record, foldersOfDeployment(resolvedDir, folders));
  if (users.length > 0) {
    for (const f of [configPath, copy]) leave(f, `the manifests of ${users.join(', ')} still name ${copy}`);
    return { manifests, removed, left, lines };
  }
  const written = removed.map((f) => `removed ${f}`);
  const remove = (file) => {
    try {
      fs.unlinkSync(file);
      lines.push(`removed ${file}`);
      written.push(`removed ${file}`);
      removed.push(file);
    } catch (e) {
      if (e.code !== 'ENOENT') throw new WriteError(`cannot remove ${file} (${reason(e)})`, written, { file, systemCode: e.code });
    }
  };
  for (const file of [configPath, copy, ...leftovers(resolvedDir)]) remove(file);
  if (staleLock(path.join(resolvedDir, LOCK_FILE))) remove(path.join(resolvedDir, LOCK_FILE));
  // Innermost first; one that holds anything else stays.
  for (const f of recorded.sort((a, b) => b.length - a.length)) {
    try {
      fs.rmdirSync(f);
      lines.push(`removed the folder ${f}`);
      removed.push(f);
    } catch (e) {
      if (e.code === 'ENOTEMPTY' || e.code === 'EEXIST') leave(f, 'it is not empty', 'the folder ');
      else if (e.code !== 'ENOENT') leave(f, reason(e), 'the folder ');
    }
  }
  return { manifests, removed, left, lines };
}

module.exports = { HOST_FILE, defaultDir, deploy, undeploy };
