// A CommonJS consumer of the host package: an application's start-up deploying the host it carries.
import nativeHost = require('@ostrane/native-host');

declare const port: number;
declare const secret: string;
declare const flavor: string | undefined;

export function ship(dir: string): string {
  const host: string = nativeHost.hostPath();
  try {
    // An optional member may be given as undefined, as the runtime takes it.
    const result: nativeHost.DeployResult = nativeHost.deploy({
      host, dir, config: { port, secret, flavor }, name: 'com.example.app',
      extensionIds: ['abcdefghijklmnopabcdefghijklmnop'], browsers: undefined,
    });
    for (const m of result.manifests) {
      // A refused manifest always says why; narrowing on the action gives its fields.
      if (m.action === 'refused') return `${m.browser ?? m.file}: ${m.code} ${m.reason} ${m.systemCode ?? ''}`;
      if (m.action === 'replaced') return m.replacedFrom;
    }
    const refused: nativeHost.RefusalCode[] = result.refused.map((r) => r.code);
    return `${result.host} ${result.hostKept} ${refused.length}`;
  } catch (error) {
    if (error instanceof nativeHost.InputError) return `refused: ${error.message}`;
    if (error instanceof nativeHost.WriteError) return `failed: ${error.failed} (${error.systemCode ?? 'no system code'}); before it: ${error.written.join('; ')}`;
    throw error;
  }
}

export function unship(dir: string): string[] {
  const r: nativeHost.UndeployResult = nativeHost.undeploy({ dir, name: 'com.example.app' });
  return [...r.removed, ...r.left.map((l) => `${l.path}: ${l.reason}`), ...r.lines];
}

export async function shipLater(dir: string): Promise<boolean> {
  const r = await nativeHost.deployAsync({ dir, config: { port, secret }, name: 'com.example.app', firefoxExtensions: ['app@example.com'] });
  const c = await nativeHost.checkAsync({ name: 'com.example.app', port, timeoutMs: undefined,
                                          onFinding: (f) => f.mend ?? f.text });
  await nativeHost.undeployAsync({ dir, name: 'com.example.app' });
  return r.copied && c.ok;
}

// @ts-expect-error the port is a number
nativeHost.deploy({ host: '/h', dir: '/d', config: { port: '4711', secret: 's' }, name: 'n' });
// @ts-expect-error the per-user folder is required
nativeHost.deploy({ host: '/h', config: { port: 4711, secret: 's' }, name: 'n' });
// @ts-expect-error hostPath() gives a path
const wrong: number = nativeHost.hostPath({ platform: 'darwin', arch: 'arm64' });
declare const some: nativeHost.ManifestResult;
// @ts-expect-error only a refused manifest has a code
const code: string = some.code;
// @ts-expect-error undeploy gives a result, not lines
const lines: string[] = nativeHost.undeploy({ dir: '/d', name: 'n' });
