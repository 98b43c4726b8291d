#!/usr/bin/env node
// Calls per second of input_control's four injection functions against their floor: a function that
// reads the same fields of the same payload with the same getters and returns.
//
//   node bench/input_control/run.mjs [rounds] [calls per batch]   (build from OSTRANE_BUILD_DIR,
//                                                                   default build/default)
//
// On systems without macOS the addon runs on its stand-in platform with recording off, so the figures
// are what the addon itself adds. Batches alternate between the call and its floor (and which goes
// first) so that drift in machine speed hits both alike; the ratio is the median of per-round ratios.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.OSTRANE_BUILD_DIR ?? path.join(root, 'build/default');
const rounds = Number(process.argv[2] ?? 31);
const batch = Number(process.argv[3] ?? 20000);
const GOAL = 1.5;

if (process.platform === 'darwin') {
  console.log('input_control bench: skipped on macOS, where every call would post real input');
  process.exit(0);
}

const input = require(path.join(buildDir, 'addons/input_control.node'));
const floor = require(path.join(buildDir, 'bench/input_control/input_control_floor.node'));

const cases = [
  ['injectMouse', input.injectMouse, floor.readMouse, { type: 'down', button: 'right', x: 120.5, y: 340.25, userData: 77 }],
  ['injectScroll', input.injectScroll, floor.readScroll, { x: 120.5, y: 340.25, deltaX: -2.5, deltaY: 12, userData: 77 }],
  ['injectKey', input.injectKey, floor.readKey, { key: 'ArrowLeft', down: true, userData: 77, modifiers: ['Shift', 'Meta'] }],
  ['injectUnicode', input.injectUnicode, floor.readUnicode, { text: 'héllo wörld 😀', userData: 77 }],
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function nsPerCall(fn, payload) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < batch; i++) fn(payload);
  return Number(process.hrtime.bigint() - t0) / batch;
}

console.log(`input_control: ${rounds} rounds of ${batch} calls each, addon vs floor interleaved`);
let worst = 0;
for (const [name, call, read, payload] of cases) {
  call(payload); // a refusal here would throw before any figure is printed
  for (let i = 0; i < 3; i++) { nsPerCall(call, payload); nsPerCall(read, payload); } // warm-up
  const callNs = [];
  const readNs = [];
  const ratios = [];
  for (let r = 0; r < rounds; r++) {
    let c, f;
    if (r % 2) { f = nsPerCall(read, payload); c = nsPerCall(call, payload); }
    else { c = nsPerCall(call, payload); f = nsPerCall(read, payload); }
    callNs.push(c); readNs.push(f); ratios.push(c / f);
  }
  const ratio = median(ratios);
  worst = Math.max(worst, ratio);
  const perSec = (ns) => (1e9 / ns / 1e6).toFixed(2);
  console.log(`${name.padEnd(13)} ${perSec(median(callNs))} M calls/s (${median(callNs).toFixed(0)} ns), ` +
              `floor ${perSec(median(readNs))} M calls/s (${median(readNs).toFixed(0)} ns), ratio ${ratio.toFixed(3)}`);
}
console.log(`worst ratio ${worst.toFixed(3)} (goal: each within ${GOAL}x of its floor) ${worst <= GOAL ? 'met' : 'NOT met'}`);
