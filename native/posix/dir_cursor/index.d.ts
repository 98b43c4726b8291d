// Type declarations for dir_cursor.node: lists a directory, given as a descriptor the caller has
// opened, on a worker thread: in batches of 1 to 128 entries with `read`, or entry by entry with
// `for await`.
//
// `open` gives the cursor its own descriptor (close-on-exec), a fresh open of the directory at its
// start, so the caller may close its own descriptor as soon as `open` returns, and every cursor lists
// the whole directory, whatever the caller's descriptor or other cursors opened on it have read. A
// descriptor opened for search only (O_PATH) is reopened like any other where the user may read the
// directory, and refused with ERR_INVALID_FD where not, since nothing could list it. Only where the
// system refuses the reopen of a readable descriptor (a sandbox) does the cursor take a duplicate
// instead, which shares the caller's read position. Failures are Error
// objects whose `code` is one of the codes below and whose `message` is the matching text; nothing
// else is attached.

/** Error codes, each with its one message. */
export type DirCursorErrorCode =
  /** "invalid directory fd": not a number from 0 to 2147483647 that is an integer; the directory could neither be reopened nor the descriptor duplicated; or the descriptor is for search only and the directory may not be read. */
  | 'ERR_INVALID_FD'
  /** "directory fd is not a directory": no descriptor of that number is open, or it is not open on a directory. */
  | 'ERR_NOT_DIRECTORY'
  /** "directory cursor is closed": the cursor was closed, or the method was called on something that is not a cursor. */
  | 'ERR_CLOSED'
  /** "directory cursor is busy": a read of this cursor has not settled yet. */
  | 'ERR_BUSY'
  /** "invalid directory read limit": the limit is not an integer from 1 to 128. */
  | 'ERR_INVALID_LIMIT'
  /** "directory read failed": thrown when a read cannot be set up, or the rejection of a read that failed. */
  | 'ERR_DIRECTORY_READ';

export interface DirCursorError extends Error {
  code: DirCursorErrorCode;
}

/**
 * One directory entry. At most one flag is true; all three are false for any other kind (a pipe, a
 * socket, a device) and for an entry whose type could not be found (it vanished while being listed).
 * A symbolic link is reported as a link, never as what it points to. Plain, writable data properties.
 */
export interface DirEntry {
  /**
   * The entry's name, 1 to 1023 bytes, decoded as UTF-8 (invalid sequences become U+FFFD). Every
   * name is a string of its own: keeping it keeps nothing else of its listing alive.
   */
  name: string;
  directory: boolean;
  symlink: boolean;
  file: boolean;
}

export interface DirBatch {
  /** Up to the limit asked for, in the order the directory gives them; never "." or "..". */
  entries: DirEntry[];
  /**
   * True when the end of the directory was reached during this read. A batch may hold entries and
   * eof true. Every later read resolves with no entries and eof true.
   */
  eof: boolean;
}

/** The methods every cursor has. */
export interface DirCursorMethods {
  /**
   * Reads up to `limit` (1 to 128) further entries on a worker thread. Throws ERR_CLOSED, ERR_BUSY
   * (checked in that order, before the limit; ERR_BUSY also while a `for await` loop owns the cursor),
   * ERR_INVALID_LIMIT or ERR_DIRECTORY_READ; a read that fails rejects with ERR_DIRECTORY_READ, after
   * which the cursor can still be read and closed. The cursor is idle again inside the promise's
   * handlers. Every entry is listed but "." and "..".
   */
  readonly read: (limit: number) => Promise<DirBatch>;
  /**
   * Closes the stream and the cursor's own descriptor. Closing a closed cursor does nothing. Throws
   * ERR_BUSY while a read is pending, ERR_CLOSED on a receiver that is not a cursor. During a
   * `for await` loop it ends the iteration: the loop's next step rejects with ERR_CLOSED. A cursor
   * that is never closed is closed when it is garbage-collected.
   */
  readonly close: () => undefined;
  /**
   * `for await (const entry of cursor)`: the same entries as `read` gives, in the same order,
   * starting wherever earlier reads left off. The loop owns the cursor until it ends (`read` and a
   * second iteration throw ERR_BUSY; a pending read makes this throw ERR_BUSY, a closed cursor
   * ERR_CLOSED). However the loop ends (its end, `break`, `return`, a throw in its body, an error) the
   * cursor is closed. A directory error rejects the step after the last entry read before it, with
   * ERR_DIRECTORY_READ, as `read(1)` would report it.
   *
   * The worker reads ahead into a ring of four chunks. The first chunk takes up to 32 entries and is
   * handed over about 1 ms after the worker starts it, or after its first entry if that takes
   * longer; each further chunk takes twice as many, up to 1024 entries or 64 KiB of names. A trip
   * fills chunk after chunk while one is free, for about 4 ms. The time is looked at after every
   * entry of the first chunk, then every 16 entries and, with getdents64, after each read of the
   * directory, so a trip overruns its time by at most 16 entries' worth. One cursor holds
   * at most the four chunks, about 270 KiB, on Linux a 32 KiB buffer of the directory's records, and
   * up to 128 entry objects not yet handed out. A loop waiting for entries is woken when two chunks
   * are ready for it (the first chunk at once) or the trip ends. On Linux a cursor that `read` never
   * used lists with getdents64 on its own descriptor; otherwise through the C library's stream.
   *
   * Where the cursor shares the caller's read position (the reopen was refused), nothing is read
   * before the loop asks for it, 128 entries at a time, and `read(limit)` takes exactly what it
   * returns. On Linux the shared position then stands just after the entries taken (a loop left
   * early has taken up to 127 entries more than it handed out); elsewhere the C library's stream may
   * move it further, by what one read of the directory into its buffer returns.
   *
   * After about half a millisecond of steps without the event loop turning, the loop waits for one
   * turn.
   */
  readonly [Symbol.asyncIterator]: () => AsyncIterableIterator<DirEntry>;
}

/** `close` again, under the symbol `await using` and `using` call, where the runtime has it. */
type CloseAs<K extends string> = SymbolConstructor extends { readonly [P in K]: infer S extends symbol }
  ? { readonly [P in S]: () => undefined }
  : {};

/** A cursor: a plain object whose own enumerable keys are "read" and "close". */
export type DirCursor = DirCursorMethods & CloseAs<'asyncDispose'> & CloseAs<'dispose'>;

/**
 * Opens a cursor on `fd`, a descriptor open on a directory (for example from `fs.openSync(path, 'r')`).
 * Throws ERR_INVALID_FD or ERR_NOT_DIRECTORY; nothing is left open when it throws.
 */
export function open(fd: number): DirCursor;
