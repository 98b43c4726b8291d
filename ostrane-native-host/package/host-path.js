'use strict';
// The host binary this package carries for the running system: prebuilds/<platform>-<arch>/, where a
// folder naming several architectures (darwin-x64+arm64, a universal macOS build) counts for each.
const fs = require('node:fs');
const path = require('node:path');

const HOST_FILE = 'ostrane-native-host';

// Electron serves files inside app.asar from the archive, which no other process can run; files that
// must stay real are unpacked beside it, in app.asar.unpacked, at the same relative path.
function unpacked(p) {
  return p.replace(/([\\/])app\.asar(?=[\\/])/, '$1app.asar.unpacked');
}

function list(dir) {
  try {
    return fs.readdirSync(dir).sort();
  } catch {
    return [];
  }
}

/**
 * The absolute path of the host for `platform` and `arch` (default: the running ones). Throws an
 * Error with code 'ERR_NO_HOST_BINARY' naming what was looked for and what the package holds.
 */
// The host for `platform` and `arch` in a prebuilds folder, or undefined.
function find(prebuilds, platform, arch) {
  for (const tuple of list(prebuilds)) {
    const dash = tuple.indexOf('-');
    if (tuple.slice(0, dash) !== platform || !tuple.slice(dash + 1).split('+').includes(arch)) continue;
    const file = path.join(prebuilds, tuple, HOST_FILE);
    if (fs.existsSync(file)) return file;
  }
  return undefined;
}

function hostPath({ platform = process.platform, arch = process.arch, packageDir = __dirname } = {}) {
  const prebuilds = path.join(unpacked(packageDir), 'prebuilds');
  const found = find(prebuilds, platform, arch);
  if (found !== undefined) return found;
  const tuples = list(prebuilds);
  // Packed into the archive but not unpacked beside it: the packager was not told.
  if (prebuilds !== path.join(packageDir, 'prebuilds') && find(path.join(packageDir, 'prebuilds'), platform, arch) !== undefined) {
    const e = new Error(`@ostrane/native-host: the host for ${platform}-${arch} is inside app.asar, where no other program can ` +
                        `run it, and ${prebuilds} does not hold it: have the packager unpack the package's prebuilds ` +
                        '(asarUnpack: "node_modules/@ostrane/*/prebuilds/**")');
    e.code = 'ERR_NO_HOST_BINARY';
    throw e;
  }
  const held = tuples.flatMap((t) => list(path.join(prebuilds, t)).map((f) => `prebuilds/${t}/${f}`));
  const e = new Error(`@ostrane/native-host: no host for ${platform}-${arch}: looked for ` +
                      `${path.join(prebuilds, `${platform}-${arch}`, HOST_FILE)} (or a folder naming ${arch} ` +
                      `among several architectures, such as ${platform}-x64+arm64); this package holds ` +
                      `${held.length ? held.join(', ') : 'no host'}`);
  e.code = 'ERR_NO_HOST_BINARY';
  throw e;
}

module.exports = { hostPath };
