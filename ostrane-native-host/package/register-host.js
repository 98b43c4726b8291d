#!/usr/bin/env node
// Registers ostrane-native-host with web browsers for the current user, or removes the registration:
// writes (or, with --uninstall, deletes) the native-messaging manifest <name>.json in each browser's
// per-user folder. A browser starts the host only through such a manifest.
//
//   register-host --name <name> --host <path to ostrane-native-host>
//        [--extension-id <id>]... [--firefox-extension <add-on id>]... [--browser <browser>]...
//        [--dir <folder>] [--description <text>] [--dry-run]
//   register-host --uninstall --name <name> [--browser <browser>]... [--dir <folder>]
//   register-host --check --name <name> [--extension-id <id>]... [--firefox-extension <add-on id>]...
//        [--browser <browser>]... [--dir <folder>] [--live] [--port <port>]
//
// Everything is checked before anything is written: on bad input nothing is written. Each manifest is
// written to a temporary file in its folder and renamed into place; no file but <name>.json is ever
// replaced or removed, and that one only when it is missing or already a manifest of the same name.
// A browser whose manifest cannot be written is refused, in a line of its own, and the others are
// still served (exit status 3).
// --check writes nothing: it says, one line per finding, why a browser could not reach the host.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { BROWSERS } = require('./browsers.js');
const { check } = require('./check.js');
const { InputError, WriteError, shown } = require('./errors.js');
const { carryOut, planRegistration } = require('./register.js');

const USAGE = `usage:
  register-host --name <name> --host <path> [--extension-id <id>]... [--firefox-extension <id>]...
                    [--browser <browser>]... [--dir <folder>] [--description <text>] [--dry-run]
  register-host --uninstall --name <name> [--browser <browser>]... [--dir <folder>] [--dry-run]
  register-host --check --name <name> [--extension-id <id>]... [--firefox-extension <id>]...
                    [--browser <browser>]... [--dir <folder>] [--live] [--port <port>]

  --name               host name: lower-case letters, digits, "_" and ".", no leading, trailing or doubled dot
  --host               the host executable (made absolute; must exist and be executable)
                       Exit status: 0 done; 3 done but for the browsers refused (a line each);
                       2 bad input, nothing written; 1 a failure while writing
  --extension-id       a Chromium-family extension allowed to start the host (32 letters a-p); repeatable
  --firefox-extension  a Firefox add-on id allowed to start the host; repeatable
  --browser            ${BROWSERS.join(', ')}; repeatable
                       (chrome-canary and edge-canary on macOS only).
                       Default: each browser whose per-user folder exists and whose extensions are given
  --dir                write into (or remove from) this folder instead of the browsers' own
  --description        the manifest's description
  --uninstall          remove the manifest <name>.json
  --dry-run            print what would be written or removed, change nothing
  --check              write nothing: for each browser in use that a deployment serves (or those named,
                       or the one in --dir), say whether its manifest, the host it names, the host's
                       configuration and their folders are as the browser and the host need them and
                       safe from other users, and that the ids given are allowed.
                       Exit status 0: all in place; 1: a line says what is not
  --live               with --check: also start the host as that browser does and show its reply
  --port               with --check: the port the desktop application listens on; a configuration naming
                       another is a FAULT`;

function parse(argv) {
  try {
    return parseArgs({
      args: argv,
      strict: true,
      allowPositionals: false,
      options: {
        name: { type: 'string' },
        host: { type: 'string' },
        'extension-id': { type: 'string', multiple: true, default: [] },
        'firefox-extension': { type: 'string', multiple: true, default: [] },
        browser: { type: 'string', multiple: true, default: [] },
        dir: { type: 'string' },
        description: { type: 'string' },
        uninstall: { type: 'boolean', default: false },
        'dry-run': { type: 'boolean', default: false },
        check: { type: 'boolean', default: false },
        live: { type: 'boolean', default: false },
        port: { type: 'string' },
        help: { type: 'boolean', short: 'h', default: false },
      },
    }).values;
  } catch (e) {
    throw new InputError(e.message);
  }
}

