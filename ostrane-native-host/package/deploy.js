// Deploys ostrane-native-host for the current user, and registers it with web browsers.
//
// A signed application bundle may not be written to, and a shared install cannot hold one user's
// secret, so the application keeps a copy of the host in a per-user folder with its configuration
// beside it, and points the browsers' manifests at that copy:
//
//   const { deploy } = require('@ostrane/native-host');
//   deploy({ host, dir, config: { port, secret, flavor }, name, extensionIds, firefoxExtensions });
//
// `registerHost` and `unregisterHost` write or remove the browsers' manifests alone (the
// register-host command is a thin user of them). Every call checks all of its input before it
// writes anything; bad input throws an InputError and leaves every file as it was. A failure while
// writing throws a WriteError that names what was written before it. No message ever holds the
// secret. CommonJS, so that require() takes it on every supported Node.js; Node.js built-ins only.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

/** Bad input: nothing was written. */
class InputError extends Error {
  constructor(message) {
    super(message);
    this.name = 'InputError';
  }
}

/** A failure while writing: `failed` says what could not be done, `written` what was done before it. */
class WriteError extends Error {
  constructor(failed, written) {
    super(`${failed}; ${written.length ? `done before it: ${written.join('; ')}` : 'no file was written'}`);
    this.name = 'WriteError';
    this.failed = failed;
    this.written = written;
  }
}

const HOST_FILE = 'ostrane-native-host';
const DEFAULT_DESCRIPTION = 'Ostrane native messaging host';

// Per-user manifest folders, one browser (release channels included) per row:
//   [name, folder under ~/Library/Application Support on macOS, folder under the configuration
//    folder on Linux (null: no such build), whether $CHROME_CONFIG_HOME moves it on Linux]
// A Chromium-family browser reads manifests from NativeMessagingHosts inside its user data folder.
// Sources:
// - Chrome, Chrome Beta, Chrome Canary (macOS); Chrome, Chrome Beta, Chrome Dev ("unstable") and
//   Chromium (Linux); $CHROME_CONFIG_HOME before $XDG_CONFIG_HOME, honoured by Chrome and Chromium:
//   https://chromium.googlesource.com/chromium/src/+/HEAD/docs/user_data_dir.md
// - NativeMessagingHosts inside it, for Chrome and Chromium:
//   https://developer.chrome.com/docs/extensions/develop/concepts/native-messaging
// - Edge, Edge Beta, Dev and Canary (macOS), Edge (Linux):
//   https://learn.microsoft.com/microsoft-edge/extensions/developer-guide/native-messaging
// - Firefox (~/.mozilla/native-messaging-hosts on Linux, Mozilla/NativeMessagingHosts on macOS):
//   https://developer.mozilla.org/docs/Mozilla/Add-ons/WebExtensions/Native_manifests
// Not in their makers' documentation, and so following the Chromium convention unconfirmed: Chrome
// Dev on macOS, Edge Beta and Dev on Linux, Brave and Vivaldi.
const CHROMIUM_BROWSERS = [
  ['chrome', 'Google/Chrome', 'google-chrome', true],
  ['chrome-beta', 'Google/Chrome Beta', 'google-chrome-beta', true],
  ['chrome-dev', 'Google/Chrome Dev', 'google-chrome-unstable', true],
  ['chrome-canary', 'Google/Chrome Canary', null, true],
  ['chromium', 'Chromium', 'chromium', true],
  ['edge', 'Microsoft Edge', 'microsoft-edge', false],
  ['edge-beta', 'Microsoft Edge Beta', 'microsoft-edge-beta', false],
  ['edge-dev', 'Microsoft Edge Dev', 'microsoft-edge-dev', false],
  ['edge-canary', 'Microsoft Edge Canary', null, false],
  ['brave', 'BraveSoftware/Brave-Browser', 'BraveSoftware/Brave-Browser', false],
  ['vivaldi', 'Vivaldi', 'vivaldi', false],
];

/** Every browser name this module knows, on some system. */
const BROWSERS = [...CHROMIUM_BROWSERS.map(([b]) => b), 'firefox'];

const absoluteEnv = (env, key) => (env[key] && path.isAbsolute(env[key]) ? env[key] : undefined);

/**
 * The browsers of `platform` ('darwin' or 'linux'), each with `family` ('chromium' or 'firefox'),
 * `roots` (folders whose existence says the browser is in use) and `hosts` (where it reads
 * manifests). Throws an InputError for any other system.
 */
