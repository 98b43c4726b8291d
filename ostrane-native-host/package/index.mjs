// @ostrane/native-host for import: the same module as require() gives, its exports by name and the
// whole module as the default export.
import { createRequire } from 'node:module';

const host = createRequire(import.meta.url)('./index.js');
export default host;
export const {
  InputError, WriteError, HOST_FILE, DEFAULT_DESCRIPTION, BROWSERS, browserFolders, planRegistration,
  applyRegistration, registerHost, unregisterHost, defaultDir, deploy, undeploy, hostPath, check, deployAsync,
  undeployAsync, checkAsync,
} = host;
