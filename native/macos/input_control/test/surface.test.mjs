// The addon's surface and every refusal that happens before the platform is reached. Nothing here
// posts an event, so the suite runs on a real Mac as well; where the stand-in is present it also checks
// that a refused call created nothing at all.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, standin, EXPORTS, BAD_NUMBERS, BAD_TAGS, withField, assertError } from './helpers.mjs';

function refused(fn, code, message) {
  standin?.reset();
  let error;
  try {
    fn();
  } catch (e) {
    error = e;
  }
  assertError(error, code, message);
  if (standin) assert.deepEqual(standin.log(), [], 'a refused call must not reach the platform');
}

const MOUSE = { type: 'down', button: 'left', x: 10, y: 20, userData: 7 };
const SCROLL = { x: 10, y: 20, deltaX: 1, deltaY: 2, userData: 7 };
const KEY = { key: 'a', down: true, userData: 7, modifiers: ['Shift'] };
const UNICODE = { text: 'hi', userData: 7 };

test('exports exactly the eight functions, in registration order', () => {
  assert.deepEqual(Object.keys(addon), EXPORTS);
  for (const name of EXPORTS) {
    assert.equal(typeof addon[name], 'function');
    assert.equal(addon[name].name, name);
  }
});

test('injection functions take exactly one argument', () => {
  const cases = [
    ['injectMouse', MOUSE],
    ['injectScroll', SCROLL],
    ['injectKey', KEY],
    ['injectUnicode', UNICODE],
  ];
  for (const [name, payload] of cases) {
    const message = `${name} payload required`;
    refused(() => addon[name](), 'invalid_argument', message);
    refused(() => addon[name](payload, {}), 'invalid_argument', message);
    refused(() => addon[name](payload, undefined), 'invalid_argument', message);
  }
});

const throwing = (base, name) =>
  Object.defineProperty({ ...base }, name, { enumerable: true, get() { throw new RangeError('getter'); } });
const NOT_OBJECTS = [['a string', 'down'], ['a number', 5], ['null', null], ['undefined', undefined], ['an array', []]];

test('injectMouse refuses each bad field with "fields invalid"', () => {
  const cases = [
    ...NOT_OBJECTS.map(([what, p]) => [`payload ${what}`, p]),
    ['type absent', withField(MOUSE, 'type', undefined)],
    ['type empty', withField(MOUSE, 'type', '')],
    ['type not a string', withField(MOUSE, 'type', 1)],
    ['a getter that throws', throwing(MOUSE, 'x')],
    ['button absent', withField(MOUSE, 'button', undefined)],
    ['button absent on a move', { ...withField(MOUSE, 'button', undefined), type: 'move' }],
    ['button empty on a move', { ...MOUSE, type: 'move', button: '' }],
    ['button not a string', withField(MOUSE, 'button', 0)],
    ...BAD_NUMBERS.map(([what, v]) => [`x ${what}`, withField(MOUSE, 'x', v)]),
    ...BAD_NUMBERS.map(([what, v]) => [`y ${what}`, withField(MOUSE, 'y', v)]),
    ...BAD_TAGS.map(([what, v]) => [`userData ${what}`, withField(MOUSE, 'userData', v)]),
    // Every field is read before the type is judged.
    ['bad type with y out of range', { ...MOUSE, type: 'press', y: 100001 }],
    ['bad type with tag 0', { ...MOUSE, type: 'DOWN', userData: 0 }],
  ];
  for (const [what, payload] of cases) {
    assert.doesNotThrow(() => refused(() => addon.injectMouse(payload), 'invalid_argument', 'injectMouse fields invalid'), what);
  }
});

test('injectMouse judges the type only for an otherwise valid payload, after cutting it to 15 bytes', () => {
  const types = ['DOWN', 'press', 'Move', 'drag', 'down ', '\u0000', 'x'.repeat(20), 'move' + ' '.repeat(16), 'é'.repeat(8)];
  for (const type of types) {
    refused(() => addon.injectMouse({ ...MOUSE, type }), 'invalid_argument', 'injectMouse type invalid');
  }
});

test('injectScroll refuses each bad field with "fields invalid"', () => {
  const cases = [
    ...NOT_OBJECTS.map(([what, p]) => [`payload ${what}`, p]),
    ...['x', 'y', 'deltaX', 'deltaY'].flatMap((f) =>
      BAD_NUMBERS.map(([what, v]) => [`${f} ${what}`, withField(SCROLL, f, v)]),
    ),
    ['deltaX 100001', { ...SCROLL, deltaX: 100001 }],
    ['a getter that throws', throwing(SCROLL, 'deltaY')],
    ...BAD_TAGS.map(([what, v]) => [`userData ${what}`, withField(SCROLL, 'userData', v)]),
  ];
  for (const [what, payload] of cases) {
    assert.doesNotThrow(() => refused(() => addon.injectScroll(payload), 'invalid_argument', 'injectScroll fields invalid'), what);
  }
});

