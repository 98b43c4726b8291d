#!/usr/bin/env node
// A small directory lister on dir_cursor: opens a path, reads it in batches on a worker thread and
// prints each name with a type mark, like `ls -F`: "/" a directory, "@" a symbolic link, nothing a
// regular file, "?" anything else (a pipe, a socket, a device: the cursor does not tell these apart).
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

// Lists dirPath, calling onBatch(entries) for each batch; returns { entries, batches }.
export async function listDir(dirPath, { limit = 128, onBatch = () => {} } = {}) {
  const fd = fs.openSync(dirPath, 'r');
  let cursor;
  try {
    cursor = open(fd);
  } finally {
    fs.closeSync(fd);  // the cursor keeps its own descriptor
  }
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
  const limit = Number(process.argv[3] ?? 128);
  try {
    await listDir(target, {
      limit,
      onBatch: (entries) => {
        for (const e of entries) console.log(`${e.name}${mark(e)}`);
      },
    });
  } catch (err) {
    console.error(`list-dir: ${target}: ${err.code ? `${err.code} ${err.message}` : err.message}`);
    process.exitCode = 1;
  }
}
