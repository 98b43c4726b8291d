// Runs the host exactly as a browser starts it, and reads its one reply.
'use strict';
const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { shown: shownText } = require('./errors.js');

const { MAX_REPLY_FRAME } = require('./config.js');

// Runs the host as the browser would and reads its one reply frame.
function runLive(exe, args, timeoutMs) {
  return new Promise((resolve) => {
    // Browsers start the host in its own folder.
    const child = spawn(exe, args, { cwd: path.dirname(exe), stdio: ['pipe', 'pipe', 'ignore'] });
    const chunks = [];
    let size = 0;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdout.on('data', (d) => {
      // A browser takes at most 1 MiB from a host.
      if (size <= MAX_REPLY_FRAME + 4) chunks.push(d);
      size += d.length;
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ error: e.code ?? e.message });
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, out: Buffer.concat(chunks) });
    });
    child.stdin.on('error', () => {});
    const body = Buffer.from('{"kind":"token"}');
    const head = Buffer.alloc(4);
    // The frame's length is in the machine's own byte order.
    if (os.endianness() === 'LE') head.writeUInt32LE(body.length);
    else head.writeUInt32BE(body.length);
    child.stdin.end(Buffer.concat([head, body]));
  });
}

function describeLive(run) {
  if (run.error) return { ok: false, text: `could not be started (${run.error})` };
  if (run.timedOut) return { ok: false, text: 'gave no reply in time and was stopped' };
  const out = run.out;
  const length = out.length >= 4 ? (os.endianness() === 'LE' ? out.readUInt32LE(0) : out.readUInt32BE(0)) : -1;
  const ended = run.signal ? `was ended by ${run.signal}` : `exited ${run.code}`;
  if (length < 0 || out.length !== 4 + length) {
    return { ok: false, text: `answered no whole frame (${out.length} bytes) and ${ended}` };
  }
  let reply;
  try {
    reply = JSON.parse(out.subarray(4).toString('utf8'));
  } catch {
    return { ok: false, text: `answered a frame that is not JSON and ${ended}` };
  }
  // The token is a credential: only its length is shown.
  const shown = reply !== null && typeof reply === 'object' ? { ...reply } : reply;
  if (typeof shown?.token === 'string') shown.token = `<${shown.token.length} characters>`;
  // Delivered means a token: `ok` alone proves nothing.
  const ok = run.code === 0 && reply !== null && reply.ok === true && typeof reply.token === 'string' && reply.token !== '';
  return { ok, text: `answered ${shownText(shown)} and ${ended}${reply?.ok === true && !ok ? ' (no token)' : ''}` };
}

module.exports = { runLive, describeLive };
