// getStatus and requestAuthorization against the stand-in platform: every answer's text, the
// exception paths, the unbundled process, where and when promises settle, and load.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHook } from 'node:async_hooks';
import { createRequire } from 'node:module';
import { addonPath, faultsPath, standin, isPending, settle, settledCounters } from './helpers.mjs';

const require = createRequire(import.meta.url);
const addon = require(addonPath);
const { getStatus, requestAuthorization } = addon;
const bundled = { bundleIdentifier: 'com.example.desktop' };

// Every call of this suite completes, so no record outlives its test.
const live = 0;
beforeEach(() => standin.reset());

test('getStatus maps every authorization status', async () => {
  const cases = [
    [0, 'not-determined'],
    [1, 'denied'],
    [2, 'granted'],
    [3, 'granted'], // provisional
    [4, 'unknown'],
    [-1, 'unknown'],
    [2 ** 32 + 2, 'unknown'], // not truncated to 2
    [-9223372036854775808n, 'unknown'],
    [null, 'unknown'], // no settings object: not taken for "not determined"
  ];
  for (const [authorizationStatus, want] of cases) {
    standin.reset({ ...bundled, authorizationStatus });
    assert.equal(await settle(getStatus()), want, `status ${authorizationStatus}`);
    const c = standin.counters();
    assert.deepEqual([c.centreObtained, c.settingsQueries, c.authorizationRequests], [1, 1, 0]);
  }
  assert.equal((await settledCounters({ recordsLive: live, messagesLive: 0 })).recordsLive, live);
});

test('requestAuthorization asks for badge, sound and alert and maps every outcome', async () => {
  const cases = [
    [{ granted: true }, 'granted'],
    [{ granted: false }, 'denied'],
    [{ granted: true, error: { domain: 'UNErrorDomain', code: 1 } }, 'unknown:UNErrorDomain#1'],
    [{ granted: false, error: { domain: 'UNErrorDomain', code: 0 } }, 'unknown:UNErrorDomain#0'],
    [{ granted: true, error: { domain: null, code: 7 } }, 'unknown:error#7'],
    [{ error: { domain: 'D', code: -42 } }, 'unknown:D#-42'],
    [{ error: { domain: 'D', code: -9223372036854775808n } }, 'unknown:D#-9223372036854775808'],
    [{ error: { domain: 'D', code: 9223372036854775807n } }, 'unknown:D#9223372036854775807'],
  ];
  for (const [outcome, want] of cases) {
    standin.reset({ ...bundled, ...outcome });
    assert.equal(await settle(requestAuthorization()), want, JSON.stringify(outcome, (_, v) => `${v}`));
    const c = standin.counters();
    assert.deepEqual([c.centreObtained, c.settingsQueries, c.authorizationRequests, c.lastOptions], [1, 0, 1, 7]);
  }
});

test('an exception from the centre becomes a status text, for both functions', async () => {
  for (const fn of [getStatus, requestAuthorization]) {
    for (const at of ['centre', 'query']) {
      for (const [name, want] of [
        ['NSInternalInconsistencyException', 'unknown:exception:NSInternalInconsistencyException'],
        [null, 'unknown:exception:unknown'],
      ]) {
        standin.reset({ ...bundled, exception: { at, name } });
        assert.equal(await settle(fn()), want, `${fn.name} raising at ${at}`);
        const c = standin.counters();
        assert.equal(c.settingsQueries + c.authorizationRequests, at === 'centre' ? 0 : 1);
        assert.equal(c.handlerRuns, 0);
      }
    }
  }
  await settledCounters({ recordsLive: live, messagesLive: 0 });
  assert.equal(standin.counters().recordsLive, live);
});

test('arguments are ignored', async () => {
  standin.reset({ ...bundled, authorizationStatus: 1, granted: true });
  for (const args of [[1], ['x', {}], [null, undefined, () => {}], [Symbol('s')]]) {
    assert.equal(await settle(getStatus(...args)), 'denied');
    assert.equal(await settle(requestAuthorization(...args)), 'granted');
  }
});

