// A CommonJS consumer of notify_access.
import notifyAccess = require('@ostrane/notify_access');

export async function mayNotify(): Promise<boolean> {
  const status: notifyAccess.NotificationStatus = await notifyAccess.getStatus();
  if (status !== 'not-determined') return status === 'granted';
  const answer: notifyAccess.AuthorizationResult = await notifyAccess.requestAuthorization();
  return answer === 'granted';
}

// @ts-expect-error the status is a text
const count: Promise<number> = notifyAccess.getStatus();
// @ts-expect-error "not-determined" is no answer to a request
const asked: Promise<'not-determined'> = notifyAccess.requestAuthorization();
