// Declarations for @ostrane/native-host: the host deployed per user, and its registration with browsers.

/**
 * The absolute path of the host binary this package carries for `platform` and `arch` (default: the
 * running ones), inside `app.asar.unpacked` when the package lies inside an Electron `app.asar`.
 * @throws {Error} with code 'ERR_NO_HOST_BINARY', naming what was looked for and what the package holds.
 */
export function hostPath(options?: { platform?: string | undefined; arch?: string | undefined; packageDir?: string | undefined }): string;

/**
 * The per-user folder for the host of the application `appName` on this system: on Linux
 * `$XDG_DATA_HOME/<appName>/native-host` when XDG_DATA_HOME is absolute, else
 * `~/.local/share/<appName>/native-host`; on macOS `~/Library/Application Support/<appName>/native-host`.
 * @throws {InputError} for a name that cannot be one folder's name, or a HOME that is not absolute.
 */
export function defaultDir(appName: string, options?: { env?: Record<string, string | undefined> | undefined; platform?: string | undefined }): string;

/**
 * What an InputError's `code` says (an InputError is about what the caller passed; what the machine
 * refuses, such as a folder the user may not write to, is a WriteError):
 * - 'ERR_OSTRANE_INPUT': an option is missing, malformed or names what cannot be used or made (a
 *   folder path through a file or a symbolic link to nothing, a source host that is not an
 *   executable file, …);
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
  /** The browser the error concerns, when it concerns one. */
  readonly browser?: Browser | undefined;
  /** The file or folder the error concerns, when it concerns one. */
  readonly file?: string | undefined;
}

/**
 * What the machine refused: a folder the user may not write to or that cannot be examined (nothing
 * written then), or a failure while writing.
 */
export class WriteError extends Error {
  readonly code: 'ERR_OSTRANE_WRITE';
  /** The system's error code the failure rests on ('EACCES', 'EROFS', 'ENOSPC', …), where there is one. */
  readonly systemCode?: string | undefined;
  /** What could not be done. */
  readonly failed: string;
  /** What was done before it, in order ("made …", "copied the host to …", "wrote …", "removed …"). */
  readonly written: string[];
  /** The file that could not be written or removed. */
  readonly file?: string | undefined;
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
  flavor?: string | undefined;
}

export interface RegistrationOptions {
  /** Host name: lower-case letters, digits, "_" and ".", no leading, trailing or doubled dot. */
  name: string;
  /** Chromium-family extension ids (32 letters a-p) allowed to start the host. */
  extensionIds?: string[] | undefined;
  /** Firefox add-on ids allowed to start the host. */
  firefoxExtensions?: string[] | undefined;
  /**
   * Default: every browser whose per-user folder exists and whose kind of id is given. A browser
   * named that is not installed here (none of its folders exists) is refused, and no folder is made
   * for it: that would make it look installed from then on.
   */
  browsers?: Browser[] | undefined;
  /** Write every manifest into this one absolute folder instead of the browsers' own (one browser family). */
  manifestDir?: string | undefined;
  /** The manifest's description. */
  description?: string | undefined;
  /**
   * Where HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME are read; default process.env. HOME (the
   * account's home folder when unset) and each folder setting that is set and not empty must be
   * absolute: an InputError otherwise, since a relative one leads wherever the process runs.
   */
  env?: Record<string, string | undefined> | undefined;
  /** Default process.platform; 'darwin' and 'linux' are supported. */
  platform?: string | undefined;
}

export interface DeployOptions extends RegistrationOptions {
  /** The host as shipped, an absolute path; default: this package's own, `hostPath()`. */
  host?: string | undefined;
  /**
   * The per-user folder, absolute (`defaultDir(appName)` gives the usual one): made with mode 0700
   * when missing (folders made above it 0755), whatever the umask, each mode set on the folder
   * opened without following links. Every symbolic link on its path is resolved before the copy is
   * named in a manifest, whether the folder exists yet or not. It holds an executable the browser runs, so it, when it exists, and every
   * existing folder above it up to the root (along the path as given and as resolved) must be safe
   * from other users: each must belong to the user or to root, and may be writable by its group or
   * by others only when it has the sticky bit and belongs to root or the user (as /tmp does). The
   * rule applies to every folder that resolving the path looks in: along the path as written, every
   * link's target on the way, and the path as resolved. Otherwise: InputError
   * 'ERR_OSTRANE_UNSAFE_FOLDER', nothing written. Each browser's manifest folder must keep the same
   * rule, or that browser is refused.
   */
  dir: string;
  config: HostConfig;
  /**
   * Replace a deployment recorded as made by a newer version of this package (or any recorded one
   * when this package's version is unknown). Default false: such a deployment is left as it is.
   */
  allowDowngrade?: boolean | undefined;
}

