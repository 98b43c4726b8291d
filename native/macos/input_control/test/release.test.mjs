// releaseHeldInput against the stand-in: the fixed plan, the pointer position, the optional tag and
// the rows the platform cannot build.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, run, assertError } from './helpers.mjs';

// Left, right and middle button-up, then key-up of Shift, Control, Option and Command.
const PLAN = [
  { kind: 'mouse', type: 2, button: 0 },
  { kind: 'mouse', type: 4, button: 1 },
  { kind: 'mouse', type: 26, button: 2 },
  { kind: 'keyboard', keyCode: 56, keyDown: false },
  { kind: 'keyboard', keyCode: 59, keyDown: false },
  { kind: 'keyboard', keyCode: 58, keyDown: false },
  { kind: 'keyboard', keyCode: 55, keyDown: false },
];

function shape(event) {
  const { kind, type, button, keyCode, keyDown } = event;
  return kind === 'mouse' ? { kind, type, button } : { kind, keyCode, keyDown };
}

test('posts the whole plan in order, mouse events at the pointer, key-ups without flags', () => {
  const { posted, result } = run(() => addon.releaseHeldInput(5), { pointer: { x: 12.5, y: -3 } });
  assert.equal(result, undefined);
  assert.deepEqual(posted.map(shape), PLAN);
  for (const event of posted.slice(0, 3)) assert.deepEqual([event.x, event.y], [12.5, -3]);
  for (const event of posted) {
    assert.equal(event.flags, null);
    assert.equal(event.tap, 0);
  }
});

test('the pointer position is read once, before the source, with a sourceless event', () => {
  const { ops, log } = run(() => addon.releaseHeldInput(), { pointer: { x: 1, y: 2 } });
  assert.deepEqual(ops.slice(0, 5), ['eventCreate', 'eventLocation', 'release', 'eventSourceCreate', 'mouseEventCreate']);
  assert.equal(log.filter((r) => r.op === 'eventCreate').length, 1);
  // The source lives across the plan and is released last.
  assert.deepEqual(log.at(-1), { op: 'release', object: log[3].result });
});

test('when the pointer cannot be read the mouse events go to (0, 0)', () => {
  const { posted } = run(() => addon.releaseHeldInput(1), { pointer: { x: 40, y: 50 }, fail: [{ what: 'event' }] });
  assert.equal(posted.length, 7);
  for (const event of posted.slice(0, 3)) assert.deepEqual([event.x, event.y], [0, 0]);
});

test('a non-zero tag goes on the source and into every event; otherwise neither is written', () => {
  // [arguments, tag or null]
  const cases = [
    [[5], 5n],
    [[5.7], 5n],
    [[-2, 'ignored'], -2n],
    [[], null],
    [[0], null],
    [[0.4], null],
    [['5'], null],
    [[true], null],
    [[5n], null],
    [[undefined, 5], null],
    [[NaN], null],
  ];
  for (const [args, tag] of cases) {
    const { posted, ops } = run(() => addon.releaseHeldInput(...args));
    assert.equal(posted.length, 7);
    for (const event of posted) {
      assert.equal(event.sourceUserData, tag, `${args}`);
      assert.deepEqual(event.fields, tag === null ? {} : { 42: tag });
    }
    assert.equal(ops.includes('eventSourceSetUserData'), tag !== null);
    assert.equal(ops.filter((op) => op === 'eventSetIntegerField').length, tag === null ? 0 : 7);
  }
});

test('a row the platform cannot build is skipped and the rest are still posted', () => {
  // [failing creation, its count among that kind, row left out]
  const cases = [
    ['mouse', 1, 0],
    ['mouse', 3, 2],
    ['keyboard', 2, 4],
    ['keyboard', 4, 6],
  ];
  for (const [what, nth, row] of cases) {
    const { posted, result } = run(() => addon.releaseHeldInput(9), { fail: [{ what, nth }] });
    assert.equal(result, undefined);
    assert.deepEqual(posted.map(shape), PLAN.filter((_, i) => i !== row));
  }
  const none = run(() => addon.releaseHeldInput(9), { fail: [{ what: 'mouse' }, { what: 'keyboard' }] });
  assert.equal(none.result, undefined);
  assert.deepEqual(none.posted, []);
});

test('without an event source it throws and posts nothing', () => {
  const { error, posted, ops } = run(() => addon.releaseHeldInput(3), { fail: [{ what: 'source' }] });
  assertError(error, 'execution_failed', 'event source failed');
  assert.deepEqual(posted, []);
  assert.deepEqual(ops, ['eventCreate', 'eventLocation', 'release', 'eventSourceCreate']);
});
