// The smoke suite's table: what each case proved, which were skipped and why, which failed. Reads the
// lines reporter.mjs wrote for each CTest test (<results>/<test>.jsonl) and, when given, CTest's JUnit
// file, for a test that ended without a result of its own (a crash, a timeout). Prints the table, a
// GitHub `::warning::` line for every skip and `::error::` for every failure (printed here, at the
// start of a line, since CTest prefixes what tests print), and appends the table to
// $GITHUB_STEP_SUMMARY when set. Exit status 1 when there are no results at all.
//
//   node test/macos_real/summary.mjs <results folder> [<CTest JUnit file>] [--slice NAME]
//
// --slice names the architecture the suite ran in, where one job runs it in both of a build's.
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const sliceAt = args.indexOf('--slice');
const slice = sliceAt >= 0 ? args.splice(sliceAt, 2)[1] : undefined;
const [resultsDir, junit] = args;
if (!resultsDir || (sliceAt >= 0 && !slice)) {
  console.error('usage: summary.mjs <results folder> [<CTest JUnit file>] [--slice NAME]');
  process.exit(2);
}
const where = slice ? ` (${slice} slice)` : '';

// A suite of many cases that all proved what they test shows as one row.
const MANY = 6;

const rows = [];
const files = fs.existsSync(resultsDir) ? fs.readdirSync(resultsDir).filter((f) => f.endsWith('.jsonl')).sort() : [];
const seen = new Map();
for (const f of files) {
  const suite = f.replace(/\.jsonl$/, '');
  const cases = fs.readFileSync(path.join(resultsDir, f), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  seen.set(suite, cases);
  const proven = cases.filter((c) => c.outcome === 'proven');
  if (proven.length >= MANY) rows.push({ suite, name: `${proven.length} cases`, outcome: 'proven', why: '' });
  for (const c of cases) if (c.outcome !== 'proven' || proven.length < MANY) rows.push({ suite, ...c });
}

// CTest's word on each test, for those that failed without saying so themselves.
if (junit && fs.existsSync(junit)) {
  const xml = fs.readFileSync(junit, 'utf8');
  for (const m of xml.matchAll(/<testcase name="([^"]+)"[^>]*status="(\w+)"/g)) {
    const [, suite, status] = m;
    const cases = seen.get(suite) ?? [];
    if (status === 'fail' && !cases.some((c) => c.outcome === 'failed')) {
      rows.push({ suite, name: '(the test as a whole)', outcome: 'failed',
                  why: cases.length ? 'failed after its cases (see the log)' : 'ended without a result: crashed or timed out (see the log)' });
    } else if (status === 'notrun' && !seen.has(suite)) {
      rows.push({ suite, name: '(the test as a whole)', outcome: 'skipped', why: 'not run by CTest' });
    }
  }
}

if (rows.length === 0) {
  console.log(`::error title=Smoke suite${where}::no results in ${resultsDir}: the smoke suite did not run`);
  process.exit(1);
}

const count = (o) => rows.filter((r) => r.outcome === o).length;
const head = `Smoke suite on the real frameworks${where}: ${count('proven')} proven, ${count('skipped')} skipped, ${count('failed')} failed`;
const oneLine = (s) => s.replace(/\s+/g, ' ').trim();
for (const r of rows) {
  if (r.outcome === 'skipped') console.log(`::warning title=Smoke suite${where}: not proven::${r.suite} › ${oneLine(r.name)}: ${oneLine(r.why)}`);
  if (r.outcome === 'failed') console.log(`::error title=Smoke suite${where}: failed::${r.suite} › ${oneLine(r.name)}: ${oneLine(r.why)}`);
}

const width = (k) => Math.max(...rows.map((r) => r[k].length), k.length);
const pad = (s, n) => s + ' '.repeat(n - s.length);
const cols = ['outcome', 'suite', 'name'];
console.log(head);
console.log(cols.map((c) => pad(c, width(c))).join('  ') + '  why');
for (const r of rows) console.log(cols.map((c) => pad(r[c], width(c))).join('  ') + `  ${oneLine(r.why)}`);

if (process.env.GITHUB_STEP_SUMMARY) {
  const cell = (s) => oneLine(s).replace(/\|/g, '\\|');
  const md = [`### ${head}`, '', '| | test | case | why |', '|---|---|---|---|',
              ...rows.map((r) => `| ${r.outcome} | ${cell(r.suite)} | ${cell(r.name)} | ${cell(r.why)} |`), ''];
  fs.appendFileSync(process.env.GITHUB_STEP_SUMMARY, md.join('\n') + '\n');
}
