// Calls that outlive their environment, image pinning, and the event loop: run these under the
// sanitize preset too, where AddressSanitizer reports any record or message used after it is freed
// or freed twice, and the live counts show none is leaked.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Worker } from 'node:worker_threads';
import { addonPath, testingPath, standin, settledCounters } from './helpers.mjs';

const run = promisify(execFile);
const fixture = (name) => fileURLToPath(new URL(`./fixtures/${name}`, import.meta.url));
const bundled = { bundleIdentifier: 'com.example.desktop' };

beforeEach(() => standin.reset());

// Starts a worker that makes its calls; resolves once they are made.
async function callingWorker(data) {
  const worker = new Worker(fixture('caller.mjs'), { workerData: { addonPath, ...data } });
  const answers = [];
  worker.on('message', (m) => 'answer' in m && answers.push(m.answer));
  const [message] = await once(worker, 'message');
  assert.equal(message.called, data.calls);
  return { worker, answers };
}

async function assertAllFreed() {
  assert.ok(standin.waitIdle(), 'deliveries finished');
  const c = await settledCounters({ recordsLive: 0, messagesLive: 0 });
  assert.deepEqual([c.recordsLive, c.messagesLive], [0, 0], 'every record and message freed');
  return c;
}

test('a worker torn down before its completions arrive: nothing settles, each record is freed once', async () => {
  for (const where of ['thread', 'here']) {
    standin.reset({ ...bundled, delivery: 'held' });
    const { worker, answers } = await callingWorker({ calls: 6 });
    assert.equal(standin.heldCount(), 6);
    await worker.terminate();
    assert.equal(standin.counters().recordsLive, 6, 'finalized, waiting for the completions');
    assert.equal(standin.releaseHeld(where), 6);
    await assertAllFreed();
    assert.deepEqual(answers, []);
  }
});

test('a worker torn down with its answers still queued: each message and record is freed once', async () => {
  // Blocked: the answers wait in the queues and reach the stopping environment. At teardown: they
  // are queued after the last delivery, so Node-API empties the queues without an environment.
  for (const how of [{ block: true }, { releaseAtTeardown: true, testingPath }]) {
    standin.reset({ ...bundled, delivery: 'held' });
    const { worker, answers } = await callingWorker({ calls: 6, ...how });
    if (how.block) {
      assert.equal(standin.releaseHeld('here'), 6);
      assert.equal(standin.counters().messagesLive, 6);
    }
    await worker.terminate();
    const c = await assertAllFreed();
    assert.deepEqual([c.handlerRuns, standin.heldCount()], [6, 0]);
    assert.deepEqual(answers, []);
  }
});

test('workers torn down while platform threads are completing their calls', async () => {
  standin.reset({ ...bundled, threads: 4, delayMs: 1 });
  for (let round = 0; round < 8; round++) {
    const { worker } = await callingWorker({ calls: 300 });
    await new Promise((r) => setTimeout(r, round % 3));
    await worker.terminate();
  }
  const c = await assertAllFreed();
  assert.equal(c.handlerRuns, 8 * 300);
});

test('registering in several workers at once pins the image once; it outlives them all', async () => {
  const { stdout } = await run(process.execPath, [fixture('pin.mjs')]);
  const { seen, held, mappedAfterWorkers, counters: c } = JSON.parse(stdout);
  assert.deepEqual(seen, Array(4).fill(['getStatus', 'requestAuthorization']));
  assert.deepEqual([c.imageLookups, c.imagesPinned, c.pinnedPath], [1, 1, addonPath]);
  assert.equal(mappedAfterWorkers, true);
  assert.equal(held, 8);
  assert.deepEqual([c.handlerRuns, c.recordsLive, c.messagesLive], [8, 0, 0]);
});

test('when the loader cannot name the image, registration still works and nothing is pinned', async () => {
  const { stdout } = await run(process.execPath, [fixture('pin.mjs'), 'fail-lookup']);
  const { seen, mappedAfterWorkers, counters: c } = JSON.parse(stdout);
  assert.deepEqual(seen, Array(4).fill(['getStatus', 'requestAuthorization']));
  assert.deepEqual([c.imageLookups, c.imagesPinned], [1, 0]);
  // Without the pin the runtime unloads the addon with its last worker.
  assert.equal(mappedAfterWorkers, false);
});

test('outstanding calls do not keep the event loop alive', async () => {
  for (const delivery of ['never', 'held']) {
    const options = { addonPath, testingPath, reset: { ...bundled, delivery }, calls: 4 };
    const { stdout } = await run(process.execPath, [fixture('caller.mjs'), JSON.stringify(options)], {
      timeout: 20000,
    });
    assert.equal(stdout, 'called\n', `${delivery}: the process ended on its own`);
  }
});
