// dir_cursor against real directories in a real Node.js. Run once against the shipped addon and
// once against its twin that makes entries through Node-API alone (DIR_CURSOR_ADDON).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import {
  addonPath, shippedAddonPath, twinAddonPath, loadAddon, tempDir, makeDir, makeSocket, fillDir, openFds, readAll,
  listing, namesOf, isCloseOnExec, collectGarbage, iterateAll,
} from './helpers.mjs';

const addon = loadAddon();
const { open } = addon;

function assertError(fn, code, message) {
  assert.throws(fn, (err) => {
    assert.ok(err instanceof Error);
    assert.equal(err.code, code);
    assert.equal(err.message, message);
    assert.deepEqual(Object.keys(err), ['code']);
    return true;
  });
}
const INVALID_FD = ['ERR_INVALID_FD', 'invalid directory fd'];
const NOT_DIRECTORY = ['ERR_NOT_DIRECTORY', 'directory fd is not a directory'];
const CLOSED = ['ERR_CLOSED', 'directory cursor is closed'];
const BUSY = ['ERR_BUSY', 'directory cursor is busy'];
const INVALID_LIMIT = ['ERR_INVALID_LIMIT', 'invalid directory read limit'];

const root = tempDir();
after(() => fs.rmSync(root, { recursive: true, force: true }));

const subdir = (name, entries) => makeDir(root, name, entries);

