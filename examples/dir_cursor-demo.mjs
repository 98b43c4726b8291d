// Shows dir_cursor at work: lists a small directory made for the purpose in batches of two, with
// list-dir's type marks, then with for await, stopping early, then shows how a refusal looks.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { listDir, iterateDir, mark } from './list-dir.mjs';

const addonDir = process.env.OSTRANE_ADDON_DIR ?? path.resolve('build/default/addons');
const { open } = createRequire(import.meta.url)(path.join(addonDir, 'dir_cursor.node'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dir-cursor-demo-'));
try {
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'hello\n');
  fs.writeFileSync(path.join(dir, '.hidden'), '');
  fs.mkdirSync(path.join(dir, 'photos'));
  fs.symlinkSync('photos', path.join(dir, 'latest'));
  try {
    execFileSync('mkfifo', [path.join(dir, 'pipe')]);
  } catch {
    // no mkfifo here: the listing simply has one entry fewer
  }

  console.log(`listing ${dir} two entries at a time ("/" directory, "@" link, "?" other):`);
  const { entries, batches } = await listDir(dir, {
    limit: 2,
    onBatch: (batch) => console.log(`  batch: ${batch.length ? batch.map((e) => e.name + mark(e)).join('  ') : '(empty, end of directory)'}`),
  });
  console.log(`${entries} entries in ${batches} reads`);

  console.log('the same with for await:');
  const count = await iterateDir(dir, (e) => console.log(`  ${e.name}${mark(e)}`));
  console.log(`${count} entries`);

  const fdLoop = fs.openSync(dir, 'r');
  const cursor = open(fdLoop);
  fs.closeSync(fdLoop);
  for await (const entry of cursor) {
    console.log(`leaving the loop at its first entry, ${entry.name}${mark(entry)}: the cursor is closed`);
    break;
  }
  try {
    await cursor.read(1);
  } catch (err) {
    console.log(`read() after the loop -> ${err.code}: ${err.message}`);
  }

  const fd = fs.openSync(path.join(dir, 'notes.txt'), 'r');
  try {
    open(fd);
  } catch (err) {
    console.log(`open() on a regular file's descriptor -> ${err.code}: ${err.message}`);
  } finally {
    fs.closeSync(fd);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