function browserFolders(platform, home, env) {
  checkPlatform(platform);
  const mac = platform === 'darwin';
  const support = path.join(home, 'Library', 'Application Support');
  const xdg = absoluteEnv(env, 'XDG_CONFIG_HOME') ?? path.join(home, '.config');
  const chromeConfig = absoluteEnv(env, 'CHROME_CONFIG_HOME') ?? xdg;
  const folders = {};
  for (const [browser, macDir, linuxDir, chromeHome] of CHROMIUM_BROWSERS) {
    if (!mac && linuxDir === null) continue;
    const root = mac ? path.join(support, ...macDir.split('/'))
      : path.join(chromeHome ? chromeConfig : xdg, ...linuxDir.split('/'));
    folders[browser] = { family: 'chromium', roots: [root], hosts: path.join(root, 'NativeMessagingHosts') };
  }
  // Firefox on Linux reads manifests under ~/.mozilla, while recent versions keep their profiles
  // only under the XDG configuration folder: either says it is in use. On macOS its profiles live
  // in Firefox/, its manifests in Mozilla/.
  folders.firefox = mac
    ? { family: 'firefox', roots: [path.join(support, 'Mozilla'), path.join(support, 'Firefox')],
        hosts: path.join(support, 'Mozilla', 'NativeMessagingHosts') }
    : { family: 'firefox', roots: [path.join(home, '.mozilla'), path.join(xdg, 'mozilla')],
        hosts: path.join(home, '.mozilla', 'native-messaging-hosts') };
  return folders;
}

function checkPlatform(platform) {
  if (platform === 'darwin' || platform === 'linux') return;
  if (platform === 'win32') {
    throw new InputError('Windows keeps native-messaging registrations in its registry, not in files: ' +
                         'this supports macOS and Linux only');
  }
  throw new InputError(`unsupported system "${platform}": macOS and Linux only`);
}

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

// The existing file at p, or undefined when nothing is there; an InputError when a part of the
// path is a file, or the path cannot be examined at all (a folder on the way we may not search).
function statOrNone(p, what) {
  try {
    return fs.statSync(p);
  } catch (e) {
    if (e.code === 'ENOENT') return undefined;
    if (e.code === 'ENOTDIR') throw new InputError(`${what} ${p} cannot be a folder: a part of its path is a file`);
    throw new InputError(`${what} ${p} cannot be examined (${e.code})`);
  }
}

