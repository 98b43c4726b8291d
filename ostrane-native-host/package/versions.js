// Versions of this package: its own, and their order, so that an older one never replaces what a
// newer one deployed.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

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
// Read once per folder: the package's files are replaced only with the application, which restarts.
const packageVersions = new Map();
function packageVersion(packageDir = __dirname) {
  if (!packageVersions.has(packageDir)) {
    let version;
    try {
      version = validVersion(JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8')).version);
    } catch {
      version = undefined;
    }
    packageVersions.set(packageDir, version);
  }
  return packageVersions.get(packageDir);
}

module.exports = { validVersion, compareVersions, packageVersion };
