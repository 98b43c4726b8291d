// What this build installs holds the policy that lets it run on every Linux system Node.js runs on
// (scripts/check-elf), and the check refuses what would not: each planted file below breaks one rule
// and must be named with the rule it breaks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { check } = require('../scripts/check-elf');
const BUILD = process.env.OSTRANE_BUILD_DIR;
const CMAKE = process.env.CMAKE_COMMAND ?? 'cmake';
const CC = process.env.OSTRANE_CC ?? 'cc';
const CXX = process.env.OSTRANE_CXX ?? 'c++';
const PACKAGEDIR = process.env.OSTRANE_INSTALL_PACKAGEDIR ?? 'lib/ostrane';
const ARCH = { x64: 'x64', arm64: 'arm64' }[process.arch];
const env = { ...process.env };
delete env.LD_PRELOAD;

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'elf-policy-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const run = (command, args) => {
  const r = spawnSync(command, args, { encoding: 'utf8', env });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}${r.stdout}`);
};
const checked = (...targets) => {
  const lines = [];
  const result = check(targets, (line) => lines.push(line));
  return { ...result, lines };
};

test('every ELF file this build installs holds the policy', { skip: process.env.OSTRANE_SANITIZE === '1' &&
  'a sanitized build is never shipped, and its host cannot be static (the sanitizer runtime is a shared library)' }, () => {
  const prefix = path.join(work, 'prefix');
  run(CMAKE, ['--install', BUILD, '--prefix', prefix]);
  const { files, failed, lines } = checked(path.join(prefix, PACKAGEDIR));
  assert.ok(files >= 2, `expected the host and dir_cursor at least:\n${lines.join('\n')}`);
  assert.equal(failed, 0, lines.join('\n'));
});

test('the check names the file and the symbol, library or machine of each planted breach', () => {
  const dir = path.join(work, 'planted', 'prebuilds', `linux-${ARCH}`);
  const wrong = path.join(work, 'planted', 'prebuilds', `linux-${ARCH === 'x64' ? 'arm64' : 'x64'}`);
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(wrong, { recursive: true });
  const src = (name, text) => {
    const file = path.join(work, name);
    fs.writeFileSync(file, text);
    return file;
  };
  // fstat as today's C library binds it (2.33); a C++ runtime function added in GCC 11; a library of
  // our own; an ordinary dynamic executable; a good addon in another architecture's folder.
  run(CC, ['-shared', '-fPIC', '-o', path.join(dir, 'fstat.node'),
           src('fstat.c', '#include <sys/stat.h>\nint f(int fd) { struct stat st; return fstat(fd, &st); }\n')]);
  run(CXX, ['-shared', '-fPIC', '-o', path.join(dir, 'cxx.node'),
            src('cxx.cc', '#include <new>\nnamespace std { [[noreturn]] void __throw_bad_array_new_length(); }\n' +
                'extern "C" void f() { std::__throw_bad_array_new_length(); }\n')]);
  run(CC, ['-shared', '-fPIC', '-o', path.join(work, 'libplanted.so'), src('planted.c', 'int g(void) { return 1; }\n')]);
  run(CC, ['-shared', '-fPIC', '-o', path.join(dir, 'needs.node'), src('needs.c', 'int g(void);\nint f(void) { return g(); }\n'),
           '-L', work, '-lplanted']);
  run(CC, ['-o', path.join(dir, 'ostrane-native-host'), src('main.c', 'int main(void) { return 0; }\n')]);
  run(CC, ['-shared', '-fPIC', '-o', path.join(wrong, 'good.node'), src('good.c', 'int f(void) { return 0; }\n')]);
  run(CC, ['-shared', '-fPIC', '-o', path.join(work, 'loose.node'), path.join(work, 'good.c')]);

  const { files, failed, lines } = checked(path.join(work, 'planted'), path.join(work, 'loose.node'));
  const text = lines.join('\n');
  assert.equal(files, 6, text);
  assert.equal(failed, 6, text);
  for (const expected of [
    /^FAIL .*\/fstat\.node: needs fstat@GLIBC_2\.3[3-9] \(libc\.so\.6\), newer than GLIBC_2\.28$/m,
    /^FAIL .*\/cxx\.node: needs _ZSt28__throw_bad_array_new_lengthv@GLIBCXX_3\.4\.29 \(libstdc\+\+\.so\.6\), newer than GLIBCXX_3\.4\.25$/m,
    /^FAIL .*\/needs\.node: needs libplanted\.so, which is not among the system's base libraries$/m,
    /^FAIL .*\/ostrane-native-host: needs the program interpreter \/\S+: it is not a static executable$/m,
    /^FAIL .*\/ostrane-native-host: needs libc\.so\.6: it is not a static executable$/m,
    /^FAIL .*\/linux-(arm64|x64)\/good\.node: is for (x86-64|aarch64), but lies in a folder for (arm64|x64)$/m,
    /^FAIL .*\/loose\.node: lies in no prebuilds\/linux-<arch>\/ folder/m,
  ]) assert.match(text, expected);
});