// A folder that is either there or can be made: an InputError when it, or the nearest of its
// parents that exists, is not a folder.
function checkFolder(dir, what) {
  const st = statOrNone(dir, what);
  if (st && !st.isDirectory()) throw new InputError(`${what} ${dir} is not a folder`);
  if (!st) {
    let parent = path.dirname(dir);
    while (!statOrNone(parent, what) && parent !== path.dirname(parent)) parent = path.dirname(parent);
    if (!fs.statSync(parent).isDirectory()) throw new InputError(`${what} ${dir} cannot be made: ${parent} is not a folder`);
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
function plan({ name, host, extensionIds, firefoxExtensions, browsers, manifestDir, description = DEFAULT_DESCRIPTION,
                uninstall = false, env = process.env, platform = process.platform }, { hostExists }) {
  const folders = browserFolders(platform, env.HOME || os.homedir(), env);
  checkName(name);
  const chromiumIds = stringList(extensionIds, 'extension ids');
  const firefoxIds = stringList(firefoxExtensions, 'Firefox add-on ids');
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
  if (typeof description !== 'string') throw new InputError('the description must be a string');
  if (manifestDir !== undefined) {
    if (typeof manifestDir !== 'string' || manifestDir === '') throw new InputError('the manifest folder must be named');
    checkFolder(manifestDir, 'manifest folder');
  }

  const ids = {
    chromium: [...new Set(chromiumIds)].map((id) => `chrome-extension://${id}/`),
    firefox: [...new Set(firefoxIds)],
  };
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
  if (manifestDir !== undefined) {
    let families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length === 0 && !uninstall) families = Object.keys(ids).filter((f) => ids[f].length > 0);
    if (families.length > 1) {
      throw new InputError('one manifest folder holds one manifest: name browsers of one family (Chromium-based or firefox)');
    }
    targets = [{ browser: asked.join(',') || families[0] || 'dir', family: families[0] ?? 'chromium',
                 dir: manifestDir }];
  } else {
    const chosen = asked.length > 0 ? asked : Object.keys(folders).filter((b) => {
      return folders[b].roots.some((r) => fs.existsSync(r)) && (uninstall || ids[folders[b].family].length > 0);
    });
    targets = chosen.map((b) => ({ browser: b, family: folders[b].family, dir: folders[b].hosts }));
    for (const t of targets) checkFolder(t.dir, `${t.browser}'s manifest folder`);
  }
  for (const t of targets) {
    t.file = path.join(t.dir, `${name}.json`);
    if (existingManifest(t.file, name) === 'foreign') {
      throw new InputError(`${t.file} exists and is not a manifest for ${name}: left alone`);
    }
    if (uninstall) continue;
    const manifest = { name, description, path: host, type: 'stdio' };
    if (t.family === 'firefox') manifest.allowed_extensions = ids.firefox;
    else manifest.allowed_origins = ids.chromium;
    t.text = JSON.stringify(manifest, null, 2) + '\n';
  }
  return { name, host, uninstall, targets };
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

const randomSuffix = () => crypto.randomBytes(6).toString('hex');

// Writes `data` to a fresh temporary file in `dir`, flushed to the disk, and returns its path.
function stageFile(dir, base, data, mode) {
  const tmp = path.join(dir, `.${base}.${randomSuffix()}.tmp`);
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

// Flushes a folder's entries (a rename is durable only once its folder is).
function syncFolder(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

const reason = (e) => (e.code ? `${e.code}${e.syscall ? ` in ${e.syscall}` : ''}` : e.message);

/**
 * Carries out a plan of `planRegistration`: returns the lines that say what was done (or, with
 * `dryRun`, what would be). A manifest that is not one of this name is left alone (InputError,
 * nothing written); a failure while writing throws a WriteError naming what was written before it.
 */
function applyRegistration({ name, host, uninstall, targets }, { dryRun = false } = {}) {
  const found = targets.map((t) => existingManifest(t.file, name));
  targets.forEach((t, i) => {
    if (found[i] === 'foreign') throw new InputError(`${t.file} exists and is not a manifest for ${name}: left alone`);
  });
  const lines = [];
  if (uninstall) {
    const removed = [];
    targets.forEach((t, i) => {
      if (found[i] === 'absent') return lines.push(`not registered: ${t.file}`);
      if (dryRun) return lines.push(`would remove ${t.file}`);
      try {
        fs.unlinkSync(t.file);
      } catch (e) {
        if (e.code !== 'ENOENT') throw new WriteError(`cannot remove ${t.file} (${reason(e)})`, removed.map((f) => `removed ${f}`));
      }
      removed.push(t.file);
      lines.push(`removed ${t.file}`);
    });
    return lines;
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
    return lines;
  }
  // Every temporary file first, then the renames: a failure while staging leaves no manifest
  // changed, and one while renaming names the manifests already in place.
  const staged = [];
  try {
    for (const t of targets.filter((_, i) => !same[i])) {
      fs.mkdirSync(t.dir, { recursive: true });
      staged.push({ t, tmp: stageFile(t.dir, `${name}.json`, t.text, 0o644) });
    }
  } catch (e) {
    for (const { tmp } of staged) fs.rmSync(tmp, { force: true });
    const t = targets.filter((_, i) => !same[i])[staged.length];
    throw new WriteError(`cannot write ${t.file} (${reason(e)})`, []);
  }
  const done = [];
  staged.forEach(({ t, tmp }, k) => {
    try {
      fs.renameSync(tmp, t.file);
    } catch (e) {
      for (const rest of staged.slice(k)) fs.rmSync(rest.tmp, { force: true });
      throw new WriteError(`cannot write ${t.file} (${reason(e)})`, done);
    }
    done.push(`wrote ${t.file}`);
  });
  targets.forEach((t, i) => {
    const verb = same[i] ? 'unchanged' : found[i] === 'absent' ? 'wrote' : found[i].path !== host ? 'replaced' : 'rewrote';
    lines.push(`${verb} ${t.file} (${t.browser})${same[i] ? '' : note(t, i)}`);
  });
  return lines;
}

/** Writes the browsers' manifests for `host`; returns what was done, line by line. */
function registerHost(options) {
  return applyRegistration(planRegistration(options), options);
}

/** Removes the browsers' manifests of `name`; returns what was done, line by line. */
function unregisterHost(options) {
  return applyRegistration(planRegistration({ ...options, uninstall: true }), options);
}

// The largest configuration file the host reads.
const MAX_CONFIG_FILE = 1048576;

function checkConfig(config) {
  if (config === null || typeof config !== 'object') throw new InputError('config must be an object with port and secret');
  const { port, secret, flavor } = config;
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new InputError('config.port must be an integer from 1 to 65535');
  }
  // The secret's value never enters a message.
  if (typeof secret !== 'string' || secret === '') throw new InputError('config.secret must be a non-empty string');
  if (!secret.isWellFormed()) throw new InputError('config.secret must be well-formed Unicode (no lone surrogate)');
  if (flavor !== undefined && (typeof flavor !== 'string' || !flavor.isWellFormed())) {
    throw new InputError('config.flavor must be a string of well-formed Unicode when given');
  }
  const text = JSON.stringify(flavor === undefined ? { port, secret } : { port, secret, flavor });
  if (Buffer.byteLength(text) > MAX_CONFIG_FILE) {
    throw new InputError(`config too large: the host reads a configuration file of at most ${MAX_CONFIG_FILE} bytes`);
  }
  return text;
}

// A folder that holds an executable the browser runs as this user must not be writable by anyone
// else, or they could swap the executable.
function checkPrivate(dir) {
  if (typeof process.getuid !== 'function') return;
  const st = fs.statSync(dir);
  if (st.uid !== process.getuid()) throw new InputError(`${dir} belongs to another user`);
  if (st.mode & 0o002) throw new InputError(`${dir} is writable by every user: use a folder only its owner may write`);
}

function sameContent(a, b) {
  let sb;
  try {
    sb = fs.statSync(b);
  } catch (e) {
    if (e.code === 'ENOENT') return false;
    throw e;
  }
  if (!sb.isFile() || fs.statSync(a).size !== sb.size || (sb.mode & 0o777) !== 0o755) return false;
  return fs.readFileSync(a).equals(fs.readFileSync(b));
}

/**
 * Deploys the host for the current user (see the top of this file). Returns { host, config, copied,
 * lines }: the copy's path, its configuration's path, whether the copy was (re)made, and what was
 * done, line by line. Throws InputError (nothing written) or WriteError.
 */
function deploy({ host, dir, config, name, extensionIds, firefoxExtensions, browsers, manifestDir,
                         description, env = process.env, platform = process.platform }) {
  checkPlatform(platform);
  checkHost(host, 'source host');
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) throw new InputError('dir must be an absolute folder path');
  checkFolder(dir, 'folder');
  const text = checkConfig(config);
  if (fs.existsSync(dir)) checkPrivate(dir);
  // The host reads its configuration beside its resolved path: the manifests name that path too.
  const resolvedDir = fs.existsSync(dir) ? fs.realpathSync(dir) : dir;
  const copy = path.join(resolvedDir, HOST_FILE);
  const registration = plan({ name, host: copy, extensionIds, firefoxExtensions, browsers, manifestDir,
                               description, env, platform }, { hostExists: false });
  const written = [];
  const fail = (what, e) => {
    throw e instanceof WriteError ? new WriteError(e.failed, [...written, ...e.written])
      : new WriteError(`cannot ${what} (${reason(e)})`, written);
  };
  try {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  } catch (e) {
    fail(`make ${dir}`, e);
  }
  let copied = false;
  try {
    if (!sameContent(host, copy)) {
      const tmp = stageFile(resolvedDir, HOST_FILE, fs.readFileSync(host), 0o755);
      fs.renameSync(tmp, copy);
      copied = true;
      written.push(`copied the host to ${copy}`);
    }
  } catch (e) {
    fail(`copy the host to ${copy}`, e);
  }
  const configPath = `${copy}.json`;
  try {
    const tmp = stageFile(resolvedDir, `${HOST_FILE}.json`, text, 0o600);
    fs.renameSync(tmp, configPath);
    syncFolder(resolvedDir);
    written.push(`wrote ${configPath}`);
  } catch (e) {
    fail(`write ${configPath}`, e);
  }
  let lines;
  try {
    lines = applyRegistration(registration);
  } catch (e) {
    fail('register the host', e);
  }
  if (registration.targets.length === 0) lines.push('no browser folder found: no manifest written');
  return { host: copy, config: configPath, copied, lines: [...written, ...lines] };
}

/**
 * Undoes `deploy`: removes the manifests of `name` that name this copy of the host (a manifest of
 * the same name for another copy is left alone and reported), then the configuration and the copy.
 * Returns what was done, line by line.
 */
function undeploy({ dir, name, browsers, manifestDir, env = process.env, platform = process.platform }) {
  checkPlatform(platform);
  if (typeof dir !== 'string' || !path.isAbsolute(dir)) throw new InputError('dir must be an absolute folder path');
  checkFolder(dir, 'folder');
  const resolvedDir = fs.existsSync(dir) ? fs.realpathSync(dir) : dir;
  const copy = path.join(resolvedDir, HOST_FILE);
  const removal = planRegistration({ name, browsers, manifestDir, env, platform, uninstall: true });
  const lines = [];
  removal.targets = removal.targets.filter((t) => {
    const m = existingManifest(t.file, name);
    if (m !== 'absent' && m !== 'foreign' && m.path !== copy) {
      lines.push(`left ${t.file}: it names ${JSON.stringify(m.path)}, not ${copy}`);
      return false;
    }
    return true;
  });
  lines.push(...applyRegistration(removal));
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
