// Type declarations for dir_cursor.node: lists a directory, given as a descriptor the caller has
// opened, in batches of 1 to 128 entries read on a worker thread.
//
// `open` gives the cursor its own descriptor (close-on-exec), a fresh open of the directory at its
// start, so the caller may close its own descriptor as soon as `open` returns, and every cursor lists
// the whole directory, whatever the caller's descriptor or other cursors opened on it have read. Only
// where the system refuses that reopen (a descriptor opened for search only, a sandbox) does the
// cursor take a duplicate instead, which shares the caller's read position. Failures are Error
// objects whose `code` is one of the codes below and whose `message` is the matching text; nothing
// else is attached.

/** Error codes, each with its one message. */
export type DirCursorErrorCode =
  /** "invalid directory fd": not a number from 0 to 2147483647 that is an integer, or the directory could neither be reopened nor the descriptor duplicated. */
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
   * The entry's name, 1 to 1023 bytes, decoded as UTF-8 (invalid sequences become U+FFFD).
   *
   * The names of a batch are decoded as one string and handed out as parts of it, so a name kept
   * after its batch is dropped may keep that whole string alive: at most the batch's names together
   * (about their UTF-8 size, twice that if one holds a character beyond U+00FF), never more than
   * 256 KiB. Keeping every name of a listing costs nothing extra; to keep a few names out of many
   * batches for long, keep copies (`Buffer.from(name).toString()` gives an independent equal string).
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

export interface DirCursor {
  /**
   * Reads up to `limit` (1 to 128) further entries on a worker thread. Throws ERR_CLOSED, ERR_BUSY
   * (checked in that order, before the limit), ERR_INVALID_LIMIT or ERR_DIRECTORY_READ; a read that
   * fails rejects with ERR_DIRECTORY_READ, after which the cursor can still be read and closed. The
   * cursor is idle again inside the promise's handlers. Every entry is listed but "." and "..".
   */
  readonly read: (limit: number) => Promise<DirBatch>;
  /**
   * Closes the stream and the cursor's own descriptor. Closing a closed cursor does nothing. Throws
   * ERR_BUSY while a read is pending, ERR_CLOSED on a receiver that is not a cursor. A cursor that is
   * never closed is closed when it is garbage-collected.
   */
  readonly close: () => undefined;
}

/**
 * Opens a cursor on `fd`, a descriptor open on a directory (for example from `fs.openSync(path, 'r')`).
 * Throws ERR_INVALID_FD or ERR_NOT_DIRECTORY; nothing is left open when it throws.
 */
export function open(fd: number): DirCursor;
