// Declarations for @ostrane/native-host: the host deployed per user, and its registration with browsers.

/**
 * The absolute path of the host binary this package carries for `platform` and `arch` (default: the
 * running ones), inside `app.asar.unpacked` when the package lies inside an Electron `app.asar`.
 * @throws {Error} with code 'ERR_NO_HOST_BINARY', naming what was looked for and what the package holds.
 */
export function hostPath(options?: { platform?: string; arch?: string; packageDir?: string }): string;

/** Bad input: nothing was written. The message never holds the secret. */
export class InputError extends Error {}

/** A failure while writing. */
export class WriteError extends Error {
  /** What could not be done. */
  readonly failed: string;
  /** What was done before it, in order ("copied the host to …", "wrote …", "removed …"). */
  readonly written: string[];
}

/** The file name of the deployed host; its configuration is this name with ".json" appended. */
export const HOST_FILE: 'ostrane-native-host';
export const DEFAULT_DESCRIPTION: string;

/**
 * Browser names: chrome, chrome-beta, chrome-dev, chrome-canary (macOS), chromium, edge, edge-beta,
 * edge-dev, edge-canary (macOS), brave, vivaldi, firefox.
 */
export const BROWSERS: readonly string[];

/** What the host reads on every run: the desktop application's loopback port, the pairing secret, a label. */
export interface HostConfig {
  /** 1 to 65535. */
  port: number;
  /** Non-empty, well-formed Unicode. Written to the file only, never shown. */
  secret: string;
  /** Handed to the extension with every reply after pairing; left out when undefined. Keep it short:
   *  the whole file must stay within the 1,048,576 bytes the host reads. */
  flavor?: string;
}

export interface RegistrationOptions {
  /** Host name: lower-case letters, digits, "_" and ".", no leading, trailing or doubled dot. */
  name: string;
  /** Chromium-family extension ids (32 letters a-p) allowed to start the host. */
  extensionIds?: string[];
  /** Firefox add-on ids allowed to start the host. */
  firefoxExtensions?: string[];
  /** Default: every browser whose per-user folder exists and whose kind of id is given. */
  browsers?: string[];
  /** Write every manifest into this one folder instead of the browsers' own (one browser family). */
  manifestDir?: string;
  /** The manifest's description. */
  description?: string;
  /** Where HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME are read; default process.env. */
  env?: Record<string, string | undefined>;
  /** Default process.platform; 'darwin' and 'linux' are supported. */
  platform?: string;
}

export interface DeployOptions extends RegistrationOptions {
  /** The host as shipped (in the application bundle or the install). */
  host: string;
  /** The per-user folder, absolute: made with mode 0700 when missing; must not be writable by every user. */
  dir: string;
  config: HostConfig;
}

export interface DeployResult {
  /** The copy the manifests name: `<dir, symbolic links resolved>/ostrane-native-host`. */
  host: string;
  /** Its configuration: `<host>.json`, mode 0600. */
  config: string;
  /** Whether the copy was made or replaced (false when it already held the same bytes). */
  copied: boolean;
  /** What was done, line by line; never the secret. */
  lines: string[];
}

/**
 * Copies the host into `dir` when its bytes differ, writes its configuration atomically (a temporary
 * file in the same folder, flushed, renamed into place, the folder flushed), then writes the
 * browsers' manifests naming the copy. Call it on every start of the application.
 * @throws {InputError} on bad input, having written nothing.
 * @throws {WriteError} on a failure while writing, naming what was done before it.
 */
export function deploy(options: DeployOptions): DeployResult;

/**
 * Removes the manifests of `name` that name this copy (others of that name are left and reported),
 * then the configuration and the copy. Returns what was done, line by line.
 */
export function undeploy(options: Pick<DeployOptions, 'dir' | 'name' | 'browsers' | 'manifestDir' | 'env' | 'platform'>): string[];

/** Writes the browsers' manifests for an existing, absolute `host`; returns what was done, line by line. */
export function registerHost(options: RegistrationOptions & { host: string; dryRun?: boolean }): string[];

/** Removes the browsers' manifests of `name`; returns what was done, line by line. */
export function unregisterHost(options: RegistrationOptions & { dryRun?: boolean }): string[];

export interface Folders {
  [browser: string]: { family: 'chromium' | 'firefox'; roots: string[]; hosts: string };
}

/** Each browser of `platform`: the folders that say it is in use, and where it reads manifests. */
export function browserFolders(platform: string, home: string, env: Record<string, string | undefined>): Folders;

export interface RegistrationTarget {
  browser: string;
  family: 'chromium' | 'firefox';
  dir: string;
  file: string;
  /** The manifest's text, when registering. */
  text?: string;
}

export interface Registration {
  name: string;
  host?: string;
  uninstall: boolean;
  targets: RegistrationTarget[];
}

/** Checks everything and decides which manifests to write (or remove); writes nothing. */
export function planRegistration(options: RegistrationOptions & { host?: string; uninstall?: boolean }): Registration;

/** Carries out a plan; returns what was done (or with dryRun, what would be), line by line. */
export function applyRegistration(registration: Registration, options?: { dryRun?: boolean }): string[];
