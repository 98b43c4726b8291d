// The built host end to end: real pipes, real configuration files, loopback HTTP servers.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { frame, tokenRequest, runHost, httpServer } from './host-run.mjs';

const HOST_BIN = process.env.OSTRANE_HOST_BIN;
assert.ok(HOST_BIN, 'OSTRANE_HOST_BIN must name the built host');
// Runs the host on non-blocking pipes; see nonblock_pipes.c.
const NONBLOCK_PIPES = process.env.OSTRANE_NONBLOCK_PIPES;
// A twin of the host that makes allocations or libcurl options fail on request; see host_faults.c.
const HOST_FAULTS = process.env.OSTRANE_HOST_FAULTS;
const SANITIZED = process.env.OSTRANE_SANITIZE === '1';
// The host links a libcurl without proxy code, which has no proxy options to refuse.
const WITHOUT_PROXIES = process.env.OSTRANE_CURL_WITHOUT_PROXIES === '1';

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'host-e2e-'));
after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));

let installs = 0;
// A copy of the host (or of another build of it) in a fresh directory, with the given configuration
// beside it (or none).
function install(cfg, bin = HOST_BIN) {
  const dir = path.join(tmpRoot, `h${installs++}`);
  fs.mkdirSync(dir);
  const exe = path.join(dir, 'ostrane-native-host');
  fs.copyFileSync(bin, exe);
  fs.chmodSync(exe, 0o755);
  if (cfg !== undefined) fs.writeFileSync(exe + '.json', typeof cfg === 'string' ? cfg : JSON.stringify(cfg));
  return exe;
}

// A raw TCP server for answers that no well-behaved HTTP server gives.
async function rawServer(onSocket) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    onSocket(s);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
  };
}

async function freePort() {
  const s = await rawServer(() => {});
  await s.close();
  return s.port;
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

async function pairWith(handlerOrRaw, { raw = false, cfg = {}, run = {}, bin } = {}) {
  const server = raw ? await rawServer(handlerOrRaw) : await httpServer(handlerOrRaw);
  try {
    const exe = install({ port: server.port, secret: 's3cret', ...cfg }, bin);
    return { port: server.port, ...(await runHost(exe, tokenRequest, run)) };
  } finally {
    await server.close();
  }
}

const grant = (token = 'tok-1') => (req, res) => {
  req.resume();
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ token }));
};

