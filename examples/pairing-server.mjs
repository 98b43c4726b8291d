#!/usr/bin/env node
// A stand-in for the desktop application's pairing endpoint, for trying the host without the app.
//
//   OSTRANE_PAIRING_SECRET=... node examples/pairing-server.mjs [port]
//
// Listens on 127.0.0.1 (port 0 picks a free one), prints "listening on <port>" once, and answers
// POST /__ostrane/relay/pair/native: 200 {"token":"<fresh random>"} when the body's "secret" matches,
// 403 otherwise. The secret comes from the environment, never the command line, and is never printed.
// With OSTRANE_PAIRING_SHOW_TOKENS=1 it prints "issued <token>" for each token it grants, so that a
// demonstration or a test can compare what reached the extension with what was issued.
import crypto from 'node:crypto';
import http from 'node:http';

const PATH = '/__ostrane/relay/pair/native';
const MAX_BODY = 64 * 1024;

const secret = process.env.OSTRANE_PAIRING_SECRET;
if (!secret) {
  console.error('set OSTRANE_PAIRING_SECRET');
  process.exit(2);
}
// Comparing digests keeps the comparison constant-time whatever the lengths.
const digest = (s) => crypto.createHash('sha256').update(s, 'utf8').digest();
const expected = digest(secret);
const showTokens = process.env.OSTRANE_PAIRING_SHOW_TOKENS === '1';

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== PATH) return answer(res, 404, { error: 'not found' });
  const parts = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) {
      answer(res, 413, { error: 'too large' });
      req.destroy();
    } else {
      parts.push(chunk);
    }
  });
  req.on('end', () => {
    let given = null;
    try {
      given = JSON.parse(Buffer.concat(parts).toString('utf8')).secret;
    } catch {
      // falls through to the refusal
    }
    const ok = typeof given === 'string' && crypto.timingSafeEqual(digest(given), expected);
    if (!ok) return answer(res, 403, { error: 'pairing refused' });
    const token = crypto.randomBytes(24).toString('base64url');
    if (showTokens) console.log(`issued ${token}`);
    answer(res, 200, { token });
  });
});

server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  console.log(`listening on ${server.address().port}`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => server.close(() => process.exit(0)));
