// input_control on the real frameworks. Three things are proven here:
// - the events the addon makes are the events the tables give: every kind is made by the addon's own
//   core and platform layer in a test-only build that keeps events instead of posting them
//   (input_control_events), and read back field by field. No permission is needed and nothing
//   reaches the session, so this runs on every Mac;
// - what is posted arrives with its tag: a listen-only tap over mouse and scroll events (no Input
//   Monitoring needed) must see every kind posted with the tag; the keyboard tap needs Input
//   Monitoring and is a skip naming it where not granted (a failure with OSTRANE_EXPECT_TAP=1);
// - posting is refused only with the addon's own error and never brings the process down.
//
// Nothing here asks for a permission. Pointer moves and scrolls are posted on any machine; clicks and
// keystrokes only where OSTRANE_POST_INPUT=1 asks (the workflow sets it), so that nothing is clicked
// or typed into a developer's windows. Posting without the Accessibility permission is dropped
// silently: there the tag checks are a skip, and a failure with OSTRANE_EXPECT_POST=1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { notProven } from './not-proven.mjs';

const require = createRequire(import.meta.url);
const addon = require(path.join(process.env.OSTRANE_ADDON_DIR, 'input_control.node'));
const kept = require(process.env.OSTRANE_INPUT_EVENTS);
const POST_INPUT = process.env.OSTRANE_POST_INPUT === '1';

// Negative and wider than 32 bits, so that a tag cut or read unsigned anywhere on the way shows.
const TAG = -0x1_2345_6789;
const AT = { x: 200, y: 200 };

// Event types and masks as the tables give them.
const KEY_DOWN = 10;
const KEY_UP = 11;
const FLAGS_CHANGED = 12;
const SCROLL = 22;
const MODIFIER_BITS = 0xff0000n; // caps lock, shift, control, option, command, keypad, help, fn
const SHIFT = 0x20000n;
const CONTROL = 0x40000n;
const OPTION = 0x80000n;
const COMMAND = 0x100000n;
const MODIFIER_KEYS = new Set([55, 56, 58, 59]);

// Runs one call of the keeping build and returns the events it made.
function make(call) {
  kept.takeEvents();
  assert.equal(call(kept), undefined);
  return kept.takeEvents();
}

// A modifier key's own event may come out of the frameworks as a flags-changed event.
function assertKeyType(event, down, what) {
  const want = down ? KEY_DOWN : KEY_UP;
  const allowed = MODIFIER_KEYS.has(event.keyCode) ? [want, FLAGS_CHANGED] : [want];
  assert.ok(allowed.includes(event.type), `${what}: type ${event.type}, want ${allowed.join(' or ')}`);
}

test('the permission and quit-source queries answer without prompting', () => {
  for (const answer of [addon.accessibilityTrusted(), addon.accessibilityTrusted(false),
                        addon.screenCaptureGranted(), addon.screenCaptureGranted(false)]) {
    assert.equal(typeof answer, 'boolean');
  }
  // Plain Node.js handles no Apple event, so there is no quit request and no sender.
  const source = addon.quitRequestSource();
  assert.deepEqual(Object.keys(source), ['appActive', 'quitEvent', 'senderBundleId', 'senderPid']);
  assert.equal(typeof source.appActive, 'boolean');
  assert.equal(source.quitEvent, false);
  assert.equal(source.senderBundleId, null);
  assert.equal(source.senderPid, null);
});

