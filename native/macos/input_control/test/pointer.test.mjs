// injectMouse and injectScroll against the stand-in: the events they build, the tag on each, the order
// of platform calls and the platform's refusals.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, run, assertError } from './helpers.mjs';

const MOUSE = { type: 'down', button: 'left', x: 10, y: 20, userData: 7 };
const SCROLL = { x: 10, y: 20, deltaX: 0, deltaY: 0, userData: 7 };

test('a mouse call makes one tagged source and event, posts it at the HID tap and releases both', () => {
  const { log, posted } = run(() => addon.injectMouse({ ...MOUSE, button: 'right', x: -3.5, y: 100000 }));
  assert.deepEqual(log, [
    { op: 'eventSourceCreate', stateId: -1, result: 1 },
    { op: 'eventSourceSetUserData', source: 1, value: 7n },
    { op: 'mouseEventCreate', source: 1, type: 3, x: -3.5, y: 100000, button: 1, result: 2 },
    { op: 'release', object: 1 },
    { op: 'eventSetIntegerField', event: 2, field: 42, value: 7n },
    { op: 'eventPost', tap: 0, event: 2 },
    { op: 'release', object: 2 },
  ]);
  assert.equal(posted.length, 1);
});

test('type and button choose the event type and button number', () => {
  // [type, button, event type, button number]
  const cases = [
    ['down', 'left', 1, 0],
    ['up', 'left', 2, 0],
    ['down', 'right', 3, 1],
    ['up', 'right', 4, 1],
    ['down', 'middle', 25, 2],
    ['up', 'middle', 26, 2],
    ['move', 'left', 5, 0],
    ['move', 'right', 5, 1],
    ['move', 'middle', 5, 2],
    // Any other name, case included, is the left button.
    ['down', 'Right', 1, 0],
    ['up', 'MIDDLE', 2, 0],
    ['down', 'primary', 1, 0],
    ['down', '\u0000', 1, 0],
    ['move', 'x'.repeat(40), 5, 0],
    // The names are cut at 15 bytes and end at their first NUL.
    ['down\u0000' + 'x'.repeat(30), 'right\u0000left', 3, 1],
  ];
  for (const [type, button, eventType, number] of cases) {
    const { posted } = run(() => addon.injectMouse({ ...MOUSE, type, button }));
    assert.equal(posted.length, 1);
    assert.deepEqual({ type: posted[0].type, button: posted[0].button }, { type: eventType, button: number },
      `${JSON.stringify(type)} ${JSON.stringify(button)}`);
  }
});

test('a move right after a press is still a plain move, never a drag', () => {
  const { posted } = run(() => {
    addon.injectMouse({ ...MOUSE, type: 'down', button: 'right' });
    addon.injectMouse({ ...MOUSE, type: 'move', button: 'right', x: 50 });
    addon.injectMouse({ ...MOUSE, type: 'down', button: 'left' });
    addon.injectMouse({ ...MOUSE, type: 'move', button: 'left', x: 60 });
  });
  assert.deepEqual(posted.map((e) => [e.type, e.button]), [[3, 1], [5, 1], [1, 0], [5, 0]]);
});

test('every posted event carries the tag in its source and in field 42', () => {
  // [userData as given, tag as read]
  const tags = [
    [1, 1n],
    [1.9, 1n],
    [-1, -1n],
    [-7.9, -7n],
    [2 ** 53, 2n ** 53n],
    [-(2 ** 62), -(2n ** 62n)],
  ];
  for (const [userData, tag] of tags) {
    const { posted } = run(() => {
      addon.injectMouse({ ...MOUSE, userData });
      addon.injectScroll({ ...SCROLL, userData });
    });
    assert.equal(posted.length, 2);
    for (const event of posted) {
      assert.equal(event.sourceUserData, tag);
      assert.deepEqual(event.fields, { 42: tag });
      assert.equal(event.tap, 0);
    }
  }
});

test('coordinates at both ends of the range are accepted', () => {
  const { posted } = run(() => {
    addon.injectMouse({ ...MOUSE, x: -100000, y: 100000 });
    addon.injectScroll({ ...SCROLL, x: 100000, y: -100000, deltaX: -100000, deltaY: 100000 });
  });
  assert.deepEqual([posted[0].x, posted[0].y], [-100000, 100000]);
  assert.deepEqual(posted[1].location, { x: 100000, y: -100000 });
  assert.deepEqual([posted[1].wheel1, posted[1].wheel2], [-100000, 100000]);
});

test('a scroll is one pixel event with two wheels, negated and rounded half away from zero', () => {
  // [delta, wheel value]
  const cases = [
    [2.5, -3],
    [-2.5, 3],
    [0.5, -1],
    [-0.5, 1],
    [0.4, 0],
    [0.49999999999999994, 0],
    [1, -1],
    [1.5, -2],
    [-1.49, 1],
    [99999.5, -100000],
    [0, 0],
  ];
  for (const [delta, wheel] of cases) {
    const { posted } = run(() => {
      addon.injectScroll({ ...SCROLL, deltaY: delta });
      addon.injectScroll({ ...SCROLL, deltaX: delta });
    });
    assert.equal(posted[0].wheel1, wheel, `deltaY ${delta}`);
    assert.equal(posted[0].wheel2, 0);
    assert.equal(posted[1].wheel1, 0);
    assert.equal(posted[1].wheel2, wheel, `deltaX ${delta}`);
  }
});

test('a scroll event gets its location after creation, then the tag, then is posted', () => {
  const { log, posted } = run(() => addon.injectScroll({ x: 1.25, y: -2, deltaX: 1, deltaY: 2.5, userData: 9 }));
  assert.deepEqual(log, [
    { op: 'eventSourceCreate', stateId: -1, result: 1 },
    { op: 'eventSourceSetUserData', source: 1, value: 9n },
    { op: 'scrollEventCreate', source: 1, units: 0, wheelCount: 2, wheel1: -3, wheel2: -1, result: 2 },
    { op: 'release', object: 1 },
    { op: 'eventSetLocation', event: 2, x: 1.25, y: -2 },
    { op: 'eventSetIntegerField', event: 2, field: 42, value: 9n },
    { op: 'eventPost', tap: 0, event: 2 },
    { op: 'release', object: 2 },
  ]);
  assert.deepEqual(posted[0].location, { x: 1.25, y: -2 });
});

test('a platform refusal throws execution_failed, posts nothing and leaks nothing', () => {
  // [call, failing creation, message]
  const cases = [
    [() => addon.injectMouse(MOUSE), 'source', 'event source failed'],
    [() => addon.injectMouse({ ...MOUSE, type: 'move' }), 'mouse', 'mouse event failed'],
    [() => addon.injectScroll(SCROLL), 'source', 'event source failed'],
    [() => addon.injectScroll(SCROLL), 'scroll', 'scroll event failed'],
  ];
  for (const [call, what, message] of cases) {
    const { error, posted, ops } = run(call, { fail: [{ what }] });
    assertError(error, 'execution_failed', message);
    assert.deepEqual(posted, []);
    assert.ok(!ops.includes('eventPost'));
  }
  // Without a source no event is even attempted.
  const { ops } = run(() => addon.injectMouse(MOUSE), { fail: [{ what: 'source' }] });
  assert.deepEqual(ops, ['eventSourceCreate']);
});
