#!/usr/bin/env node
// Registers ostrane-native-host with web browsers for the current user, or removes the registration:
// writes (or, with --uninstall, deletes) the native-messaging manifest <name>.json in each browser's
// per-user folder. A browser starts the host only through such a manifest.
//
//   node scripts/register-host.mjs --name <name> --host <path to ostrane-native-host>
//        [--extension-id <id>]... [--firefox-extension <add-on id>]... [--browser <browser>]...
//        [--dir <folder>] [--description <text>] [--dry-run]
//   node scripts/register-host.mjs --uninstall --name <name> [--browser <browser>]... [--dir <folder>]
//
// Everything is checked before anything is written: on bad input nothing is written. Each manifest is
// written to a temporary file in its folder and renamed into place; no file but <name>.json is ever
// replaced or removed, and that one only when it is missing or already a manifest of the same name.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const USAGE = `usage:
  register-host.mjs --name <name> --host <path> [--extension-id <id>]... [--firefox-extension <id>]...
                    [--browser <browser>]... [--dir <folder>] [--description <text>] [--dry-run]
  register-host.mjs --uninstall --name <name> [--browser <browser>]... [--dir <folder>] [--dry-run]

  --name               host name: lower-case letters, digits, "_" and ".", no leading, trailing or doubled dot
  --host               the host executable (made absolute; must exist and be executable)
  --extension-id       a Chromium-family extension allowed to start the host (32 letters a-p); repeatable
  --firefox-extension  a Firefox add-on id allowed to start the host; repeatable
  --browser            chrome, chromium, edge, brave, vivaldi or firefox; repeatable.
                       Default: each browser whose per-user folder exists and whose extensions are given
  --dir                write into (or remove from) this folder instead of the browsers' own
  --description        the manifest's description
  --uninstall          remove the manifest <name>.json
  --dry-run            print what would be written or removed, change nothing`;

const DEFAULT_DESCRIPTION = 'Ostrane native messaging host';

class UsageError extends Error {}

// Per-user folders: the browser's own folder (whose existence says the browser is in use) and the
// folder inside it where the browser looks for native-messaging manifests.
function browserFolders(platform, home, env) {
  const mac = platform === 'darwin';
  // Chromium-family browsers on Linux keep their profiles under the XDG configuration folder.
  const base = mac ? path.join(home, 'Library', 'Application Support')
    : env.XDG_CONFIG_HOME && path.isAbsolute(env.XDG_CONFIG_HOME) ? env.XDG_CONFIG_HOME : path.join(home, '.config');
  const chromium = (...parts) => {
    const root = path.join(base, ...parts);
    return { family: 'chromium', root, hosts: path.join(root, 'NativeMessagingHosts') };
  };
  const mozilla = mac ? path.join(base, 'Mozilla') : path.join(home, '.mozilla');
  return {
    chrome: mac ? chromium('Google', 'Chrome') : chromium('google-chrome'),
    chromium: chromium(mac ? 'Chromium' : 'chromium'),
    edge: chromium(mac ? 'Microsoft Edge' : 'microsoft-edge'),
    brave: chromium('BraveSoftware', 'Brave-Browser'),
    vivaldi: chromium(mac ? 'Vivaldi' : 'vivaldi'),
    firefox: { family: 'firefox', root: mozilla,
               hosts: path.join(mozilla, mac ? 'NativeMessagingHosts' : 'native-messaging-hosts') },
  };
}

// Chromium's rule for host names; Firefox accepts every name that passes it.
const NAME = /^[a-z0-9_]+(\.[a-z0-9_]+)*$/;
const EXTENSION_ID = /^[a-p]{32}$/;
// Firefox add-on ids: an e-mail-like id or a GUID in braces.
const FIREFOX_ID = /^(\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}|[a-zA-Z0-9._-]*@[a-zA-Z0-9._-]+)$/;

function parse(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      strict: true,
      allowPositionals: false,
      options: {
        name: { type: 'string' },
        host: { type: 'string' },
        'extension-id': { type: 'string', multiple: true, default: [] },
        'firefox-extension': { type: 'string', multiple: true, default: [] },
        browser: { type: 'string', multiple: true, default: [] },
        dir: { type: 'string' },
        description: { type: 'string' },
        uninstall: { type: 'boolean', default: false },
        'dry-run': { type: 'boolean', default: false },
        help: { type: 'boolean', short: 'h', default: false },
      },
    }));
  } catch (e) {
    throw new UsageError(e.message);
  }
  return values;
}

function checkHost(given, cwd) {
  const host = path.resolve(cwd, given);
  let st;
  try {
    st = fs.statSync(host);
  } catch (e) {
    throw new UsageError(`host ${host} not found (${e.code})`);
  }
  if (!st.isFile()) throw new UsageError(`host ${host} is not a file`);
  try {
    fs.accessSync(host, fs.constants.X_OK);
  } catch {
    throw new UsageError(`host ${host} is not executable`);
  }
  return host;
}

// What to do, decided from the arguments alone; throws UsageError on any bad input.
function plan(opts, { env, cwd }) {
  const name = opts.name;
  if (name === undefined) throw new UsageError('--name is required');
  if (!NAME.test(name)) {
    throw new UsageError(`invalid host name "${name}": use lower-case letters, digits, "_" and ".", ` +
                         'with no leading, trailing or doubled dot');
  }
  for (const id of opts['extension-id']) {
    if (!EXTENSION_ID.test(id)) throw new UsageError(`invalid extension id "${id}": 32 letters a-p expected`);
  }
  for (const id of opts['firefox-extension']) {
    if (!FIREFOX_ID.test(id)) {
      throw new UsageError(`invalid Firefox add-on id "${id}": name@domain or a {GUID} expected`);
    }
  }
  const folders = browserFolders(process.platform, env.HOME || os.homedir(), env);
  for (const b of opts.browser) {
    if (!Object.hasOwn(folders, b)) {
      throw new UsageError(`unknown browser "${b}": one of ${Object.keys(folders).join(', ')}`);
    }
  }
  if (opts.dir !== undefined && opts.dir === '') throw new UsageError('--dir must name a folder');

  const ids = {
    chromium: [...new Set(opts['extension-id'])].map((id) => `chrome-extension://${id}/`),
    firefox: [...new Set(opts['firefox-extension'])],
  };
  const asked = [...new Set(opts.browser)];
  const uninstall = opts.uninstall;

  let host;
  if (!uninstall) {
    if (opts.host === undefined) throw new UsageError('--host is required');
    host = checkHost(opts.host, cwd);
    if (ids.chromium.length === 0 && ids.firefox.length === 0) {
      throw new UsageError('give at least one --extension-id or --firefox-extension');
    }
    for (const b of asked) {
      const family = folders[b].family;
      if (ids[family].length === 0) {
        throw new UsageError(family === 'firefox' ? 'firefox needs at least one --firefox-extension'
                                                  : `${b} needs at least one --extension-id`);
      }
    }
  }

  // Targets: one manifest file each, with the family that decides its content.
  let targets;
  if (opts.dir !== undefined) {
    let families = [...new Set(asked.map((b) => folders[b].family))];
    if (families.length === 0 && !uninstall) {
      families = Object.keys(ids).filter((f) => ids[f].length > 0);
    }
    if (families.length > 1) {
      throw new UsageError('--dir holds one manifest: name browsers of one family (Chromium-based or firefox)');
    }
    targets = [{ browser: asked.join(',') || families[0] || 'dir', family: families[0] ?? 'chromium',
                 dir: path.resolve(cwd, opts.dir) }];
  } else {
    const chosen = asked.length > 0 ? asked : Object.keys(folders).filter((b) => {
      return fs.existsSync(folders[b].root) && (uninstall || ids[folders[b].family].length > 0);
    });
    if (chosen.length === 0) {
      throw new UsageError(uninstall ? 'no browser folder found: name one with --browser, or use --dir'
        : 'no browser folder found for the extensions given: name one with --browser, or use --dir');
    }
    targets = chosen.map((b) => ({ browser: b, family: folders[b].family, dir: folders[b].hosts }));
  }
  for (const t of targets) t.file = path.join(t.dir, `${name}.json`);

  const description = opts.description ?? DEFAULT_DESCRIPTION;
  for (const t of targets) {
    if (uninstall) continue;
    const manifest = { name, description, path: host, type: 'stdio' };
    if (t.family === 'firefox') manifest.allowed_extensions = ids.firefox;
    else manifest.allowed_origins = ids.chromium;
    t.text = JSON.stringify(manifest, null, 2) + '\n';
  }
  return { name, uninstall, targets, host };
}

