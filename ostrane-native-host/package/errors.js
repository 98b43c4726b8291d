// The two errors of the host package, and how a system error is named in their messages.
'use strict';

/**
 * Bad input: nothing was written. `code` is 'ERR_OSTRANE_INPUT', or a narrower one: see index.d.ts.
 */
class InputError extends Error {
  // `about`: { browser, file } when the error concerns one browser or one file.
  constructor(message, code = 'ERR_OSTRANE_INPUT', about = {}) {
    super(message);
    this.name = 'InputError';
    this.code = code;
    if (about.browser !== undefined) this.browser = about.browser;
    if (about.file !== undefined) this.file = about.file;
  }
}

/**
 * A failure of the machine, not of the caller's input: while writing, or a folder that may not be
 * written to. `failed` says what could not be done, `written` what was done before it.
 */
class WriteError extends Error {
  constructor(failed, written, about = {}) {
    super(`${failed}; ${written.length ? `done before it: ${written.join('; ')}` : 'no file was written'}`);
    this.name = 'WriteError';
    this.code = 'ERR_OSTRANE_WRITE';
    this.failed = failed;
    this.written = written;
    if (about.file !== undefined) this.file = about.file;
    // The system's error code (EACCES, EROFS, …) where the failure rests on one.
    if (about.systemCode !== undefined) this.systemCode = about.systemCode;
  }
}

// A string from a file or from outside, as messages show it: JSON string form, with every control
// (Cc) and format (Cf) character of Unicode escaped, the line and paragraph separators too, so that
// nothing it holds can move the terminal's cursor, start an escape sequence, forge a line, turn the
// text around or hide a difference between two strings (tags, invisible joiners, …).
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u180e\u2065]/gu;
const escapeUnits = (c) => [...Array(c.length).keys()]
  .map((i) => `\\u${c.charCodeAt(i).toString(16).padStart(4, '0')}`).join('');
const shown = (s) => (JSON.stringify(s) ?? String(s)).replace(INVISIBLE, escapeUnits);

const reason = (e) => (e.code ? `${e.code}${e.syscall ? ` in ${e.syscall}` : ''}` : e.message);

/**
 * The options object of `what`: an object whose keys are all among `keys`, or an InputError naming
 * the first that is not (a misspelt option would otherwise be ignored without a word).
 */
function checkOptions(options, keys, what) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw new InputError(`${what} takes an options object`);
  }
  const unknown = Object.keys(options).find((k) => !keys.includes(k));
  if (unknown !== undefined) throw new InputError(`${what}: unknown option ${shown(unknown)}; known: ${keys.join(', ')}`);
  return options;
}

module.exports = { InputError, WriteError, reason, shown, checkOptions };
