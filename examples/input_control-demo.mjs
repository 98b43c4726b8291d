// input_control at a glance: the permission answers, the quit-source object, and one refused call.
// Nothing is injected. Run with OSTRANE_ADDON_DIR pointing at the built addons (scripts/demo does).
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const dir = process.env.OSTRANE_ADDON_DIR ?? path.resolve('build/default/addons');
const input = require(path.join(dir, 'input_control.node'));

// Neither call prompts or requests: only an explicit `true` would.
console.log(`accessibility trusted:  ${input.accessibilityTrusted()}`);
console.log(`screen capture granted: ${input.screenCaptureGranted()}`);
console.log(`quit request source:    ${JSON.stringify(input.quitRequestSource())}`);

try {
  // A tag of 0 is refused before anything reaches the system.
  input.injectKey({ key: 'a', down: true, userData: 0 });
} catch (error) {
  console.log(`injectKey with tag 0:   refused, ${error.code}: ${error.message}`);
}
