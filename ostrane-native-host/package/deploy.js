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
// before anything is written, a failure while writing them a WriteError. Each browser's manifest is
// an outcome of its own (see register.js). No message ever holds the secret.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { checkPlatform, envFolder, homeOf } = require('./browsers.js');
const { MAX_CONFIG_FILE, VERSION_KEY, configText } = require('./config.js');
const { InputError, WriteError, checkOptions, reason, shown } = require('./errors.js');
const { checkReplaceable, folderPlan, lstatOf, makeFolders, readSmallFile, sameBytes, syncFolder,
        writeAtomically } = require('./files.js');
const { folderFaults, resolvePath, ourUid } = require('./folder-rule.js');
const { carryOut, checkHost, plan, sameFile } = require('./register.js');
const { compareVersions, packageVersion, validVersion } = require('./versions.js');

const HOST_FILE = 'ostrane-native-host';
const COPY_MODE = 0o755;
const CONFIG_MODE = 0o600;
// The member of the configuration that lists the folders deployments made, outermost first, for
// undeploy to remove once empty. The host ignores members it does not know.
const FOLDERS_KEY = 'createdFolders';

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

// Whether `file` is already the copy: a regular file of the user's, with the copy's mode and the
// host's bytes. A symbolic link is never the copy, even to the same bytes: the host reads its
// configuration beside its resolved path, which would then be the link's target.
function sameCopy(host, file) {
  const st = lstatOf(file);
  const uid = ourUid();
  if (!st || !st.isFile() || (st.mode & 0o7777) !== COPY_MODE || (uid !== undefined && st.uid !== uid)) return false;
  return sameBytes(host, file);
}

// The configuration a deployment left, when it is a file of ours to believe: parsed, or undefined.
function previousRecord(file) {
  const st = lstatOf(file);
  const uid = ourUid();
  if (!st || !st.isFile() || (uid !== undefined && st.uid !== uid)) return undefined;
  const r = readSmallFile(file, MAX_CONFIG_FILE, { nofollow: true });
  if (r.error) return undefined;
  try {
    const record = JSON.parse(r.data.toString('utf8'));
    return record !== null && typeof record === 'object' && !Array.isArray(record) ? record : undefined;
  } catch {
    return undefined;
  }
}

// The folders a record says deployments made: only `dir` and folders above it, so that a record
// written by someone else can name nothing else for undeploy to remove.
function recordedFolders(record, dir) {
  const list = record?.[FOLDERS_KEY];
  if (!Array.isArray(list)) return [];
  return list.filter((f) => typeof f === 'string' && path.isAbsolute(f) &&
                            (f === dir || dir.startsWith(f.endsWith('/') ? f : `${f}/`)));
}

function checkDir(dir) {
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) {
    throw new InputError(`dir must be an absolute folder path, not ${shown(dir)}`);
  }
}

/**
 * Deploys the host for the current user (see the top of this file and index.d.ts). Throws
 * InputError (nothing written) or WriteError (the copy or the configuration could not be written).
 */
