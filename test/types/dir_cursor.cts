// A CommonJS consumer of dir_cursor, as an application would write it.
import dirCursor = require('@ostrane/dir_cursor');

declare const fd: number;

export async function names(): Promise<string[]> {
  const cursor: dirCursor.DirCursor = dirCursor.open(fd);
  const found: string[] = [];
  try {
    for (;;) {
      const batch: dirCursor.DirBatch = await cursor.read(64);
      for (const entry of batch.entries) {
        if (entry.directory || entry.file || entry.symlink) found.push(entry.name);
      }
      if (batch.eof) return found;
    }
  } catch (error) {
    const code: dirCursor.DirCursorErrorCode = (error as dirCursor.DirCursorError).code;
    throw new Error(code);
  } finally {
    cursor.close();
  }
}

// The fast way through a large directory: the loop owns the cursor and closes it when it ends.
export async function count(): Promise<number> {
  let n = 0;
  for await (const entry of dirCursor.open(fd)) {
    const name: string = entry.name;
    if (name.length > 0 && !entry.directory) n++;
  }
  return n;
}

// @ts-expect-error a descriptor is a number, not a path
dirCursor.open('/tmp');
// @ts-expect-error read takes its limit
dirCursor.open(fd).read();
// @ts-expect-error entries carry no size
dirCursor.open(fd).read(1).then((batch) => batch.entries[0]?.size);