/**
 * Why a browser was refused:
 * - 'ERR_OSTRANE_NOT_OURS': a file of the manifest's name there is not a manifest of ours (not JSON,
 *   another name, a link, not a regular file): never replaced or removed;
 * - 'ERR_OSTRANE_FOLDER': its manifest folder cannot be made or written (a symbolic link to nothing,
 *   a file on its path, no permission);
 * - 'ERR_OSTRANE_UNSAFE_FOLDER': its manifest folder, or one above it, breaks the folder rule;
 * - 'ERR_OSTRANE_NOT_INSTALLED': a browser named that is not installed here;
 * - 'ERR_OSTRANE_WRITE': writing (or removing) its manifest failed.
 */
export type RefusalCode = 'ERR_OSTRANE_NOT_OURS' | 'ERR_OSTRANE_FOLDER' | 'ERR_OSTRANE_UNSAFE_FOLDER' |
  'ERR_OSTRANE_NOT_INSTALLED' | 'ERR_OSTRANE_WRITE';

/** What became of one manifest, its browser and file. */
export interface ManifestTarget {
  /** The browser; null for a `manifestDir` named for no single browser. */
  browser: Browser | null;
  family: 'chromium' | 'firefox';
  file: string;
}

/**
 * What became of one manifest. written: made, or rewritten for this copy (one that named it
 * through another path, or that another user owns or others may write, included); unchanged:
 * already as it should be, a file of the user's with mode 0644; replaced: it named another host
 * before (`replacedFrom`); removed (undeploy); left: not touched by undeploy, as it names another
 * copy (`reason`); refused: not written or removed (`code`, `reason`, and `systemCode` where a
 * system error is behind it), while the configuration and every other browser were.
 */
export type ManifestResult =
  | ManifestTarget & { action: 'written' | 'unchanged' | 'removed' }
  | ManifestTarget & { action: 'replaced'; replacedFrom: string }
  | ManifestTarget & { action: 'left'; reason: string }
  | ManifestTarget & {
    action: 'refused';
    code: RefusalCode;
    /** One line, for people; strings from files in it are escaped; it names the path once. */
    reason: string;
    systemCode?: string | undefined;
  };

/** A manifest that was refused. */
export type RefusedManifest = Extract<ManifestResult, { action: 'refused' }>;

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
  /** Whether a copy of a newer (or, from a package of unknown version, any recorded) version was replaced, by `allowDowngrade`. */
  downgrade: boolean;
  /**
   * Whether the copy of a newer version (`deployedVersion`) was kept: the configuration and the
   * manifests are this application's all the same.
   */
  hostKept: boolean;
  /** One entry per manifest. */
  manifests: ManifestResult[];
  /** The entries of `manifests` that were refused. */
  refused: RefusedManifest[];
  /** Browsers of this system not registered with because their per-user folder does not exist. */
  notFound: Browser[];
  /** Browsers in use but not registered with because no id of their kind was given. */
  withoutIds: Browser[];
  /** What was done, line by line; never the secret. */
  lines: string[];
}