// Opens a cursor on dir and lets go of the caller's descriptor at once.
function cursorOn(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    return open(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Names that are hard to carry from bytes to strings; on Linux also byte sequences that are not UTF-8.
let awkward = null;
function awkwardDir() {
  if (awkward) return awkward;
  const dir = subdir('awkward');
  const names = [
    'double"quote', "single'quote", 'back\\slash', 'trailing\\', 'ctl\x01\x02\x1f\x7f', 'tab\tnew\nline\rcr',
    'line\u2028para\u2029sep', 'emoji 🙂👍🏽👨‍👩‍👧', 'de\u0301composed', 'pre\u00e9composed', 'U+FEFF\ufeff',
    '\u{10FFFF}plane16', '%s%n{}<>|?*', ' leading and trailing ', '-dash', 'a'.repeat(255),
    '日'.repeat(85), 'é'.repeat(127) + 'x',
  ];
  for (const name of names) {
    assert.ok(Buffer.byteLength(name) <= 255, name);
    fs.writeFileSync(path.join(dir, name), '');
  }
  if (process.platform === 'linux') {
    // Byte sequences that are not UTF-8: a stray continuation, a lone lead byte, a truncated
    // sequence before an ASCII byte, a surrogate half, an overlong slash and a sequence whose
    // last byte is cut off by the end of the name.
    const bytes = [[0x61, 0xff], [0xc3], [0xe6, 0x97, 0x61], [0xed, 0xa0, 0x80], [0xc0, 0xaf],
      [0xf0, 0x9f, 0x99], [0x80, 0x80], [0xf0, 0x9f, 0x99, 0x82, 0x80]];
    for (const b of bytes) fs.writeFileSync(Buffer.concat([Buffer.from(dir + '/'), Buffer.from(b)]), '');
  }
  return (awkward = dir);
}

test('exports only open', () => {
  assert.deepEqual(Object.keys(addon), ['open']);
  assert.equal(typeof open, 'function');
});

describe('open', () => {
  let dirFd, fileFd, fifoFd, server, socketFd, closedFd;
  before(async () => {
    const dir = subdir('open-fixtures', { file: 'file', fifo: 'fifo' });
    dirFd = fs.openSync(dir, 'r');
    fileFd = fs.openSync(path.join(dir, 'file'), 'r');
    fifoFd = fs.openSync(path.join(dir, 'fifo'), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    server = await makeSocket(path.join(dir, 'sock'));
    socketFd = server._handle.fd;
    closedFd = fs.openSync(dir, 'r');
    fs.closeSync(closedFd);
  });
  after(() => {
    for (const fd of [dirFd, fileFd, fifoFd]) fs.closeSync(fd);
    server.close();
  });

  test('refuses what is not a descriptor number, leaving nothing open', () => {
    const before = openFds();
    const cases = [[], ['3'], [3n], [NaN], [-1], [1.5], [-0.5], [2147483648], [Infinity], [-Infinity],
      [null], [undefined], [{}], [true]];
    for (const args of cases) assertError(() => open(...args), ...INVALID_FD);
    assert.deepEqual(openFds(), before);
  });

  test('refuses descriptors that are not open on a directory, leaving nothing open', () => {
    const before = openFds();
    const cases = { file: fileFd, fifo: fifoFd, socket: socketFd, closed: closedFd, 'no such number': 2147483647 };
    for (const [what, fd] of Object.entries(cases)) {
      assert.equal(typeof fd, 'number', what);
      assertError(() => open(fd), ...NOT_DIRECTORY);
    }
    assert.deepEqual(openFds(), before);
  });

  test('takes its own close-on-exec descriptor and ignores extra arguments', () => {
    const before = openFds();
    const cursor = open(dirFd, 'extra', 42);
    const added = openFds().filter((fd) => !before.includes(fd));
    assert.equal(added.length, 1);
    assert.notEqual(isCloseOnExec(added[0]), false, 'the cursor descriptor should be close-on-exec');
    cursor.close();
    assert.deepEqual(openFds(), before);
    assert.ok(fs.fstatSync(dirFd).isDirectory(), "caller's descriptor untouched");
  });

  // O_PATH (Linux): a descriptor for search only. Where the user may read the directory, the
  // cursor reopens it and lists; where the user may only search it (0711, another owner), nothing
  // can list it, so open refuses at once instead of giving a cursor whose every read fails.
  test('a search-only descriptor lists where the directory is readable, and is refused where not', {
    skip: process.platform !== 'linux' && 'O_PATH is Linux only',
  }, async (t) => {
    const O_PATH = 0o10000000;
    const dir = subdir('search-only', { inside: 'file' });
    const fd = fs.openSync(dir, O_PATH | fs.constants.O_DIRECTORY);
    try {
      const cursor = open(fd);
      assert.deepEqual(namesOf(await readAll(cursor)), ['inside']);
      cursor.close();
    } finally {
      fs.closeSync(fd);
    }
    if (process.getuid() !== 0) return t.skip('not root: the unreadable case needs a child run as nobody');
    // The fixture root is 0700; the child needs to search it.
    fs.chmodSync(root, 0o711);
    fs.chmodSync(dir, 0o711);
    const script = `
      const fs = require('node:fs');
      const { open } = require(${JSON.stringify(addonPath)});
      const count = () => fs.readdirSync('/proc/self/fd').length;
      let plain;
      try { fs.openSync(${JSON.stringify(dir)}, 'r'); plain = 'opened'; } catch (err) { plain = err.code; }
      const fd = fs.openSync(${JSON.stringify(dir)}, ${O_PATH | fs.constants.O_DIRECTORY});
      const before = count();
      let got;
      try { open(fd).close(); got = 'listed'; } catch (err) { got = { code: err.code, message: err.message }; }
      console.log(JSON.stringify({ plain, got, leaked: count() - before }));`;
    const child = spawnSync(process.execPath, ['-e', script], { uid: 65534, gid: 65534, encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), {
      plain: 'EACCES', got: { code: 'ERR_INVALID_FD', message: 'invalid directory fd' }, leaked: 0,
    });
  });

  test('-0 is descriptor 0', () => {
    const dir = subdir('minus-zero', { only: 'file' });
    const stdinFd = fs.openSync(dir, 'r');
    try {
      const script = `
        const { open } = require(${JSON.stringify(addonPath)});
        const cursor = open(-0);
        cursor.read(8).then((batch) => { console.log(JSON.stringify(batch)); cursor.close(); });`;
      const child = spawnSync(process.execPath, ['-e', script], { stdio: [stdinFd, 'pipe', 'pipe'], encoding: 'utf8' });
      assert.equal(child.status, 0, child.stderr);
      assert.deepEqual(JSON.parse(child.stdout), {
        entries: [{ name: 'only', directory: false, symlink: false, file: true }], eof: true,
      });
    } finally {
      fs.closeSync(stdinFd);
    }
  });
});

describe('cursor object', () => {
  test('is a plain object with fixed, enumerable read and close', () => {
    const cursor = cursorOn(root);
    assert.equal(Object.getPrototypeOf(cursor), Object.prototype);
    assert.deepEqual(Object.keys(cursor), ['read', 'close']);
    const { read, close } = cursor;
    for (const key of ['read', 'close']) {
      const d = Object.getOwnPropertyDescriptor(cursor, key);
      assert.equal(typeof d.value, 'function');
      assert.deepEqual([d.enumerable, d.writable, d.configurable], [true, false, false]);
      assert.throws(() => { cursor[key] = () => {}; }, TypeError);
      assert.equal(Reflect.set(cursor, key, 1), false);
      assert.equal(Reflect.deleteProperty(cursor, key), false);
    }
    assert.equal(cursor.read, read);
    assert.equal(cursor.close, close);
    cursor.close();
  });

  test('close twice returns undefined both times; a closed cursor refuses to read', () => {
    const cursor = cursorOn(root);
    assert.equal(cursor.close(), undefined);
    assert.equal(cursor.close('ignored'), undefined);
    for (const limit of [1, 0, 'x']) assertError(() => cursor.read(limit), ...CLOSED);
    assertError(() => cursor.read(), ...CLOSED);
  });

  test('methods called on anything but a cursor report a closed cursor', async () => {
    const cursor = cursorOn(root);
    const other = cursorOn(root);
    const iterator = other[Symbol.asyncIterator]();
    for (const receiver of [{}, Object.create(cursor), [], () => {}, 5, 'str', undefined, null, iterator]) {
      assertError(() => cursor.close.call(receiver), ...CLOSED);
      assertError(() => cursor.read.call(receiver, 1), ...CLOSED);
      assertError(() => cursor[Symbol.asyncIterator].call(receiver), ...CLOSED);
    }
    await iterator.return();
    cursor.close();
  });

  test("methods act on their receiver, not on the cursor they came from", async () => {
    const a = cursorOn(subdir('receiver-a', { a: 'file' }));
    const b = cursorOn(subdir('receiver-b', { b: 'file' }));
    assert.deepEqual((await a.read.call(b, 8)).entries.map((e) => e.name), ['b']);
    a.close.call(b);
    assertError(() => b.read(1), ...CLOSED);
    assert.deepEqual((await a.read(8)).entries.map((e) => e.name), ['a']);
    a.close();
  });
});

describe('read', () => {
  test('refuses limits outside 1..128 or not integral, and takes 1 and 128', async () => {
    const cursor = cursorOn(subdir('limits', { x: 'file' }));
    for (const args of [[], [0], [129], [1.5], [NaN], [-1], [Infinity], ['1'], [1n], [null], [undefined], [{}]]) {
      assertError(() => cursor.read(...args), ...INVALID_LIMIT);
    }
    assert.deepEqual(await cursor.read(1, 'ignored'), { entries: [{ name: 'x', directory: false, symlink: false, file: true }], eof: false });
    assert.deepEqual(await cursor.read(128), { entries: [], eof: true });
    cursor.close();
  });

  test('a pending read makes read and close refuse with ERR_BUSY, even with a bad limit', async () => {
    const cursor = cursorOn(subdir('busy', { a: 'file', b: 'file' }));
    const pending = cursor.read(128);
    assert.ok(pending instanceof Promise);
    for (const limit of [1, 0, 'x']) assertError(() => cursor.read(limit), ...BUSY);
    assertError(() => cursor.close(), ...BUSY);
    const batch = await pending;
    assert.deepEqual(batch.entries.map((e) => e.name).sort(), ['a', 'b']);
    assert.equal(batch.eof, true);
    assert.equal(cursor.close(), undefined);
  });

  test("the cursor is idle inside the promise's handlers", async () => {
    const cursor = cursorOn(subdir('handlers', { a: 'file', b: 'file' }));
    const second = await cursor.read(1).then(() => cursor.read(1));
    assert.equal(second.entries.length, 1);
    await cursor.read(1).then(() => assert.equal(cursor.close(), undefined));
    assertError(() => cursor.read(1), ...CLOSED);
  });

  test('result and entry objects: property order and ordinary data properties', async () => {
    const cursor = cursorOn(subdir('shape', { f: 'file' }));
    const result = await cursor.read(4);
    cursor.close();
    assert.deepEqual(Object.keys(result), ['entries', 'eof']);
    assert.ok(Array.isArray(result.entries));
    const [entry] = result.entries;
    assert.deepEqual(Object.keys(entry), ['name', 'directory', 'symlink', 'file']);
    assert.equal(Object.getPrototypeOf(entry), Object.prototype);
    for (const obj of [result, entry]) {
      for (const d of Object.values(Object.getOwnPropertyDescriptors(obj))) {
        assert.deepEqual([d.writable, d.enumerable, d.configurable, 'get' in d], [true, true, true, false]);
      }
    }
    entry.name = 'changed';
    delete entry.file;
    assert.deepEqual(entry, { name: 'changed', directory: false, symlink: false });
  });

  test("results, read or iterated, do not depend on the application's globals or setters", () => {
    const dir = subdir('globals', { f: 'file', d: 'dir' });
    // Builtins replaced, and setters for every key of a result put on Object.prototype, before the
    // first read: the results still hold own data properties with the right values.
    const script = `
      const { open } = require(${JSON.stringify(addonPath)});
      const fs = require('node:fs');
      const fd = fs.openSync(${JSON.stringify(dir)}, 'r');
      const cursor = open(fd);
      const iterated = open(fd);
      const saved = { Array, Object, string: { ...Object.getOwnPropertyDescriptors(String.prototype) } };
      process.stdout;  // made before the globals change under it
      const keys = ['entries', 'eof', 'name', 'directory', 'symlink', 'file'];
      for (const key of keys) {
        Object.defineProperty(Object.prototype, key, { set() { throw new Error('setter ran'); }, get() { return 'inherited'; }, configurable: true });
      }
      String.prototype.charCodeAt = String.prototype.slice = String.prototype.split = String.prototype.indexOf = () => { throw new Error('patched'); };
      String.prototype[Symbol.split] = () => ['patched'];
      Function.prototype.call = Function.prototype.bind = () => { throw new Error('patched'); };
      globalThis.Array = globalThis.Object = null;
      const restore = () => {
        globalThis.Array = saved.Array;
        globalThis.Object = saved.Object;
        for (const key of keys) delete saved.Object.prototype[key];
        delete String.prototype[Symbol.split];
        saved.Object.defineProperties(String.prototype, saved.string);
      };
      cursor.read(8).then(async (batch) => {
        const entries = [];
        for await (const entry of iterated) entries.push(entry);
        restore();
        const own = (o) => Reflect.ownKeys(o).filter((k) => k !== 'length');
        const sameIterated = JSON.stringify(entries) === JSON.stringify(batch.entries);
        process.stdout.write(JSON.stringify({ keys: own(batch), entries: batch.entries.map((e) => [own(e), e.name, e.directory, e.symlink, e.file]), eof: batch.eof, sameIterated }));
      }, (err) => { restore(); process.stdout.write('rejected ' + err.message); });`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    const got = JSON.parse(child.stdout);
    assert.deepEqual(got.keys, ['entries', 'eof']);
    assert.equal(got.eof, true);
    assert.equal(got.sameIterated, true, 'a for await loop lists the same');
    const order = ['name', 'directory', 'symlink', 'file'];
    assert.deepEqual(got.entries.sort((a, b) => a[1].localeCompare(b[1])),
      [[order, 'd', true, false, false], [order, 'f', false, false, true]]);
  });

  test("awkward names come out as Node's own listing gives them", async () => {
    const dir = awkwardDir();
    const expected = fs.readdirSync(dir);
    for (const limit of [1, 7, 128]) {
      const cursor = cursorOn(dir);
      const got = namesOf(await readAll(cursor, limit));
      cursor.close();
      assert.deepEqual(got.sort(), [...expected].sort(), `limit ${limit}`);
    }
  });

  test('batches stop at the limit without reading ahead; the end repeats for ever', async () => {
    // [entries in the directory, limit, entry counts of the batches up to and including eof]
    const cases = [
      [0, 1, [0]],
      [5, 5, [5, 0]],
      [6, 3, [3, 3, 0]],
      [7, 3, [3, 3, 1]],
      [3, 1, [1, 1, 1, 0]],
      [256, 128, [128, 128, 0]],
      [300, 128, [128, 128, 44]],
    ];
    for (const [n, limit, counts] of cases) {
      const dir = subdir(`batches-${n}-${limit}`);
      fillDir(dir, n);
      const cursor = cursorOn(dir);
      const batches = await readAll(cursor, limit);
      const label = `${n} entries, limit ${limit}`;
      assert.deepEqual(batches.map((b) => b.entries.length), counts, label);
      assert.deepEqual(batches.map((b) => b.eof), counts.map((_, i) => i === counts.length - 1), label);
      const names = batches.flatMap((b) => b.entries.map((e) => e.name));
      assert.equal(new Set(names).size, n, label);
      assert.deepEqual(names.sort(), fs.readdirSync(dir).sort(), label);
      for (let i = 0; i < 3; i++) assert.deepEqual(await cursor.read(limit), { entries: [], eof: true }, label);
      cursor.close();
    }
  });

  test('names and types as the directory holds them', async () => {
    const long = 'L'.repeat(255);
    const dir = subdir('kinds', {
      file: 'file', sub: 'dir', '.profile': 'file', '...': 'file', [long]: 'file', fifo: 'fifo',
      'dir-link': ['symlink', 'sub'], 'file-link': ['symlink', 'file'], dangling: ['symlink', 'nowhere'],
      'é日本🙂': 'file', 'naïve dir': 'dir', 'sp ace\ttab\nnl': 'file',
    });
    const server = await makeSocket(path.join(dir, 'sock'));
    try {
      const cursor = cursorOn(dir);
      const got = listing(await readAll(cursor));
      cursor.close();
      assert.deepEqual(got, {
        file: 'file', sub: 'dir', '.profile': 'file', '...': 'file', [long]: 'file', fifo: 'other',
        'dir-link': 'symlink', 'file-link': 'symlink', dangling: 'symlink',
        'é日本🙂': 'file', 'naïve dir': 'dir', 'sp ace\ttab\nnl': 'file', sock: 'other',
      });
    } finally {
      server.close();
    }
  });
});

// Where every name of a batch, or of a piece of an iteration, is ASCII, names are made the cheap way;
// one name that is not must bring the slow way to all of them, wherever it stands.
describe('names beyond ASCII, read and iterated', () => {
  // Two-, three- and four-byte UTF-8 at either end of a name; on Linux also bytes that are not
  // UTF-8 (a stray byte, a truncated sequence, and a sequence cut off by the end of the name).
  const odd = [
    'é', 'x-é', '日本', 'x日', '🙂', '🙂x',
    ...(process.platform === 'linux' ? [[0x61, 0xff], [0xc3], [0xe6, 0x97, 0x61], [0xf0, 0x9f, 0x99]] : []),
  ].map((n) => Buffer.from(n));
  const shown = (bytes) => bytes.toString();  // as Node's own listing decodes names

  function dirOf(name, names) {
    const dir = subdir(name);
    for (const b of names) fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), b]), '');
    return dir;
  }
  async function bothWays(dir, limit = 128) {
    const cursor = cursorOn(dir);
    const batches = await readAll(cursor, limit);
    cursor.close();
    const iterated = await iterateAll(cursorOn(dir));
    assert.equal(iterated.error, null);
    return { batches: batches.map((b) => namesOf([b])), iterated: iterated.entries.map((e) => e.name) };
  }

  test('batches and chunks mixing ASCII and other names list them as Node does', async () => {
    const ascii = Array.from({ length: 40 }, (_, i) => Buffer.from(`plain-${i}`));
    const dir = dirOf('mixed', [...ascii, ...odd]);
    const expected = fs.readdirSync(dir).sort();
    assert.equal(expected.length, ascii.length + odd.length);
    for (const limit of [128, 5]) {
      const { batches, iterated } = await bothWays(dir, limit);
      assert.deepEqual(batches.flat().sort(), expected, `limit ${limit}`);
      assert.deepEqual(iterated.sort(), expected);
    }
  });

  test('a name beyond ASCII that ends its batch or chunk is made as UTF-8 too', async () => {
    for (const [k, bytes] of odd.entries()) {
      const label = JSON.stringify([...bytes]);
      const dir = dirOf(`last-${k}`, [...Array.from({ length: 12 }, (_, i) => Buffer.from(`p${i}`)), bytes]);
      // Whatever follows the odd name in the directory's own order goes, so that it comes last.
      const cursor = cursorOn(dir);
      const order = namesOf(await readAll(cursor));
      cursor.close();
      for (const name of order.slice(order.indexOf(shown(bytes)) + 1)) fs.unlinkSync(path.join(dir, name));
      const kept = order.slice(0, order.indexOf(shown(bytes)) + 1);
      const { batches, iterated } = await bothWays(dir);
      assert.deepEqual(batches[0], kept, label);
      assert.deepEqual(iterated, kept, label);
      assert.deepEqual([...kept].sort(), fs.readdirSync(dir).sort(), label);
    }
  });
});

