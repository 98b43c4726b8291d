// Runs the host exactly as a browser starts it, and reads its one reply.
'use strict';
const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { shown: shownText } = require('./errors.js');

const { MAX_REPLY_FRAME } = require('./config.js');

// The most characters of a reply a finding shows.
const SHOWN_REPLY = 1000;

const frameLength = (out) => (os.endianness() === 'LE' ? out.readUInt32LE(0) : out.readUInt32BE(0));

// Runs the host as the browser would and reads its one reply frame. `timeoutMs` bounds the whole
// run: a host that exits but leaves a process holding its output open ends the run when its frame
// is whole (or the time is up), and every process it left in its group is stopped then.
function runLive(exe, args, timeoutMs) {
  return new Promise((resolve) => {
    // Browsers start the host in its own folder; a group of its own lets the run stop what it left.
    const child = spawn(exe, args, { cwd: path.dirname(exe), stdio: ['pipe', 'pipe', 'ignore'], detached: true });
    const chunks = [];
    let size = 0;
    let exit;
    let ended = false;
    let finished = false;
    const finish = (more) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // The group is gone already.
      }
      child.stdout.destroy();
      resolve({ ...exit, ...more, out: Buffer.concat(chunks), size });
    };
    // Done when the host has exited and its frame is whole, too long, or its output closed.
    const settle = () => {
      if (exit === undefined) return;
      const whole = size >= 4 && (size >= 4 + Math.min(frameLength(Buffer.concat(chunks)), MAX_REPLY_FRAME + 1));
      if (ended || whole) finish({});
    };
    const timer = setTimeout(() => finish({ timedOut: exit === undefined }), timeoutMs);
    child.stdout.on('data', (d) => {
      // A browser takes at most 1 MiB from a host: what is past it is counted, not kept.
      if (size <= MAX_REPLY_FRAME + 4) chunks.push(d);
      size += d.length;
      settle();
    });
    child.stdout.on('end', () => {
      ended = true;
      settle();
    });
    child.on('error', (e) => finish({ error: e.code ?? e.message }));
    child.on('exit', (code, signal) => {
      exit = { code, signal };
      settle();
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
  const length = out.length >= 4 ? frameLength(out) : -1;
  const ended = run.signal ? `was ended by ${run.signal}` : `exited ${run.code}`;
  if (length > MAX_REPLY_FRAME) {
    return { ok: false, text: `answered a frame of ${length} bytes, over the ${MAX_REPLY_FRAME} bytes a browser takes from a host, and ${ended}` };
  }
  if (length < 0 || run.size !== 4 + length) {
    return { ok: false, text: `answered no whole frame (${run.size} bytes) and ${ended}` };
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
  let text = shownText(shown);
  // A reply of up to a mebibyte is shown by its start, one line a terminal can hold.
  if (text.length > SHOWN_REPLY) text = `${text.slice(0, SHOWN_REPLY)}… (${length} bytes in all)`;
  return { ok, text: `answered ${text} and ${ended}${reply?.ok === true && !ok ? ' (no token)' : ''}` };
}

module.exports = { runLive, describeLive };
