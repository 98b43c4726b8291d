// Declarations for @ostrane/native-host: the host deployed per user, and its registration with browsers.

/**
 * The absolute path of the host binary this package carries for `platform` and `arch` (default: the
 * running ones), inside `app.asar.unpacked` when the package lies inside an Electron `app.asar`.
 * @throws {Error} with code 'ERR_NO_HOST_BINARY', naming what was looked for and what the package holds.
 */
export function hostPath(options?: { platform?: string; arch?: string; packageDir?: string }): string;

/**
 * What an InputError's `code` says:
 * - 'ERR_OSTRANE_INPUT': an option is missing, malformed or names what cannot be used or made (a
 *   folder path through a file or a symbolic link to nothing, one that may not be written to, a
 *   source host that is not an executable file, …);
 * - 'ERR_OSTRANE_UNSAFE_FOLDER': `dir` breaks the folder rule (see `DeployOptions.dir`);
 * - 'ERR_OSTRANE_NOT_OURS': a file under our name that is not ours to replace (a manifest of another
 *   name, a folder where the copy or its configuration goes);
 * - 'ERR_OSTRANE_UNSUPPORTED_PLATFORM': a system other than macOS and Linux;
 * - 'ERR_NO_HOST_BINARY': `deploy` without `host`, and this package holds no host for the system.
 */
export type InputErrorCode = 'ERR_OSTRANE_INPUT' | 'ERR_OSTRANE_UNSAFE_FOLDER' | 'ERR_OSTRANE_NOT_OURS' |
  'ERR_OSTRANE_UNSUPPORTED_PLATFORM' | 'ERR_NO_HOST_BINARY';

/** Bad input: nothing was written. The message never holds the secret. */
export class InputError extends Error {
  readonly code: InputErrorCode;
}

/** A failure while writing. */
export class WriteError extends Error {
  readonly code: 'ERR_OSTRANE_WRITE';
  /** What could not be done. */
  readonly failed: string;
  /** What was done before it, in order ("made …", "copied the host to …", "wrote …", "removed …"). */
  readonly written: string[];
}

/** The file name of the deployed host; its configuration is this name with ".json" appended. */
export const HOST_FILE: 'ostrane-native-host';
export const DEFAULT_DESCRIPTION: string;

/** Every browser this package knows; chrome-canary and edge-canary are macOS builds only. */
export type Browser = 'chrome' | 'chrome-beta' | 'chrome-dev' | 'chrome-canary' | 'chromium' | 'edge' | 'edge-beta' |
  'edge-dev' | 'edge-canary' | 'brave' | 'vivaldi' | 'firefox';

export const BROWSERS: readonly Browser[];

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
  browsers?: Browser[];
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
  /** The host as shipped; default: this package's own, `hostPath()`. */
  host?: string;
  /**
   * The per-user folder, absolute: made with mode 0700 when missing (folders made above it 0755),
   * whatever the umask. It holds an executable the browser runs, so it, when it exists, and every
   * existing folder above it up to the root (along the path as given and as resolved) must be safe
   * from other users: each must belong to the user or to root, and may be writable by its group or
   * by others only when it has the sticky bit and belongs to root or the user (as /tmp does).
   * Otherwise: InputError 'ERR_OSTRANE_UNSAFE_FOLDER', nothing written.
   */
  dir: string;
  config: HostConfig;
  /**
   * Replace a deployment recorded as made by a newer version of this package (or any recorded one
   * when this package's version is unknown). Default false: such a deployment is left as it is.
   */
  allowDowngrade?: boolean;
}

/** What became of one manifest. */
export interface ManifestResult {
  /** The browser; null for a `manifestDir` named for no single browser. */
  browser: Browser | null;
  family: 'chromium' | 'firefox';
  file: string;
  /**
   * written: made, or rewritten for this copy; unchanged: already as it should be; replaced: it named
   * another host before (`replacedFrom`); left: not touched, as the deployment of a newer version.
   */
  action: 'written' | 'unchanged' | 'replaced' | 'left';
  replacedFrom?: string;
}

