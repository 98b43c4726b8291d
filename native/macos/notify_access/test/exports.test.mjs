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

test('each function returns a promise that resolves with a status text', async () => {
  const timer = setTimeout(() => {}, 10000); // the addon never keeps the loop alive by itself
  try {
    for (const name of ['getStatus', 'requestAuthorization']) {
      const promise = addon[name]();
      assert.ok(promise instanceof Promise);
      assert.match(await promise, ANSWER);
    }
  } finally {
    clearTimeout(timer);
  }
});
