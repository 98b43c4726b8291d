// The browsers' native-messaging manifests: the names and ids they hold, their text as written here,
// and how each browser family reads one.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { BROWSERS } = require('./browsers.js');
const { InputError, shown } = require('./errors.js');
const { readSmallFile } = require('./files.js');

const DEFAULT_DESCRIPTION = 'Ostrane native messaging host';
// A browser reads no manifest larger than this; neither does anything here.
const MAX_MANIFEST = 1048576;

// Chromium's rule for host names; Firefox accepts every name that passes it.
const NAME = /^[a-z0-9_]+(\.[a-z0-9_]+)*$/;
const EXTENSION_ID = /^[a-p]{32}$/;
// Firefox add-on ids: an e-mail-like id or a GUID in braces, of at most 80 characters, the longest id
// Firefox takes in an add-on's manifest (browser_specific_settings.gecko.id).
const FIREFOX_ID_MAX = 80;
const FIREFOX_ID = /^(\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}|[a-zA-Z0-9._-]*@[a-zA-Z0-9._-]+)$/;
// The longest file name macOS and Linux file systems hold, in bytes.
const NAME_MAX = 255;

function checkName(name) {
  if (typeof name !== 'string' || name === '') throw new InputError('a host name is required');
  if (!NAME.test(name)) {
    throw new InputError(`invalid host name ${shown(name)}: use lower-case letters, digits, "_" and ".", ` +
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

// The extension ids, add-on ids and browsers asked for, checked and without repeats; an InputError
// for any that is malformed or, for a browser, not made for `platform`.
function checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform) {
  const chromiumIds = [...new Set(stringList(extensionIds, 'extension ids'))];
  const firefoxIds = [...new Set(stringList(firefoxExtensions, 'Firefox add-on ids'))];
  const asked = [...new Set(stringList(browsers, 'browsers'))];
  for (const id of chromiumIds) {
    if (!EXTENSION_ID.test(id)) throw new InputError(`invalid extension id ${shown(id)}: 32 letters a-p expected`);
  }
  for (const id of firefoxIds) {
    if (!FIREFOX_ID.test(id)) throw new InputError(`invalid Firefox add-on id ${shown(id)}: name@domain or a {GUID} expected`);
    if (id.length > FIREFOX_ID_MAX) {
      throw new InputError(`Firefox add-on id ${shown(id)} too long: Firefox takes ids of at most ${FIREFOX_ID_MAX} characters`);
    }
  }
  for (const b of asked) {
    if (Object.hasOwn(folders, b)) continue;
    if (BROWSERS.includes(b)) {
      throw new InputError(`${b} is not made for ${platform === 'darwin' ? 'macOS' : 'Linux'}`, undefined, { browser: b });
    }
    throw new InputError(`unknown browser ${shown(b)}: one of ${Object.keys(folders).join(', ')}`);
  }
  return { chromiumIds, firefoxIds, asked };
}

const chromiumOrigin = (id) => `chrome-extension://${id}/`;

/** The manifest of `name` for one family, naming `host` and allowing `ids` (of that family). */
function manifestText({ name, description, host, family, ids }) {
  const manifest = { name, description, path: host, type: 'stdio' };
  if (family === 'firefox') manifest.allowed_extensions = ids;
  else manifest.allowed_origins = ids.map(chromiumOrigin);
  return JSON.stringify(manifest, null, 2) + '\n';
}

/**
 * What lies at `file`: 'absent'; { path, text, stat } for a manifest of this name (the host path it
 * names, its whole text, and what lstat says of the file); or { foreign: why } for anything else,
 * which is never replaced or removed. A file that cannot be examined or read is foreign too.
 */
function existingManifest(file, name) {
  let stat;
  try {
    stat = fs.lstatSync(file);
  } catch (e) {
    // Nothing can be there when a part of the path is a file.
    if (e.code === 'ENOENT' || e.code === 'ENOTDIR') return 'absent';
    return { foreign: `it cannot be examined (${e.code})` };
  }
  if (stat.isSymbolicLink()) return { foreign: 'it is a symbolic link' };
  if (!stat.isFile()) return { foreign: 'it is not a regular file' };
  const r = readSmallFile(file, MAX_MANIFEST, { nofollow: true });
  if (r.error) return { foreign: `it cannot be read (${r.error})` };
  const text = r.data.toString('utf8');
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return { foreign: 'it is not JSON' };
  }
  if (m === null || typeof m !== 'object' || m.name !== name) return { foreign: `it is not a manifest for ${name}` };
  return { path: m.path, text, stat };
}

// The manifest as `family` reads it: the fields it needs, or the first fault.
function browserReads(m, family, name) {
  if (m === null || typeof m !== 'object' || Array.isArray(m)) return 'it is not a JSON object';
  if (m.name !== name) return `its "name" is ${shown(m.name)}, not "${name}"`;
  if (typeof m.description !== 'string') return 'it has no "description" string';
  if (m.type !== 'stdio') return `its "type" is ${shown(m.type)}, not "stdio"`;
  if (typeof m.path !== 'string' || !path.isAbsolute(m.path)) {
    return `its "path" ${shown(m.path)} is not an absolute path`;
  }
  const key = family === 'firefox' ? 'allowed_extensions' : 'allowed_origins';
  const list = m[key];
  if (!Array.isArray(list) || list.length === 0 || list.some((x) => typeof x !== 'string')) {
    return `its "${key}" is not a non-empty list of strings${family === 'firefox' && m.allowed_origins ? ' (it is a Chromium manifest)' : ''}` +
           `${family === 'chromium' && m.allowed_extensions ? ' (it is a Firefox manifest)' : ''}`;
  }
  if (family === 'chromium') {
    const bad = list.find((o) => !/^chrome-extension:\/\/[a-p]{32}\/$/.test(o));
    if (bad !== undefined) return `its "allowed_origins" holds ${shown(bad)}, not chrome-extension://<32 letters a-p>/`;
  }
  return null;
}

module.exports = { DEFAULT_DESCRIPTION, MAX_MANIFEST, FIREFOX_ID_MAX, checkName, stringList, checkChoices, chromiumOrigin,
                   manifestText, existingManifest, browserReads };
