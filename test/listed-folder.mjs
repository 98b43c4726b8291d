// A folder with known entries, notes.txt and photos/, for a package's dir_cursor to list; removed
// when the test `t` ends.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function listedFolder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-listed-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'notes.txt'), '');
  fs.mkdirSync(path.join(dir, 'photos'));
  return dir;
}
