'use strict';
// @ostrane/native-host for require(): the host's per-user deployment and its registration with
// browsers (deploy.js).
module.exports = require('./deploy.js');
