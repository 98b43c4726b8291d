// The addon's surface, on whatever platform it was built for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addon = require(path.join(process.env.OSTRANE_ADDON_DIR, 'notify_access.node'));

const ANSWER = /^(granted|denied|not-determined|unknown(:.+)?)$/;

test('exports exactly getStatus and requestAuthorization', () => {
  assert.deepEqual(Object.keys(addon).sort(), ['getStatus', 'requestAuthorization']);
  for (const name of Object.keys(addon)) {
    assert.equal(typeof addon[name], 'function');
    assert.equal(addon[name].name, name);
  }
});

test('each function returns a promise at once; what it settles with is a status text', async () => {
  // On a real Mac the system may take its time (or wait for the user), so an answer is not awaited
  // for long; the addon never keeps the loop alive by itself.
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, 3000, 'no answer yet')));
  try {
    for (const name of ['getStatus', 'requestAuthorization']) {
      const promise = addon[name]();
      assert.ok(promise instanceof Promise);
      const answer = await Promise.race([promise, late]);
      if (answer !== 'no answer yet') assert.match(answer, ANSWER, name);
    }
  } finally {
    clearTimeout(timer);
  }
});
