// Asks notify_access for the notification permission, both ways, and prints the answers.
import { createRequire } from 'node:module';
import path from 'node:path';

const dir = process.env.OSTRANE_ADDON_DIR ?? path.resolve('build/default/addons');
const { getStatus, requestAuthorization } = createRequire(import.meta.url)(path.join(dir, 'notify_access.node'));

// An outstanding query does not keep the process alive by itself; wait a while for the system.
const keepAlive = setTimeout(() => {
  console.log('no answer from the system within 60 s');
  process.exit(1);
}, 60000);

const status = await getStatus();
console.log(`getStatus()            -> ${status}`);
const request = await requestAuthorization();
console.log(`requestAuthorization() -> ${request}`);
clearTimeout(keepAlive);

if (status === 'unknown:no-bundle') {
  console.log('(this process has no bundle identifier, so the notification centre was not asked;');
  console.log(' inside the packaged application the answers come from the system)');
}