/**
 * Copies the host into `dir` when it differs (its bytes, or a copy another user owns or others may
 * write; a symbolic link there is replaced by a real copy), writes its configuration atomically (a
 * temporary file in the same folder, flushed, renamed into place, the folder flushed; it also records
 * the folders deployments made, as "createdFolders", for undeploy), then writes the browsers'
 * manifests naming the copy. Call it on every start of the application: a start that changes
 * nothing writes nothing (not even the configuration). Everything that can be checked is checked
 * before anything is written: a path that cannot be made (through a file, a symbolic link to
 * nothing), a folder where a file goes, an unsafe `dir`, a configuration that would outgrow the
 * host's limit once the folders it records are in it, are bad input; a folder the user may not
 * write to is the machine's state, a WriteError with `systemCode`. A failure while writing removes
 * the temporary file it staged, and one a deploy stopped before its rename left is removed by the
 * next. Deployments of the same `dir` at the same moment take turns (a lock file in `dir`), so that
 * each adds the folders it made to the record. The copy and the configuration are the deployment;
 * each browser's manifest is an outcome of its own: a browser whose manifest cannot be written is
 * refused (see `ManifestResult`) and every other browser is still served.
 *
 * The port and the secret are always the running application's: the configuration and the manifests
 * are written by every version. What is protected from a downgrade is the host copy: when the
 * configuration in `dir` records a newer version of this package than this one (or any version,
 * while this one's is unknown), its copy stays (`hostKept`, one line); `allowDowngrade` replaces it.
 * A configuration that group or others may write is never believed: not its version, not the
 * folders it records.
 * @throws {InputError} on bad input, having written nothing.
 * @throws {WriteError} when the machine refuses: a folder not writable (nothing written), or a
 *   failure while writing, naming what was done before it.
 */
export function deploy(options: DeployOptions): DeployResult;

/**
 * Removes the manifests of `name` that name this copy (through whichever path), then the
 * configuration and the copy — unless a manifest of another name still names them — and what a
 * stopped deploy left, then the folders that deployments made (`dir`, the folders above it, the
 * browsers' manifest folders) and that are now empty, innermost first ("removed the folder …", or
 * "left the folder …: it is not empty"). A manifest of that name for another copy, or a file of that
 * name that is not a manifest of it, is left and reported.
 */
export function undeploy(options: UndeployOptions): UndeployResult;

export type UndeployOptions = Pick<DeployOptions, 'dir' | 'name' | 'browsers' | 'manifestDir' | 'env' | 'platform'>;

export interface UndeployResult {
  /** One entry per manifest of `name`: 'removed', 'left' (it names another copy) or 'refused'. */
  manifests: ManifestResult[];
  /** Every file and folder removed, in order. */
  removed: string[];
  /** What was left, and why: a manifest of another copy, the copy and configuration another name uses, a folder not empty. */
  left: { path: string; reason: string }[];
  /** What was done, line by line. */
  lines: string[];
}

/** `deploy` in a worker thread: the event loop stays free while files are examined, written and flushed. */
export function deployAsync(options: DeployOptions): Promise<DeployResult>;
/** `undeploy` in a worker thread. */
export function undeployAsync(options: UndeployOptions): Promise<UndeployResult>;
/** `check` in a worker thread; `onFinding` is called on the caller's thread. */
export function checkAsync(options: CheckOptions): Promise<CheckResult>;

export interface CheckOptions {
  name: string;
  /** Extensions that must be allowed; without any, which are allowed is reported, not judged. */
  extensionIds?: string[] | undefined;
  firefoxExtensions?: string[] | undefined;
  /**
   * Check these browsers' folders (a missing manifest is a fault). Default: the browsers `deploy`
   * would serve — every one in use of the families whose ids are given (without ids, of the families
   * that have a manifest of `name` somewhere) — and every browser with a manifest of `name`.
   */
  browsers?: Browser[] | undefined;
  /** Check the manifest in this absolute folder instead (its family from `browsers`, or from the manifest). */
  manifestDir?: string | undefined;
  /**
   * Also start the host as that browser does: with the folder of the manifest's path as working
   * folder, and as arguments the caller's origin `chrome-extension://<id>/` (Chromium-based), or
   * the manifest's path and the add-on id (Firefox); send the frame {"kind":"token"} and read the
   * reply frame. Success is a reply with "ok": true and a non-empty token, and exit status 0. A
   * host that another user could have chosen, or that the manifest does not allow the ids given to
   * start, is not started.
   */
  live?: boolean | undefined;
  /** How long the live run may take before the host is stopped; default 15000 ms. */
  timeoutMs?: number | undefined;
  /**
   * The host the deployed copy should be, absolute; default this package's own (`hostPath()`), where
   * it holds one for the system. A copy whose bytes differ is a note: an outdated copy, which the
   * next `deploy` replaces.
   */
  host?: string | undefined;
  /**
   * The port the desktop application listens on: a configuration that names another is a fault
   * (the host could not reach it).
   */
  port?: number | undefined;
  /** Called with each finding and its line as it is made (a slow live run hides nothing before it). */
  onFinding?: ((finding: Finding, line: string) => void) | undefined;
  env?: Record<string, string | undefined> | undefined;
  platform?: string | undefined;
}

