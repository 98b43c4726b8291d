// Files and folders written without a window: folders made and given their mode through a
// descriptor, files staged under a temporary name, flushed and renamed into place.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { InputError, WriteError, shown } = require('./errors.js');
const { octal, ourUid, status, walk } = require('./folder-rule.js');

// What a folder path holds today: `existing`, the nearest part of it that exists (the folder itself
// when it is there), and `missing`, the folders to make below it, outermost first. An InputError
// when the folder cannot be made: a part of its path is a file, or a symbolic link leading nowhere
// (it would pass a plain existence check, then fail the first write), or, when `writable`, the part
// that exists may not be written to.
function folderPlan(dir, what, { writable = true, code = 'ERR_OSTRANE_INPUT' } = {}) {
  // Resolved name by name as the system does (`..` after a link included); a link to nothing on
  // the way is named as such. The walk is returned as `route`.
  const route = walk(dir);
  if (route.loop) throw new InputError(`${what} ${shown(dir)} cannot be made: symbolic links on its path loop`, code, { file: dir });
  if (route.dangling !== undefined) {
    throw new InputError(`${what} ${shown(dir)} cannot be made: ${shown(route.dangling)} is a symbolic link to nothing`, code, { file: dir });
  }
  const full = route.resolved;
  const missing = [];
  let p = full;
  for (;;) {
    let st;
    try {
      st = status('l', p);
    } catch (e) {
      if (e.code === 'ENOTDIR') throw new InputError(`${what} ${shown(dir)} cannot be a folder: a part of its path is a file`, code, { file: dir });
      // The machine's state, not the caller's input.
      throw stateError(`${what} ${shown(dir)} cannot be examined`, e, dir);
    }
    if (st === undefined) {
      missing.unshift(p);
      p = path.dirname(p);
      continue;
    }
    if (st.isSymbolicLink()) {
      let why = 'nothing';
      try {
        st = status('s', p);
      } catch (e) {
        why = `what cannot be examined (${e.code})`;
        st = undefined;
      }
      if (st === undefined) {
        throw new InputError(`${what} ${shown(dir)} cannot be made: ${shown(p)} is a symbolic link to ${why}`, code, { file: dir });
      }
    }
    if (!st.isDirectory()) {
      throw new InputError(p === full ? `${what} ${shown(dir)} is not a folder`
                                      : `${what} ${shown(dir)} cannot be made: ${shown(p)} is not a folder`, code, { file: dir });
    }
    try {
      if (writable) fs.accessSync(p, fs.constants.W_OK | fs.constants.X_OK);
    } catch (e) {
      throw stateError(p === full ? `${what} ${shown(dir)} may not be written to`
                                  : `${what} ${shown(dir)} cannot be made: ${shown(p)} may not be written to`, e, dir);
    }
    return { existing: p, missing, route };
  }
}

// What the machine refuses (a folder we may not write to, one that cannot be examined): a
// WriteError that carries the system's code, nothing written.
const stateError = (what, e, file) => new WriteError(`${what} (${e.code})`, [], { file, systemCode: e.code });

// Makes the folders `folderPlan` found missing, each with exactly its mode whatever the umask (the
// last, the folder itself, gets `mode`, the others `parentMode`). The mode is set on the folder
// opened without following a link, so a link swapped in after mkdir is never followed. Returns
// { lines, made, meanwhile }: what was done, the folders made, outermost first, and those that
// another process made between the plan and the mkdir (most often a deployment started at the same
// moment: they are recorded as a deployment's, and go only once empty).
function makeFolders({ missing }, mode, parentMode) {
  const lines = [];
  const made = [];
  const meanwhile = [];
  missing.forEach((p, i) => {
    const m = i === missing.length - 1 ? mode : parentMode;
    try {
      fs.mkdirSync(p, { mode: m });
    } catch (e) {
      // Made meanwhile by someone else: not ours to change.
      if (e.code === 'EEXIST') {
        meanwhile.push(p);
        return;
      }
      throw e;
    }
    const fd = fs.openSync(p, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW);
    try {
      fs.fchmodSync(fd, m);
    } finally {
      fs.closeSync(fd);
    }
    made.push(p);
    lines.push(`made ${p} (mode ${octal(m)})`);
  });
  return { lines, made, meanwhile };
}

// Temporary names are short and fixed in length, so that they fit wherever the final name fits.
const tempName = (dir) => path.join(dir, `.ostrane-${crypto.randomBytes(6).toString('hex')}.tmp`);
const TEMP_NAME = /^\.ostrane-[0-9a-f]{12}\.tmp$/;

/**
 * The files a writer killed before its rename left in `dir` under our temporary names (a staged
 * configuration holds a secret): regular files of the user's. Only to be removed under `lockFolder`,
 * where no other writer of ours is staging.
 */
function leftovers(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return [];
  }
  const uid = ourUid();
  return names.filter((n) => TEMP_NAME.test(n)).map((n) => path.join(dir, n)).filter((f) => {
    const st = lstatOf(f);
    return st?.isFile() && (uid === undefined || st.uid === uid);
  });
}