describe('replies and exit statuses', () => {
  test('frame failures', async () => {
    const exe = install({ port: 1, secret: 's' });
    const cases = [
      [Buffer.alloc(0), 'bad request: EOF'],
      [Buffer.from([2, 0]), 'bad request: unexpected EOF'],
      [Buffer.concat([Buffer.from([10, 0, 0, 0]), Buffer.from('abc')]), 'bad request: unexpected EOF'],
      [Buffer.from([0x01, 0x00, 0x10, 0x00, 0x7b]), 'bad request: frame of 1048577 bytes exceeds the limit'],
      [Buffer.from([0xff, 0xff, 0xff, 0xff]), 'bad request: frame of 4294967295 bytes exceeds the limit'],
    ];
    for (const [input, error] of cases) {
      const r = await runHost(exe, input);
      assert.equal(r.text, JSON.stringify({ ok: false, error }));
      assert.ok(r.framed);
      assert.equal(r.code, 1);
      assert.equal(r.stderr, '');
    }
  });

  test('unsupported requests, byte for byte', async () => {
    const exe = install({ port: 1, secret: 's' });
    const payloads = ['', 'nope', '{}', 'null', '[]', '"token"', '{"kind":"Token"}', '{"kind":"TOKEN"}',
      '{"kind":"token"}{"kind":"token"}', '{"kind":"token"} 1', '{"kind":"token","kind":"x"}',
      '{"kind":"token","kind":5}', '{"kind":5}', '{"kind":"token"'];
    for (const p of payloads) {
      const r = await runHost(exe, frame(p));
      assert.deepEqual(r.raw, frame('{"ok":false,"error":"unsupported request"}'), p);
      assert.equal(r.code, 1, p);
    }
  });

  test('token requests in any accepted form are served', async () => {
    const server = await httpServer(grant('abc'));
    try {
      const exe = install({ port: server.port, secret: 's', flavor: 'beta' });
      for (const p of ['{"kind":"token"}', ' {"KIND":"token"} ', '{"Kind":"token","other":[1,{"x":null}]}',
        '{"kind":"token","kind":null}', '{"kind":"x","kind":"token"}']) {
        const r = await runHost(exe, frame(p));
        assert.equal(r.text, `{"ok":true,"token":"abc","port":${server.port},"flavor":"beta"}`, p);
        assert.equal(r.code, 0);
        assert.equal(r.stderr, '');
      }
    } finally {
      await server.close();
    }
  });

  test('a token reply without a flavor leaves it out', async () => {
    const r = await pairWith(grant('t<&>'));
    assert.equal(r.text, `{"ok":true,"token":"t\\u003c\\u0026\\u003e","port":${r.port}}`);
    assert.equal(r.code, 0);
  });

  test('configuration missing or invalid', async () => {
    const cases = [
      [undefined, /^host not configured: open \/.*ostrane-native-host\.json: No such file or directory$/],
      ['', /^host not configured: .+/],
      ['[1]', /^host not configured: .+/],
      ['null', /^host not configured: config is incomplete$/],
      ['{"port":0,"secret":"s"}', /^host not configured: config is incomplete$/],
      ['{"port":"1","secret":"s"}', /^host not configured: (?!config is incomplete).+/],
    ];
    for (const [cfg, error] of cases) {
      const r = await runHost(install(cfg), tokenRequest);
      const reply = JSON.parse(r.text);
      assert.deepEqual(Object.keys(reply), ['ok', 'error']);
      assert.match(reply.error, error);
      assert.equal(r.code, 1);
      assert.doesNotMatch(r.text, /s3cret/);
    }
  });

  test('a configuration file that is no small regular file: an answer at once, never a hang or an abort', async () => {
    const cases = [
      ['a FIFO', (p) => execFileSync('mkfifo', [p]), 'not a regular file'],
      ['a link to /dev/zero', (p) => fs.symlinkSync('/dev/zero', p), 'not a regular file'],
      ['a sparse 2 GiB file', (p) => { fs.writeFileSync(p, ''); fs.truncateSync(p, 2 ** 31); }, 'larger than 1048576 bytes'],
    ];
    for (const [what, make, reason] of cases) {
      const exe = install();
      make(exe + '.json');
      const r = await runHost(exe, tokenRequest, { killAfter: 10000 });
      assert.equal(r.signal, null, what);
      assert.ok(r.framed, what);
      assert.equal(r.text, JSON.stringify({ ok: false, error: `host not configured: read ${fs.realpathSync(exe)}.json: ${reason}` }), what);
      assert.equal(r.code, 1, what);
      assert.equal(r.stderr, '', what);
    }
  });

  test('an allocation failure: the fixed reply and status 1, nothing on standard error',
    { skip: (!HOST_FAULTS || SANITIZED) && 'needs the C library\'s malloc to be wrapped' }, async () => {
      const env = { ...process.env, HOST_FAULT_MALLOC_FROM: String(1 << 20) };
      const results = [
        // The 1 MiB request buffer, and a 1 MiB answer growing inside libcurl's callback.
        await runHost(install({ port: 1, secret: 's' }, HOST_FAULTS), frame(' '.repeat(1 << 20)), { env }),
        await pairWith((req, res) => { req.resume(); res.writeHead(200).end('{"token":"t"}' + ' '.repeat(1 << 20)); }, { run: { env }, bin: HOST_FAULTS }),
      ];
      for (const r of results) {
        assert.deepEqual(r.raw, frame('{"ok":false,"error":"out of memory"}'));
        assert.equal(r.code, 1);
        assert.equal(r.stderr, '');
      }
    });

  test('desktop app not running: ok, port, error, flavor in that order', async () => {
    const port = await freePort();
    const r = await runHost(install({ port, secret: 's', flavor: 'stable' }), tokenRequest);
    assert.equal(r.text, `{"ok":false,"port":${port},"error":"desktop app is not running","flavor":"stable"}`);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, '');
  });
});

