// A CommonJS consumer of the host package: an application's start-up deploying the host it carries.
import nativeHost = require('@ostrane/native-host');

declare const port: number;
declare const secret: string;

export function ship(dir: string): string {
  const host: string = nativeHost.hostPath();
  try {
    const result: nativeHost.DeployResult = nativeHost.deploy({
      host, dir, config: { port, secret, flavor: 'stable' }, name: 'com.example.app',
      extensionIds: ['abcdefghijklmnopabcdefghijklmnop'],
    });
    return result.host;
  } catch (error) {
    if (error instanceof nativeHost.InputError) return `refused: ${error.message}`;
    if (error instanceof nativeHost.WriteError) return `failed: ${error.failed}; before it: ${error.written.join('; ')}`;
    throw error;
  }
}

export function unship(dir: string): string[] {
  return nativeHost.undeploy({ dir, name: 'com.example.app' });
}

// @ts-expect-error the port is a number
nativeHost.deploy({ host: '/h', dir: '/d', config: { port: '4711', secret: 's' }, name: 'n' });
// @ts-expect-error the per-user folder is required
nativeHost.deploy({ host: '/h', config: { port: 4711, secret: 's' }, name: 'n' });
// @ts-expect-error hostPath() gives a path
const wrong: number = nativeHost.hostPath({ platform: 'darwin', arch: 'arm64' });
