'use strict';
// Loads this package's addon: the binary under prebuilds/<platform>-<arch>/ that fits the running
// Node.js, a folder naming several architectures counting for each (prebuilds/darwin-x64+arm64/ holds
// a universal macOS build). The node-gyp-build loader that picks it is carried in vendor/, so an
// installed folder or a packed tarball needs nothing from a registry.
const fs = require('fs');
const path = require('path');
const loader = require('./vendor/node-gyp-build/node-gyp-build.js');

function binary() {
  try {
    return loader.resolve(__dirname);
  } catch (cause) {
    // The loader's own words name the runtime, not the file; say what was looked for and what is here.
    const platform = process.env.npm_config_platform || process.platform;
    const arch = process.env.npm_config_arch || process.arch;
    const prebuilds = path.join(__dirname, 'prebuilds');
    const held = [];
    for (const tuple of list(prebuilds)) {
      for (const file of list(path.join(prebuilds, tuple))) held.push(`prebuilds/${tuple}/${file}`);
    }
    const name = require('./package.json').name;
    const error = new Error(`${name}: no binary for ${platform}-${arch}: looked for ` +
                    `${path.join(prebuilds, `${platform}-${arch}`, '*.node')} (or a folder naming ${arch} ` +
                    `among several architectures, such as ${platform}-x64+arm64); this package holds ` +
                    `${held.length ? held.join(', ') : 'no binary'}`, { cause });
    // A package that installs everywhere but works on some systems only: callers test for this code.
    error.code = 'ERR_OSTRANE_NO_BINARY';
    throw error;
  }
}

function list(dir) {
  try {
    return fs.readdirSync(dir).sort();
  } catch {
    return [];
  }
}

module.exports = require(binary());
