// Which folders decide what a path leads to, and the rule each of them must keep.
//
// Whoever may change a folder that a path is looked up in may put something else at the path: the
// browser would then run, or read, what that user chose. So the rule is applied to every folder
// that resolving the path consults: along the path as written, along every symbolic link's target
// on the way, and along the path as resolved, up to the root.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { shown } = require('./errors.js');

// The most links one resolution follows, as the systems allow (ELOOP past it).
const MAX_LINKS = 40;

// While a caller plans (reads only), the same path's status is asked for by several walks that share
// their folders up to the root; within that span one answer per path serves them all.
let memo = null;
/**
 * fs.lstatSync (kind 'l') or fs.statSync ('s') of `p`, once per path within readingOnce; undefined
 * where nothing is there (no exception is made for the commonest answer), thrown otherwise.
 */
function status(kind, p) {
  const read = () => (kind === 'l' ? fs.lstatSync(p, { throwIfNoEntry: false }) : fs.statSync(p, { throwIfNoEntry: false }));
  if (memo === null) return read();
  const key = `${kind}${p}`;
  // What lstat said of anything but a link is what stat would say.
  const known = kind === 's' ? memo.get(`l${p}`) : undefined;
  if (known?.st && !known.st.isSymbolicLink()) return known.st;
  let entry = memo.get(key);
  if (entry === undefined) {
    try {
      entry = { st: read() };
    } catch (error) {
      entry = { error };
    }
    memo.set(key, entry);
  }
  if (entry.error) throw entry.error;
  return entry.st;
}
/** Runs `fn`, which must write nothing, with each path's status read once. */
function readingOnce(fn) {
  if (memo !== null) return fn();
  memo = new Map();
  try {
    return fn();
  } finally {
    memo = null;
    planUid = undefined;
  }
}

let planUid;
const ourUid = () => {
  if (typeof process.getuid !== 'function') return undefined;
  if (memo === null) return process.getuid();
  planUid ??= process.getuid();
  return planUid;
};

/**
 * Resolves `p` (absolute) the way the system does, one name at a time. Returns
 * { resolved, exists, folders, dangling?, loop? }: the path with every link resolved (the part that
 * does not exist yet appended as written), whether all of it exists, every folder looked up in on
 * the way (the folder itself when `p` is one), the first symbolic link that leads nowhere, and
 * whether links loop.
 */
function walk(p) {
  const folders = [];
  const add = (f) => {
    if (!folders.includes(f)) folders.push(f);
  };
  let links = 0;
  const state = { dangling: undefined, loop: false };
  // Resolves `names` below the real folder `cur`; returns the resolved path and whether it exists.
  const down = (cur, names) => {
    add(cur);
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      if (name === '' || name === '.') continue;
      if (name === '..') {
        cur = path.dirname(cur);
        add(cur);
        continue;
      }
      const next = path.join(cur, name);
      let st;
      try {
        st = status('l', next);
      } catch {
        st = undefined;
      }
      if (st === undefined) return { resolved: path.join(next, ...names.slice(i + 1)), exists: false };
      if (st.isSymbolicLink()) {
        if (++links > MAX_LINKS) {
          state.loop = true;
          return { resolved: path.join(next, ...names.slice(i + 1)), exists: false };
        }
        const target = fs.readlinkSync(next);
        const r = path.isAbsolute(target) ? down('/', target.split('/')) : down(cur, target.split('/'));
        if (!r.exists) {
          state.dangling ??= next;
          return { resolved: path.join(r.resolved, ...names.slice(i + 1)), exists: false };
        }
        cur = r.resolved;
      } else {
        cur = next;
      }
      // A folder on the way is looked up in; the last name is looked up in its parent only,
      // unless it is itself a folder.
      if (i < names.length - 1 || st.isDirectory() || isFolder(cur)) add(cur);
    }
    return { resolved: cur, exists: true };
  };
  // Names as written: `..` after a link leads to the link target's parent, as the system reads it,
  // so the path is never normalized as text first.
  const r = down('/', (path.isAbsolute(p) ? p : path.join(process.cwd(), p)).split('/'));
  return { ...r, folders, ...state };
}

function isFolder(p) {
  try {
    return status('s', p)?.isDirectory() ?? false;
  } catch {
    return false;
  }
}

/** `p` with every symbolic link resolved, as far as it exists; the rest appended as written. */
const resolvePath = (p) => walk(p).resolved;

const octal = (mode) => (mode & 0o7777).toString(8).padStart(4, '0');

/**
 * The rule, as OpenSSH's StrictModes applies it to a key's path: a folder must belong to the user or
 * root, and must not be writable by group or others unless it has the sticky bit (as /tmp): then
 * nobody but an entry's owner may rename or remove it. Returns the fault in words, or null.
 */
function folderFault(p, st, uid = ourUid()) {
  if (uid === undefined) return null;
  if (st.uid !== uid && st.uid !== 0) return `${shown(p)} belongs to another user (uid ${st.uid})`;
  if ((st.mode & 0o022) && !(st.mode & 0o1000)) {
    return `${shown(p)} may be written by ${st.mode & 0o002 ? 'every user' : 'its group'} ` +
           `(mode ${octal(st.mode)}) and has no sticky bit`;
  }
  return null;
}

/**
 * The rule for a file another program will trust: a regular file of the user's or root's that
 * neither group nor others may write. Returns the fault in words, or null.
 */
function fileFault(p, st, uid = ourUid()) {
  if (!st.isFile()) return `${shown(p)} is not a regular file`;
  if (uid !== undefined && st.uid !== uid && st.uid !== 0) return `${shown(p)} belongs to another user (uid ${st.uid})`;
  if (st.mode & 0o022) {
    return `${shown(p)} may be written by ${st.mode & 0o002 ? 'every user' : 'its group'} (mode ${octal(st.mode)})`;
  }
  return null;
}

/**
 * Every folder that resolving `p` looks up in (the folder itself too when `p` is one) that breaks
 * the rule, one text each; none where the system has no user ids. `route`: walk(p), when at hand.
 */
function folderFaults(p, uid = ourUid(), route = undefined) {
  if (uid === undefined) return [];
  const faults = [];
  for (const f of (route ?? walk(p)).folders) {
    let st;
    try {
      st = status('s', f);
    } catch {
      continue;
    }
    if (st === undefined) continue;
    const fault = st.isDirectory() ? folderFault(f, st, uid) : null;
    if (fault) faults.push(fault);
  }
  return faults;
}

module.exports = { walk, resolvePath, folderFault, fileFault, folderFaults, octal, ourUid, readingOnce, status };
