// .github/ctest-x86_64.mjs, which runs a universal build's tests in the x86_64 slice on an arm64 Mac,
// decides on its own which of them passed: here it runs a small CMake project's tests, with `arch`
// and `lipo` stood in for by scripts that record what they were asked, and must reach CTest's verdict
// on each (skips, expected failures, timeouts), run each program in the x86_64 slice where it has one,
// put this node in place of the configured one, and refuse what it cannot judge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const runner = fileURLToPath(new URL('../.github/ctest-x86_64.mjs', import.meta.url));
let work;
let project;
let bin;

// A program of the project that stands for a universal one (lipo says it has an x86_64 slice).
const UNIVERSAL = 'universal-tool';

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-ctest-x86_64-'));
  bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  const log = path.join(work, 'arch.log');
  fs.writeFileSync(path.join(bin, 'arch'), `#!/bin/sh\n[ "$1" = -x86_64 ] || exit 9\nshift\necho "$1" >> '${log}'\nexec "$@"\n`,
                   { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'lipo'), `#!/bin/sh\ncase "$2" in *${UNIVERSAL}|*/node) echo "x86_64 arm64";; *) exit 1;; esac\n`,
                   { mode: 0o755 });
  fs.writeFileSync(path.join(work, UNIVERSAL), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  // The configured node is a copy under another name: the runner must put its own in its place.
  const configured = path.join(work, 'configured-node');
  fs.writeFileSync(configured, '#!/bin/sh\necho "the configured node ran" >&2\nexit 5\n', { mode: 0o755 });

  const src = path.join(work, 'src');
  fs.mkdirSync(src);
  const node = (name, code, props = '') =>
    `add_test(NAME ${name} COMMAND \${NODE_EXECUTABLE} -e "${code}")\n` +
    (props ? `set_tests_properties(${name} PROPERTIES ${props})\n` : '');
  fs.writeFileSync(path.join(src, 'CMakeLists.txt'), [
    'cmake_minimum_required(VERSION 3.22)\nproject(p NONE)\nenable_testing()\n',
    node('env_and_dir', "process.exit(process.env.X === 'a=b' && process.cwd() === '/' ? 0 : 3)",
         'ENVIRONMENT X=a=b WORKING_DIRECTORY /'),
    node('arch_x64', "process.exit(process.arch === 'x64' ? 0 : 4)"),
    node('fails', "console.log('it broke'); process.exit(1)"),
    node('expected_failure', 'process.exit(1)', 'WILL_FAIL ON'),
    node('skip_code', 'process.exit(77)', 'SKIP_RETURN_CODE 77'),
    node('skip_text', "console.log('[  SKIPPED ] no network')", 'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    node('too_slow', 'setTimeout(() => {}, 20000)', 'TIMEOUT 1'),
    node('pass_rule', '0', 'PASS_REGULAR_EXPRESSION ok'),
    'add_test(NAME native COMMAND /bin/sh -c "exit 0")\n',
    `add_test(NAME universal COMMAND ${path.join(work, UNIVERSAL)})\n`,
    node('disabled', 'process.exit(1)', 'DISABLED ON'),
  ].join(''));
  project = path.join(work, 'build');
  const r = spawnSync('cmake', ['-S', src, '-B', project, `-DNODE_EXECUTABLE=${configured}`], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

function runTests(args) {
  return spawnSync(process.execPath, [runner, project, ...args], {
    encoding: 'utf8', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
  });
}

test('each test gets CTest\'s verdict, runs in the x86_64 slice where it has one, and the JUnit file says so', (t) => {
  if (process.arch !== 'x64') {
    t.skip(`the runner needs an x64 Node.js; this one is ${process.arch}`);
    return;
  }
  const junit = path.join(work, 'junit.xml');
  const r = runTests(['--junit', junit]);
  assert.equal(r.status, 1, 'a test failed');
  const statuses = Object.fromEntries([...fs.readFileSync(junit, 'utf8').matchAll(/<testcase name="([^"]+)"[^>]*status="(\w+)"/g)]
    .map(([, name, status]) => [name, status]));
  assert.deepEqual(statuses, {
    env_and_dir: 'run', arch_x64: 'run', fails: 'fail', expected_failure: 'run', skip_code: 'notrun',
    skip_text: 'notrun', too_slow: 'fail', pass_rule: 'fail', native: 'run', universal: 'run', disabled: 'notrun',
  });
  // Printed: a failure's output, the timeout, the rule not applied, the count.
  assert.match(r.stdout, /fails \(x86_64\) \.\.\. \*\*\*Failed .*\n(.*\n)*it broke/);
  assert.match(r.stdout, /too_slow .*timed out/);
  assert.match(r.stdout, /pass_rule .*PASS_REGULAR_EXPRESSION is not applied/);
  assert.match(r.stdout, /ctest-x86_64: 5 passed, 3 failed, 3 skipped of 11/);
  assert.doesNotMatch(r.stdout + r.stderr, /the configured node ran/);
  // Translated: every node test and the universal program; the shell, with no x86_64 slice here, ran
  // as it is.
  const translated = fs.readFileSync(path.join(work, 'arch.log'), 'utf8').trim().split('\n');
  assert.equal(translated.filter((p) => p === process.execPath).length, 7);
  assert.equal(translated.filter((p) => p.endsWith(UNIVERSAL)).length, 1);
  assert.match(r.stdout, /native \(x86_64\) \.\.\. Passed .*no x86_64 slice: run natively/);
});

test('a selection narrows the run, and a run in which nothing passed fails', (t) => {
  if (process.arch !== 'x64') {
    t.skip(`the runner needs an x64 Node.js; this one is ${process.arch}`);
    return;
  }
  const ok = runTests(['-R', '^(env_and_dir|skip_code)$']);
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  assert.match(ok.stdout, /1 passed, 0 failed, 1 skipped of 2/);
  const none = runTests(['-R', '^skip_code$']);
  assert.equal(none.status, 1, 'only a skip: nothing was proven');
});