export interface DeployResult {
  /** The copy the manifests name: `<dir, symbolic links resolved>/ostrane-native-host`. */
  host: string;
  /** Its configuration: `<host>.json`, mode 0600. */
  config: string;
  /** Whether the copy was made or replaced (false when it already held the same bytes, or was left). */
  copied: boolean;
  /**
   * This package's version (package.json beside it), recorded in the configuration as
   * "deployedVersion" (the host ignores members it does not know); null when unknown, and then
   * nothing is recorded.
   */
  version: string | null;
  /** The version recorded by the deployment found in `dir`; null when none was recorded. */
  deployedVersion: string | null;
  /** Whether a newer (or, from a package of unknown version, any recorded) deployment was replaced, by `allowDowngrade`. */
  downgrade: boolean;
  /** One entry per manifest; every one 'left' when the deployment of a newer version was left as it is. */
  manifests: ManifestResult[];
  /** Browsers of this system not registered with because their per-user folder does not exist. */
  notFound: Browser[];
  /** Browsers in use but not registered with because no id of their kind was given. */
  withoutIds: Browser[];
  /** What was done, line by line; never the secret. */
  lines: string[];
}

/**
 * Copies the host into `dir` when its bytes differ (a symbolic link there is replaced by a real copy),
 * writes its configuration atomically (a temporary file in the same folder, flushed, renamed into
 * place, the folder flushed), then writes the browsers' manifests naming the copy. Call it on every
 * start of the application. Every path is checked first: one that cannot be made (through a file, a
 * symbolic link to nothing, a folder not writable), a folder where a file goes, an unsafe `dir`, are
 * bad input. A failure while writing removes the temporary file it staged.
 *
 * No downgrade by surprise: when the configuration in `dir` records a newer version of this package
 * than this one (or any version, while this one's is unknown), nothing is written — not the copy, the
 * configuration or a manifest — and the result says so (`manifests` all 'left', one line); an
 * earlier deployment with no version recorded, or whose copy is gone, is replaced. `allowDowngrade` replaces it anyway.
 * @throws {InputError} on bad input, having written nothing.
 * @throws {WriteError} on a failure while writing, naming what was done before it.
 */
export function deploy(options: DeployOptions): DeployResult;

/**
 * Removes the manifests of `name` that name this copy, then the configuration and the copy. A
 * manifest of that name for another copy, or a file of that name that is not a manifest of it, is
 * left and reported. Returns what was done, line by line.
 */
export function undeploy(options: Pick<DeployOptions, 'dir' | 'name' | 'browsers' | 'manifestDir' | 'env' | 'platform'>): string[];

export interface CheckOptions {
  name: string;
  /** Extensions that must be allowed; without any, which are allowed is reported, not judged. */
  extensionIds?: string[];
  firefoxExtensions?: string[];
  /** Check these browsers' folders (a missing manifest is a fault); default: every browser with a manifest of `name`. */
  browsers?: Browser[];
  /** Check the manifest in this folder instead (its family from `browsers`, or from the manifest). */
  manifestDir?: string;
  /**
   * Also start the host as that browser does: with the folder of the manifest's path as working
   * folder, and as arguments the caller's origin `chrome-extension://<id>/` (Chromium-based), or
   * the manifest's path and the add-on id (Firefox); send the frame {"kind":"token"} and read the
   * reply frame.
   */
  live?: boolean;
  /** How long the live run may take before the host is stopped; default 15000 ms. */
  timeoutMs?: number;
  env?: Record<string, string | undefined>;
  platform?: string;
}

export interface Finding {
  /** The browser (null: a finding about all of them, such as no manifest anywhere). */
  browser: Browser | string | null;
  subject: 'manifest' | 'allowed' | 'host' | 'folder' | 'config' | 'live';
  /** fault: the browser cannot reach the host, or the deployment is unsafe; note: worth knowing, not a fault. */
  status: 'ok' | 'fault' | 'note';
  text: string;
}

export interface CheckResult {
  /** No finding is a fault. */
  ok: boolean;
  findings: Finding[];
  /** One line per finding: `<browser>: ok|FAULT|note: <text>`; never the secret or a token. */
  lines: string[];
}

/**
 * For every browser with a manifest of `name`: the manifest as that browser reads it (JSON, name,
 * description, type "stdio", an absolute path, the allowed list); the extensions given allowed; the
 * host an existing, executable regular file, the user's or root's and not writable by group or others;
 * its folder and every folder above it safe (the rule of `DeployOptions.dir`, for the manifest's
 * folder too); the configuration beside the host's resolved
 * path a regular file of at most 1 MiB, mode without group or other bits, the user's, holding a port
 * from 1 to 65535 and a secret as the host's own reading rules read it (where JSON.parse reads it
 * otherwise, a note says so and that the host's rules answered); with `live`, the host's reply (a
 * token shown only as its length), unless another user could have changed the host, which is then
 * not started. Writes nothing.
 * @throws {InputError} (as a rejection) on bad input.
 */
export function check(options: CheckOptions): Promise<CheckResult>;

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
