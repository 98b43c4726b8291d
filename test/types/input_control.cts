// A CommonJS consumer of input_control.
import inputControl = require('@ostrane/input_control');

const tag: inputControl.Tag = 42;
inputControl.injectMouse({ type: 'move', button: 'left', x: 10, y: 20, userData: tag });
inputControl.injectScroll({ x: 0, y: 0, deltaX: 0, deltaY: -3, userData: tag });
inputControl.injectKey({ key: 'a', down: true, userData: tag, modifiers: ['Shift', 'Command'] });
inputControl.injectUnicode({ text: 'héllo', userData: tag });
inputControl.releaseHeldInput();
inputControl.releaseHeldInput(tag);
const allowed: boolean = inputControl.accessibilityTrusted() && inputControl.screenCaptureGranted(true);
const source: inputControl.QuitRequestSource = inputControl.quitRequestSource();
const sender: string | null = source.senderBundleId;
export { allowed, sender };

export function describe(error: unknown): string {
  const e = error as inputControl.InputControlError;
  return e.code === 'invalid_argument' ? `refused: ${e.message}` : `failed: ${e.message}`;
}

// @ts-expect-error not a key name
inputControl.injectKey({ key: 'NoSuchKey', down: true, userData: tag });
// @ts-expect-error every event carries a tag
inputControl.injectUnicode({ text: 'x' });
// @ts-expect-error the injection functions return nothing
const posted: boolean = inputControl.injectKey({ key: 'b', down: false, userData: tag });