describe('replies longer than a browser accepts', { concurrency: true }, () => {
  const LIMIT = 1048576;
  const tooLarge = (port, flavor) => JSON.stringify({ ok: false, port, error: 'reply too large to send', ...(flavor && { flavor }) });
  // The token whose reply, with this port and the flavor "dev", is `extra` bytes over the limit.
  const tokenFor = (port, extra) => 't'.repeat(LIMIT + extra - `{"ok":true,"token":"","port":${port},"flavor":"dev"}`.length);

  test('a token reply of exactly the limit goes out whole; one byte over, or over only by its escapes, does not', async () => {
    const cases = [
      [(port) => tokenFor(port, 0), 0],
      [(port) => tokenFor(port, 1), 1],
      [() => '<'.repeat(200000), 1],  // 1,200,000 bytes once each is written as \u003c
    ];
    await Promise.all(cases.map(async ([makeToken, code], i) => {
      let token;
      const server = await httpServer((req, res) => grant(token)(req, res));
      token = makeToken(server.port);
      try {
        const r = await runHost(install({ port: server.port, secret: 's', flavor: 'dev' }), tokenRequest);
        const want = code === 0 ? frame(JSON.stringify({ ok: true, token, port: server.port, flavor: 'dev' }))
          : frame(tooLarge(server.port, 'dev'));
        assert.ok(r.raw.equals(want), `case ${i}: ${r.raw.length} bytes: ${r.text.slice(0, 80)}`);
        assert.equal(r.code, code, `case ${i}`);
        assert.equal(r.stderr, '');
      } finally {
        await server.close();
      }
    }));
  });

  test('a flavor too long for even the failure reply is left out of it', async () => {
    const port = await freePort();
    const r = await runHost(install({ port, secret: 's', flavor: '>'.repeat(200000) }), tokenRequest);
    assert.equal(r.text, tooLarge(port));
    assert.ok(r.framed);
    assert.equal(r.code, 1);
  });
});

describe('configuration location', () => {
  test('an absolute symbolic link reads the file beside the real executable', async () => {
    const server = await httpServer(grant('real'));
    try {
      const exe = install({ port: server.port, secret: 's' });
      const linkDir = fs.mkdtempSync(path.join(tmpRoot, 'link-'));
      const link = path.join(linkDir, 'renamed-host');
      fs.symlinkSync(exe, link);
      fs.writeFileSync(link + '.json', JSON.stringify({ port: 1, secret: 'wrong' }));
      const r = await runHost(link, tokenRequest);
      assert.equal(r.text, `{"ok":true,"token":"real","port":${server.port}}`);
    } finally {
      await server.close();
    }
  });

  test('a bare argument 0 falls back to the running executable', async () => {
    const server = await httpServer(grant('own'));
    try {
      const exe = install({ port: server.port, secret: 's' });
      const r = await runHost(exe, tokenRequest, { argv0: 'ostrane-native-host' });
      assert.equal(r.text, `{"ok":true,"token":"own","port":${server.port}}`);
    } finally {
      await server.close();
    }
  });
});

