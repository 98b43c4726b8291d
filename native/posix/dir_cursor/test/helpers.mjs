// Shared by the dir_cursor suites: loading the addon, fixture directories, descriptor counting.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

// The addon as shipped, which makes a batch's entries with its compiled builder, and its test-only
// twin built to make them through Node-API alone. DIR_CURSOR_ADDON picks the one a suite tests.
export const shippedAddonPath = path.resolve(process.env.OSTRANE_ADDON_DIR ?? 'build/default/addons', 'dir_cursor.node');
export const twinAddonPath = process.env.DIR_CURSOR_WITHOUT_SCRIPT_ADDON;
export const addonPath = process.env.DIR_CURSOR_ADDON ?? shippedAddonPath;

export function loadAddon(file = addonPath) {
  return createRequire(import.meta.url)(file);
}

// Whether fd is close-on-exec; null where the system does not say (only Linux is asked).
export function isCloseOnExec(fd) {
  if (process.platform !== 'linux') return null;
  const flags = /flags:\s*([0-7]+)/.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'))[1];
  return (parseInt(flags, 8) & 0o2000000) !== 0;
}

export function tempDir(prefix = 'dir-cursor-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A fresh directory below root, holding the entries of the table (see populate).
export function makeDir(root, name, entries = {}) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir);
  populate(dir, entries);
  return dir;
}

// Creates entries in dir from a table: { name: 'file' | 'dir' | 'fifo' | ['symlink', target] }.
export function populate(dir, entries) {
  for (const [name, kind] of Object.entries(entries)) {
    const p = path.join(dir, name);
    if (kind === 'file') fs.writeFileSync(p, '');
    else if (kind === 'dir') fs.mkdirSync(p);
    else if (kind === 'fifo') execFileSync('mkfifo', [p]);
    else if (Array.isArray(kind) && kind[0] === 'symlink') fs.symlinkSync(kind[1], p);
    else throw new Error(`unknown kind ${kind}`);
  }
}

// A listening Unix socket at p; the caller closes the returned server.
export async function makeSocket(p) {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(p, resolve);
  });
  return server;
}

export function fillDir(dir, count) {
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `f${String(i).padStart(6, '0')}`), '');
}

// The descriptors open in this process. The listing's own descriptor is gone by the time each
// entry is checked, so it drops out.
const fdDir = process.platform === 'linux' ? '/proc/self/fd' : '/dev/fd';
export function openFds() {
  return fs.readdirSync(fdDir).map(Number).filter((fd) => {
    try {
      fs.fstatSync(fd);
      return true;
    } catch {
      return false;
    }
  }).sort((a, b) => a - b);
}

// Reads until a batch reports the end; returns every batch.
export async function readAll(cursor, limit = 128) {
  const batches = [];
  for (;;) {
    const batch = await cursor.read(limit);
    batches.push(batch);
    if (batch.eof) return batches;
  }
}

// Every entry a for await loop over the cursor gives, and the error that ended it, if one did.
export async function iterateAll(cursor) {
  const entries = [];
  try {
    for await (const entry of cursor) entries.push(entry);
    return { entries, error: null };
  } catch (err) {
    return { entries, error: { code: err.code, message: err.message, keys: Object.keys(err), isError: err instanceof Error } };
  }
}

export function kindOf(entry) {
  if (entry.directory) return 'dir';
  if (entry.symlink) return 'symlink';
  if (entry.file) return 'file';
  return 'other';
}

// Every entry's name, in the order the batches gave them.
export const namesOf = (batches) => batches.flatMap((b) => b.entries.map((e) => e.name));

// name -> kind for every entry in the batches.
export function listing(batches) {
  const out = {};
  for (const b of batches) for (const e of b.entries) out[e.name] = kindOf(e);
  return out;
}

export async function collectGarbage(until, rounds = 50) {
  for (let i = 0; i < rounds; i++) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (until()) return true;
  }
  return until();
}
