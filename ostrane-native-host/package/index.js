'use strict';
// @ostrane/native-host for require(): the host binary this package carries (host-path.js), its
// per-user deployment (deploy.js), its registration with browsers (register.js), and the check of a
// deployment (check.js), and the promise forms of the three (promises.js).
const { InputError, WriteError } = require('./errors.js');
const { BROWSERS, browserFolders } = require('./browsers.js');
const { DEFAULT_DESCRIPTION } = require('./manifests.js');
const { planRegistration, applyRegistration, registerHost, unregisterHost } = require('./register.js');
const { HOST_FILE, defaultDir, deploy, undeploy } = require('./deploy.js');
const { check } = require('./check.js');
const { hostPath } = require('./host-path.js');
const { deployAsync, undeployAsync, checkAsync } = require('./promises.js');

module.exports = {
  InputError, WriteError, HOST_FILE, DEFAULT_DESCRIPTION, BROWSERS, browserFolders, planRegistration,
  applyRegistration, registerHost, unregisterHost, defaultDir, deploy, undeploy, check, hostPath, deployAsync, undeployAsync,
  checkAsync,
};
