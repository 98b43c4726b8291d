// Run by faults.test.mjs in a child Node process with the fault library preloaded and configured:
// `node fault_scenarios.mjs <scenario> <directory>`. Prints one JSON line with what it saw.
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';
import { addonPath, loadAddon, openFds, readAll, listing, isCloseOnExec } from './helpers.mjs';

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

  async listing() {
    const cursor = cursorOn(dir);
    const batches = await readAll(cursor);
    cursor.close();
    return { listing: listing(batches), eof: batches.at(-1).eof };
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
    for (let i = 0; i < 3; i++) {
      const worker = new Worker(code, { eval: true, workerData: { addonPath, dir } });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      await worker.terminate();
    }
    return { leaked: openFds().filter((n) => !before.includes(n)) };
  },
};

process.stdout.write(JSON.stringify(await scenarios[scenario]()) + '\n');
