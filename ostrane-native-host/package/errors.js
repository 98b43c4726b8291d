// The two errors of the host package, and how a system error is named in their messages.
'use strict';

/**
 * Bad input: nothing was written. `code` is 'ERR_OSTRANE_INPUT', or a narrower one: see index.d.ts.
 */
class InputError extends Error {
  constructor(message, code = 'ERR_OSTRANE_INPUT') {
    super(message);
    this.name = 'InputError';
    this.code = code;
  }
}

/** A failure while writing: `failed` says what could not be done, `written` what was done before it. */
class WriteError extends Error {
  constructor(failed, written) {
    super(`${failed}; ${written.length ? `done before it: ${written.join('; ')}` : 'no file was written'}`);
    this.name = 'WriteError';
    this.code = 'ERR_OSTRANE_WRITE';
    this.failed = failed;
    this.written = written;
  }
}

const reason = (e) => (e.code ? `${e.code}${e.syscall ? ` in ${e.syscall}` : ''}` : e.message);

module.exports = { InputError, WriteError, reason };
