// The host package's reading of the configuration against the built host's own: each generated
// configuration is put beside a hard link of the host, the host is run for a token against a
// loopback pairing server, and its reply (and what the server received) must be what the package's
// loadAsHost and replyBytes predict: the same refusal word for word, or the same port, secret and
// flavor, and the same reply length.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { tokenRequest, runHost, httpServer } from './host-run.mjs';

const require = createRequire(import.meta.url);
const { loadAsHost, replyBytes, systemReason, MAX_CONFIG_FILE, MAX_REPLY_FRAME } = require('../package/config.js');

const HOST_BIN = process.env.OSTRANE_HOST_BIN;
assert.ok(HOST_BIN, 'OSTRANE_HOST_BIN must name the built host');
const STRERROR_TEXT = process.env.OSTRANE_STRERROR_TEXT;
const TOKEN = 'tok';
// Host runs at once: enough to keep both cores busy while others wait on their pairing exchange.
const PARALLEL = 8;

let root;
let hostCopy;
let links = 0;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'host-config-'));
  // One copy beside the cases, so that every case can be a hard link of it with its own .json.
  hostCopy = path.join(root, 'host');
  fs.copyFileSync(HOST_BIN, hostCopy);
  fs.chmodSync(hostCopy, 0o755);
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

// Runs the host for a token: its reply payload, or a failure when it gives no single whole frame.
async function hostReply(exe) {
  // A host that hangs fails its case instead of the whole run.
  const r = await runHost(exe, tokenRequest, { killAfter: 60000 });
  if (!r.framed) throw new Error(`no whole reply frame (exit ${r.code}, ${r.signal}): ${r.stderr.slice(0, 500)}`);
  return r.raw.subarray(4);
}

// A loopback pairing server that grants a token (TOKEN until `grant` names another) and keeps every
// request body it receives.
async function pairingServer() {
  const bodies = [];
  let token = TOKEN;
  const server = await httpServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      bodies.push(Buffer.concat(parts).toString('utf8'));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ token }));
    });
  });
  return {
    ...server,
    bodies,
    grant: (t) => {
      token = t;
    },
  };
}

