// The host's configuration file: what deploy writes, and how the host itself reads it.
'use strict';
const { InputError } = require('./errors.js');

// The largest configuration file the host reads.
const MAX_CONFIG_FILE = 1048576;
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

// The host's own reading rules for its configuration, byte for byte: one JSON value and white
// space only around it; a top-level object (or null, an empty record); keys matched to "port",
// "secret" and "flavor" whatever their letter case, the last one winning; null leaving a field as
// it was; a port an integer (no fraction, no exponent) within 64 bits; each byte of ill-formed UTF-8
// inside a string read as U+FFFD. Returns { port (a BigInt), secret, flavor } or { error }.
function readAsHost(buf) {
  let i = 0;
  const n = buf.length;
  class Fault extends Error {}
  const fail = (what) => {
    throw new Fault(what);
  };
  const unexpected = () => fail(i >= n ? 'invalid JSON: unexpected end of input' : `invalid JSON: unexpected byte at offset ${i}`);
  const ws = () => {
    while (i < n && (buf[i] === 0x20 || buf[i] === 0x09 || buf[i] === 0x0a || buf[i] === 0x0d)) i++;
  };
  const expect = (c) => {
    if (buf[i] !== c.charCodeAt(0)) unexpected();
    i++;
  };
  const literal = (word) => {
    for (const c of word) expect(c);
  };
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
  const hex4 = () => {
    const s = buf.toString('latin1', i, i + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(s)) fail(`invalid JSON: invalid escape in string at offset ${i}`);
    i += 4;
    return parseInt(s, 16);
  };
  const string = () => {
    i++;
    let out = '';
    for (;;) {
      if (i >= n) unexpected();
      const c = buf[i];
      if (c === 0x22) {
        i++;
        return out;
      }
      if (c < 0x20) fail(`invalid JSON: control character in string at offset ${i}`);
      if (c >= 0x80) {
        const len = utf8(i);
        out += len ? buf.toString('utf8', i, i + len) : '\ufffd';
        i += len || 1;
        continue;
      }
      if (c !== 0x5c) {
        out += String.fromCharCode(c);
        i++;
        continue;
      }
      i++;
      const e = String.fromCharCode(buf[i++]);
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
      if (Object.hasOwn(simple, e)) {
        out += simple[e];
      } else if (e === 'u') {
        const v = hex4();
        if (v >= 0xd800 && v <= 0xdbff && buf[i] === 0x5c && buf[i + 1] === 0x75 &&
            /^[dD][c-fC-F][0-9a-fA-F]{2}$/.test(buf.toString('latin1', i + 2, i + 6))) {
          out += String.fromCharCode(v, parseInt(buf.toString('latin1', i + 2, i + 6), 16));
          i += 6;
        } else {
          out += v >= 0xd800 && v <= 0xdfff ? '\ufffd' : String.fromCharCode(v);
        }
      } else {
        i--;
        fail(`invalid JSON: invalid escape in string at offset ${i}`);
      }
    }
  };
  // A number's text, and whether it is an integer.
  const number = () => {
    const start = i;
    let integral = true;
    const digits = () => {
      if (!(buf[i] >= 0x30 && buf[i] <= 0x39)) unexpected();
      while (buf[i] >= 0x30 && buf[i] <= 0x39) i++;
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
      const c = String.fromCharCode(buf[i]);
      if (c === '{' || c === '[') {
        i++;
        ws();
        if (buf[i] === (c === '{' ? 0x7d : 0x5d)) {
          i++;
        } else {
          open.push(c);
          if (c === '{') member();
          continue;
        }
      } else if (c === '"') {
        string();
      } else if (c === 't' || c === 'f' || c === 'n') {
        literal({ t: 'true', f: 'false', n: 'null' }[c]);
      } else {
        number();
      }
      for (;;) {
        if (open.length === 0) return;
        ws();
        if (buf[i] === 0x2c) {
          i++;
          ws();
          if (open.at(-1) === '{') member();
          break;
        }
        expect(open.at(-1) === '{' ? '}' : ']');
        open.pop();
      }
    }
  };
  const member = () => {
    if (buf[i] !== 0x22) unexpected();
    string();
    ws();
    expect(':');
    ws();
  };
  const kind = () => ({ 0x22: 'string', 0x74: 'boolean', 0x66: 'boolean', 0x7b: 'object', 0x5b: 'array' }[buf[i]] ?? 'number');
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
          expect(':');
          ws();
          if (i >= n) unexpected();
          if (!['port', 'secret', 'flavor'].includes(key)) {
            skip();
          } else if (buf[i] === 0x6e) {
            literal('null');
          } else if (key === 'port') {
            const what = kind();
            if (what !== 'number') fail(`JSON: ${what} for integer field "port"`);
            const { text, integral } = number();
            if (!integral) fail('JSON: number with a fraction or exponent for integer field "port"');
            const v = BigInt(text);
            if (v > 2n ** 63n - 1n || v < -(2n ** 63n)) fail('JSON: number out of the 64-bit range for integer field "port"');
            record.port = v;
          } else {
            const what = kind();
            if (what !== 'string') fail(`JSON: ${what} for text field "${key}"`);
            record[key] = string();
          }
          ws();
          if (buf[i] === 0x2c) {
            i++;
            ws();
            continue;
          }
          expect('}');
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
    differences.push(`port ${JSON.stringify(parsed.port) ?? 'missing'} with JSON.parse, ${host.port} with the host's rules`);
  }
  if ((parsed.secret ?? '') !== host.secret) differences.push('the secret differs');
  if ((parsed.flavor ?? '') !== host.flavor) {
    differences.push(`flavor ${JSON.stringify(parsed.flavor) ?? 'missing'} with JSON.parse, ${JSON.stringify(host.flavor)} with the host's rules`);
  }
  return differences.length ? `JSON.parse and the host's rules differ: ${differences.join('; ')}` : null;
}

