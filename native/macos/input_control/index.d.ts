// Type declarations for input_control.node: synthesised mouse, scroll, key and text input tagged with
// a caller-chosen 64-bit value, the release of held input, and the permission and quit-source queries.
//
// Every injection call validates its whole payload before it touches the system; a refused call posts
// nothing. Failures are thrown as Error objects carrying one of the codes below.

/**
 * The tag stamped on every synthesised event (event source user data and the event's source-user-data
 * field). A JavaScript number read as a signed 64-bit integer: the fraction is dropped, NaN and the
 * infinities read as 0, and the injection functions refuse a tag that reads as 0. A BigInt is refused.
 */
export type Tag = number;

/** Global display coordinates in points; each finite and within -100000..100000 inclusive. */
export interface Position {
  x: number;
  y: number;
}

export interface MousePayload extends Position {
  /** "down", "up" or "move"; read up to 15 bytes. */
  type: 'down' | 'up' | 'move';
  /** "right" or "middle"; any other non-empty name means the left button. Required for "move" too. */
  button: 'left' | 'right' | 'middle' | (string & {});
  userData: Tag;
}

export interface ScrollPayload extends Position {
  /** Horizontal delta in pixels, within -100000..100000. */
  deltaX: number;
  /** Vertical delta in pixels, within -100000..100000. */
  deltaY: number;
  userData: Tag;
}

export type ModifierName = 'Meta' | 'Command' | 'cmd' | 'Shift' | 'Alt' | 'Option' | 'Control';

/** Letters match in either case; every other name matches exactly. */
export type KeyName =
  | 'a' | 'b' | 'c' | 'd' | 'e' | 'f' | 'g' | 'h' | 'i' | 'j' | 'k' | 'l' | 'm'
  | 'n' | 'o' | 'p' | 'q' | 'r' | 's' | 't' | 'u' | 'v' | 'w' | 'x' | 'y' | 'z'
  | 'A' | 'B' | 'C' | 'D' | 'E' | 'F' | 'G' | 'H' | 'I' | 'J' | 'K' | 'L' | 'M'
  | 'N' | 'O' | 'P' | 'Q' | 'R' | 'S' | 'T' | 'U' | 'V' | 'W' | 'X' | 'Y' | 'Z'
  | '0' | '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9' | ' '
  | 'Return' | 'Enter' | 'Tab' | 'Space' | 'Backspace' | 'Delete' | 'Escape'
  | 'Meta' | 'Command' | 'cmd' | 'Shift' | 'Alt' | 'Option' | 'Control'
  | 'F1' | 'F2' | 'F3' | 'F4' | 'F5' | 'F6' | 'F7' | 'F8' | 'F9' | 'F10' | 'F11' | 'F12'
  | 'Home' | 'End' | 'PageUp' | 'PageDown' | 'ArrowLeft' | 'ArrowRight' | 'ArrowDown' | 'ArrowUp';

export interface KeyPayload {
  /** A key name, read up to 64 bytes; names outside the table throw "unknown key". */
  key: KeyName;
  /** true for key-down, false for key-up. */
  down: boolean;
  userData: Tag;
  /** At most four names; their masks are OR-ed and set on the event. Absent or null means none. */
  modifiers?: readonly ModifierName[] | null;
}

export interface UnicodePayload {
  /** Read up to 10240 bytes and up to its first U+0000; only the first 16 UTF-16 units are sent. */
  text: string;
  userData: Tag;
}

export interface QuitRequestSource {
  /** Whether this application is the active one. */
  appActive: boolean;
  /** Whether the Apple event being handled now is a quit request. */
  quitEvent: boolean;
  /** The quit request's sender, when it can be told. */
  senderBundleId: string | null;
  senderPid: number | null;
}

/** "invalid_argument": the argument is missing, malformed, out of range or names nothing known. */
export type InvalidArgumentMessage =
  | 'injectMouse payload required'
  | 'injectMouse fields invalid'
  | 'injectMouse type invalid'
  | 'injectScroll payload required'
  | 'injectScroll fields invalid'
  | 'injectKey payload required'
  | 'injectKey fields invalid'
  | 'unknown key'
  | 'injectUnicode payload required'
  | 'injectUnicode fields invalid'
  | 'text is required';

/** "execution_failed": the system gave no event source or no event; nothing was posted. */
export type ExecutionFailedMessage =
  | 'event source failed'
  | 'mouse event failed'
  | 'scroll event failed'
  | 'key event failed'
  | 'unicode event failed';

/** The shape of every error the injection functions and releaseHeldInput throw. */
export type InputControlError =
  | (Error & { code: 'invalid_argument'; message: InvalidArgumentMessage })
  | (Error & { code: 'execution_failed'; message: ExecutionFailedMessage });

/** Whether the process is trusted for accessibility; only `true` asks the system to prompt. Never throws. */
export function accessibilityTrusted(prompt?: boolean): boolean;

/** Whether the process may capture the screen; only `true` requests access when it is not yet allowed. Never throws. */
export function screenCaptureGranted(request?: boolean): boolean;

/** Posts one mouse button press or release, or a pointer move. @throws {InputControlError} */
export function injectMouse(payload: MousePayload): undefined;

/** Posts one pixel scroll-wheel event at the position. @throws {InputControlError} */
export function injectScroll(payload: ScrollPayload): undefined;

/** Posts one key-down or key-up with exactly the listed modifier flags. @throws {InputControlError} */
export function injectKey(payload: KeyPayload): undefined;

/** Posts one key-down event carrying the text's first 16 UTF-16 units. @throws {InputControlError} */
export function injectUnicode(payload: UnicodePayload): undefined;

/**
 * Releases the three mouse buttons at the pointer and the four left-hand modifier keys, tagged when
 * given a non-zero number and untagged otherwise. Throws only "execution_failed" / "event source failed".
 * @throws {InputControlError}
 */
export function releaseHeldInput(tag?: Tag): undefined;

/** Describes the Apple event being handled at the moment of the call; arguments are ignored. Never throws. */
export function quitRequestSource(): QuitRequestSource;