describe('pairing', { concurrency: true }, () => {
  test('the request: method, path, headers and body', async () => {
    let seen;
    const secret = 'q"b\\s\u0007 é\u2028\u{1F600}\u00ad';
    const r = await pairWith(async (req, res) => {
      seen = { method: req.method, url: req.url, headers: req.headers, body: await readBody(req) };
      res.writeHead(200).end('{"token":"t"}');
    }, { cfg: { secret } });
    assert.equal(r.code, 0);
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/__ostrane/relay/pair/native');
    assert.equal(seen.headers.host, `127.0.0.1:${r.port}`);
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.equal(seen.headers['content-length'], String(Buffer.byteLength(seen.body)));
    for (const h of ['accept', 'expect', 'cookie', 'authorization', 'transfer-encoding']) assert.equal(seen.headers[h], undefined, h);
    assert.equal(seen.body, String.raw`{"secret":"q\"b\\s\u0007 é\u2028` + '\u{1F600}' + String.raw`\u00ad"}`);
    assert.equal(JSON.parse(seen.body).secret, secret);
    assert.doesNotMatch(r.text, /q\\"b/);
  });

  test('proxy settings of the environment never apply', async () => {
    const server = await httpServer(grant('direct'));
    try {
      const exe = install({ port: server.port, secret: 's' });
      const proxy = `http://127.0.0.1:${await freePort()}`;
      const env = { ...process.env, http_proxy: proxy, HTTP_PROXY: proxy, ALL_PROXY: proxy, all_proxy: proxy, NO_PROXY: '' };
      const r = await runHost(exe, tokenRequest, { env });
      assert.equal(JSON.parse(r.text).token, 'direct');
    } finally {
      await server.close();
    }
  });

  test('answers by status and body', async () => {
    const big = (head, size) => head + ' '.repeat(size - head.length);
    const cases = [
      [200, '{"TOKEN":"abc","other":1}', { ok: true, token: 'abc' }],
      [200, '', 'desktop app returned no token'],
      [200, 'not json', 'desktop app returned no token'],
      [200, '{"token":""}', 'desktop app returned no token'],
      [200, '{"token":null}', 'desktop app returned no token'],
      [200, '{"token":5}', 'desktop app returned no token'],
      [200, '["t"]', 'desktop app returned no token'],
      [200, big('{"token":"cap"}', 1048576), { ok: true, token: 'cap' }],
      [200, big('{"token":"cut"}', 1048576) + 'x'.repeat(4096), { ok: true, token: 'cut' }],
      [200, '{"token":"x","pad":"' + 'a'.repeat(1 << 21) + '"}', 'desktop app returned no token'],
      [403, '{"token":"no"}', 'desktop app refused pairing (403)'],
      [201, '{"token":"no"}', 'desktop app refused pairing (201)'],
      [204, '', 'desktop app refused pairing (204)'],
      [500, 'oops', 'desktop app refused pairing (500)'],
    ];
    await Promise.all(cases.map(async ([status, body, want]) => {
      const r = await pairWith((req, res) => { req.resume(); res.writeHead(status).end(body); });
      const expected = typeof want === 'string' ? { ok: false, port: r.port, error: want } : { ...want, port: r.port };
      assert.equal(r.text, JSON.stringify(expected), `${status} ${body.slice(0, 40)}`);
      assert.equal(r.code, typeof want === 'string' ? 1 : 0);
    }));
  });

  test('no answer: refused, malformed, port out of range', async () => {
    const results = await Promise.all([
      pairWith((s) => s.end('garbage\r\n\r\n'), { raw: true }),
      pairWith((s) => s.destroy(), { raw: true }),
      runHost(install({ port: 70000, secret: 's' }), tokenRequest),
    ]);
    for (const r of results) {
      assert.equal(JSON.parse(r.text).error, 'desktop app is not running');
      assert.equal(r.code, 1);
    }
  });

  test('a body cut short reads as unexpected EOF, whatever the status', async () => {
    for (const status of ['200 OK', '403 Forbidden']) {
      const r = await pairWith((s) => s.once('data', () => s.end(`HTTP/1.1 ${status}\r\nContent-Length: 100\r\n\r\nabc`)), { raw: true });
      assert.equal(JSON.parse(r.text).error, 'unexpected EOF');
    }
    const chunked = await pairWith((s) => s.once('data', () => s.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab')), { raw: true });
    assert.equal(JSON.parse(chunked.text).error, 'unexpected EOF');
  });

  test('a server that never answers: not running after the 5-second limit', async () => {
    const r = await pairWith(() => {}, { raw: true });
    assert.equal(JSON.parse(r.text).error, 'desktop app is not running');
    assert.ok(r.elapsed >= 4500 && r.elapsed < 9000, `elapsed ${r.elapsed} ms`);
  });

  test('a body that stalls past the limit: the reading failure, not a fixed text', async () => {
    const r = await pairWith((s) => s.once('data', () => s.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"tok')), { raw: true });
    const { error } = JSON.parse(r.text);
    assert.ok(error && !/^desktop app/.test(error), error);
    assert.match(error, /time/i);
    assert.ok(r.elapsed >= 4500 && r.elapsed < 9000, `elapsed ${r.elapsed} ms`);
  });
});

describe('pairing against odd answers', { concurrency: true }, () => {
  const MiB = 1 << 20;

  test('exactly 1 MiB of body is all that is read: what follows does not matter', async () => {
    const body = '{"token":"edge"}' + ' '.repeat(MiB - 16);
    const answers = [
      (s) => s.write(`HTTP/1.1 200 OK\r\nContent-Length: ${2 * MiB}\r\n\r\n${body}`),  // then stalls
      (s) => s.end(`HTTP/1.1 200 OK\r\nContent-Length: ${2 * MiB}\r\n\r\n${body}`),  // then closes early
      (s) => s.write(`HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n${body}`),  // no length, then stalls
    ];
    const results = await Promise.all(answers.map((answer) => pairWith((s) => s.once('data', () => answer(s)), { raw: true })));
    for (const [i, r] of results.entries()) {
      assert.equal(r.text, `{"ok":true,"token":"edge","port":${r.port}}`, `answer ${i}`);
      assert.ok(r.elapsed < 4000, `answer ${i}: elapsed ${r.elapsed} ms`);
    }
  });

  test('the status is the final answer\'s own, whatever interim answers or trailers say', async () => {
    const chunked = (status, body, trailer) =>
      `HTTP/1.1 ${status}\r\nTransfer-Encoding: chunked\r\n\r\n${body.length.toString(16)}\r\n${body}\r\n0\r\n${trailer}\r\n`;
    const cases = [
      // Trailer fields are name-colon-value lines, so libcurl hands these on.
      [chunked('200 OK', '{"token":"tr"}', 'HTTP/1.1 500 Nope: x\r\n'), { token: 'tr' }],
      [chunked('200 OK', '{"token":"tr"}', 'X-Then: 1\r\nHTTP/2: 1\r\n'), { token: 'tr' }],
      [chunked('403 Forbidden', '{}', 'HTTP/1.1 200 OK: x\r\n'), 'desktop app refused pairing (403)'],
      ['HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{"token":"eh"}', { token: 'eh' }],
      ['HTTP/1.1 100 Continue\r\nLocation: /x\r\n\r\nHTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n', 'desktop app refused pairing (302)'],
    ];
    await Promise.all(cases.map(async ([answer, want]) => {
      const r = await pairWith((s) => s.once('data', () => s.end(answer)), { raw: true });
      const expected = typeof want === 'string' ? { ok: false, port: r.port, error: want } : { ok: true, ...want, port: r.port };
      assert.equal(r.text, JSON.stringify(expected), answer);
    }));
  });

  test('a libcurl that refuses a setting the exchange relies on: nothing is sent', { skip: !HOST_FAULTS && 'needs a linker that wraps symbols' }, async () => {
    // Options refused, and whether the token still comes: a libcurl older than the headers it was
    // built with takes the older form of the protocol limit.
    const cases = [
      ['PROTOCOLS_STR', true],
      ['PROTOCOLS_STR,PROTOCOLS', false],
      ...(WITHOUT_PROXIES ? [] : [['PROXY', false], ['NOPROXY', false]]),
      ['FOLLOWLOCATION', false],
      ['TIMEOUT_MS', false],
      ['WRITEFUNCTION', false],
      ['HTTPHEADER', false],
    ];
    await Promise.all(cases.map(async ([refused, served]) => {
      let asked = 0;
      const env = { ...process.env, HOST_FAULT_SETOPT: refused };
      const r = await pairWith((req, res) => { asked++; grant()(req, res); }, { run: { env }, bin: HOST_FAULTS });
      const want = served ? { ok: true, token: 'tok-1', port: r.port } : { ok: false, port: r.port, error: 'desktop app is not running' };
      assert.equal(r.text, JSON.stringify(want), refused);
      assert.ok(r.framed, refused);
      assert.equal(asked, served ? 1 : 0, refused);
    }));
  });
});

describe('redirects', { concurrency: true }, () => {
  // Serves `hops` redirects with the given status, then a token at /final.
  function redirecting(status, hops, { location = (n) => `/hop${n}`, log = [] } = {}) {
    let n = 0;
    return {
      log,
      handler: async (req, res) => {
        log.push({ method: req.method, url: req.url, type: req.headers['content-type'], body: await readBody(req) });
        if (n < hops) {
          const loc = location(++n);
          res.writeHead(status, loc === null ? {} : { location: loc }).end('moved');
        } else {
          res.writeHead(200).end('{"token":"after"}');
        }
      },
    };
  }

  test('307 and 308 repeat the POST with its body and type', async () => {
    for (const status of [307, 308]) {
      const { log, handler } = redirecting(status, 2);
      const r = await pairWith(handler);
      assert.equal(JSON.parse(r.text).token, 'after');
      assert.deepEqual(log.map((e) => [e.method, e.type, e.body]), Array(3).fill(['POST', 'application/json', '{"secret":"s3cret"}']));
      assert.deepEqual(log.map((e) => e.url), ['/__ostrane/relay/pair/native', '/hop1', '/hop2']);
    }
  });

  test('301, 302 and 303 follow with a GET and no body', async () => {
    for (const status of [301, 302, 303]) {
      const { log, handler } = redirecting(status, 1);
      const r = await pairWith(handler);
      assert.equal(JSON.parse(r.text).token, 'after', String(status));
      assert.deepEqual(log.map((e) => [e.method, e.type, e.body]), [['POST', 'application/json', '{"secret":"s3cret"}'], ['GET', undefined, '']]);
    }
  });

  test('nine redirects are followed, the tenth ends the exchange', async () => {
    const nine = await pairWith(redirecting(302, 9).handler);
    assert.equal(JSON.parse(nine.text).token, 'after');
    const ten = await pairWith(redirecting(307, 10).handler);
    assert.equal(JSON.parse(ten.text).error, 'desktop app is not running');
  });

  test('a redirect is followed whatever its own body does', async () => {
    const MiB = 1 << 20;
    const cases = [
      // status, location, rest of the redirect answer, whether the server then stalls, next request line
      [307, '/final', `Content-Length: ${2 * MiB}\r\n\r\n${'x'.repeat(2 * MiB)}`, false, 'POST /final'],
      [308, 'final', 'Content-Length: 100\r\n\r\nabc', false, 'POST /__ostrane/relay/pair/final'],
      [307, (port) => `http://127.0.0.1:${port}/final`, 'Content-Length: 100\r\n\r\nabc', true, 'POST /final'],
      [307, '/final', 'Transfer-Encoding: chunked\r\n\r\n5\r\nab', false, 'POST /final'],
      [303, '../final?q=1', `Content-Length: ${2 * MiB}\r\n\r\n`, true, 'GET /__ostrane/relay/final?q=1'],
    ];
    await Promise.all(cases.map(async ([status, location, rest, stall, next]) => {
      const lines = [];
      const r = await pairWith((s) => s.once('data', (d) => {
        const line = d.toString('latin1').split('\r\n')[0];
        lines.push(line);
        if (lines.length > 1) return s.end('HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{"token":"after"}');
        const loc = typeof location === 'function' ? location(s.localPort) : location;
        const text = `HTTP/1.1 ${status} Moved\r\nLocation: ${loc}\r\n${rest}`;
        if (stall) s.write(text); else s.end(text);
      }), { raw: true });
      const what = `${status} ${rest.slice(0, 30)}`;
      assert.equal(r.text, `{"ok":true,"token":"after","port":${r.port}}`, what);
      assert.deepEqual(lines, ['POST /__ostrane/relay/pair/native HTTP/1.1', `${next} HTTP/1.1`], what);
      assert.ok(r.elapsed < 4000, `${what}: elapsed ${r.elapsed} ms`);
    }));
  });

  test('a redirect without a location is the final answer', async () => {
    const r = await pairWith(redirecting(302, 1, { location: () => null }).handler);
    assert.equal(JSON.parse(r.text).error, 'desktop app refused pairing (302)');
  });

  test('a redirect away from http on 127.0.0.1 is not followed', async () => {
    const trap = await httpServer((req, res) => { res.writeHead(200).end('{"token":"stolen"}'); });
    try {
      for (const loc of [`http://localhost:${trap.port}/x`, `https://127.0.0.1:${trap.port}/x`,
        `http://user:pw@127.0.0.1:${trap.port}/x`, `http://127.0.0.2:${trap.port}/x`]) {
        const { log, handler } = redirecting(307, 1, { location: () => loc });
        const r = await pairWith(handler);
        assert.equal(JSON.parse(r.text).error, 'desktop app refused pairing (307)', loc);
        assert.equal(log.length, 1);
      }
      const { handler } = redirecting(307, 1, { location: () => `http://127.0.0.1:${trap.port}/elsewhere` });
      assert.equal(JSON.parse((await pairWith(handler)).text).token, 'stolen');
    } finally {
      await trap.close();
    }
  });
});

describe('non-blocking standard streams', () => {
  test('the frame is waited for and the reply goes out whole', async () => {
    const big = 'n'.repeat(900000);
    // stdin delay, stdout delay (ms), token: input that is not there yet, and a reply larger than the pipe
    const cases = [[300, 0, 'short'], [0, 300, big]];
    for (const [inDelay, outDelay, token] of cases) {
      const r = await pairWith(grant(token), { run: { wrap: [NONBLOCK_PIPES, String(inDelay), String(outDelay)] } });
      assert.ok(r.raw.equals(frame(JSON.stringify({ ok: true, token, port: r.port }))), r.text.slice(0, 80));
      assert.equal(r.code, 0);
      assert.equal(r.stderr, '');
    }
  });
});

describe('standard output closed', () => {
  const shell = (script, env) => new Promise((resolve) => {
    const child = spawn('bash', ['-c', script], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', () => resolve({ out: out.trim(), err }));
  });

  test('the exit status stays as decided', async () => {
    const server = await httpServer((req, res) => { req.resume(); setTimeout(() => res.writeHead(200).end('{"token":"t"}'), 200); });
    try {
      const exe = install({ port: server.port, secret: 's' });
      const req = path.join(tmpRoot, 'req.bin');
      fs.writeFileSync(req, tokenRequest);
      const env = { EXE: exe, REQ: req };
      // A closed descriptor, and a pipe whose reader has gone.
      assert.deepEqual(await shell('"$EXE" <"$REQ" >&-; echo $?', env), { out: '0', err: '' });
      assert.deepEqual(await shell('"$EXE" </dev/null >&-; echo $?', env), { out: '1', err: '' });
      assert.deepEqual(await shell('"$EXE" <"$REQ" | (exec 0<&-; sleep 1); echo ${PIPESTATUS[0]}', env), { out: '0', err: '' });
    } finally {
      await server.close();
    }
  });
});