test('mouse events read back with the type, button, location and tag of the tables, and no modifier flags', (t) => {
  // [type, button, event type, button number]
  const cases = [
    ['down', 'left', 1, 0], ['up', 'left', 2, 0],
    ['down', 'right', 3, 1], ['up', 'right', 4, 1],
    ['down', 'middle', 25, 2], ['up', 'middle', 26, 2],
    // A move stays a move while a button is held: apps see hover, not a drag.
    ['move', 'left', 5, 0], ['move', 'right', 5, 1], ['move', 'middle', 5, 2],
  ];
  const at = { x: 120.5, y: 80.25 };
  const clickStates = new Set();
  for (const [type, button, eventType, number] of cases) {
    const events = make((m) => m.injectMouse({ type, button, ...at, userData: TAG }));
    assert.equal(events.length, 1);
    const [e] = events;
    const what = `${type} ${button}`;
    assert.deepEqual({ tap: e.tap, type: e.type, x: e.x, y: e.y, userData: e.userData },
                     { tap: 0, type: eventType, ...at, userData: BigInt(TAG) }, what);
    // The frameworks take the button of a move from nowhere (CGEvent.h: the button is ignored but for
    // the other-button types), so only presses and releases say which button.
    if (type !== 'move') assert.equal(e.button, number, `${what}: button number`);
    assert.equal(e.flags & MODIFIER_BITS, 0n, `${what}: flags 0x${e.flags.toString(16)}`);
    clickStates.add(e.clickState);
  }
  // No click count is set by the addon: this is what the frameworks leave there.
  t.diagnostic(`click state as made: ${[...clickStates].join(', ')}`);
});

test('scroll events read back in pixel units with the negated, rounded deltas, the location and the tag', () => {
  // [deltaX, deltaY, axis 1 (vertical), axis 2 (horizontal)]
  const cases = [
    [0, 1, -1, 0],
    [2.5, -7.5, 8, -3], // halves away from zero
    [-30, 45, -45, 30],
  ];
  for (const [deltaX, deltaY, axis1, axis2] of cases) {
    const events = make((m) => m.injectScroll({ ...AT, deltaX, deltaY, userData: TAG }));
    assert.equal(events.length, 1);
    const [e] = events;
    // Pixel units read back as continuous (non-zero), with the wheel values as point deltas.
    assert.deepEqual({ tap: e.tap, type: e.type, continuous: e.scrollContinuous !== 0, axis1: e.scrollPoint1,
                       axis2: e.scrollPoint2, x: e.x, y: e.y, userData: e.userData },
                     { tap: 0, type: SCROLL, continuous: true, axis1, axis2, ...AT, userData: BigInt(TAG) },
                     `deltaX ${deltaX}, deltaY ${deltaY}`);
    assert.equal(e.flags & MODIFIER_BITS, 0n);
  }
});

test('key events read back with the key code, exactly the listed flags and the tag', () => {
  // [payload, key code, flags]
  const cases = [
    [{ key: 'A', down: true }, 0, 0n],
    [{ key: 'A', down: false, modifiers: ['Shift', 'Meta'] }, 0, SHIFT | COMMAND],
    [{ key: 'Return', down: true, modifiers: ['Control', 'Alt'] }, 36, CONTROL | OPTION],
    [{ key: 'Space', down: true, modifiers: ['cmd', 'Option', 'Command'] }, 49, COMMAND | OPTION],
    // Arrows carry no fn or keypad flag.
    [{ key: 'ArrowLeft', down: true }, 123, 0n],
    [{ key: 'ArrowUp', down: false, modifiers: ['Shift'] }, 126, SHIFT],
    [{ key: 'F5', down: true }, 96, 0n],
    // A modifier's own key-down carries only the listed flags: without them it reads as a release.
    [{ key: 'Shift', down: true }, 56, 0n],
    [{ key: 'Shift', down: true, modifiers: ['Shift'] }, 56, SHIFT],
    [{ key: 'Control', down: false }, 59, 0n],
  ];
  for (const [payload, keyCode, flags] of cases) {
    const what = JSON.stringify(payload);
    const events = make((m) => m.injectKey({ ...payload, userData: TAG }));
    assert.equal(events.length, 1, what);
    const [e] = events;
    assert.deepEqual({ tap: e.tap, keyCode: e.keyCode, flags: e.flags, userData: e.userData },
                     { tap: 0, keyCode, flags, userData: BigInt(TAG) }, what);
    assertKeyType(e, payload.down, what);
  }
});

