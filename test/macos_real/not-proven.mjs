// What a smoke test does when the machine withholds what it needs (a permission, an answer from a
// system service): a skip that names it, unless the variable says this machine grants it, where the
// same is a failure. A runner's missing permission is a fact about the runner, not a fault.
import assert from 'node:assert/strict';

export function notProven(t, variable, why) {
  if (process.env[variable] === '1') assert.fail(`${why} (${variable}=1 says this machine grants it)`);
  t.skip(`${why}; not proven here (${variable}=1 makes this a failure where it is granted)`);
}
