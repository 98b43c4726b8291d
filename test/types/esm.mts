// An ES module consumer of every addon, through the packages' exports maps.
import { open, type DirBatch } from '@ostrane/dir_cursor';
import dirCursor from '@ostrane/dir_cursor';
import { injectKey, type KeyPayload } from '@ostrane/input_control';
import { getStatus } from '@ostrane/notify_access';

declare const fd: number;

const batch: DirBatch = await open(fd).read(8);
const again: DirBatch = await dirCursor.open(fd).read(8);
const key: KeyPayload = { key: 'Return', down: true, userData: 7 };
injectKey(key);
const status: 'granted' | 'denied' | 'not-determined' | `unknown${string}` = await getStatus();
export { batch, again, status };

// @ts-expect-error the limit is a number
await open(fd).read('8');
