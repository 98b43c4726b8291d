// A node:test reporter for the smoke suite: one JSON line per top-level test, saying what it proved:
// {"name", "outcome": "proven" | "skipped" | "failed", "why"}. Node's test runner counts a skip as a
// pass and CTest shows the file as passed; summary.mjs turns these lines into the job's table.
export default async function* smokeReporter(source) {
  for await (const { type, data } of source) {
    if ((type !== 'test:pass' && type !== 'test:fail') || data.nesting !== 0) continue;
    let outcome = 'proven';
    let why = '';
    if (type === 'test:fail') {
      const error = data.details?.error;
      outcome = 'failed';
      why = String((error?.cause ?? error)?.message ?? error ?? 'failed').split('\n')[0];
    } else if (data.skip !== undefined && data.skip !== false) {
      outcome = 'skipped';
      why = typeof data.skip === 'string' ? data.skip : 'skipped';
    } else if (data.todo !== undefined && data.todo !== false) {
      outcome = 'skipped';
      why = `todo: ${typeof data.todo === 'string' ? data.todo : ''}`;
    }
    yield `${JSON.stringify({ name: data.name, outcome, why })}\n`;
  }
}