// A tool with an embedded Info.plist has an identifier but no application: the real centre would end
// the process, so it is answered as an unbundled one, before the centre is asked for.
test('an unbundled process, or one bundled but not an application, resolves at once, creates no thread-safe function and never touches the centre', async () => {
  const made = [];
  const hook = createHook({ init: (id, type) => type === 'notify_access' && made.push(id) }).enable();
  try {
    const cases = [
      [{}, { bundleChecks: 2, applicationChecks: 0 }],
      [{ ...bundled, applicationBundle: false }, { bundleChecks: 2, applicationChecks: 2 }],
    ];
    for (const [config, checks] of cases) {
      standin.reset(config);
      const before = standin.counters().recordsMade;
      for (const fn of [getStatus, requestAuthorization]) {
        const promise = fn();
        assert.equal(isPending(promise), false, 'settled before the call returned');
        assert.equal(await promise, 'unknown:no-bundle');
      }
      const c = standin.counters();
      assert.deepEqual({ made: made.length, bundleChecks: c.bundleChecks, applicationChecks: c.applicationChecks,
                         centreObtained: c.centreObtained, records: c.recordsMade - before },
                       { made: 0, ...checks, centreObtained: 0, records: 0 }, JSON.stringify(config));
    }

    // The same observation sees the function when the bundle is an application's.
    standin.reset(bundled);
    assert.equal(await settle(getStatus()), 'not-determined');
    assert.equal(made.length, 1);
  } finally {
    hook.disable();
  }
});

test('a completion on the JavaScript thread resolves on a later turn, not inside the call', async () => {
  const cases = [
    [{ delivery: 'sync', authorizationStatus: 2 }, getStatus, 'granted'],
    [{ delivery: 'sync', granted: false }, requestAuthorization, 'denied'],
    [{ exception: { at: 'query', name: 'E' } }, getStatus, 'unknown:exception:E'],
    [{ exception: { at: 'centre', name: 'E' } }, requestAuthorization, 'unknown:exception:E'],
  ];
  for (const [config, fn, want] of cases) {
    standin.reset({ ...bundled, ...config });
    const promise = fn();
    assert.ok(isPending(promise), 'pending when the call returns');
    await null;
    await null;
    assert.ok(isPending(promise), 'still pending once microtasks ran');
    assert.equal(await settle(promise), want);
  }
});

test('thousands of calls completed from several platform threads each resolve once, correctly', async () => {
  const calls = 4000;
  for (const delayMs of [0, 1]) {
    standin.reset({ ...bundled, authorizationStatus: 1, granted: true, threads: 4, delayMs });
    const promises = [];
    for (let i = 0; i < calls; i++) promises.push(i % 2 ? requestAuthorization() : getStatus());
    const answers = await settle(Promise.all(promises), 60000);
    answers.forEach((answer, i) => assert.equal(answer, i % 2 ? 'granted' : 'denied'));
    const c = await settledCounters({ recordsLive: live, messagesLive: 0 });
    assert.equal(c.handlerRuns, calls);
    assert.ok(c.deliveryThreads > 1, `delivered on ${c.deliveryThreads} thread(s)`);
    assert.deepEqual([c.recordsLive, c.messagesLive], [live, 0]);
  }
});

