// injectKey and injectUnicode against the stand-in: the key and modifier tables, the text carried by a
// unicode event, and the platform's refusals.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, run, assertError } from './helpers.mjs';

const KEY = { key: 'a', down: true, userData: 7 };
const UNICODE = { text: 'hi', userData: 7 };

const LETTERS = {
  A: 0, S: 1, D: 2, F: 3, H: 4, G: 5, Z: 6, X: 7, C: 8, V: 9, B: 11, Q: 12, W: 13, E: 14, R: 15, Y: 16, T: 17,
  O: 31, U: 32, I: 34, P: 35, L: 37, J: 38, K: 40, N: 45, M: 46,
};
const DIGITS = { 1: 18, 2: 19, 3: 20, 4: 21, 6: 22, 5: 23, 9: 25, 7: 26, 8: 28, 0: 29 };
const NAMED = {
  ' ': 49, Return: 36, Enter: 36, Tab: 48, Space: 49, Backspace: 51, Delete: 51, Escape: 53, Meta: 55, Command: 55,
  cmd: 55, Shift: 56, Alt: 58, Option: 58, Control: 59, F1: 122, F2: 120, F3: 99, F4: 118, F5: 96, F6: 97, F7: 98,
  F8: 100, F9: 101, F10: 109, F11: 103, F12: 111, Home: 115, PageUp: 116, End: 119, PageDown: 121, ArrowLeft: 123,
  ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
};

function keyCodeOf(key) {
  const { posted } = run(() => addon.injectKey({ ...KEY, key }));
  assert.equal(posted.length, 1, key);
  return posted[0].keyCode;
}

test('every name of the key table gives its code; letters in either case', () => {
  const expected = {};
  const actual = {};
  for (const [name, code] of Object.entries({ ...LETTERS, ...DIGITS, ...NAMED })) {
    expected[name] = code;
    actual[name] = keyCodeOf(name);
  }
  for (const [name, code] of Object.entries(LETTERS)) {
    expected[name.toLowerCase()] = code;
    actual[name.toLowerCase()] = keyCodeOf(name.toLowerCase());
  }
  assert.deepEqual(actual, expected);
});

test('a key name ends at its first NUL', () => {
  assert.equal(keyCodeOf('Shift\u0000Lock'), 56);
  assert.equal(keyCodeOf('q\u0000'), 12);
});

test('a key call sets the flags on every event, then the tag, then posts', () => {
  const { log } = run(() => addon.injectKey({ key: 'Shift', down: true, userData: 3 }));
  assert.deepEqual(log, [
    { op: 'eventSourceCreate', stateId: -1, result: 1 },
    { op: 'eventSourceSetUserData', source: 1, value: 3n },
    { op: 'keyboardEventCreate', source: 1, keyCode: 56, keyDown: true, result: 2 },
    { op: 'release', object: 1 },
    // Shift pressed without modifiers still gets flags 0, not the Shift mask.
    { op: 'eventSetFlags', event: 2, flags: 0 },
    { op: 'eventSetIntegerField', event: 2, field: 42, value: 3n },
    { op: 'eventPost', tap: 0, event: 2 },
    { op: 'release', object: 2 },
  ]);
});

test('down chooses key-down or key-up', () => {
  const { posted } = run(() => {
    addon.injectKey({ ...KEY, down: true });
    addon.injectKey({ ...KEY, down: false });
  });
  assert.deepEqual(posted.map((e) => e.keyDown), [true, false]);
});

