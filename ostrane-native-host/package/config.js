// The host's configuration file: what deploy writes, and how the host itself reads it.
'use strict';
const os = require('node:os');
const { InputError, shown } = require('./errors.js');
const { readSmallFile } = require('./files.js');

// The largest configuration file the host reads.
const MAX_CONFIG_FILE = 1048576;
// The longest reply payload the host writes (browsers take no longer message from a host): a reply
// that would be longer is replaced by the failure "reply too large to send".
const MAX_REPLY_FRAME = 1048576;
// The member of the configuration that records the version of this package that deployed the copy.
// The host ignores members it does not know.
const VERSION_KEY = 'deployedVersion';

// The configuration's text for `config` (checked: an InputError names what is wrong), recording
// `version` when known.
function configText(config, version, extra = {}) {
  if (config === null || typeof config !== 'object') throw new InputError('config must be an object with port and secret');
  const { port, secret, flavor } = config;
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new InputError('config.port must be an integer from 1 to 65535');
  }
  // The secret's value never enters a message.
  if (typeof secret !== 'string' || secret === '') throw new InputError('config.secret must be a non-empty string');
  if (!secret.isWellFormed()) throw new InputError('config.secret must be well-formed Unicode (no lone surrogate)');
  if (flavor !== undefined && (typeof flavor !== 'string' || !flavor.isWellFormed())) {
    throw new InputError('config.flavor must be a string of well-formed Unicode when given');
  }
  const record = flavor === undefined ? { port, secret } : { port, secret, flavor };
  if (version !== undefined) record[VERSION_KEY] = version;
  Object.assign(record, extra);
  const text = JSON.stringify(record);
  if (Buffer.byteLength(text) > MAX_CONFIG_FILE) {
    throw new InputError(`config too large: the host reads a configuration file of at most ${MAX_CONFIG_FILE} bytes`);
  }
  return text;
}