function deploy(options) {
  const { host: given, dir, config, name, extensionIds, firefoxExtensions, browsers, manifestDir, description,
          allowDowngrade = false, env = process.env, platform = process.platform } = checkOptions(options, DEPLOY_KEYS, 'deploy');
  checkPlatform(platform);
  const host = given === undefined ? defaultHost() : given;
  checkHost(host, 'source host');
  checkDir(dir);
  if (typeof allowDowngrade !== 'boolean') throw new InputError('allowDowngrade must be true or false');
  const folder = folderPlan(dir, 'folder');
  const version = packageVersion();
  configText(config, version);
  const faults = folderFaults(dir);
  if (faults.length > 0) {
    throw new InputError(`folder ${shown(dir)} is not safe: ${faults.join('; ')}: another user could replace ` +
                         'what the browser runs (use a folder only you, or root, may change)', 'ERR_OSTRANE_UNSAFE_FOLDER',
                         { file: dir });
  }
  // The host reads its configuration beside its resolved path, and the manifests name that path:
  // every link on the way is resolved now, whether the folder exists yet or not.
  const resolvedDir = resolvePath(dir);
  const copy = path.join(resolvedDir, HOST_FILE);
  const configPath = `${copy}.json`;
  checkReplaceable(copy);
  checkReplaceable(configPath);
  const registration = plan({ name, host: copy, extensionIds, firefoxExtensions, browsers, manifestDir,
                              description, env, platform }, { hostExists: false });
  const previous = previousRecord(configPath);
  // A deployment whose copy is gone has nothing left to protect.
  const before = lstatOf(copy)?.isFile() ? validVersion(previous?.[VERSION_KEY]) : undefined;
  const result = { host: copy, config: configPath, copied: false, version: version ?? null,
                   deployedVersion: before ?? null, downgrade: false, manifests: [], refused: [],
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
  const fail = (what, e, file) => {
    throw new WriteError(`cannot ${what} (${reason(e)})`, written, { file });
  };
  let made = [];
  try {
    const folders = makeFolders(folder, 0o700, 0o755);
    written.push(...folders.lines);
    made = folders.made.map(resolvePath);
  } catch (e) {
    fail(`make ${dir}`, e, dir);
  }
  try {
    if (!sameCopy(host, copy)) {
      writeAtomically(copy, fs.readFileSync(host), COPY_MODE);
      result.copied = true;
      written.push(`copied the host to ${copy}${result.downgrade ? ` (version ${before} deployed the one it replaced)` : ''}`);
    }
  } catch (e) {
    fail(`copy the host to ${copy}`, e, copy);
  }
  try {
    const folders = [...new Set([...recordedFolders(previous, resolvedDir), ...made])];
    writeAtomically(configPath, configText(config, version, folders.length ? { [FOLDERS_KEY]: folders } : {}), CONFIG_MODE);
    syncFolder(resolvedDir);
    written.push(`wrote ${configPath}`);
  } catch (e) {
    fail(`write ${configPath}`, e, configPath);
  }
  const done = carryOut(registration);
  result.manifests = done.manifests;
  result.refused = done.manifests.filter((m) => m.action === 'refused');
  result.lines = [...written, ...done.lines];
  if (registration.targets.length === 0) result.lines.push('no browser folder found: no manifest written');
  return result;
}

/**
 * Undoes `deploy`: removes the manifests of `name` that name this copy of the host (through
 * whichever path), then the configuration and the copy, then the folders deployments made that are
 * now empty. A file under our name that is not our manifest, or a manifest of that name for another
 * copy, is left alone and reported. Returns what was done, line by line.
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
  removal.targets = removal.targets.filter((t) => {
    const m = t.existing;
    if (!t.refused && m !== 'absent' && !sameFile(m.path, copy)) {
      lines.push(`left ${t.file}: it names ${shown(m.path)}, not ${copy}`);
      return false;
    }
    return true;
  });
  lines.push(...carryOut(removal).lines);
  const done = lines.filter((l) => l.startsWith('removed '));
  const folders = recordedFolders(previousRecord(configPath), resolvedDir);
  for (const file of [configPath, copy]) {
    try {
      fs.unlinkSync(file);
      lines.push(`removed ${file}`);
      done.push(`removed ${file}`);
    } catch (e) {
      if (e.code !== 'ENOENT') throw new WriteError(`cannot remove ${file} (${reason(e)})`, done, { file });
    }
  }
  // Innermost first; one that holds anything else stays.
  for (const f of folders.sort((a, b) => b.length - a.length)) {
    try {
      fs.rmdirSync(f);
      lines.push(`removed the folder ${f}`);
    } catch (e) {
      if (e.code === 'ENOTEMPTY' || e.code === 'EEXIST') lines.push(`left the folder ${f}: it is not empty`);
      else if (e.code !== 'ENOENT') lines.push(`left the folder ${f} (${reason(e)})`);
    }
  }
  return lines;
}

module.exports = { HOST_FILE, defaultDir, deploy, undeploy };
