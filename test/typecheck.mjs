// Type-checks the consumers in types/ with the project's pinned TypeScript, --strict and --exactOptionalPropertyTypes, resolving modules
// as Node.js does. Each CommonJS consumer is checked twice: through the package name and through the
// package folder's path, the two ways an application requires a package; an ES module consumer of a
// package (<package>.mts), through its name only, as ES modules cannot import a folder.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TSC = fileURLToPath(new URL('../node_modules/typescript/bin/tsc', import.meta.url));
const CONSUMERS = fileURLToPath(new URL('types/', import.meta.url));

// folders: package name -> its folder, reachable from `project` as @ostrane/<name>. Adds the ES module
// consumer of the addons when every addon is there.
export function typecheck(project, folders, env = process.env) {
  const files = [];
  for (const [addon, folder] of Object.entries(folders)) {
    const source = fs.readFileSync(path.join(CONSUMERS, `${addon}.cts`), 'utf8');
    files.push(write(project, `${addon}.cts`, source));
    const byFolder = source.replaceAll(`'@ostrane/${addon}'`, JSON.stringify(folder));
    assert(byFolder !== source, `${addon}.cts names its package`);
    files.push(write(project, `${addon}.by-folder.cts`, byFolder));
    const esm = path.join(CONSUMERS, `${addon}.mts`);
    if (fs.existsSync(esm)) files.push(write(project, `${addon}.mts`, fs.readFileSync(esm, 'utf8')));
  }
  if (['input_control', 'notify_access', 'dir_cursor'].every((a) => a in folders)) {
    files.push(write(project, 'esm.mts', fs.readFileSync(path.join(CONSUMERS, 'esm.mts'), 'utf8')));
  }
  const r = spawnSync(process.execPath, [TSC, '--strict', '--exactOptionalPropertyTypes', '--noEmit', '--pretty', 'false', '--target', 'es2022',
                                         '--module', 'nodenext', '--moduleResolution', 'nodenext', ...files],
                      { cwd: project, env, encoding: 'utf8' });
  return { status: r.status, output: `${r.stdout}${r.stderr}`, files };
}

function write(project, name, text) {
  const file = path.join(project, 'consumers', name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

function assert(ok, what) {
  if (!ok) throw new Error(what);
}