describe('for await', () => {
  // Lists dir through read(128) and through a for await loop, each on a cursor of its own.
  async function bothWays(dir) {
    const cursor = cursorOn(dir);
    const read = (await readAll(cursor)).flatMap((b) => b.entries);
    cursor.close();
    return { read, iterated: await iterateAll(cursorOn(dir)) };
  }

  test('yields the entries read() gives, in the same order, and then closes the cursor', async () => {
    const kinds = subdir('iterate-kinds', {
      file: 'file', sub: 'dir', fifo: 'fifo', 'dir-link': ['symlink', 'sub'], '.hidden': 'file', '...': 'dir',
    });
    const empty = subdir('iterate-empty');
    // Enough entries for several trips of growing size, and names long enough to fill a trip's room.
    const many = subdir('iterate-many');
    fillDir(many, 5000);
    for (let i = 0; i < 1200; i++) fs.writeFileSync(path.join(many, `${'n'.repeat(240)}${i}`), '');
    for (const dir of [awkwardDir(), kinds, empty, many]) {
      const { read, iterated } = await bothWays(dir);
      assert.equal(iterated.error, null, dir);
      assert.deepEqual(iterated.entries, read, dir);
      assert.deepEqual(iterated.entries.map((e) => e.name).sort(), fs.readdirSync(dir).sort(), dir);
      for (const entry of iterated.entries) assert.deepEqual(Object.keys(entry), ['name', 'directory', 'symlink', 'file']);
    }
  });

  test('goes on from where read() left off', async () => {
    const dir = subdir('iterate-after-read');
    fillDir(dir, 300);
    const cursor = cursorOn(dir);
    const first = await cursor.read(7);
    const rest = (await iterateAll(cursor)).entries;
    assert.deepEqual([...first.entries, ...rest].map((e) => e.name).sort(), fs.readdirSync(dir).sort());
  });

  test('every way out of the loop closes the cursor and, once its trip is back, the descriptor', async () => {
    const dir = subdir('iterate-exits');
    fillDir(dir, 2000);
    const ways = {
      async done(cursor) {
        for await (const entry of cursor) assert.ok(entry.name);
      },
      async break(cursor) {
        for await (const entry of cursor) if (entry) break;
      },
      async return(cursor) {
        const first = async () => {
          for await (const entry of cursor) return entry;
        };
        assert.ok((await first()).name);
      },
      async throw(cursor) {
        await assert.rejects(async () => {
          for await (const entry of cursor) if (entry.name.startsWith('f001')) throw new Error('body');
        }, /body/);
      },
      async 'return() called directly'(cursor) {
        const it = cursor[Symbol.asyncIterator]();
        await it.next();
        assert.deepEqual(await it.return(42), { value: 42, done: true });
        assert.deepEqual(await it.next(), { value: undefined, done: true });
      },
    };
    for (const [way, leave] of Object.entries(ways)) {
      const before = openFds();
      const cursor = cursorOn(dir);
      const [own] = openFds().filter((n) => !before.includes(n));
      await leave(cursor);
      assertError(() => cursor.read(1), ...CLOSED);
      assertError(() => cursor[Symbol.asyncIterator](), ...CLOSED);
      assert.equal(cursor.close(), undefined, way);
      assert.ok(await collectGarbage(() => !openFds().includes(own), 200), `${way}: descriptor still open`);
    }
  });

  test('the iteration owns the cursor until it ends', async () => {
    const dir = subdir('iterate-owns');
    fillDir(dir, 1000);
    const cursor = cursorOn(dir);
    const it = cursor[Symbol.asyncIterator]();
    assertError(() => cursor.read(1), ...BUSY);
    assertError(() => cursor[Symbol.asyncIterator](), ...BUSY);
    // Steps asked for at once are answered in order.
    const steps = await Promise.all([it.next(), it.next(), it.next()]);
    assert.deepEqual(steps.map((s) => s.done), [false, false, false]);
    assert.equal(new Set(steps.map((s) => s.value.name)).size, 3);
    assertError(() => cursor.read(1), ...BUSY);
    // close() ends it: what the iterator still holds is dropped, and the next step is refused.
    assert.equal(cursor.close(), undefined);
    await assert.rejects(it.next(), (err) => err.code === CLOSED[0] && err.message === CLOSED[1]);
    assert.deepEqual(await it.next(), { value: undefined, done: true });
    assertError(() => cursor.read(1), ...CLOSED);

    // A pending read keeps an iteration from starting.
    const reading = cursorOn(dir);
    const pending = reading.read(1);
    assertError(() => reading[Symbol.asyncIterator](), ...BUSY);
    await pending;
    reading.close();
  });

  test('close() is also Symbol.asyncDispose and Symbol.dispose, not enumerable', async () => {
    const cursor = cursorOn(subdir('iterate-dispose', { a: 'file' }));
    for (const symbol of [Symbol.asyncDispose, Symbol.dispose, Symbol.asyncIterator]) {
      if (symbol === undefined) continue;
      const d = Object.getOwnPropertyDescriptor(cursor, symbol);
      assert.deepEqual([typeof d.value, d.enumerable, d.writable, d.configurable], ['function', false, false, false]);
    }
    assert.deepEqual(Object.keys(cursor), ['read', 'close']);
    if (Symbol.asyncDispose !== undefined) assert.equal(cursor[Symbol.asyncDispose], cursor.close);
    if (Symbol.dispose !== undefined) assert.equal(cursor[Symbol.dispose], cursor.close);
    cursor.close();
  });

  let awaitUsing = null;
  try {
    awaitUsing = new Function('cursor', 'return (async () => { await using c = cursor; for await (const e of c) return e; })();');
  } catch {
    // this runtime's parser has no `await using` yet
  }
  test('await using closes the cursor', { skip: !awaitUsing && 'this runtime cannot parse `await using`' }, async () => {
    const cursor = cursorOn(subdir('iterate-await-using', { a: 'file', b: 'file' }));
    assert.ok((await awaitUsing(cursor)).name);
    assertError(() => cursor.read(1), ...CLOSED);
  });

  test('a cursor dropped mid-iteration is collected and its descriptor closed', async () => {
    const dir = subdir('iterate-dropped');
    fillDir(dir, 3000);
    const before = openFds();
    await (async () => {
      for (let i = 0; i < 4; i++) {
        const it = cursorOn(dir)[Symbol.asyncIterator]();
        for (let k = 0; k < 100; k++) await it.next();
      }
    })();
    const owned = openFds().filter((n) => !before.includes(n));
    assert.equal(owned.length, 4);
    const stillOpen = () => openFds().filter((n) => owned.includes(n));
    assert.ok(await collectGarbage(() => stillOpen().length === 0, 200), `still open: ${stillOpen()}`);
  });
});