test('text events read back as one key-down on key code 0 with at most 16 UTF-16 units and the tag', () => {
  const emoji = '\u{1F600}';
  // [text, units carried]
  const cases = [
    ['ok', 'ok'],
    ['é€', 'é€'],
    ['x'.repeat(40), 'x'.repeat(16)],
    // An emoji at unit 16 loses its second half.
    ['a'.repeat(15) + emoji, 'a'.repeat(15) + emoji[0]],
  ];
  for (const [text, units] of cases) {
    const events = make((m) => m.injectUnicode({ text, userData: TAG }));
    assert.equal(events.length, 1, 'one key-down, no key-up');
    const [e] = events;
    assert.deepEqual({ tap: e.tap, type: e.type, keyCode: e.keyCode, unicode: e.unicode,
                       unicodeLength: e.unicodeLength, userData: e.userData },
                     { tap: 0, type: KEY_DOWN, keyCode: 0, unicode: units, unicodeLength: units.length,
                       userData: BigInt(TAG) }, JSON.stringify(text));
    assert.equal(e.flags & MODIFIER_BITS, 0n);
  }
});

test('releaseHeldInput reads back as the three button-ups and four modifier key-ups, tagged or not', () => {
  for (const [tag, userData] of [[TAG, BigInt(TAG)], [undefined, 0n]]) {
    const events = make((m) => (tag === undefined ? m.releaseHeldInput() : m.releaseHeldInput(tag)));
    const mouse = events.slice(0, 3).map((e) => [e.type, e.button]);
    assert.deepEqual(mouse, [[2, 0], [4, 1], [26, 2]]);
    assert.deepEqual(events.slice(3).map((e) => e.keyCode), [56, 59, 58, 55]);
    for (const e of events.slice(3)) assertKeyType(e, false, `key-up ${e.keyCode}`);
    assert.deepEqual(events.map((e) => [e.tap, e.userData]), events.map(() => [0, userData]));
  }
});

test('an event source given the tag stamps it on every kind of event made from it', () => {
  assert.deepEqual(kept.sourceStamp(TAG), [5, SCROLL, KEY_DOWN].map((type) => ({ type, userData: BigInt(TAG) })));
});

// Each call in turn, with the tag: the pointer's always, clicks and keystrokes where asked. Returns what
// each did: "posted" or the error's code and message.
function postEach(tag, { clicksAndKeys = POST_INPUT } = {}) {
  const calls = [
    ['injectMouse move', () => addon.injectMouse({ type: 'move', button: 'left', ...AT, userData: tag })],
    ['injectScroll', () => addon.injectScroll({ ...AT, deltaX: 0, deltaY: 1, userData: tag })],
  ];
  if (clicksAndKeys) {
    calls.push(
      ['injectMouse up', () => addon.injectMouse({ type: 'up', button: 'left', ...AT, userData: tag })],
      ['injectKey down', () => addon.injectKey({ key: 'Shift', down: true, userData: tag })],
      ['injectKey up', () => addon.injectKey({ key: 'Shift', down: false, userData: tag, modifiers: null })],
      ['injectUnicode', () => addon.injectUnicode({ text: 'ok', userData: tag })],
      ['releaseHeldInput', () => addon.releaseHeldInput(tag)],
      ['releaseHeldInput untagged', () => addon.releaseHeldInput()],
    );
  }
  const outcomes = {};
  for (const [what, call] of calls) {
    try {
      assert.equal(call(), undefined, what);
      outcomes[what] = 'posted';
    } catch (error) {
      // The one failure the system may cause: it gave no event source or no event.
      assert.equal(error?.code, 'execution_failed', `${what}: ${error?.stack ?? error}`);
      outcomes[what] = `${error.code}: ${error.message}`;
    }
  }
  return outcomes;
}

test('each injection function posts or refuses without crashing, many times over', (t) => {
  if (!POST_INPUT) {
    t.diagnostic('only pointer moves and scrolls posted: clicks and keystrokes are posted where OSTRANE_POST_INPUT=1');
  }
  const outcomes = postEach(TAG);
  for (let i = 0; i < 20; i++) assert.deepEqual(postEach(TAG), outcomes);
  t.diagnostic(`accessibility trusted: ${addon.accessibilityTrusted(false)}; ${JSON.stringify(outcomes)}`);
});

