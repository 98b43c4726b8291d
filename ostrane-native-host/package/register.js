// Registration with the browsers: which manifests to write (or remove), and writing them. Each
// browser is its own outcome: one whose manifest cannot be written (a file there that is not ours,
// a folder that leads nowhere or that another user may change, a browser not installed) is refused
// with a code and a reason, and every other browser is still served.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { browserFolders, homeOf, inUse } = require('./browsers.js');
const { InputError, WriteError, reason, shown } = require('./errors.js');
const { folderPlan, makeFolders, writeAtomically } = require('./files.js');
const { folderFaults, resolvePath, ourUid } = require('./folder-rule.js');
const { DEFAULT_DESCRIPTION, checkName, checkChoices, manifestText, existingManifest } = require('./manifests.js');

// A manifest is written readable by all, writable by its owner only.
const MANIFEST_MODE = 0o644;

function checkHost(host, what = 'host') {
  if (typeof host !== 'string' || host === '') throw new InputError(`a ${what} path is required`);
  if (!path.isAbsolute(host)) throw new InputError(`${what} ${shown(host)} must be an absolute path`);
  let st;
  try {
    st = fs.statSync(host);
  } catch (e) {
    throw new InputError(`${what} ${shown(host)} not found (${e.code})`, undefined, { file: host });
  }
  if (!st.isFile()) throw new InputError(`${what} ${shown(host)} is not a file`, undefined, { file: host });
  try {
    fs.accessSync(host, fs.constants.X_OK);
  } catch {
    throw new InputError(`${what} ${shown(host)} is not executable`, undefined, { file: host });
  }
}

/** Whether two paths lead to the same file, whichever links each goes through. */
const sameFile = (a, b) => a === b || (typeof a === 'string' && path.isAbsolute(a) && resolvePath(a) === resolvePath(b));

// Why a manifest folder may not be written into, as { refused: { code, reason } }, or { folder }:
// what folderPlan found.
function folderRefusal(dir, what) {
  let folder;
  try {
    folder = folderPlan(dir, what, { code: 'ERR_OSTRANE_FOLDER' });
  } catch (e) {
    if (e instanceof WriteError) return { refused: { code: 'ERR_OSTRANE_FOLDER', reason: e.failed, systemCode: e.systemCode } };
    if (!(e instanceof InputError)) throw e;
    return { refused: { code: e.code, reason: e.message } };
  }
  const faults = folderFaults(dir, ourUid(), folder.route);
  if (faults.length > 0) {
    return { refused: { code: 'ERR_OSTRANE_UNSAFE_FOLDER',
                        reason: `${what} ${shown(dir)} is not safe: ${faults.join('; ')}: another user could change what the browser runs` } };
  }
  return { folder };
}

/**
 * Plans a registration (or, with `uninstall`, its removal): one target per manifest file, each with
 * its browser, family, folder, file, what lies there now and, when registering, the manifest text,
 * or why it is refused. Throws an InputError on bad input; writes nothing.
 */
function plan({ name, host, extensionIds, firefoxExtensions, browsers, manifestDir, description = DEFAULT_DESCRIPTION,
                uninstall = false, env = process.env, platform = process.platform }, { hostExists = true } = {}) {
  const folders = browserFolders(platform, homeOf(env), env);
  checkName(name);
  const { chromiumIds, firefoxIds, asked } = checkChoices({ extensionIds, firefoxExtensions, browsers }, folders, platform);
  if (typeof description !== 'string') throw new InputError('the description must be a string');
  if (manifestDir !== undefined) {
    if (typeof manifestDir !== 'string' || !path.isAbsolute(manifestDir)) {
      throw new InputError(`the manifest folder must be an absolute path, not ${shown(manifestDir)}`);
    }
    folderPlan(manifestDir, 'manifest folder', { writable: !uninstall });
  }

  const ids = { chromium: chromiumIds, firefox: firefoxIds };
  if (!uninstall) {
    if (hostExists) checkHost(host);
    else if (!path.isAbsolute(host)) throw new InputError(`host ${shown(host)} must be an absolute path`);
    if (ids.chromium.length === 0 && ids.firefox.length === 0) {
      throw new InputError('give at least one extension id or Firefox add-on id');
    }
    for (const b of asked) {
      if (ids[folders[b].family].length === 0) {
        throw new InputError(b === 'firefox' ? 'firefox needs at least one Firefox add-on id'
                                             : `${b} needs at least one extension id`, undefined, { browser: b });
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
        if (!inUse(folders[b])) notFound.push(b);
        else if (!uninstall && ids[folders[b].family].length === 0) withoutIds.push(b);
        else chosen.push(b);
      }
    }
    targets = chosen.map((b) => ({ browser: b, named: b, family: folders[b].family, dir: folders[b].hosts }));
  }
  for (const t of targets) {
    t.file = path.join(t.dir, `${name}.json`);
    // A browser named but not installed gets no folder of ours: it would count as in use from then on.
    if (manifestDir === undefined && !inUse(folders[t.browser])) {
      if (!uninstall) {
        t.refused = { code: 'ERR_OSTRANE_NOT_INSTALLED',
                      reason: `${t.browser} is not installed here: none of ${folders[t.browser].roots.map(shown).join(', ')} exists` };
      }
      t.existing = 'absent';
      continue;
    }
    // The folder first: a file where it should be is a folder's fault, not a foreign manifest.
    if (!uninstall) {
      ({ refused: t.refused, folder: t.folder } = folderRefusal(t.dir, manifestDir === undefined ? `${t.browser}'s manifest folder` : 'manifest folder'));
      if (t.refused) {
        t.existing = 'absent';
        continue;
      }
    }
    t.existing = existingManifest(t.file, name);
    if (t.existing.foreign) {
      t.refused = { code: 'ERR_OSTRANE_NOT_OURS', reason: `${shown(t.file)} is not ours to ${uninstall ? 'remove' : 'replace'}: ${t.existing.foreign}` };
      continue;
    }
    if (uninstall) continue;
    t.text = manifestText({ name, description, host, family: t.family, ids: ids[t.family] });
  }
  return { name, host, uninstall, targets, notFound, withoutIds };
}

