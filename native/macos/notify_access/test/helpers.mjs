// Shared by the stand-in suites: the addon, the stand-in's control, and waiting without relying on
// the addon to keep the event loop alive (it deliberately does not).
import { createRequire } from 'node:module';
import path from 'node:path';
import { inspect } from 'node:util';

const require = createRequire(import.meta.url);
export const addonDir = process.env.OSTRANE_ADDON_DIR;
export const addonPath = path.join(addonDir, 'notify_access.node');
export const testingPath = path.join(addonDir, 'notify_access_testing.node');
export const faultsPath = path.join(addonDir, 'notify_access_faults.node'); // same core, injected faults
export const standin = require(testingPath);

export const isPending = (promise) => inspect(promise).includes('<pending>');

// Resolves with the promise's value, or rejects if it stays unsettled for `ms`.
export function settle(promise, ms = 10000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`still unsettled after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Finalizers run on later turns than the resolutions; wait for the live counts to come back.
export async function settledCounters(want, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const c = standin.counters();
    if (Object.entries(want).every(([k, v]) => c[k] === v) || Date.now() > deadline) return c;
    await new Promise((r) => setTimeout(r, 2));
  }
}
