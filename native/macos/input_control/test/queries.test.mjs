// accessibilityTrusted, screenCaptureGranted and quitRequestSource against the stand-in: which
// arguments prompt or request, and how the quit request's sender is decoded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, run } from './helpers.mjs';

test('accessibilityTrusted prompts only for a boolean true and returns the answer', () => {
  // [arguments, prompt asked for]
  const cases = [
    [[], false],
    [[false], false],
    [[true], true],
    [[true, false], true],
    [[1], false],
    [['true'], false],
    [[{}], false],
    [[undefined, true], false],
  ];
  for (const trusted of [false, true]) {
    for (const [args, prompt] of cases) {
      const { result, log } = run(() => addon.accessibilityTrusted(...args), { accessibilityTrusted: trusted });
      assert.equal(result, trusted);
      assert.deepEqual(log, [{ op: 'accessibilityTrusted', prompt }], JSON.stringify(args));
    }
  }
});

test('screenCaptureGranted requests access only when not allowed and asked with a boolean true', () => {
  // [arguments, preflight answer, request answer, result, requested]
  const cases = [
    [[], false, true, false, false],
    [[false], false, true, false, false],
    [[1], false, true, false, false],
    [['yes'], false, true, false, false],
    [[true], false, true, true, true],
    [[true], false, false, false, true],
    [[true], true, false, true, false],
    [[], true, false, true, false],
  ];
  for (const [args, preflight, request, expected, requested] of cases) {
    const { result, ops } = run(() => addon.screenCaptureGranted(...args), {
      screenCapturePreflight: preflight,
      screenCaptureRequest: request,
    });
    const what = `${JSON.stringify(args)} preflight ${preflight}`;
    assert.equal(result, expected, what);
    assert.deepEqual(ops, requested ? ['screenCapturePreflight', 'screenCaptureRequest'] : ['screenCapturePreflight'], what);
  }
});

const pidBytes = (pid) => {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setInt32(0, pid, true);
  return b;
};
const QUIT = { eventClass: 'aevt', eventId: 'quit' };
const utf8 = (s) => new Uint8Array(Buffer.from(s, 'utf8'));
const APPS = { 4242: 'com.example.sender', 77: null, '-1': 'com.example.negative' };

test('quitRequestSource decodes the sender of a quit request', () => {
  // [current Apple event, expected quitEvent, senderBundleId, senderPid]
  const cases = [
    ['no Apple event', null, false, null, null],
    ['another event with an address', { eventClass: 'aevt', eventId: 'oapp', address: { type: 'bund', data: utf8('com.x') } }, false, null, null],
    ['another class with quit', { eventClass: 'core', eventId: 'quit', address: { type: 'kpid', data: pidBytes(4242) } }, false, null, null],
    ['a quit request without an address', QUIT, true, null, null],
    ['addressed by bundle id', { ...QUIT, address: { type: 'bund', data: utf8('com.example.app') } }, true, 'com.example.app', null],
    ['a bundle id with non-ASCII text', { ...QUIT, address: { type: 'bund', data: utf8('com.exämple.日本') } }, true, 'com.exämple.日本', null],
    ['a bundle id ending at a NUL', { ...QUIT, address: { type: 'bund', data: utf8('com.a\u0000b') } }, true, 'com.a', null],
    ['an empty bundle id', { ...QUIT, address: { type: 'bund', data: new Uint8Array(0) } }, true, '', null],
    ['a pid of a running application', { ...QUIT, address: { type: 'kpid', data: pidBytes(4242) } }, true, 'com.example.sender', 4242],
    ['a pid whose process has exited', { ...QUIT, address: { type: 'kpid', data: pidBytes(5151) } }, true, null, 5151],
    ['a pid of an application without bundle id', { ...QUIT, address: { type: 'kpid', data: pidBytes(77) } }, true, null, 77],
    ['a negative pid', { ...QUIT, address: { type: 'kpid', data: pidBytes(-1) } }, true, 'com.example.negative', -1],
    ['pid data of 8 bytes', { ...QUIT, address: { type: 'kpid', data: new Uint8Array([0x92, 0x10, 0, 0, 0, 0, 0, 0]) } }, true, null, null],
    ['pid data of 3 bytes', { ...QUIT, address: { type: 'kpid', data: new Uint8Array([0x92, 0x10, 0]) } }, true, null, null],
    ['another address type', { ...QUIT, address: { type: 'psn ', data: pidBytes(4242) } }, true, null, null],
  ];
  for (const [what, appleEvent, quitEvent, senderBundleId, senderPid] of cases) {
    for (const appActive of [false, true]) {
      const { result } = run(() => addon.quitRequestSource(), { appleEvent, appActive, runningApplications: APPS });
      assert.deepEqual(Object.keys(result), ['appActive', 'quitEvent', 'senderBundleId', 'senderPid'], what);
      assert.deepEqual(result, { appActive, quitEvent, senderBundleId, senderPid }, what);
    }
  }
});

test('a bundle id that is not well-formed UTF-8 is no sender', () => {
  const badUtf8 = [
    [0xc0, 0x80], // overlong NUL
    [0xe0, 0x80, 0xaf], // overlong '/'
    [0xed, 0xa0, 0x80], // a UTF-16 surrogate
    [0xf4, 0x90, 0x80, 0x80], // past U+10FFFF
    [0xe2, 0x82], // cut short
    [0x61, 0x80], // stray continuation byte
    [0xff],
    [0xf8, 0x88, 0x80, 0x80, 0x80],
  ];
  for (const bytes of badUtf8) {
    const { result } = run(() => addon.quitRequestSource(), { appleEvent: { ...QUIT, address: { type: 'bund', data: new Uint8Array(bytes) } } });
    assert.deepEqual(result, { appActive: false, quitEvent: true, senderBundleId: null, senderPid: null }, `${bytes}`);
  }
});

test('the address is looked at only for a quit request, and both Apple event objects are released', () => {
  const other = run(() => addon.quitRequestSource(), { appleEvent: { eventClass: 'aevt', eventId: 'odoc', address: { type: 'bund', data: utf8('x') } } });
  assert.ok(!other.ops.includes('appleEventAttribute'));
  const quit = run(() => addon.quitRequestSource(), { appleEvent: { ...QUIT, address: { type: 'kpid', data: pidBytes(4242) } }, runningApplications: APPS });
  assert.deepEqual(quit.log.filter((r) => r.op === 'appleEventAttribute').map((r) => r.keyword), [0x61646472]);
  assert.equal(quit.log.filter((r) => r.op === 'release').length, 2);
});