test('both ways of making entries give identical batches', { skip: !twinAddonPath && 'twin addon not built' }, async () => {
  const dir = subdir('both-ways', {
    file: 'file', sub: 'dir', fifo: 'fifo', link: ['symlink', 'sub'], 'q"\\\u2028🙂': 'file', ['ü'.repeat(127)]: 'dir',
  });
  if (process.platform === 'linux') fs.writeFileSync(Buffer.concat([Buffer.from(dir + '/'), Buffer.from([0x61, 0xe6, 0x97])]), '');
  fillDir(dir, 200);
  const listWith = async (file, limit) => {
    const fd = fs.openSync(dir, 'r');
    const cursor = loadAddon(file).open(fd);
    fs.closeSync(fd);
    const batches = await readAll(cursor, limit);
    cursor.close();
    return batches;
  };
  for (const limit of [1, 5, 128]) {
    const viaScript = await listWith(shippedAddonPath, limit);
    assert.equal(viaScript.reduce((n, b) => n + b.entries.length, 0), 206 + (process.platform === 'linux'));
    assert.deepEqual(await listWith(twinAddonPath, limit), viaScript, `limit ${limit}`);
  }
});

describe('descriptors', () => {
  test('the caller may close its descriptor right after open', async () => {
    const dir = subdir('caller-closes', { a: 'file', b: 'dir' });
    const cursor = cursorOn(dir);
    assert.deepEqual(listing(await readAll(cursor, 1)), { a: 'file', b: 'dir' });
    cursor.close();
  });

  test('cursors on one descriptor each list the whole directory, however they are read', async () => {
    const dir = subdir('two-cursors');
    fillDir(dir, 300);
    const all = fs.readdirSync(dir).sort();
    // Each plan reads two cursors opened on one descriptor: [limit of a, limit of b, order].
    const plans = [
      [128, 128, 'one after the other'],
      [1, 1, 'alternately'],
      [7, 128, 'alternately'],
      [128, 3, 'alternately'],
    ];
    for (const [limitA, limitB, order] of plans) {
      const label = `${limitA}/${limitB} ${order}`;
      const fd = fs.openSync(dir, 'r');
      const before = openFds();
      const a = open(fd);
      const b = open(fd);
      assert.equal(openFds().filter((n) => !before.includes(n)).length, 2, label);
      const got = { a: [], b: [] };
      if (order === 'one after the other') {
        got.a = namesOf(await readAll(a, limitA));
        a.close();
        got.b = namesOf(await readAll(b, limitB));
      } else {
        let [doneA, doneB] = [false, false];
        while (!doneA || !doneB) {
          if (!doneA) { const batch = await a.read(limitA); got.a.push(...batch.entries.map((e) => e.name)); doneA = batch.eof; }
          if (!doneB) { const batch = await b.read(limitB); got.b.push(...batch.entries.map((e) => e.name)); doneB = batch.eof; }
        }
        a.close();
      }
      b.close();
      assert.deepEqual(got.a.sort(), all, `${label}: a`);
      assert.deepEqual(got.b.sort(), all, `${label}: b`);
      assert.deepEqual(openFds(), before, label);
      fs.closeSync(fd);
    }
  });

  test('a cursor opened mid-listing of another starts at the beginning; closing one leaves the other', async () => {
    const dir = subdir('mid-listing');
    fillDir(dir, 10);
    const fd = fs.openSync(dir, 'r');
    const first = open(fd);
    assert.equal((await first.read(4)).entries.length, 4);
    const second = open(fd);
    first.close();
    assert.deepEqual(namesOf(await readAll(second)).sort(), fs.readdirSync(dir).sort());
    second.close();
    fs.closeSync(fd);
  });

  test('collecting a cursor dropped without close closes its descriptor', async () => {
    const dir = subdir('dropped', { a: 'file' });
    const before = openFds();
    (() => {
      for (let i = 0; i < 4; i++) cursorOn(dir);
    })();
    const owned = openFds().filter((n) => !before.includes(n));
    assert.equal(owned.length, 4);
    const stillOpen = () => openFds().filter((n) => owned.includes(n));
    assert.ok(await collectGarbage(() => stillOpen().length === 0), `still open: ${stillOpen()}`);
  });

  test('a dropped cursor with a read pending stays alive until the read completes', async () => {
    const dir = subdir('dropped-reading');
    fillDir(dir, 500);
    const before = openFds();
    const pending = [];
    for (let i = 0; i < 4; i++) pending.push(cursorOn(dir).read(128));
    const owned = openFds().filter((n) => !before.includes(n));
    globalThis.gc();
    for (const p of pending) assert.equal((await p).entries.length, 128);
    const stillOpen = () => openFds().filter((n) => owned.includes(n));
    assert.ok(await collectGarbage(() => stillOpen().length === 0), `still open: ${stillOpen()}`);
  });
});

test('terminating a worker with reads and trips in flight neither crashes nor leaks descriptors', async () => {
  const dir = subdir('worker');
  fillDir(dir, 3000);
  const before = openFds();
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const { open } = require(workerData.addonPath);
    const fd = fs.openSync(workerData.dir, 'r');
    const cursors = [open(fd), open(fd)];
    const iterated = open(fd);
    fs.closeSync(fd);
    let started = false;
    for (const c of cursors) {
      (async function loop() {
        for (;;) {
          const p = c.read(128);
          if (!started) { started = true; parentPort.postMessage('reading'); }
          if ((await p).eof) { c.close(); return; }
        }
      })();
    }
    (async () => { for await (const entry of iterated); })();`;
  for (let i = 0; i < 10; i++) {
    const worker = new Worker(code, { eval: true, workerData: { addonPath, dir } });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
  }
  const cursor = cursorOn(dir);
  assert.equal((await readAll(cursor)).reduce((n, b) => n + b.entries.length, 0), 3000);
  cursor.close();
  assert.deepEqual(openFds().filter((n) => !before.includes(n)), []);
});