// Whether the file at `file` may be replaced or removed: absent, or a manifest for this very name.
function ownedOrAbsent(file, name) {
  let text;
  try {
    const st = fs.lstatSync(file);
    if (!st.isFile()) return false;
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return true;
    throw e;
  }
  try {
    const m = JSON.parse(text);
    return m !== null && typeof m === 'object' && m.name === name;
  } catch {
    return false;
  }
}

function apply({ name, uninstall, targets, host }, { dryRun, out }) {
  for (const t of targets) {
    if (!ownedOrAbsent(t.file, name)) {
      throw new UsageError(`${t.file} exists and is not a manifest for ${name}: left alone`);
    }
  }
  if (uninstall) {
    for (const t of targets) {
      if (!fs.existsSync(t.file)) {
        out(`not registered: ${t.file}`);
      } else if (dryRun) {
        out(`would remove ${t.file}`);
      } else {
        fs.unlinkSync(t.file);
        out(`removed ${t.file}`);
      }
    }
    return;
  }
  if (dryRun) {
    for (const t of targets) out(`would write ${t.file} (${t.browser}):\n${t.text.trimEnd()}`);
    return;
  }
  // Every temporary file first, then the renames: a failure while writing leaves no manifest behind.
  const staged = [];
  try {
    for (const t of targets) {
      fs.mkdirSync(t.dir, { recursive: true });
      const tmp = path.join(t.dir, `.${name}.json.${crypto.randomBytes(6).toString('hex')}.tmp`);
      fs.writeFileSync(tmp, t.text, { mode: 0o644, flag: 'wx' });
      staged.push({ tmp, t });
    }
  } catch (e) {
    for (const { tmp } of staged) fs.rmSync(tmp, { force: true });
    throw e;
  }
  for (const { tmp, t } of staged) {
    fs.renameSync(tmp, t.file);
    out(`wrote ${t.file} (${t.browser})`);
  }
  // The host reads its configuration beside its resolved path; say so while it is still missing.
  const config = `${fs.realpathSync(host)}.json`;
  if (!fs.existsSync(config)) out(`note: the host will answer "host not configured" until ${config} exists`);
}

// The command: returns its exit status (0 done, 2 bad input and nothing written, 1 a failure while
// writing). The options let a caller run it in place of a process: its environment, working folder
// and output lines.
export function main(argv, { env = process.env, cwd = process.cwd(), out = console.log, err = console.error } = {}) {
  try {
    const opts = parse(argv);
    if (opts.help) {
      out(USAGE);
      return 0;
    }
    apply(plan(opts, { env, cwd }), { dryRun: opts['dry-run'], out });
    return 0;
  } catch (e) {
    err(`register-host: ${e.message}`);
    return e instanceof UsageError ? 2 : 1;
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