test('modifiers give exactly the OR of their masks', () => {
  const cases = [
    [undefined, 0],
    [null, 0],
    [[], 0],
    [['Shift'], 0x20000],
    [['Shift', 'Shift'], 0x20000],
    [['Control'], 0x40000],
    [['Alt'], 0x80000],
    [['Option'], 0x80000],
    [['Meta'], 0x100000],
    [['Command'], 0x100000],
    [['cmd'], 0x100000],
    [['Meta', 'cmd', 'Command'], 0x100000],
    [['Shift', 'Control', 'Alt', 'Meta'], 0x1e0000],
    [['Shift\u0000x', 'Option'], 0xa0000],
  ];
  for (const [modifiers, flags] of cases) {
    const payload = { ...KEY };
    if (modifiers !== undefined) payload.modifiers = modifiers;
    const { posted } = run(() => addon.injectKey(payload));
    assert.equal(posted[0].flags, flags, JSON.stringify(modifiers));
    assert.deepEqual(posted[0].fields, { 42: 7n });
  }
  // A payload with the property present but undefined is the same as none.
  const { posted } = run(() => addon.injectKey({ ...KEY, modifiers: undefined }));
  assert.equal(posted[0].flags, 0);
});

test('injectUnicode posts one key-down with code 0 carrying at most 16 UTF-16 units', () => {
  const units = (s) => [...s].flatMap((c) => (c.length === 2 ? [c.charCodeAt(0), c.charCodeAt(1)] : [c.charCodeAt(0)]));
  const cases = [
    ['a', units('a')],
    ['abcdefghijklmnopqrst', units('abcdefghijklmnop')],
    ['ab\u0000cd', units('ab')],
    ['é'.repeat(20), units('é'.repeat(16))],
    ['😀'.repeat(10), units('😀'.repeat(8))],
    // The emoji's two units would be the 16th and 17th: only the first goes.
    ['a'.repeat(15) + '😀', [...units('a'.repeat(15)), 0xd83d]],
    ['x'.repeat(20000), units('x'.repeat(16))],
  ];
  for (const [text, expected] of cases) {
    const { posted } = run(() => addon.injectUnicode({ text, userData: -4 }));
    assert.equal(posted.length, 1);
    const [event] = posted;
    assert.deepEqual(event.unicode, expected, text.slice(0, 20));
    assert.deepEqual(
      { keyCode: event.keyCode, keyDown: event.keyDown, flags: event.flags, sourceUserData: event.sourceUserData, fields: event.fields },
      { keyCode: 0, keyDown: true, flags: null, sourceUserData: -4n, fields: { 42: -4n } },
    );
  }
});

test('injectUnicode releases the platform string before it builds the event', () => {
  const { ops } = run(() => addon.injectUnicode(UNICODE));
  assert.deepEqual(ops, [
    'textFromUtf8', 'textLength', 'textCopyUnits', 'release',
    'eventSourceCreate', 'eventSourceSetUserData', 'keyboardEventCreate', 'release',
    'eventSetUnicodeString', 'eventSetIntegerField', 'eventPost', 'release',
  ]);
});

test('text the platform cannot turn into a string, or an empty one, is "text is required"', () => {
  // Node hands only well-formed UTF-8 to the addon, so the platform's refusal is made here.
  const refusal = run(() => addon.injectUnicode(UNICODE), { fail: [{ what: 'text' }] });
  assertError(refusal.error, 'invalid_argument', 'text is required');
  assert.deepEqual(refusal.ops, ['textFromUtf8']);

  const empty = run(() => addon.injectUnicode({ text: '\u0000ab', userData: 1 }));
  assertError(empty.error, 'invalid_argument', 'text is required');
  assert.deepEqual(empty.ops, ['textFromUtf8', 'textLength', 'release']);
});

test('a platform refusal throws execution_failed, posts nothing and leaks nothing', () => {
  const cases = [
    [() => addon.injectKey(KEY), 'source', 'event source failed'],
    [() => addon.injectKey(KEY), 'keyboard', 'key event failed'],
    [() => addon.injectUnicode(UNICODE), 'source', 'event source failed'],
    [() => addon.injectUnicode(UNICODE), 'keyboard', 'unicode event failed'],
  ];
  for (const [call, what, message] of cases) {
    const { error, posted, ops } = run(call, { fail: [{ what }] });
    assertError(error, 'execution_failed', message);
    assert.deepEqual(posted, []);
    assert.ok(!ops.includes('eventSetFlags') && !ops.includes('eventSetUnicodeString'));
  }
});
