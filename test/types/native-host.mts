// An ES module consumer of the host package, through its exports map: named and default imports.
import { deploy, hostPath, type DeployResult } from '@ostrane/native-host';
import nativeHost from '@ostrane/native-host';

declare const dir: string;

const result: DeployResult = deploy({
  host: hostPath(), dir, config: { port: 4711, secret: 'from the pairing server' }, name: 'com.example.app',
  firefoxExtensions: ['app@example.com'],
});
const lines: string[] = nativeHost.undeploy({ dir, name: 'com.example.app' }).lines;
export { result, lines };

// @ts-expect-error the secret is a string
deploy({ host: hostPath(), dir, config: { port: 4711, secret: 42 }, name: 'com.example.app' });