// The reply payload parsed, its port kept exact (it may be beyond what a double holds).
function parseReply(payload) {
  const text = payload.toString('utf8');
  const reply = JSON.parse(text);
  const port = /^\{"ok":(?:true|false)(?:,"token":"[^"]*")?,"port":(\d+)/.exec(text);
  if (port) reply.port = BigInt(port[1]);
  return reply;
}

// The reply the host must give for what loadAsHost read, when the pairing server at serverPort
// grants `token`: as the host, a reply longer than a frame may be becomes "reply too large to
// send", without the flavor when even that is too long.
function expectedReply(js, serverPort, token = TOKEN) {
  if (js.error) return { ok: false, error: `host not configured: ${js.error}` };
  const reply = js.port === BigInt(serverPort)
    ? { ok: true, token, port: js.port, flavor: js.flavor }
    : { ok: false, port: js.port, error: 'desktop app is not running', flavor: js.flavor };
  const standIn = { ok: false, port: js.port, error: 'reply too large to send', flavor: js.flavor };
  const fitting = [reply, standIn, { ...standIn, flavor: '' }].find((r) => replyBytes(r) <= MAX_REPLY_FRAME);
  if (fitting.flavor === '') delete fitting.flavor;
  return fitting;
}

// A fresh hard link of the host (named `name` when given) and the path of its configuration.
function placeHost(name) {
  const dir = path.join(root, `c${links++}`);
  fs.mkdirSync(dir);
  const exe = path.join(dir, name ?? 'ostrane-native-host');
  fs.linkSync(hostCopy, exe);
  return { exe, config: `${exe}.json` };
}

// Runs one case: `make(configPath, serverPort)` puts the configuration in place. Returns what
// differs between the host and the package, or null.
async function differs(make, { name, token = TOKEN, check } = {}) {
  const server = await pairingServer();
  try {
    const { exe, config } = placeHost(name);
    await make(config, server.port);
    const js = loadAsHost(config);
    // A token may be made to measure for what was read.
    if (typeof token === 'function') token = token(js);
    server.grant(token);
    const payload = await hostReply(exe);
    const got = parseReply(payload);
    const want = expectedReply(js, server.port, token);
    const problems = [];
    try {
      assert.deepEqual(got, want);
    } catch {
      problems.push(`the host replied ${payload.toString('utf8').slice(0, 300)}; the package predicts ` +
        `${JSON.stringify(want, (k, v) => (typeof v === 'bigint' ? `${v}` : v)).slice(0, 300)}`);
    }
    const missed = check?.(got);
    if (missed) problems.push(missed);
    if (payload.length !== replyBytes(got)) problems.push(`reply of ${payload.length} bytes, replyBytes says ${replyBytes(got)}`);
    const reached = !js.error && js.port === BigInt(server.port);
    if (server.bodies.length !== (reached ? 1 : 0)) problems.push(`the pairing server received ${server.bodies.length} requests`);
    else if (reached && JSON.parse(server.bodies[0]).secret !== js.secret) {
      problems.push(`the pairing server received the secret ${JSON.stringify(JSON.parse(server.bodies[0]).secret).slice(0, 100)}, ` +
        `the package read ${JSON.stringify(js.secret).slice(0, 100)}`);
    }
    return problems.length ? problems.join('; ') : null;
  } finally {
    await server.close();
  }
}

// Runs every case, PARALLEL at a time, and fails naming each case where the two differ.
async function runAll(cases) {
  const faults = [];
  let next = 0;
  await Promise.all(Array.from({ length: PARALLEL }, async () => {
    while (next < cases.length) {
      const [label, make, options] = cases[next++];
      const fault = await differs(make, options).catch((e) => e.message);
      if (fault) faults.push(`${label}: ${fault}`);
    }
  }));
  assert.deepEqual(faults, [], `${faults.length} of ${cases.length} cases differ:\n${faults.join('\n')}`);
}

// A configuration's bytes from a latin1 text (so that any byte can be written as \xNN) in which
// "@P" stands for the pairing server's port.
const text = (t) => (file, port) => fs.writeFileSync(file, Buffer.from(t.replaceAll('@P', String(port)), 'latin1'));
const utf8 = (s) => Buffer.from(s, 'utf8').toString('latin1');
const label = (t) => JSON.stringify(t.length > 80 ? `${t.slice(0, 60)}…(${t.length} bytes)` : t);

// The generated table: each form in each place it can stand.
function generatedCases() {
  const texts = [];
  const add = (t) => texts.push(t);

  // Keys: letter case, escapes, near misses.
  for (const k of ['port', 'PORT', 'Port', 'pOrT', '\\u0070ort', '\\u0050ORT', 'po\\u0072t', 'ports', 'port ', ' port', 'port\\u0000',
    utf8('pört'), 'p\xffrt', '']) add(`{"${k}":@P,"secret":"s"}`);
  for (const k of ['secret', 'SECRET', 'Secret', '\\u0053ecret', 'secret\\u0000', utf8('ſecret')]) add(`{"port":@P,"${k}":"s1"}`);
  for (const k of ['flavor', 'FLAVOR', 'Flavor', 'flavour', 'flavor ', 'fla\\u0000vor', utf8('flavör'), 'flavo\xff']) {
    add(`{"port":@P,"secret":"s","${k}":"f"}`);
  }

  // Repeated keys and null members.
  for (const t of ['{"port":1,"secret":"a","port":@P,"secret":"b"}', '{"port":@P,"port":null,"secret":"s"}',
    '{"secret":"s","port":@P,"PORT":-5}', '{"port":@P,"secret":"s","secret":""}', '{"port":@P,"secret":"s","Secret":null}',
    '{"port":@P,"secret":"s","flavor":"a","FLAVOR":"b","Flavor":null}', '{"port":@P,"secret":"s","port":"x"}',
    '{"port":@P,"secret":"s","secret":1}', '{"x":1,"x":{"y":2},"port":@P,"secret":"s"}', '{"port":null,"secret":"s"}',
    '{"port":@P,"secret":null}', '{"port":@P,"secret":"s","flavor":null}', '{"port":@P,"secret":"s","x":null}']) add(t);

  // Numbers: as the port, in a skipped member, and where text belongs.
  const numbers = ['@P', '@P.0', '@Pe0', '@PE+0', '@Pe-0', '-@P', '0', '-0', '-0.0', '0.0', '00', '01', '0@P', '+@P', '@P.', '.5',
    '1e', '1e+', '1E-', '-', '--1', '0x10', 'NaN', 'Infinity', '-Infinity', '1 2', '1.5', '-1', '65536', '70000', '4294967296',
    '9223372036854775807', '9223372036854775808', '-9223372036854775808', '-9223372036854775809', '18446744073709551616',
    '99999999999999999999999999', '000000000000000000000000000000000000009', '1.7976931348623157e309', '-0e0', '5e-324'];
  for (const v of numbers) {
    add(`{"port":${v},"secret":"s"}`);
    add(`{"x":${v},"port":@P,"secret":"s"}`);
    add(`{"port":@P,"secret":${v}}`);
  }

  // Values of other types where a port or a text belongs, and broken literals.
  for (const v of ['"@P"', '"x', 'true', 'false', 'tru', 'fals', 'nul', 'nulll', 'Null', 'True', '{}', '[]', '[@P]', '{"p":@P}',
    '{"a"}', '[1,', '"a" "b"', 't', 'f', 'n']) {
    add(`{"port":${v},"secret":"s"}`);
    add(`{"port":@P,"secret":${v}}`);
    add(`{"port":@P,"secret":"s","flavor":${v}}`);
  }

  // Strings: every simple escape, bad escapes, \u with surrogates paired and not, raw control
  // characters, and well- and ill-formed UTF-8; as the secret, the flavor, a key and a skipped value.
  const strings = ['\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t', '\\"\\\\\\/\\b\\f\\n\\r\\t',
    '\\a', '\\x41', "\\'", '\\U0041', '\\0', '\\ ', '\\\n', '\\', '\\u', '\\u1', '\\u12', '\\u123', '\\u123g', '\\uG123', '\\u12"',
    '\\u00e9', '\\u00E9', '\\u0000', '\\u001f', '\\u007f', '\\u2028\\u2029', '\\u003c\\u003e\\u0026', '<>&', '\\uffff', '\\ufeff',
    '\\ud83d\\ude00', '\\uD83D\\uDE00', '\\udbff\\udfff', '\\ud800\\udc00', '\\ud83d', 'a\\ud83dx', '\\ud83d\\ud83d', '\\ud83d\\u0041',
    '\\ude00', '\\ude00\\ud83d', '\\ud83d\\u', '\\ud83d\\ude0', '\\ud83d\\udeZZ', '\\ud83d\\ude00\\ude00',
    '\x00', '\x01', '\x1f', '\x7f', '\t', '\n',
    '\x80', '\xbf', '\xc0\x80', '\xc1\xbf', '\xc2', '\xc2A', '\xc3\xa9', '\xe0\x80\x80', '\xe0\xa0\x80', '\xe0\xa0', '\xed\x9f\xbf',
    '\xed\xa0\x80', '\xef\xbf\xbd', '\xf0\x8f\xbf\xbf', '\xf0\x90\x80\x80', '\xf0\x9f\x98', '\xf0\x9f\x98\x80', '\xf4\x8f\xbf\xbf',
    '\xf4\x90\x80\x80', '\xf5\x80\x80\x80', '\xf8', '\xfe\xff', '\xff', 'a\xe2\x80\xa8b\xe2\x80\xa9', utf8('é€😀')];
  for (const s of strings) {
    add(`{"port":@P,"secret":"${s}"}`);
    add(`{"port":@P,"secret":"s","flavor":"${s}"}`);
    add(`{"${s}":1,"port":@P,"secret":"s"}`);
    add(`{"x":["${s}"],"port":@P,"secret":"s"}`);
  }

  // White space JSON allows and white space it does not; trailing bytes.
  const good = '{"port":@P,"secret":"s"}';
  for (const t of [` \t\n\r${good} \t\n\r`, '{ "port" : @P , "secret" : "s" }', '{\n\t"port":\r\n@P,\n"secret":\t"s"\n}\n',
    `\f${good}`, `${good}\f`, `${good}\v`, `\xc2\xa0${good}`, `${good}\xe2\x80\xa8`, `${good}\x00`, '{\x0b"port":@P,"secret":"s"}',
    `\xef\xbb\xbf${good}`, `${good}x`, `${good}{}`, `${good},`, `${good}}`, `${good}]`, `${good} //`, `${good}"`, 'null null',
    'null x', '[]x', '{"port":@P "secret":"s"}', '{"port":@P,,"secret":"s"}', '{"port"@P}', '{port:1}', "{'port':1}",
    '{"port":@P,"secret":"s"', '{"port":@P,"secret":"s",}', '{', '}', '{"', '{"port', '{"port":', '{"port":@P,',
    '{"port":@P,"secret":"s', '{"port":@P,"secret":"s\\', '{"port":@P,"secret":"s\\u00', '{,}', '{"port":@P;"secret":"s"}']) add(t);

  // Nesting inside skipped members, well and badly formed.
  for (const x of ['{"a":{"b":[1,{"c":null,"d":[true,false,"s",-1.5e3,{}]}]}}', '{}', '[]', '{ }', '[ ]', '[[],[[]],{"a":[]}]',
    '[1,2}', '{"a"}', '{"a":1,}', '[1,]', '[,1]', '{1:2}', '{"a":1 "b":2}', '[1 2]', '{"a":1}}', '[[[]]', '{"a":[}',
    '"a":1', `${'['.repeat(100000)}${']'.repeat(100000)}`, `${'{"a":'.repeat(50000)}1${'}'.repeat(50000)}`,
    `${'['.repeat(1000)}${']'.repeat(999)}`]) add(`{"x":${x},"port":@P,"secret":"s"}`);

  // Top-level values other than an object, and the empty file.
  for (const t of ['', ' ', '\n', '[]', '[1]', '"str"', '"', '1', '-1', 'true', 'false', 'null', ' null ', 'nul', 'nulls', '{}',
    '{ }', '0', '{}{}', `${'['.repeat(50000)}${']'.repeat(50000)}`]) add(t);

  return texts.map((t) => [label(t), text(t)]);
}

// Configurations at and around the largest file the host reads, and replies made too long by the
// flavor.
function sizeCases() {
  const padded = (size, { secret = 's', tail = '' } = {}) => (file, port) => {
    const head = `{"port":${port},"secret":"${secret}","pad":"`;
    const end = `"}${tail}`;
    fs.writeFileSync(file, head + 'x'.repeat(size - head.length - end.length) + end);
  };
  const filled = (size, f) => (file, port) => fs.writeFileSync(file, f(port, size));
  const spaces = (size) => filled(size, (port) => {
    const t = `{"port":${port},"secret":"s"}`;
    return t + ' '.repeat(size - t.length);
  });
  const secretOf = (size) => filled(size, (port) => {
    const t = `{"port":${port},"secret":""}`;
    return `{"port":${port},"secret":"${'s'.repeat(size - t.length)}"}`;
  });
  const flavorOf = (size, ch) => filled(size, (port) => {
    const t = `{"port":${port},"secret":"s","flavor":""}`;
    return `{"port":${port},"secret":"s","flavor":"${ch.repeat(size - t.length)}"}`;
  });
  const M = MAX_CONFIG_FILE;
  return [
    ...[M - 1, M, M + 1].map((size) => [`${size} bytes, padded in a skipped member`, padded(size)]),
    ...[M, M + 1].map((size) => [`${size} bytes, padded with trailing white space`, spaces(size)]),
    [`${M} bytes, the last one wrong`, padded(M, { tail: 'x' })],
    [`${M} bytes of white space`, filled(M, () => ' '.repeat(M))],
    [`${M + 1} bytes of white space`, filled(M + 1, () => ' '.repeat(M + 1))],
    ['4 MiB', filled(4 * M, () => ' '.repeat(4 * M))],
    [`a secret filling ${M} bytes`, secretOf(M)],
    [`a flavor filling ${M} bytes (its reply too long)`, flavorOf(M, 'f')],
    ['a flavor of 200,000 "<" (a reply too long only by its escapes)', flavorOf(200030, '<')],
    ['a flavor of 300,000 "é" (two bytes each, a reply that fits)', flavorOf(600030, 'é')],
  ];
}

test('the package reads every generated configuration as the host does', { timeout: 900000 }, async () => {
  await runAll([...generatedCases(), ...sizeCases()]);
});

test('a configuration that is no readable regular file is refused in the host\'s words', { timeout: 300000 }, async () => {
  const place = (make) => async (file) => make(file);
  const cases = [
    ['no file', place(() => {})],
    ['a folder', place((f) => fs.mkdirSync(f))],
    ['a FIFO (never waited on)', place((f) => execFileSync('mkfifo', [f]))],
    ['a link to /dev/null', place((f) => fs.symlinkSync('/dev/null', f))],
    ['a link to nothing', place((f) => fs.symlinkSync(path.join(path.dirname(f), 'nowhere'), f))],
    ['a loop of links', place((f) => fs.symlinkSync(f, f))],
    ['a file of size 0 that holds text (its size is no limit)', place((f) => fs.symlinkSync('/proc/self/status', f)),
      { skip: !fs.existsSync('/proc/self/status') }],
    ['a file that is longer than its size says, past the limit', place((f) => fs.symlinkSync('/proc/kallsyms', f)),
      { skip: !(fs.existsSync('/proc/kallsyms') && fs.readFileSync('/proc/kallsyms').length > MAX_CONFIG_FILE) }],
    ['a file no one may read', place((f) => fs.writeFileSync(f, '{"port":1,"secret":"s"}', { mode: 0 })),
      { skip: process.getuid() === 0 && 'root reads any file' }],
    ['a socket', async (f) => {
      const server = net.createServer();
      await new Promise((r) => server.listen(f, r));
      // Left listening for the host; the folder goes at the end.
      server.unref();
    }, { name: 'h' }],  // a short path: a socket's is limited to about 100 bytes
    // A name so long that only its configuration's name is too long to open.
    ['a configuration name too long for the system', () => {}, { name: 'h'.repeat(252) }],
  ];
  for (const [name, , o] of cases) if (o?.skip) console.log(`# skipped: ${name}`);
  await runAll(cases.filter(([, , o]) => !o?.skip));
});

test('loadAsHost gives the open file\'s own status for the caller\'s checks', () => {
  const { config } = placeHost();
  fs.writeFileSync(config, '{"port":4711,"secret":"s","flavor":"dev"}', { mode: 0o640 });
  const r = loadAsHost(config);
  assert.deepEqual({ ...r, stat: undefined, data: undefined }, { stat: undefined, data: undefined, port: 4711n, secret: 's', flavor: 'dev' });
  assert.equal(r.data.toString(), '{"port":4711,"secret":"s","flavor":"dev"}', 'the bytes read, for other readings of them');
  assert.deepEqual([r.stat.isFile(), r.stat.size, r.stat.mode & 0o7777, r.stat.uid], [true, 41, 0o640, process.getuid()]);
  fs.writeFileSync(config, '{"port":4711}');
  assert.deepEqual(loadAsHost(config).error, 'config is incomplete');
  assert.equal(loadAsHost(config).stat.size, 13);
});

test('the error texts are the C library\'s', { skip: !STRERROR_TEXT && 'OSTRANE_STRERROR_TEXT not set' }, () => {
  const numbers = [...new Set(Object.values(os.constants.errno))].sort((a, b) => a - b);
  // Numbers no system gives a name to read as the C library's "unknown" text.
  numbers.push(4000, 4095);
  const texts = execFileSync(STRERROR_TEXT, numbers.map(String), { encoding: 'utf8' }).split('\n');
  const wrong = numbers.filter((n, k) => {
    const ours = systemReason(n);
    // Numbers the package does not name are the ones opening or reading a file never gives.
    return !(ours.startsWith('Unknown error') && n < 4000) && ours !== texts[k];
  }).map((n) => `${n}: ${JSON.stringify(systemReason(n))}, the C library says ${JSON.stringify(texts[numbers.indexOf(n)])}`);
  assert.deepEqual(wrong, []);
});

test('replyBytes says exactly when the host\'s reply is too large to send', { timeout: 300000 }, async () => {
  // Flavors of every escape class, each with a token that puts the reply exactly at the limit and
  // with one a byte longer, and flavors that leave room for no token and for a one-letter one:
  // replyBytes must draw the line where the host does.
  const cases = [];
  // The case is built as meant: the reply at the limit goes out, the one past it is replaced.
  const fits = (yes) => (got) => (yes ? got.ok === true : got.error === 'reply too large to send') ? null : 'the case misses the limit';
  const withFlavor = (flavor, fill = 0) => text(`{"port":@P,"secret":"s","flavor":"${flavor}${'f'.repeat(fill)}"}`);
  for (const flavor of ['dev', '<>&\\"\\\\\\n\\u0001\x7f', utf8('é€😀\u2028\u2029'), '\xff\xc3']) {
    for (const over of [0, 1]) {
      const token = (js) => 'T'.repeat(MAX_REPLY_FRAME - replyBytes({ ok: true, token: 'T', port: js.port, flavor: js.flavor }) + 1 + over);
      cases.push([`flavor ${label(flavor)}, a reply ${over} byte(s) past the limit`, withFlavor(flavor), { token, check: fits(!over) }]);
    }
  }
  // A flavor of "<" (one byte in the file, six in the reply) that fills the reply with a one-letter
  // token to the limit, or one byte past it.
  for (const over of [0, 1]) {
    const make = (file, port) => {
      const room = MAX_REPLY_FRAME + over - replyBytes({ ok: true, token: 'T', port, flavor: 'f' }) + 1;
      const flavor = '<'.repeat(Math.floor(room / 6)) + 'f'.repeat(room % 6);
      fs.writeFileSync(file, `{"port":${port},"secret":"s","flavor":"${flavor}"}`);
    };
    cases.push([`a flavor of "<", a one-letter token, a reply ${over} byte(s) past the limit`, make, { token: 'T', check: fits(!over) }]);
  }
  await runAll(cases);
});
