// The worker thread behind promises.js: runs each call it is handed, in order, and posts back its
// result, or its error with the error's own fields.
'use strict';
const { parentPort } = require('node:worker_threads');
const { check } = require('./check.js');
const { deploy, undeploy } = require('./deploy.js');

const OPS = { deploy, undeploy, check };

let queue = Promise.resolve();
parentPort.on('message', ({ id, op, options }) => {
  queue = queue.then(async () => {
    try {
      if (options?.onFinding === true) options.onFinding = (finding, line) => parentPort.postMessage({ id, finding, line });
      parentPort.postMessage({ id, result: await OPS[op](options) });
    } catch (e) {
      const fields = {};
      for (const k of Object.keys(e)) fields[k] = e[k];
      parentPort.postMessage({ id, error: { name: e.name, message: e.message, fields } });
    }
  });
});
