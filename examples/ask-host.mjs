#!/usr/bin/env node
// Talks to the host the way the browser does: one framed request in, one framed reply out.
//
//   node examples/ask-host.mjs <path to ostrane-native-host> ['{"kind":"token"}']
import { spawnSync } from 'node:child_process';

const [exe, payload = '{"kind":"token"}'] = process.argv.slice(2);
if (!exe) {
  console.error('usage: ask-host.mjs <host executable> [json payload]');
  process.exit(2);
}
const body = Buffer.from(payload, 'utf8');
const head = Buffer.alloc(4);
head.writeUInt32LE(body.length);
const r = spawnSync(exe, [], { input: Buffer.concat([head, body]) });
if (r.error) throw r.error;
const out = r.stdout;
const length = out.length >= 4 ? out.readUInt32LE(0) : 0;
console.log(`request:  ${payload}`);
console.log(`reply:    ${out.subarray(4, 4 + length).toString('utf8')}`);
console.log(`exit:     ${r.status}`);
