// An application's ES module using the dir_cursor package by name, as it would after
//   npm install <prefix>/lib/ostrane/dir_cursor        (or the tarball `npm pack` makes of that folder)
// Run it from that project: node import-package.mjs [directory]
import fs from 'node:fs';
import dirCursor, { open } from '@ostrane/dir_cursor';

const dir = process.argv[2] ?? '.';
const fd = fs.openSync(dir, 'r');
const cursor = open(fd);
fs.closeSync(fd); // the cursor has its own descriptor
try {
  for (;;) {
    const { entries, eof } = await cursor.read(32);
    for (const entry of entries) console.log(entry.directory ? `${entry.name}/` : entry.name);
    if (eof) break;
  }
} finally {
  cursor.close();
}
console.error(`default export is the same addon: ${dirCursor.open === open}`);
