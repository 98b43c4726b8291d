// Shared by the input_control suites: the addon, the stand-in's controls when this build has them,
// and a runner that checks every call leaves nothing unreleased.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);

export const addon = require(path.join(process.env.OSTRANE_ADDON_DIR, 'input_control.node'));
export const standin = process.env.INPUT_CONTROL_TESTING ? require(process.env.INPUT_CONTROL_TESTING) : null;

export const EXPORTS = [
  'accessibilityTrusted',
  'screenCaptureGranted',
  'injectMouse',
  'injectScroll',
  'injectKey',
  'injectUnicode',
  'releaseHeldInput',
  'quitRequestSource',
];

// Runs fn against a freshly configured stand-in and returns what it did. Whatever the outcome, every
// object the call created must have been released exactly once.
export function run(fn, options = {}) {
  standin.reset(options);
  let result;
  let error;
  try {
    result = fn();
  } catch (e) {
    error = e;
  }
  const counts = standin.counts();
  assert.deepEqual(counts, { ...counts, live: 0, badReleases: 0, released: counts.created }, 'objects left unreleased');
  return { result, error, log: standin.log(), posted: standin.posted(), ops: standin.log().map((r) => r.op) };
}

export function assertError(error, code, message) {
  assert.ok(error instanceof Error, `expected an Error, got ${error}`);
  assert.equal(error.code, code);
  assert.equal(error.message, message);
}

// What a coordinate or delta must refuse.
export const BAD_NUMBERS = [
  ['above the range', 100000.5],
  ['below the range', -100000.5],
  ['NaN', NaN],
  ['Infinity', Infinity],
  ['-Infinity', -Infinity],
  ['a numeric string', '5'],
  ['a BigInt', 5n],
  ['null', null],
  ['absent', undefined],
];

// Tags that must be refused: zero after the fraction is dropped, non-finite, or not a number.
export const BAD_TAGS = [
  ['zero', 0],
  ['0.5 (reads as 0)', 0.5],
  ['-0.9 (reads as 0)', -0.9],
  ['NaN', NaN],
  ['Infinity', Infinity],
  ['a BigInt', 5n],
  ['a numeric string', '5'],
  ['true', true],
  ['absent', undefined],
];

// A payload with one field replaced; undefined removes it.
export function withField(base, name, value) {
  const payload = { ...base };
  if (value === undefined) delete payload[name];
  else payload[name] = value;
  return payload;
}
