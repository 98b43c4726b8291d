#!/usr/bin/env node
// A small directory lister on dir_cursor: opens a path, lists it on a worker thread and prints each
// name with a type mark, like `ls -F`: "/" a directory, "@" a symbolic link, nothing a regular file,
// "?" anything else (a pipe, a socket, a device: the cursor does not tell these apart). With a batch
// size it reads in batches of that size; without one it iterates the cursor with for await.
//
//   node examples/list-dir.mjs [path] [batch size 1-128]     (addon from OSTRANE_ADDON_DIR,
//                                                             default build/default/addons)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const addonDir = process.env.OSTRANE_ADDON_DIR ?? path.resolve('build/default/addons');
const { open } = createRequire(import.meta.url)(path.join(addonDir, 'dir_cursor.node'));

export function mark(entry) {
  if (entry.directory) return '/';
  if (entry.symlink) return '@';
  if (entry.file) return '';
  return '?';
}

function cursorOn(dirPath) {
  const fd = fs.openSync(dirPath, 'r');
  try {
    return open(fd);
  } finally {
    fs.closeSync(fd);  // the cursor keeps its own descriptor
  }
}

// Lists dirPath with for await, calling onEntry(entry) for each entry; returns the count. The loop
// closes the cursor however it ends.
export async function iterateDir(dirPath, onEntry = () => {}) {
  let entries = 0;
  for await (const entry of cursorOn(dirPath)) {
    entries++;
    onEntry(entry);
  }
  return entries;
}

// Lists dirPath, calling onBatch(entries) for each batch; returns { entries, batches }.
export async function listDir(dirPath, { limit = 128, onBatch = () => {} } = {}) {
  const cursor = cursorOn(dirPath);
  let entries = 0;
  let batches = 0;
  try {
    for (;;) {
      const batch = await cursor.read(limit);
      batches++;
      entries += batch.entries.length;
      onBatch(batch.entries);
      if (batch.eof) break;
    }
  } finally {
    cursor.close();
  }
  return { entries, batches };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const target = process.argv[2] ?? '.';
  const print = (e) => console.log(`${e.name}${mark(e)}`);
  try {
    if (process.argv[3] === undefined) {
      await iterateDir(target, print);
    } else {
      await listDir(target, { limit: Number(process.argv[3]), onBatch: (entries) => entries.forEach(print) });
    }
  } catch (err) {
    console.error(`list-dir: ${target}: ${err.code ? `${err.code} ${err.message}` : err.message}`);
    process.exitCode = 1;
  }
}
