// input_control on the real frameworks: the queries answer without asking the user anything, every
// injection function posts (or refuses with its own error) without bringing the process down, and,
// where the system lets a listen-only event tap watch the session, posted events carry the tag.
// A listen-only tap sees the session's input only with Input Monitoring (System Settings › Privacy &
// Security › Input Monitoring), which the runner images do not grant: there the tag check is a skip
// naming it, and a failure only where OSTRANE_EXPECT_TAP=1 says the machine grants it.
//
// Nothing here asks for a permission: the queries run with prompting off. What is posted is chosen to
// be harmless on a build machine's desktop: pointer moves, a button release, a scroll, Shift, the
// release of held input, and a short text.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { notProven } from './not-proven.mjs';

const addon = createRequire(import.meta.url)(path.join(process.env.OSTRANE_ADDON_DIR, 'input_control.node'));

// Negative and wider than 32 bits, so that a tag cut or read unsigned anywhere on the way shows.
const TAG = -0x1_2345_6789;
const AT = { x: 200, y: 200 };

// Each call in turn, with the tag; returns what each did: "posted" or the error's code and message.
function postEach(tag) {
  const calls = [
    ['injectMouse move', () => addon.injectMouse({ type: 'move', button: 'left', ...AT, userData: tag })],
    ['injectMouse up', () => addon.injectMouse({ type: 'up', button: 'left', ...AT, userData: tag })],
    ['injectScroll', () => addon.injectScroll({ ...AT, deltaX: 0, deltaY: 1, userData: tag })],
    ['injectKey down', () => addon.injectKey({ key: 'Shift', down: true, userData: tag })],
    ['injectKey up', () => addon.injectKey({ key: 'Shift', down: false, userData: tag, modifiers: null })],
    ['injectUnicode', () => addon.injectUnicode({ text: 'ok', userData: tag })],
    ['releaseHeldInput', () => addon.releaseHeldInput(tag)],
    ['releaseHeldInput untagged', () => addon.releaseHeldInput()],
  ];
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

test('each injection function posts or refuses without crashing, many times over', (t) => {
  const outcomes = postEach(TAG);
  for (let i = 0; i < 20; i++) assert.deepEqual(postEach(TAG), outcomes);
  t.diagnostic(`accessibility trusted: ${addon.accessibilityTrusted(false)}; ${JSON.stringify(outcomes)}`);
});

// Starts the tap helper; resolves with its first line and a reader of the lines after it.
async function startTap() {
  const child = spawn(process.env.OSTRANE_EVENT_TAP, ['60'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  return { child, first: first.done ? '' : first.value, lines };
}

test('posted events carry the caller\'s tag, seen from a listen-only event tap', async (t) => {
  const { child, first, lines } = await startTap();
  try {
    if (first !== 'ready') {
      notProven(t, 'OSTRANE_EXPECT_TAP', `the system refused a listen-only event tap (the helper said "${first}"): ` +
                'no Input Monitoring permission, so the tag of posted events was not checked');
      return;
    }
    const tags = [];
    const reading = (async () => {
      for (let line = await lines.next(); !line.done; line = await lines.next()) {
        const [type, tag] = line.value.split(' ');
        tags.push({ type: Number(type), tag: Number(tag) });
      }
    })();
    // Each round is posted again until the tap has seen one, for at most ten seconds.
    const deadline = Date.now() + 10000;
    while (!tags.some((e) => e.tag === TAG) && Date.now() < deadline) {
      postEach(TAG);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    const ours = tags.filter((e) => e.tag === TAG);
    if (ours.length === 0) {
      notProven(t, 'OSTRANE_EXPECT_TAP', `the listen-only event tap saw no event tagged ${TAG} in 10 s ` +
                `(it saw ${tags.length} other tagged events; accessibility trusted: ${addon.accessibilityTrusted(false)}): ` +
                'without Input Monitoring a tap sees none of the session\'s input, so the tag of posted events was not checked');
      return;
    }
    t.diagnostic(`event types seen with the tag: ${[...new Set(ours.map((e) => e.type))].join(', ')}`);
    child.stdin.end();
    await reading;
  } finally {
    child.stdin.end();
    child.kill();
  }
});
