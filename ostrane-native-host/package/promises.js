// The promise forms of deploy, undeploy and check: each call runs in a worker thread of this
// package, so that an application's event loop stays free while files are examined, written and
// flushed. One worker serves every call, one call at a time in order, and lets the process exit
// whenever no call is pending.
'use strict';
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { InputError, WriteError } = require('./errors.js');

let worker;
let next = 0;
const pending = new Map();

// An error from the worker as the same class, with the same fields.
function revive({ name, message, fields }) {
  let e;
  if (name === 'InputError') e = new InputError(message, fields.code);
  else if (name === 'WriteError') e = new WriteError('', []);
  else e = new Error(message);
  Object.assign(e, fields);
  e.message = message;
  return e;
}

function theWorker() {
  if (worker !== undefined) return worker;
  worker = new Worker(path.join(__dirname, 'promises-worker.js'));
  worker.unref();
  worker.on('message', ({ id, finding, line, result, error }) => {
    const call = pending.get(id);
    if (finding !== undefined) {
      call.onFinding?.(finding, line);
      return;
    }
    pending.delete(id);
    if (pending.size === 0) worker.unref();
    if (error !== undefined) call.reject(revive(error));
    else call.resolve(result);
  });
  // A worker that failed as a whole fails every call it held; the next call starts another.
  const failAll = (e) => {
    worker = undefined;
    for (const call of pending.values()) call.reject(e);
    pending.clear();
  };
  worker.on('error', failAll);
  worker.on('exit', (code) => failAll(new Error(`@ostrane/native-host: its worker stopped (exit status ${code})`)));
  return worker;
}

function inWorker(op, options) {
  return new Promise((resolve, reject) => {
    const id = next++;
    let sent = options;
    let onFinding;
    if (options !== null && typeof options === 'object' && !Array.isArray(options) && 'onFinding' in options) {
      ({ onFinding, ...sent } = options);
      if (onFinding !== undefined && typeof onFinding !== 'function') throw new InputError('onFinding must be a function');
      sent.onFinding = onFinding === undefined ? undefined : true;
    }
    const w = theWorker();
    try {
      w.postMessage({ id, op, options: sent });
    } catch (e) {
      throw new InputError(`${op}: its options cannot be handed to a worker (${e.message})`);
    }
    pending.set(id, { resolve, reject, onFinding });
    w.ref();
  });
}

/** deploy() off the event loop: a promise of its result; InputError and WriteError as rejections. */
const deployAsync = (options) => inWorker('deploy', options);
/** undeploy() off the event loop. */
const undeployAsync = (options) => inWorker('undeploy', options);
/** check() off the event loop; `onFinding` is called on this thread, finding by finding. */
const checkAsync = (options) => inWorker('check', options);

module.exports = { deployAsync, undeployAsync, checkAsync };