// Starts the tap helper; resolves with its first line and the tagged events it reports after it.
async function startTap(kind) {
  const child = spawn(process.env.OSTRANE_EVENT_TAP, [kind, '60'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  const seen = [];
  const reading = (async () => {
    for (let line = await lines.next(); !line.done; line = await lines.next()) {
      const [type, tag] = line.value.split(' ');
      seen.push({ type: Number(type), tag: BigInt(tag) });
    }
  })();
  const stop = async () => {
    child.stdin.end();
    child.kill();
    await reading;
  };
  return { first: first.done ? '' : first.value, seen, stop };
}

// Posts each round again until the tap has seen every wanted type with the tag, for at most ten
// seconds; returns the wanted types it did not see.
async function postUntilSeen(seen, wanted, post) {
  const missing = () => wanted.filter((want) => !seen.some((e) => e.tag === BigInt(TAG) && want.includes(e.type)));
  const deadline = Date.now() + 10000;
  while (missing().length > 0 && Date.now() < deadline) {
    post();
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return missing();
}

const untrusted = 'this process is not trusted for Accessibility, so the system drops what it posts without a word';

test('posted mouse and scroll events carry the tag, seen from a listen-only tap that needs no Input Monitoring', async (t) => {
  const tap = await startTap('mouse');
  try {
    assert.equal(tap.first, 'ready', 'a listen-only tap over mouse and scroll events needs no permission');
    if (!addon.accessibilityTrusted(false)) {
      notProven(t, 'OSTRANE_EXPECT_POST', `${untrusted}; the tags of posted events were not checked`);
      return;
    }
    // Each alternative lists the types the event may arrive as.
    const wanted = [[5], [SCROLL]];
    if (POST_INPUT) wanted.push([2], [4], [26]); // injectMouse up and releaseHeldInput's button-ups
    const missing = await postUntilSeen(tap.seen, wanted, () => postEach(TAG));
    const ours = [...new Set(tap.seen.filter((e) => e.tag === BigInt(TAG)).map((e) => e.type))];
    assert.deepEqual(missing, [], `types never seen with tag ${TAG} in 10 s (seen with it: ${ours.join(', ') || 'none'})`);
    t.diagnostic(`types seen with the tag: ${ours.join(', ')}${POST_INPUT ? '' : ' (no clicks: OSTRANE_POST_INPUT is not 1)'}`);
  } finally {
    await tap.stop();
  }
});

test('posted keystrokes carry the tag, seen from a listen-only keyboard tap', async (t) => {
  if (!POST_INPUT) {
    t.skip('keystrokes are posted only where OSTRANE_POST_INPUT=1 asks, so that nothing is typed into this machine\'s windows');
    return;
  }
  const tap = await startTap('keyboard');
  try {
    if (tap.first !== 'ready') {
      notProven(t, 'OSTRANE_EXPECT_TAP', `the system refused a listen-only keyboard tap (the helper said "${tap.first}"): ` +
                'no Input Monitoring permission, so the tag of posted keystrokes was not checked');
      return;
    }
    if (!addon.accessibilityTrusted(false)) {
      notProven(t, 'OSTRANE_EXPECT_POST', `${untrusted}; the tags of posted keystrokes were not checked`);
      return;
    }
    // At least the text's key-down; Shift's own events may arrive as flags-changed ones.
    const wanted = [[KEY_DOWN]];
    const missing = await postUntilSeen(tap.seen, wanted, () => postEach(TAG));
    const ours = [...new Set(tap.seen.filter((e) => e.tag === BigInt(TAG)).map((e) => e.type))];
    assert.deepEqual(missing, [], `types never seen with tag ${TAG} in 10 s (seen with it: ${ours.join(', ') || 'none'})`);
    t.diagnostic(`types seen with the tag: ${ours.join(', ')}`);
  } finally {
    await tap.stop();
  }
});