test('injectKey refuses each bad field or modifier with "fields invalid"', () => {
  const sparse = [];
  sparse[1] = 'Shift';
  const cases = [
    ...NOT_OBJECTS.map(([what, p]) => [`payload ${what}`, p]),
    ['key absent', withField(KEY, 'key', undefined)],
    ['key empty', withField(KEY, 'key', '')],
    ['key not a string', withField(KEY, 'key', 65)],
    ['down absent', withField(KEY, 'down', undefined)],
    ['down 1', withField(KEY, 'down', 1)],
    ['down "true"', withField(KEY, 'down', 'true')],
    ['down null', withField(KEY, 'down', null)],
    ...BAD_TAGS.map(([what, v]) => [`userData ${what}`, withField(KEY, 'userData', v)]),
    ['a getter that throws', throwing(KEY, 'modifiers')],
    ['modifiers a string', withField(KEY, 'modifiers', 'Shift')],
    ['modifiers a number', withField(KEY, 'modifiers', 0)],
    ['modifiers false', withField(KEY, 'modifiers', false)],
    ['modifiers an object', withField(KEY, 'modifiers', { 0: 'Shift', length: 1 })],
    ['five modifiers', withField(KEY, 'modifiers', ['Shift', 'Shift', 'Shift', 'Shift', 'Shift'])],
    ['five valid names', withField(KEY, 'modifiers', ['Shift', 'Control', 'Alt', 'Meta', 'cmd'])],
    ['modifier in another case', withField(KEY, 'modifiers', ['shift'])],
    ['modifier unknown', withField(KEY, 'modifiers', ['Shift', 'Ctrl'])],
    ['modifier empty', withField(KEY, 'modifiers', [''])],
    ['modifier NUL', withField(KEY, 'modifiers', ['\u0000'])],
    ['modifier not a string', withField(KEY, 'modifiers', [1])],
    ['modifier null', withField(KEY, 'modifiers', [null])],
    ['modifier hole', withField(KEY, 'modifiers', sparse)],
    ['modifier longer than 64 bytes', withField(KEY, 'modifiers', ['Shift'.padEnd(70, 'x')])],
    // The tag is tested after the modifiers, and every field before the key name.
    ['unknown key with tag 0', { ...KEY, key: 'Nope', userData: 0 }],
    ['unknown key with a bad modifier', { ...KEY, key: 'Nope', modifiers: ['Hyper'] }],
  ];
  for (const [what, payload] of cases) {
    assert.doesNotThrow(() => refused(() => addon.injectKey(payload), 'invalid_argument', 'injectKey fields invalid'), what);
  }
});

test('injectKey gives "unknown key" for names the table lacks', () => {
  const names = ['enter', 'ESCAPE', 'space', 'Ctrl', 'Cmd', 'CapsLock', 'Caps Lock', 'F13', 'f1', '-', '.', 'é', 'Numpad1',
    'ForwardDelete', 'ShiftRight', 'Return ', '\u0000', 'a'.repeat(65), 'Escape'.padEnd(70, 'x')];
  for (const key of names) {
    refused(() => addon.injectKey({ ...KEY, key }), 'invalid_argument', 'unknown key');
  }
});

test('injectUnicode refuses bad fields, then text with no characters', () => {
  const cases = [
    ...NOT_OBJECTS.map(([what, p]) => [`payload ${what}`, p]),
    ['text absent', withField(UNICODE, 'text', undefined)],
    ['text empty', withField(UNICODE, 'text', '')],
    ['text not a string', withField(UNICODE, 'text', 5)],
    ...BAD_TAGS.map(([what, v]) => [`userData ${what}`, withField(UNICODE, 'userData', v)]),
    ['text starting with NUL but tag 0', { text: '\u0000', userData: 0 }],
  ];
  for (const [what, payload] of cases) {
    assert.doesNotThrow(() => refused(() => addon.injectUnicode(payload), 'invalid_argument', 'injectUnicode fields invalid'), what);
  }
  // Past the field checks the platform string is made, so only the stand-in can show it is released.
  for (const text of ['\u0000', '\u0000abc']) {
    standin?.reset();
    assert.throws(() => addon.injectUnicode({ text, userData: 1 }), { code: 'invalid_argument', message: 'text is required' });
    if (standin) {
      assert.deepEqual(standin.posted(), []);
      assert.equal(standin.counts().live, 0);
    }
  }
});

test('the query functions answer without throwing', () => {
  assert.equal(typeof addon.accessibilityTrusted(), 'boolean');
  assert.equal(typeof addon.accessibilityTrusted(false), 'boolean');
  assert.equal(typeof addon.screenCaptureGranted(), 'boolean');
  assert.equal(typeof addon.screenCaptureGranted(false), 'boolean');
  const source = addon.quitRequestSource('ignored', 1);
  assert.deepEqual(Object.keys(source), ['appActive', 'quitEvent', 'senderBundleId', 'senderPid']);
  assert.equal(typeof source.appActive, 'boolean');
  // No Apple event is being handled during a test.
  assert.deepEqual({ ...source, appActive: false }, { appActive: false, quitEvent: false, senderBundleId: null, senderPid: null });
});