// A path from the command line, made absolute against the working folder. One that starts with "~"
// was meant for a shell that did not expand it: refused, rather than made into a folder named "~".
function absolute(value, option, cwd) {
  if (value === undefined) return undefined;
  if (value === '') throw new InputError(`--${option} must name a ${option === 'host' ? 'file' : 'folder'}`);
  if (value.startsWith('~')) {
    throw new InputError(`--${option} ${shown(value)} starts with "~", which no shell expanded: give the path itself`);
  }
  return path.resolve(cwd, value);
}

function run(opts, { env, cwd, platform, out }) {
  if (opts.name === undefined) throw new InputError('--name is required');
  if (!opts.uninstall && opts.host === undefined) throw new InputError('--host is required');
  const registration = planRegistration({
    name: opts.name,
    host: absolute(opts.host, 'host', cwd),
    extensionIds: opts['extension-id'],
    firefoxExtensions: opts['firefox-extension'],
    browsers: opts.browser,
    manifestDir: absolute(opts.dir, 'dir', cwd),
    description: opts.description,
    uninstall: opts.uninstall,
    env,
    platform,
  });
  if (registration.targets.length === 0) {
    throw new InputError(opts.uninstall ? 'no browser folder found: name one with --browser, or use --dir'
      : 'no browser folder found for the extensions given: name one with --browser, or use --dir');
  }
  const done = carryOut(registration, { dryRun: opts['dry-run'] });
  for (const line of done.lines) out(line);
  if (!opts.uninstall && !opts['dry-run']) {
    // The host reads its configuration beside its resolved path; say so while it is still missing.
    const config = `${fs.realpathSync(registration.host)}.json`;
    if (!fs.existsSync(config)) out(`note: the host will answer "host not configured" until ${config} exists`);
  }
  return done.refused > 0 ? 3 : 0;
}

async function runCheck(opts, { env, cwd, platform, out }) {
  if (opts.name === undefined) throw new InputError('--name is required');
  for (const o of ['host', 'description']) if (opts[o] !== undefined) throw new InputError(`--${o} does not go with --check`);
  if (opts.uninstall || opts['dry-run']) throw new InputError('--check goes with neither --uninstall nor --dry-run');
  if (opts.port !== undefined && !/^[1-9][0-9]{0,4}$/.test(opts.port)) throw new InputError(`--port ${shown(opts.port)} is not a port number`);
  const r = await check({
    name: opts.name,
    extensionIds: opts['extension-id'],
    firefoxExtensions: opts['firefox-extension'],
    browsers: opts.browser,
    manifestDir: absolute(opts.dir, 'dir', cwd),
    live: opts.live,
    ...(opts.port !== undefined ? { port: Number(opts.port) } : {}),
    // Each finding as it is made: a slow live run never hides the ones before it.
    onFinding: (finding, line) => out(line),
    env,
    platform,
  });
  return r.ok ? 0 : 1;
}

const failure = (e, err) => {
  err(`register-host: ${e instanceof InputError || e instanceof WriteError ? e.message : `failed: ${e.code ?? e.message}`}`);
  return e instanceof InputError ? 2 : 1;
};

// The command: returns its exit status (0 done; 3 done for every browser but those refused, each
// named in a line; 2 bad input, nothing written; 1 a failure while writing), or with --check a
// promise of it (0 all in place, 1 findings, 2 bad input). The options let a caller run it in place of a process: its environment,
// working folder, system and output lines. No input ends in a stack trace.
function main(argv, { env = process.env, cwd = process.cwd(), platform = process.platform,
                             out = console.log, err = console.error } = {}) {
  if (argv.length === 0) {
    err(USAGE);
    return 2;
  }
  let opts;
  try {
    opts = parse(argv);
    if (opts.help) {
      out(USAGE);
      return 0;
    }
    if ((opts.live || opts.port !== undefined) && !opts.check) throw new InputError(`--${opts.live ? 'live' : 'port'} goes with --check`);
    if (!opts.check) return run(opts, { env, cwd, platform, out });
  } catch (e) {
    return failure(e, err);
  }
  return runCheck(opts, { env, cwd, platform, out }).catch((e) => failure(e, err));
}

module.exports = { main };

if (require.main === module) {
  Promise.resolve(main(process.argv.slice(2))).then((code) => {
    process.exitCode = code;
  });
}
