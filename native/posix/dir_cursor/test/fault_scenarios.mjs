// Run by faults.test.mjs in a child Node process with the fault library preloaded and configured:
// `node fault_scenarios.mjs <scenario> <directory>`. Prints one JSON line with what it saw.
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';
import { addonPath, loadAddon, openFds, readAll, listing, isCloseOnExec, iterateAll } from './helpers.mjs';

const { open } = loadAddon();
const [scenario, dir] = process.argv.slice(2);

function cursorOn(directory) {
  const fd = fs.openSync(directory, 'r');
  try {
    return open(fd);
  } finally {
    fs.closeSync(fd);
  }
}

async function settle(promise) {
  try {
    return { value: await promise };
  } catch (err) {
    return { error: { code: err.code, message: err.message, keys: Object.keys(err), isError: err instanceof Error } };
  }
}

// Starts a worker running `code` (which opens a cursor on the slow directory and posts a message
// once its read or trip is out), terminates it then, three times over; reports descriptors left open.
async function terminateWorkers(code, before) {
  for (let i = 0; i < 3; i++) {
    const worker = new Worker(code, { eval: true, workerData: { addonPath, dir } });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
  }
  return { leaked: openFds().filter((n) => !before.includes(n)) };
}

const scenarios = {
  // Three reads: two entries, then a read that fails after taking one more, then the rest.
  async 'read-fails'() {
    const cursor = cursorOn(dir);
    const first = await settle(cursor.read(2));
    const failed = await settle(cursor.read(128));
    const rest = await settle(cursor.read(128));
    const after = await settle(cursor.read(128));
    return { first, failed, rest, after, close: cursor.close() ?? 'undefined' };
  },

  // The listing through read(), and whether iterating gives the same entries in the same order.
  async listing() {
    const cursor = cursorOn(dir);
    const batches = await readAll(cursor);
    cursor.close();
    const iterated = await iterateAll(cursorOn(dir));
    const entries = batches.flatMap((b) => b.entries);
    const sameAsRead = JSON.stringify(iterated.entries) === JSON.stringify(entries);
    return { listing: listing(batches), eof: batches.at(-1).eof, iterated: sameAsRead && !iterated.error };
  },

  // Iterates until the loop ends or throws; then what the cursor says.
  async iterate() {
    const cursor = cursorOn(dir);
    const got = await iterateAll(cursor);
    let after = null;
    try {
      cursor.read(1);
    } catch (err) {
      after = err.code;
    }
    return { names: got.entries.map((e) => e.name), error: got.error, after };
  },

  async 'reopen-refused'() {
    const fd = fs.openSync(dir, 'r');
    const before = openFds();
    const duplicate = open(fd);
    const [added] = openFds().filter((n) => !before.includes(n));
    const cloexec = isCloseOnExec(added);
    const first = listing(await readAll(duplicate));
    duplicate.close();
    const after = open(fd);
    const second = listing(await readAll(after));
    after.close();
    const reopened = open(fd);
    const third = listing(await readAll(reopened));
    reopened.close();
    fs.closeSync(fd);
    return { duplicate: first, cloexec, duplicateAfter: second, reopened: third };
  },

  // Cursors that share the caller's read position (every reopen refused): what one has taken, the
  // next cursor on the descriptor does not list again, and what one has not handed out, it does.
  async 'shared-position'() {
    const names = (batches) => batches.flatMap((b) => b.entries.map((e) => e.name));
    const fd = fs.openSync(dir, 'r');
    const first = open(fd);
    const taken = names([await first.read(5)]);
    const rest = names(await readAll(open(fd)));
    first.close();
    fs.closeSync(fd);
    const fd2 = fs.openSync(dir, 'r');
    const iterated = [];
    for await (const entry of open(fd2)) if (iterated.push(entry.name) === 3) break;
    const afterLoop = names(await readAll(open(fd2)));
    fs.closeSync(fd2);
    return { taken, rest, iterated, afterLoop };
  },

  async 'open-fails'() {
    const fd = fs.openSync(dir, 'r');
    const before = openFds();
    let error = null;
    try {
      open(fd);
    } catch (err) {
      error = { code: err.code, message: err.message };
    }
    const leaked = openFds().filter((n) => !before.includes(n));
    fs.closeSync(fd);
    return { error, leaked };
  },

  // Each worker iterates a slow directory and is terminated while a trip is on the worker thread.
  async 'worker-terminated-iterating'() {
    const before = openFds();
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const { open } = require(workerData.addonPath);
      const fd = fs.openSync(workerData.dir, 'r');
      const cursor = open(fd);
      fs.closeSync(fd);
      (async () => {
        let n = 0;
        for await (const entry of cursor) if (++n === 40) parentPort.postMessage('iterating');
      })();`;
    return terminateWorkers(code, before);
  },

  // Leaves a loop over a slow directory, and drops another cursor mid-listing, with trips on the
  // worker; then exits while a third listing's trip is out.
  async 'end-with-trip-running'() {
    const before = openFds();
    let n = 0;
    for await (const entry of cursorOn(dir)) if (entry && ++n === 40) break;
    await (async () => {
      const it = cursorOn(dir)[Symbol.asyncIterator]();
      for (let i = 0; i < 40; i++) await it.next();
    })();
    for (let i = 0; i < 20 && openFds().length > before.length; i++) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const leaked = openFds().filter((fd) => !before.includes(fd));
    const it = cursorOn(dir)[Symbol.asyncIterator]();
    for (let i = 0; i < 40; i++) await it.next();
    process.stdout.write(JSON.stringify({ leaked }) + '\n');
    process.exit(0);
  },

  // Each worker queues a slow read and is terminated while the read is on the worker thread.
  async 'worker-terminated'() {
    const before = openFds();
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const { open } = require(workerData.addonPath);
      const fd = fs.openSync(workerData.dir, 'r');
      const cursor = open(fd);
      fs.closeSync(fd);
      cursor.read(128);
      parentPort.postMessage('reading');`;
    return terminateWorkers(code, before);
  },
};

process.stdout.write(JSON.stringify(await scenarios[scenario]()) + '\n');