const LOCK_FILE = '.ostrane-lock';
// How long a writer waits for another, and after how long a lock whose holder cannot be told is stale.
const LOCK_WAIT_MS = 30_000;
const LOCK_STALE_MS = 60_000;
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Whether the process that wrote a lock is gone (a deploy killed while it held the lock).
function staleLock(file) {
  const st = lstatOf(file);
  if (!st) return false;
  let pid;
  try {
    pid = Number.parseInt(fs.readFileSync(file, 'latin1'), 10);
  } catch {
    return false;
  }
  if (Date.now() - st.mtimeMs > LOCK_STALE_MS) return true;
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

/**
 * Takes the lock of our folder `dir` (a file made with O_EXCL, holding our process id), so that
 * deployments of the same folder read, merge and write its record one at a time; returns the
 * function that gives it back. A lock whose process is gone is taken over.
 */
function lockFolder(dir) {
  const file = path.join(dir, LOCK_FILE);
  const started = Date.now();
  let fd;
  for (;;) {
    try {
      fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
      break;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      if (staleLock(file)) {
        fs.rmSync(file, { force: true });
        continue;
      }
      if (Date.now() - started > LOCK_WAIT_MS) {
        throw Object.assign(new Error(`another deployment has held ${file} for ${LOCK_WAIT_MS} ms`), { code: 'EBUSY' });
      }
      pause(2);
    }
  }
  try {
    fs.writeSync(fd, String(process.pid));
  } finally {
    fs.closeSync(fd);
  }
  return () => fs.rmSync(file, { force: true });
}

// Writes `data` to a fresh temporary file in `dir`, flushed to the disk, and returns its path.
function stageFile(dir, data, mode) {
  const tmp = tempName(dir);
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

// Renames a staged file into place; the staged file goes when the rename fails (for the
// configuration, it holds the secret).
function moveIntoPlace(tmp, file) {
  try {
    fs.renameSync(tmp, file);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

/** Writes `data` to `file` atomically with exactly `mode`, through a temporary file beside it. */
const writeAtomically = (file, data, mode) => moveIntoPlace(stageFile(path.dirname(file), data, mode), file);

// Flushes a folder's entries (a rename is durable only once its folder is).
function syncFolder(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// A file we are to replace in our folder: absent, a file or a symbolic link (the rename replaces
// the link itself); anything else cannot be replaced by a rename.
function checkReplaceable(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw new InputError(`${shown(file)} cannot be examined (${e.code})`, undefined, { file });
  }
  if (!st.isFile() && !st.isSymbolicLink()) {
    throw new InputError(`${shown(file)} is ${st.isDirectory() ? 'a folder' : 'not a file'}: it cannot be replaced; ` +
                         'remove it', 'ERR_OSTRANE_NOT_OURS', { file });
  }
}

/**
 * Reads a small file another program may have put in place: opened once without blocking (a FIFO
 * swapped in never waits for a writer), examined on that descriptor, and read to at most `limit`
 * bytes and one more (a file that grew since it was measured is too large). Returns { stat, data },
 * or { stat?, failed: 'open' | 'read', error, errno? }: `error` a system error's code (with its
 * `errno`), 'not a regular file' or 'too large'. `nofollow` refuses a symbolic link as the last name.
 */
function readSmallFile(file, limit, { nofollow = false } = {}) {
  const systemError = (failed, e) => {
    if (typeof e.errno !== 'number') throw e;
    return { failed, error: e.code, errno: Math.abs(e.errno) };
  };
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY |
                           (nofollow ? fs.constants.O_NOFOLLOW : 0));
  } catch (e) {
    return systemError('open', e);
  }
  try {
    let stat;
    try {
      stat = fs.fstatSync(fd);
    } catch (e) {
      return systemError('read', e);
    }
    const refused = (error) => ({ stat, failed: 'read', error });
    if (!stat.isFile()) return refused('not a regular file');
    if (stat.size > limit) return refused('too large');
    // Sized to what was measured, and grown only when the file turns out longer.
    let buf = Buffer.allocUnsafe(Math.min(stat.size + 1, limit + 1));
    let got = 0;
    for (;;) {
      if (got === buf.length) {
        if (got > limit) return refused('too large');
        const bigger = Buffer.allocUnsafe(Math.min(got * 2 + 4096, limit + 1));
        buf.copy(bigger, 0, 0, got);
        buf = bigger;
      }
      let n;
      try {
        n = fs.readSync(fd, buf, got, buf.length - got, null);
      } catch (e) {
        if (e.code === 'EINTR') continue;
        return { stat, ...systemError('read', e) };
      }
      if (n === 0) break;
      got += n;
    }
    return { stat, data: buf.subarray(0, got) };
  } finally {
    fs.closeSync(fd);
  }
}

/** Whether two files hold the same bytes (false where either cannot be read). */
function sameBytes(a, b) {
  try {
    return fs.statSync(a).size === fs.statSync(b).size && fs.readFileSync(a).equals(fs.readFileSync(b));
  } catch {
    return false;
  }
}

/** lstat, or undefined where nothing is. */
function lstatOf(p) {
  try {
    return fs.lstatSync(p);
  } catch {
    return undefined;
  }
}

module.exports = { LOCK_FILE, folderPlan, makeFolders, leftovers, staleLock, lockFolder, stageFile, moveIntoPlace, writeAtomically, syncFolder, checkReplaceable,
                   readSmallFile, sameBytes, lstatOf };
