// notify_access: the application's permission to post user notifications.
//
// Both functions return a promise at once and never throw; the promise never rejects. It resolves
// on the JavaScript thread with a status text. A query that the system never answers, or whose
// answer arrives after the environment is gone, leaves its promise unsettled, and an outstanding
// query does not keep the event loop alive.

/** Texts every query may resolve with when no answer could be had. */
export type UnknownStatus =
  /** An unexpected answer from the system, or the query could not be set up. */
  | 'unknown'
  /** No bundle identifier, or not an application bundle: the notification centre was not asked. */
  | 'unknown:no-bundle'
  /** The notification centre raised an exception; its name, or "unknown" when it had none. */
  | `unknown:exception:${string}`;

/** What `getStatus` resolves with. A provisional authorization counts as "granted". */
export type NotificationStatus = 'granted' | 'denied' | 'not-determined' | UnknownStatus;

/** What `requestAuthorization` resolves with. */
export type AuthorizationResult =
  | 'granted'
  | 'denied'
  | UnknownStatus
  /** The request failed: the error's domain ("error" when it had none), "#" and its signed code. */
  | `unknown:${string}#${number}`;

/** Reads the current notification permission. Arguments are ignored. */
export function getStatus(): Promise<NotificationStatus>;

/** Asks the user for permission to show alerts, sounds and badges. Arguments are ignored. */
export function requestAuthorization(): Promise<AuthorizationResult>;
