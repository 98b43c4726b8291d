// Runs a universal macOS build's tests as CTest would, but in the x86_64 slice, on an arm64 Mac: the
// tests are those CTest lists (ctest --show-only=json-v1 with the selection given), each run under
// `arch -x86_64`, with this x64 Node.js in place of the node the build was configured with. A program
// without an x86_64 slice (cmake -P, say) runs as it is: it tests no slice of ours. Universal programs
// that a test starts in turn run translated too, as macOS prefers the parent's architecture.
//
// CTest itself cannot do this: the runners' ctest and node are arm64 builds, and a test run by them
// would load the arm64 slices. Run it with the x64 Node.js under Rosetta (.github/try-x86_64.sh
// --tests does, after checking both):
//
//   node .github/ctest-x86_64.mjs BUILD [--verbose] [--junit FILE] [ctest selection: -L/-LE/-R/-E ...]
//
// Sequential, like ctest without -j. Honours ENVIRONMENT, WORKING_DIRECTORY, TIMEOUT, WILL_FAIL,
// DISABLED, SKIP_RETURN_CODE and SKIP_REGULAR_EXPRESSION; a test with a property that decides its
// outcome otherwise is a failure, so that nothing passes by a rule not applied here. Prints one line
// per test and the output of each failed one (of every one with --verbose); --junit writes a JUnit
// file with CTest's status words. Exit status 1 when a test failed or none ran.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const usage = 'usage: ctest-x86_64.mjs BUILD [--verbose] [--junit FILE] [ctest selection...]';
const args = process.argv.slice(2);
const build = args.shift();
if (!build) {
  console.error(usage);
  process.exit(2);
}
let verbose = false;
let junit = null;
const selection = [];
while (args.length > 0) {
  const a = args.shift();
  if (a === '--verbose') verbose = true;
  else if (a === '--junit') junit = args.shift();
  else selection.push(a);
}
if (process.arch !== 'x64') {
  console.error(`ctest-x86_64: this Node.js is ${process.arch}, not x64: run it with an x64 Node.js`);
  process.exit(2);
}

const OUTCOME_RULES = new Set(['PASS_REGULAR_EXPRESSION', 'FAIL_REGULAR_EXPRESSION']);
const DEFAULT_TIMEOUT_S = 1500; // CTest's

const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
const configuredNode = /^NODE_EXECUTABLE:\w+=(.*)$/m.exec(cache)?.[1];
const listed = JSON.parse(execFileSync('ctest', ['--test-dir', build, '--show-only=json-v1', ...selection],
                                       { encoding: 'utf8', maxBuffer: 1 << 28 }));

const slices = new Map();
function hasX8664(file) {
  if (!slices.has(file)) {
    let archs = '';
    try {
      archs = execFileSync('lipo', ['-archs', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      // Not a Mach-O file (a script), or not there: run as it is.
    }
    slices.set(file, archs.split(/\s+/).includes('x86_64'));
  }
  return slices.get(file);
}

const property = (test, name) => test.properties?.find((p) => p.name === name)?.value;
const asList = (v) => (v === undefined ? [] : Array.isArray(v) ? v : [v]);

function runOne(test) {
  if (property(test, 'DISABLED')) return { status: 'notrun', why: 'disabled' };
  const rules = (test.properties ?? []).map((p) => p.name).filter((n) => OUTCOME_RULES.has(n));
  if (rules.length > 0) return { status: 'fail', why: `${rules.join(', ')} is not applied by this runner` };
  if (!test.command) return { status: 'fail', why: 'no command (its executable was not built?)' };

  const command = [...test.command];
  if (command[0] === configuredNode) command[0] = process.execPath;
  const translated = hasX8664(command[0]);
  const env = { ...process.env };
  for (const entry of asList(property(test, 'ENVIRONMENT'))) {
    const at = entry.indexOf('=');
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  const timeout = Number(property(test, 'TIMEOUT') ?? DEFAULT_TIMEOUT_S) * 1000;
  const [program, ...rest] = translated ? ['arch', '-x86_64', ...command] : command;
  const run = spawnSync(program, rest, { cwd: property(test, 'WORKING_DIRECTORY') ?? build, env, timeout,
                                         encoding: 'utf8', maxBuffer: 1 << 28 });
  const output = `${run.stdout ?? ''}${run.stderr ?? ''}`;
  const note = translated ? '' : ' (no x86_64 slice: run natively)';
  if (run.error && run.error.code !== 'ETIMEDOUT') return { status: 'fail', why: run.error.message, output };
  if (run.signal) return { status: 'fail', why: `ended by ${run.signal}${run.error ? ': timed out' : ''}`, output };
  const skipCode = property(test, 'SKIP_RETURN_CODE');
  const skipPatterns = asList(property(test, 'SKIP_REGULAR_EXPRESSION'));
  if ((skipCode !== undefined && run.status === Number(skipCode)) ||
      skipPatterns.some((p) => new RegExp(p).test(output))) {
    return { status: 'notrun', why: `skipped${note}`, output };
  }
  const passed = (run.status === 0) !== Boolean(property(test, 'WILL_FAIL'));
  return { status: passed ? 'run' : 'fail', why: `exit status ${run.status}${note}`, output };
}

const results = [];
const total = listed.tests.length;
for (const [i, test] of listed.tests.entries()) {
  const started = Date.now();
  const result = { name: test.name, ...runOne(test), seconds: (Date.now() - started) / 1000 };
  results.push(result);
  const word = { run: 'Passed', fail: '***Failed', notrun: 'Skipped' }[result.status];
  console.log(`${i + 1}/${total} ${test.name} (x86_64) ... ${word} ${result.seconds.toFixed(2)} s: ${result.why}`);
  if (result.output && (verbose || result.status === 'fail')) console.log(result.output);
}

const count = (s) => results.filter((r) => r.status === s).length;
console.log(`ctest-x86_64: ${count('run')} passed, ${count('fail')} failed, ${count('notrun')} skipped of ${total}`);

if (junit) {
  const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  const cases = results.map((r) => `  <testcase name="${esc(r.name)}" classname="x86_64" time="${r.seconds}" ` +
                                   `status="${r.status}">${r.status === 'fail' ? `<failure message="${esc(r.why)}"/>` : ''}` +
                                   '</testcase>');
  fs.writeFileSync(junit, `<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x86_64" tests="${total}" ` +
                          `failures="${count('fail')}" skipped="${count('notrun')}">\n${cases.join('\n')}\n</testsuite>\n`);
}
process.exit(count('fail') > 0 || count('run') === 0 ? 1 : 0);