// The largest reply frame a browser takes from a host.
const MAX_REPLY = 1048576;

// The host's configuration at `file`, read as the host reads it: { stat, port, secret, flavor }, or
// { stat?, error } with the words the host puts after "host not configured: ".
function loadAsHost(file) {
  const { readSmallFile } = require('./files.js');
  const r = readSmallFile(file, MAX_CONFIG_FILE);
  if (r.error === 'ENOENT') return { error: `open ${file}: No such file or directory` };
  if (r.error === 'too large') return { stat: r.stat, error: `read ${file}: larger than ${MAX_CONFIG_FILE} bytes` };
  if (r.error) return { stat: r.stat, error: `read ${file}: ${r.error}` };
  const record = readAsHost(r.data);
  if (record.error) return { stat: r.stat, error: record.error, data: r.data };
  if (record.port <= 0n || record.secret === '') return { stat: r.stat, error: 'config is incomplete', data: r.data };
  return { stat: r.stat, ...record, data: r.data };
}

// The bytes of the host's reply carrying a token of `tokenLength` ASCII letters.
function replyBytes({ port, flavor }, tokenLength) {
  let n = `{"ok":true,"token":"","port":${port}}`.length + tokenLength;
  if (flavor) {
    n += ',"flavor":""'.length;
    for (const ch of flavor) {
      const c = ch.codePointAt(0);
      if (c === 0x22 || c === 0x5c || c === 0x08 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) n += 2;
      else if (c < 0x20 || c === 0x3c || c === 0x3e || c === 0x26 || c === 0x2028 || c === 0x2029) n += 6;
      else n += Buffer.byteLength(ch);
    }
  }
  return n;
}

module.exports = { MAX_CONFIG_FILE, MAX_REPLY, VERSION_KEY, configText, readAsHost, readAsJsonParse, disagreement, loadAsHost,
                   replyBytes };