// The host's own reading rules for its configuration, byte for byte and failure text for failure
// text: one JSON value and white space only around it; a top-level object (or null, an empty
// record); keys matched to "port", "secret" and "flavor" whatever their letter case, the last one
// winning; null leaving a field as it was; a port an integer (no fraction, no exponent) within 64
// bits; each byte of ill-formed UTF-8 inside a string, and each unpaired surrogate escape, read as
// U+FFFD. A value of the wrong type is read whole before it is refused, as the host does. Returns
// { port (a BigInt), secret, flavor } or { error }.
function readAsHost(bytes) {
  const buf = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let i = 0;
  const n = buf.length;
  class Fault extends Error {}
  const fail = (what) => {
    throw new Fault(what);
  };
  const unexpected = () => {
    if (i >= n) fail('invalid JSON: unexpected end of input');
    const c = buf[i];
    const what = c > 0x20 && c < 0x7f ? `character '${String.fromCharCode(c)}'` : `byte 0x${c.toString(16).padStart(2, '0')}`;
    fail(`invalid JSON: unexpected ${what} at offset ${i}`);
  };
  const failAt = (what) => fail(`invalid JSON: ${what} at offset ${i}`);
  const ws = () => {
    while (i < n && (buf[i] === 0x20 || buf[i] === 0x09 || buf[i] === 0x0a || buf[i] === 0x0d)) i++;
  };
  const expect = (c) => {
    if (buf[i] !== c) unexpected();
    i++;
  };
  const literal = (word) => {
    for (let k = 0; k < word.length; k++) expect(word.charCodeAt(k));
  };
  const isDigit = (c) => c >= 0x30 && c <= 0x39;
  const hexValue = (c) => (isDigit(c) ? c - 0x30 : c >= 0x61 && c <= 0x66 ? c - 0x57 : c >= 0x41 && c <= 0x46 ? c - 0x37 : -1);
  // A well-formed UTF-8 sequence at j: its length, or 0.
  const utf8 = (j) => {
    const b = buf[j];
    const cont = (k, lo = 0x80, hi = 0xbf) => j + k < n && buf[j + k] >= lo && buf[j + k] <= hi;
    if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
      const [lo, hi] = b === 0xe0 ? [0xa0, 0xbf] : b === 0xed ? [0x80, 0x9f] : [0x80, 0xbf];
      return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
      const [lo, hi] = b === 0xf0 ? [0x90, 0xbf] : b === 0xf4 ? [0x80, 0x8f] : [0x80, 0xbf];
      return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  };
  // The four hex digits after "\u" (i at the first); each digit is judged where it stands.
  const hex4 = () => {
    let v = 0;
    for (let k = 0; k < 4; k++) {
      if (i >= n) unexpected();
      const h = hexValue(buf[i]);
      if (h < 0) failAt('invalid escape in string');
      v = (v << 4) | h;
      i++;
    }
    return v;
  };
  // A low surrogate escape "\uDC00".."\uDFFF" at j, or -1.
  const lowSurrogateAt = (j) => {
    if (n - j < 6 || buf[j] !== 0x5c || buf[j + 1] !== 0x75) return -1;
    let v = 0;
    for (let k = 2; k < 6; k++) {
      const h = hexValue(buf[j + k]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v >= 0xdc00 && v <= 0xdfff ? v : -1;
  };
  const simple = { 0x22: '"', 0x5c: '\\', 0x2f: '/', 0x62: '\b', 0x66: '\f', 0x6e: '\n', 0x72: '\r', 0x74: '\t' };
  // A string (i at its opening quote), decoded.
  const string = () => {
    i++;
    let out = '';
    for (;;) {
      const run = i;
      while (i < n && buf[i] >= 0x20 && buf[i] < 0x80 && buf[i] !== 0x22 && buf[i] !== 0x5c) i++;
      if (i > run) out += buf.toString('latin1', run, i);
      if (i >= n) unexpected();
      const c = buf[i];
      if (c === 0x22) {
        i++;
        return out;
      }
      if (c < 0x20) failAt('control character in string');
      if (c >= 0x80) {
        const len = utf8(i);
        out += len ? buf.toString('utf8', i, i + len) : '\ufffd';
        i += len || 1;
        continue;
      }
      i++;  // the backslash
      if (i >= n) unexpected();
      const e = buf[i++];
      if (Object.hasOwn(simple, e)) {
        out += simple[e];
      } else if (e === 0x75) {
        const v = hex4();
        const lo = v >= 0xd800 && v <= 0xdbff ? lowSurrogateAt(i) : -1;
        if (lo >= 0) {
          out += String.fromCharCode(v, lo);
          i += 6;
        } else {
          out += v >= 0xd800 && v <= 0xdfff ? '\ufffd' : String.fromCharCode(v);
        }
      } else {
        i--;
        failAt('invalid escape in string');
      }
    }
  };
  // A number's text, and whether it is an integer.
  const number = () => {
    const start = i;
    let integral = true;
    const digits = () => {
      if (!isDigit(buf[i])) unexpected();
      while (isDigit(buf[i])) i++;
    };
    if (buf[i] === 0x2d) i++;
    if (buf[i] === 0x30) i++;
    else digits();
    if (buf[i] === 0x2e) {
      integral = false;
      i++;
      digits();
    }
    if (buf[i] === 0x65 || buf[i] === 0x45) {
      integral = false;
      i++;
      if (buf[i] === 0x2b || buf[i] === 0x2d) i++;
      digits();
    }
    return { text: buf.toString('latin1', start, i), integral };
  };
  // Any value, validated only; nesting kept on an array, not the call stack.
  const skip = () => {
    const open = [];
    for (;;) {
      if (i >= n) unexpected();
      const c = buf[i];
      if (c === 0x7b || c === 0x5b) {
        i++;
        ws();
        if (buf[i] === c + 2) {  // '}' or ']'
          i++;
        } else {
          open.push(c + 2);
          if (c === 0x7b) member();
          continue;
        }
      } else if (c === 0x22) {
        string();
      } else if (c === 0x74 || c === 0x66 || c === 0x6e) {
        literal({ 0x74: 'true', 0x66: 'false', 0x6e: 'null' }[c]);
      } else {
        number();
      }
      for (;;) {
        if (open.length === 0) return;
        ws();
        if (buf[i] === 0x2c) {
          i++;
          ws();
          if (open.at(-1) === 0x7d) member();
          break;
        }
        expect(open.pop());
      }
    }
  };
  // Inside a skipped object: a key, a colon, and the white space before the value.
  const member = () => {
    if (buf[i] !== 0x22) unexpected();
    string();
    ws();
    expect(0x3a);
    ws();
  };
  // A value of the wrong type for field `key`: read whole (a bad literal or number fails as such),
  // then refused.
  const wrongType = (key, fieldKind) => {
    const c = buf[i];
    let type = 'number';
    if (c === 0x7b) {
      type = 'object';
    } else if (c === 0x5b) {
      type = 'array';
    } else if (c === 0x22) {
      type = 'string';
      string();
    } else if (c === 0x74 || c === 0x66) {
      type = 'boolean';
      literal(c === 0x74 ? 'true' : 'false');
    } else {
      number();
    }
    fail(`JSON: ${type} for ${fieldKind} field "${key}"`);
  };
  const record = { port: 0n, secret: '', flavor: '' };
  try {
    ws();
    if (i >= n) unexpected();
    const first = buf[i];
    if (first === 0x7b) {
      i++;
      ws();
      if (buf[i] === 0x7d) {
        i++;
      } else {
        for (;;) {
          if (buf[i] !== 0x22) unexpected();
          const key = string().replace(/[A-Z]/g, (c) => c.toLowerCase());
          ws();
          expect(0x3a);
          ws();
          if (i >= n) unexpected();
          if (key !== 'port' && key !== 'secret' && key !== 'flavor') {
            skip();
          } else if (buf[i] === 0x6e) {
            literal('null');
          } else if (key === 'port') {
            if (buf[i] === 0x22 || buf[i] === 0x74 || buf[i] === 0x66 || buf[i] === 0x7b || buf[i] === 0x5b) wrongType(key, 'integer');
            const { text, integral } = number();
            if (!integral) fail('JSON: number with a fraction or exponent for integer field "port"');
            const v = BigInt(text);
            if (v > 2n ** 63n - 1n || v < -(2n ** 63n)) fail('JSON: number out of the 64-bit range for integer field "port"');
            record.port = v;
          } else if (buf[i] === 0x22) {
            record[key] = string();
          } else {
            wrongType(key, 'text');
          }
          ws();
          if (buf[i] === 0x2c) {
            i++;
            ws();
            continue;
          }
          expect(0x7d);
          break;
        }
      }
    } else {
      skip();
    }
    ws();
    if (i < n) unexpected();
    if (first !== 0x7b && first !== 0x6e) fail('JSON: top-level value is not an object');
  } catch (e) {
    if (e instanceof Fault) return { error: e.message };
    throw e;
  }
  return record;
}

// The system's own text for each error that opening, measuring or reading a file can give, as the
// host's C library words it (glibc on Linux, macOS's libc): the host prints strerror's text.
const SYSTEM_REASONS = {
  EPERM: ['Operation not permitted'],
  ENOENT: ['No such file or directory'],
  EINTR: ['Interrupted system call'],
  EIO: ['Input/output error'],
  ENXIO: ['No such device or address', 'Device not configured'],
  EBADF: ['Bad file descriptor'],
  EAGAIN: ['Resource temporarily unavailable'],
  ENOMEM: ['Cannot allocate memory'],
  EACCES: ['Permission denied'],
  EFAULT: ['Bad address'],
  EBUSY: ['Device or resource busy', 'Resource busy'],
  ENODEV: ['No such device', 'Operation not supported by device'],
  ENOTDIR: ['Not a directory'],
  EISDIR: ['Is a directory'],
  EINVAL: ['Invalid argument'],
  ENFILE: ['Too many open files in system'],
  EMFILE: ['Too many open files'],
  ETXTBSY: ['Text file busy'],
  EFBIG: ['File too large'],
  EDEADLK: ['Resource deadlock avoided'],
  ENAMETOOLONG: ['File name too long'],
  ENOSYS: ['Function not implemented'],
  ELOOP: ['Too many levels of symbolic links'],
  EOVERFLOW: ['Value too large for defined data type', 'Value too large to be stored in data type'],
  ETIMEDOUT: ['Connection timed out', 'Operation timed out'],
  ESTALE: ['Stale file handle', 'Stale NFS file handle'],
  ENOTSUP: ['Operation not supported'],
  EOPNOTSUPP: ['Operation not supported', 'Operation not supported on socket'],
  ENOMEDIUM: ['No medium found'],
  ENOKEY: ['Required key not available'],
  EUCLEAN: ['Structure needs cleaning'],
  EREMOTEIO: ['Remote I/O error'],
};

// strerror(errno) as the host's system gives it: the texts above by number, or the C library's
// text for an unknown number.
function systemReason(errno, platform = process.platform) {
  const mac = platform === 'darwin';
  const numbers = os.constants.errno;
  for (const [name, [linux, darwin = linux]] of Object.entries(SYSTEM_REASONS)) {
    if (numbers[name] === errno) return mac ? darwin : linux;
  }
  return mac ? `Unknown error: ${errno}` : `Unknown error ${errno}`;
}

// The configuration file as the host loads it: opened once without blocking (a FIFO swapped in
// cannot hold the reader up), measured on the open descriptor, refused as a directory, as any
// other file that is not regular or as larger than the limit, read to at most the limit and one
// byte more (a file that grew since it was measured is refused as too large), decoded by
// readAsHost, and then refused when it holds no port above 0 or no secret. Returns
// { stat, data, port (a BigInt), secret, flavor }, or { stat?, data?, error } where `error` is the host's text
// after "host not configured: ", word for word. `stat` is the open descriptor's fs.Stats.
function loadAsHost(file) {
  const r = readSmallFile(file, MAX_CONFIG_FILE);
  if (r.failed === 'open') return { error: `open ${file}: ${systemReason(r.errno)}` };
  if (r.failed) {
    const reason = r.errno !== undefined ? systemReason(r.errno)
      : r.error === 'too large' ? `larger than ${MAX_CONFIG_FILE} bytes`
        // A directory keeps the reason reading it gives, as the host words it.
        : r.stat.isDirectory() ? systemReason(os.constants.errno.EISDIR) : r.error;
    return { ...(r.stat ? { stat: r.stat } : {}), error: `read ${file}: ${reason}` };
  }
  const { stat, data } = r;
  const record = readAsHost(data);
  if (record.error) return { stat, data, error: record.error };
  if (record.port <= 0n || record.secret === '') return { stat, data, error: 'config is incomplete' };
  return { stat, data, port: record.port, secret: record.secret, flavor: record.flavor };
}

// The bytes of a text in a reply, by the host's escapes: quote and backslash, \b \t \n \f \r,
// \u00XX for any other control character and for <, > and &, \u2028 and \u2029, every other
// character itself in UTF-8 (a lone surrogate stands for U+FFFD, as the host reads its escape).
function replyTextBytes(text) {
  let bytes = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) {
      if (c === 0x22 || c === 0x5c || c === 0x08 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) bytes += 2;
      else if (c < 0x20 || c === 0x3c || c === 0x3e || c === 0x26) bytes += 6;
      else bytes += 1;
    } else if (c === 0x2028 || c === 0x2029) {
      bytes += 6;
    } else {
      bytes += c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
  }
  return bytes;
}

// The byte length of the host's reply payload for `reply` ({ ok, token, port, error, flavor }, the
// fields of the host's reply; empty text and port 0 are left out, as the host leaves them out).
// The host sends a reply longer than MAX_REPLY_FRAME as "reply too large to send" instead.
function replyBytes({ ok = false, token = '', port = 0, error = '', flavor = '' } = {}) {
  const member = (key, text) => (text === '' ? 0 : key.length + 6 + replyTextBytes(text));  // ,"key":"text"
  const portText = BigInt(port) === 0n ? '' : String(port);
  return (ok ? 10 : 11) + member('token', token) + (portText ? 8 + portText.length : 0) + member('error', error) +
    member('flavor', flavor) + 1;
}

// The same text as JSON.parse reads it (keys as written, exactly): the record or { error }.
function readAsJsonParse(buf) {
  let v;
  try {
    v = JSON.parse(new TextDecoder().decode(buf));
  } catch (e) {
    return { error: e.message };
  }
  if (v === null) return { port: undefined, secret: undefined, flavor: undefined };
  if (typeof v !== 'object' || Array.isArray(v)) return { error: 'not an object' };
  return { port: v.port, secret: v.secret, flavor: v.flavor };
}

// Where the two readings differ, in words that never show the secret.
function disagreement(host, parsed) {
  if (host.error && parsed.error) return null;
  if (host.error) return `JSON.parse reads it, the host's rules refuse it (${host.error})`;
  if (parsed.error) return `JSON.parse refuses it (${parsed.error}), the host's rules read it`;
  const differences = [];
  const port = typeof parsed.port === 'number' && Number.isInteger(parsed.port) ? BigInt(parsed.port) : parsed.port;
  if (port !== host.port && !(port === undefined && host.port === 0n)) {
    differences.push(`port ${parsed.port === undefined ? 'missing' : shown(parsed.port)} with JSON.parse, ${host.port} with the host's rules`);
  }
  if ((parsed.secret ?? '') !== host.secret) differences.push('the secret differs');
  if ((parsed.flavor ?? '') !== host.flavor) {
    differences.push(`flavor ${parsed.flavor === undefined ? 'missing' : shown(parsed.flavor)} with JSON.parse, ${shown(host.flavor)} with the host's rules`);
  }
  return differences.length ? `JSON.parse and the host's rules differ: ${differences.join('; ')}` : null;
}

module.exports = {
  MAX_CONFIG_FILE, MAX_REPLY_FRAME, VERSION_KEY, configText, readAsHost, loadAsHost, replyBytes, systemReason,
  readAsJsonParse, disagreement,
};
