// The browsers this package registers with, and where each keeps its per-user folders.
'use strict';
const os = require('node:os');
const path = require('node:path');
const { InputError, shown } = require('./errors.js');
const { status } = require('./folder-rule.js');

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

// A folder setting from the environment: unset or empty, the default; otherwise it must be absolute,
// since a relative one would lead wherever the current folder happens to be.
function envFolder(env, key) {
  const v = env[key];
  if (v === undefined || v === '') return undefined;
  if (!path.isAbsolute(v)) throw new InputError(`${key} must be an absolute folder path, not ${shown(v)}`);
  return v;
}

/**
 * The browsers of `platform` ('darwin' or 'linux'), each with `family` ('chromium' or 'firefox'),
 * `roots` (folders whose existence says the browser is in use) and `hosts` (where it reads
 * manifests). Throws an InputError for any other system.
 */
function browserFolders(platform, home, env) {
  checkPlatform(platform);
  const mac = platform === 'darwin';
  const support = path.join(home, 'Library', 'Application Support');
  const xdg = envFolder(env, 'XDG_CONFIG_HOME') ?? path.join(home, '.config');
  const chromeConfig = envFolder(env, 'CHROME_CONFIG_HOME') ?? xdg;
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
                         'this supports macOS and Linux only', 'ERR_OSTRANE_UNSUPPORTED_PLATFORM');
  }
  throw new InputError(`unsupported system "${platform}": macOS and Linux only`, 'ERR_OSTRANE_UNSUPPORTED_PLATFORM');
}

/** The user's home folder as `env` names it (the account's when HOME is unset); absolute, or an InputError. */
function homeOf(env) {
  const home = env.HOME ?? os.homedir();
  if (!path.isAbsolute(home)) throw new InputError(`HOME must be an absolute folder path, not ${shown(home)}`);
  return home;
}

/** Whether a browser is in use here: one of the folders that say so exists. */
const inUse = (folder) => folder.roots.some((r) => {
  try {
    return status('s', r) !== undefined;
  } catch {
    return false;
  }
});

module.exports = { BROWSERS, browserFolders, checkPlatform, homeOf, envFolder, inUse };