export interface Finding {
  /** The browser (null: a finding about all of them, such as no manifest anywhere). */
  browser: Browser | string | null;
  subject: 'manifest' | 'allowed' | 'host' | 'folder' | 'config' | 'live';
  /** fault: the browser cannot reach the host, or the deployment is unsafe; note: worth knowing, not a fault. */
  status: 'ok' | 'fault' | 'note';
  text: string;
  /** With every fault: what to do about it (most often, start the application again, which deploys). */
  mend?: string | undefined;
}

export interface CheckResult {
  /** No finding is a fault. */
  ok: boolean;
  findings: Finding[];
  /** One line per finding: `<browser>: ok|FAULT|note: <text>`, a fault's ` — to mend: <mend>` after it; never the secret or a token. */
  lines: string[];
}

/**
 * For every browser chosen (see `CheckOptions.browsers`): a manifest there (a missing one, or one
 * behind a symbolic link to nothing, is a fault naming the file); the manifest a regular file of the
 * user's or root's that neither group nor others may write, read as that browser reads it (JSON,
 * name, description, type "stdio", an absolute path, the allowed list); the extensions given allowed;
 * the host an existing, executable regular file of the user's or root's that neither group nor others
 * may write; the folder rule of `DeployOptions.dir` on every folder that resolving the manifest's path,
 * the host's path and the configuration's path looks in (name by name as the system resolves them,
 * `..` after a link included: as written, through every link, and as resolved); the configuration
 * beside the host's resolved path read once as the host reads it (opened without waiting on a FIFO,
 * examined on that descriptor, at most 1 MiB) — a refusal quoted in the host's own words ("the host
 * answers "host not configured: …"", with the member at fault when the host calls it incomplete),
 * then mode without group or other bits, the user's, a port from 1 to 65535 (the one given as
 * `port`), and a flavor short enough for the host's reply to fit the 1,048,576 bytes a browser takes
 * (where JSON.parse reads the file otherwise, a note says so and that the host's rules answered);
 * the copy against this package's host (a note when it differs); with `live`, the host's reply
 * within `timeoutMs` for the whole run and within the 1,048,576 bytes a browser takes (a token shown
 * only as its length; what the host left running stopped). Writes nothing. Every fault says how to
 * mend it (`Finding.mend`). Every string from a file is shown in JSON string form, with every
 * Unicode control and format character, and the line and paragraph separators, escaped.
 * @throws {InputError} (as a rejection) on bad input.
 */
export function check(options: CheckOptions): Promise<CheckResult>;

/** Writes the browsers' manifests for an existing, absolute `host`; returns what was done, line by line. */
export function registerHost(options: RegistrationOptions & { host: string; dryRun?: boolean | undefined }): string[];

/** Removes the browsers' manifests of `name`; returns what was done, line by line. */
export function unregisterHost(options: RegistrationOptions & { dryRun?: boolean | undefined }): string[];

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
  text?: string | undefined;
  /** Why this browser will be refused instead. */
  refused?: { code: RefusalCode; reason: string; systemCode?: string } | undefined;
}

export interface Registration {
  name: string;
  host?: string | undefined;
  uninstall: boolean;
  targets: RegistrationTarget[];
}

/** Checks everything and decides which manifests to write (or remove); writes nothing. */
export function planRegistration(options: RegistrationOptions & { host?: string | undefined; uninstall?: boolean | undefined }): Registration;

/** Carries out a plan; returns what was done (or with dryRun, what would be), line by line. */
export function applyRegistration(registration: Registration, options?: { dryRun?: boolean | undefined }): string[];
