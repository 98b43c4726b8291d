'use strict';
// @ostrane/native-host for require(): the host binary this package carries (host-path.js), and its
// per-user deployment and registration with browsers (deploy.js), and the check of a deployment
// (check.js).
module.exports = { ...require('./deploy.js'), ...require('./check.js'), ...require('./host-path.js') };