test('a platform that completes one call twice: the first answer counts, the second is dropped', async () => {
  const cases = [
    // raises after it accepted the handler, which then runs as well
    [{ exception: { at: 'after-accept', name: 'Late' }, delivery: 'held' }, 'unknown:exception:Late'],
    [{ exception: { at: 'after-accept', name: null }, delivery: 'sync' }, 'granted'],
    [{ exception: { at: 'after-accept', name: 'Late' }, delivery: 'thread', delayMs: 5 }, 'unknown:exception:Late'],
    // runs the handler twice
    [{ repeat: 2, delivery: 'thread' }, 'granted'],
    [{ repeat: 2, delivery: 'sync' }, 'granted'],
    [{ repeat: 2, delivery: 'held' }, 'granted'],
  ];
  for (const [config, want] of cases) {
    for (const fn of [getStatus, requestAuthorization]) {
      standin.reset({ ...bundled, authorizationStatus: 2, ...config });
      const dropped = standin.counters().completionsDropped;
      const promise = fn();
      standin.releaseHeld('thread', 1);
      assert.equal(await settle(promise), want, `${fn.name} ${JSON.stringify(config)}`);
      standin.releaseHeld('thread');
      assert.ok(standin.waitIdle());
      const c = await settledCounters({ recordsLive: live, messagesLive: 0 });
      assert.deepEqual([c.completionsDropped - dropped, c.recordsLive, c.messagesLive], [1, live, 0]);
    }
  }
});

test('Node-API faults: no thread-safe function resolves "unknown" at once; a refused answer settles nothing', async () => {
  const faulty = require(faultsPath);
  try {
    process.env.NOTIFY_ACCESS_FAULT = 'create';
    standin.reset(bundled);
    const made = standin.counters().recordsMade;
    for (const fn of [faulty.getStatus, faulty.requestAuthorization]) {
      const promise = fn();
      assert.equal(isPending(promise), false, 'settled before the call returned');
      assert.equal(await promise, 'unknown');
    }
    let c = standin.counters();
    assert.deepEqual([c.recordsMade - made, c.recordsLive, c.centreObtained], [2, 0, 0]);

    process.env.NOTIFY_ACCESS_FAULT = 'call';
    standin.reset(bundled);
    const promises = [faulty.getStatus(), faulty.requestAuthorization()];
    assert.ok(standin.waitIdle());
    c = await settledCounters({ recordsLive: 0, messagesLive: 0 });
    assert.deepEqual([c.handlerRuns, c.recordsLive, c.messagesLive], [2, 0, 0]);
    assert.ok(promises.every(isPending), 'never settled');
  } finally {
    delete process.env.NOTIFY_ACCESS_FAULT;
  }
});

test('allocation failures on a platform thread: a bare "unknown" when it fits, else no answer; nothing leaks', async () => {
  const faulty = require(faultsPath);
  const longDomain = 'D'.repeat(200); // its detail needs the heap
  try {
    process.env.NOTIFY_ACCESS_FAULT = 'alloc';
    const cases = [
      [{ authorizationStatus: 2 }, faulty.getStatus],
      [{ authorizationStatus: null }, faulty.getStatus],
      [{ granted: true }, faulty.requestAuthorization],
      [{ error: { domain: longDomain, code: 3 } }, faulty.requestAuthorization],
    ];
    for (const [config, fn] of cases) {
      standin.reset({ ...bundled, ...config });
      assert.equal(await settle(fn()), 'unknown', `${fn.name} ${JSON.stringify(config)}`);
    }

    process.env.NOTIFY_ACCESS_FAULT = 'alloc-all';
    standin.reset(bundled);
    const promises = [faulty.getStatus(), faulty.requestAuthorization(), faulty.getStatus()];
    assert.ok(standin.waitIdle());
    const c = await settledCounters({ recordsLive: 0, messagesLive: 0 });
    assert.deepEqual([c.handlerRuns, c.recordsLive, c.messagesLive], [3, 0, 0]);
    assert.ok(promises.every(isPending), 'never settled');
  } finally {
    delete process.env.NOTIFY_ACCESS_FAULT;
  }
  // The same addon answers normally once the fault is gone.
  standin.reset({ ...bundled, error: { domain: longDomain, code: 3 } });
  assert.equal(await settle(faulty.requestAuthorization()), `unknown:${longDomain}#3`);
});