/** `planRegistration` for a host that exists (see index.d.ts). */
const planRegistration = (options) => plan(options);

// Whether the manifest there is already ours as it should be: the same text, a regular file of the
// user's with the manifest's mode. One that another user owns, or that others may write, is replaced.
function alreadyInPlace(t) {
  const { text, stat } = t.existing;
  if (text !== t.text || !stat.isFile() || (stat.mode & 0o7777) !== MANIFEST_MODE) return false;
  const uid = ourUid();
  return uid === undefined || stat.uid === uid;
}

/**
 * Carries out a plan: { lines, manifests, refused }: what was done line by line, one entry per
 * target as deploy reports it, and how many browsers were refused. A manifest that cannot be written
 * is a refused browser, not a failure of the rest.
 */
function carryOut({ host, uninstall, targets }, { dryRun = false } = {}) {
  const lines = [];
  const manifests = [];
  const made = [];
  let refused = 0;
  const entry = (t, action, more = {}) => manifests.push({ browser: t.named ?? null, family: t.family, file: t.file, action, ...more });
  const refuse = (t, { code, reason: why, systemCode }) => {
    refused++;
    lines.push(`${dryRun ? 'would refuse' : 'refused'} ${t.browser}: ${why}`);
    entry(t, 'refused', { code, reason: why, ...(systemCode !== undefined ? { systemCode } : {}) });
  };
  for (const t of targets) {
    if (t.refused) {
      refuse(t, t.refused);
      continue;
    }
    if (uninstall) {
      if (t.existing === 'absent') {
        lines.push(`not registered: ${t.file}`);
        continue;
      }
      if (dryRun) {
        lines.push(`would remove ${t.file}`);
        continue;
      }
      try {
        fs.unlinkSync(t.file);
      } catch (e) {
        if (e.code !== 'ENOENT') {
          refuse(t, { code: 'ERR_OSTRANE_WRITE', reason: `cannot remove ${shown(t.file)} (${reason(e)})`, systemCode: e.code });
          continue;
        }
      }
      lines.push(`removed ${t.file}`);
      entry(t, 'removed');
      continue;
    }
    const was = t.existing === 'absent' ? undefined : t.existing.path;
    const replaced = was !== undefined && !sameFile(was, host);
    const note = replaced ? `; it named ${shown(was)} before, now ${host}` : '';
    if (t.existing !== 'absent' && alreadyInPlace(t)) {
      lines.push(`${dryRun ? 'would leave' : 'unchanged'} ${t.file} (${t.browser})`);
      entry(t, 'unchanged');
      continue;
    }
    if (dryRun) {
      lines.push(`would write ${t.file} (${t.browser})${note}:\n${t.text.trimEnd()}`);
      continue;
    }
    try {
      const folders = makeFolders(folderPlan(t.dir, `${t.browser}'s manifest folder`), 0o755, 0o755);
      made.push(...folders.made, ...folders.meanwhile);
      lines.push(...folders.lines);
      writeAtomically(t.file, t.text, MANIFEST_MODE);
    } catch (e) {
      refuse(t, { code: 'ERR_OSTRANE_WRITE', reason: `cannot write ${shown(t.file)} (${e.systemCode ?? reason(e)})`,
                  systemCode: e.systemCode ?? e.code });
      continue;
    }
    lines.push(`${t.existing === 'absent' ? 'wrote' : replaced ? 'replaced' : 'rewrote'} ${t.file} (${t.browser})${note}`);
    entry(t, replaced ? 'replaced' : 'written', replaced ? { replacedFrom: typeof was === 'string' ? was : JSON.stringify(was) } : {});
  }
  return { lines, manifests, refused, made };
}

/**
 * Carries out a plan of `planRegistration`: returns the lines that say what was done (or, with
 * `dryRun`, what would be), a refused browser's among them.
 */
const applyRegistration = (registration, options) => carryOut(registration, options).lines;

/** Writes the browsers' manifests for `host`; returns what was done, line by line. */
const registerHost = (options) => applyRegistration(planRegistration(options), options);

/** Removes the browsers' manifests of `name`; returns what was done, line by line. */
const unregisterHost = (options) => applyRegistration(planRegistration({ ...options, uninstall: true }), options);

module.exports = { checkHost, sameFile, plan, planRegistration, carryOut, applyRegistration, registerHost, unregisterHost };
