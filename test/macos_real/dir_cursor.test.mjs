// dir_cursor on APFS, the file system of every supported macOS: a name of 255 characters of a
// three-byte script (765 bytes of UTF-8, more than most Linux file systems allow in one name) is
// listed whole, by the shipped addon and, where built, by its twin that makes entries through
// Node-API alone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const require = createRequire(import.meta.url);
const builds = [['shipped', path.join(process.env.OSTRANE_ADDON_DIR, 'dir_cursor.node')]];
if (process.env.DIR_CURSOR_WITHOUT_SCRIPT_ADDON) builds.push(['Node-API only', process.env.DIR_CURSOR_WITHOUT_SCRIPT_ADDON]);

// The type of the volume holding dir, from mount(8): the mount point that is the longest prefix.
function volumeType(dir) {
  const real = fs.realpathSync(dir);
  let best = { point: '', type: '' };
  for (const line of execFileSync('/sbin/mount', { encoding: 'utf8' }).split('\n')) {
    const m = / on (.+) \(([^,)]+)/.exec(line);
    if (!m) continue;
    const point = m[1];
    const under = point === '/' || real === point || real.startsWith(point + '/');
    if (under && point.length > best.point.length) best = { point, type: m[2] };
  }
  return best.type;
}

async function listAll(cursor) {
  const entries = [];
  for (;;) {
    const batch = await cursor.read(128);
    entries.push(...batch.entries);
    if (batch.eof) return entries;
  }
}

test('a 255-character name of three-byte characters is listed whole on APFS', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dir-cursor-apfs-'));
  try {
    assert.equal(volumeType(root), 'apfs', `${root} is not on APFS`);
    // Hiragana and CJK ideographs: three bytes each in UTF-8, and unchanged by any normalization.
    const kana = 'あいうえおかきくけこ漢字';
    const long = Array.from({ length: 255 }, (_, i) => kana[i % kana.length]).join('');
    assert.equal(Buffer.byteLength(long), 765);
    const longDir = '字'.repeat(254) + 'd';
    const want = [
      { name: long, directory: false, symlink: false, file: true },
      { name: longDir, directory: true, symlink: false, file: false },
      { name: 'short', directory: false, symlink: false, file: true },
    ];
    fs.writeFileSync(path.join(root, long), '');
    fs.mkdirSync(path.join(root, longDir));
    fs.writeFileSync(path.join(root, 'short'), '');

    for (const [what, file] of builds) {
      const fd = fs.openSync(root, 'r');
      let cursor;
      try {
        cursor = require(file).open(fd);
      } finally {
        fs.closeSync(fd);
      }
      const got = await listAll(cursor);
      cursor.close();
      got.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      want.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      assert.deepEqual(got.map((e) => ({ ...e })), want, what);
      t.diagnostic(`${what}: ${got.length} entries, the longest ${Math.max(...got.map((e) => Buffer.byteLength(e.name)))} bytes`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
