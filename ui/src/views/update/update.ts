// Self-update as the page sees it: the shell's updater (which checks the package's minisign
// signature and replaces the executable), the manifest probe, and the three records that
// outlive the page: the automatic-update switch, the log and the relaunch marker.

import { SHELL_OPS, isDesktopHost, loadBridge } from "../../client/bridge";

export type UpdateState = "browser" | "available" | "current" | "dormant" | "error";

export interface UpdateResult {
  state: UpdateState;
  title: string;
  detail: string;
  version?: string;
  manifestUrl: string | null;
}

export interface UpdateLogEntry {
  at: number;
  kind: string;
  state: string;
  detail: string;
  version?: string;
}

// The browser build's update endpoint (empty: none). Inside the desktop host the shell
// names the manifest instead, and only when its channel is live.
export const UPDATE_ENDPOINT: string = (
  typeof __ORVALIN_UPDATE_ENDPOINT__ === "string" ? __ORVALIN_UPDATE_ENDPOINT__ : ""
).replace(/\/+$/, "");
let buildEndpoint = UPDATE_ENDPOINT;
// Where the shell names the manifest its updater reads.
const MANIFEST_META = 'meta[name="orvalin-update-manifest"]';

// For tests: the browser build's endpoint, or the built one again with null.
export function setUpdateEndpointForTests(endpoint: string | null): void {
  buildEndpoint = endpoint === null ? UPDATE_ENDPOINT : endpoint.replace(/\/+$/, "");
}

// The manifest address: inside the desktop host the one the shell's updater reads, so the
// probe asks the same channel; elsewhere the build's endpoint. Null when the channel is
// dormant (no release key built in, or no endpoint): then nothing is asked.
export function manifestUrl(): string | null {
  if (isDesktopHost()) {
    const named = typeof document === "undefined" ? "" : document.querySelector(MANIFEST_META)?.getAttribute("content") ?? "";
    return named.startsWith("https://") ? named : null;
  }
  return buildEndpoint.startsWith("https://") ? buildEndpoint + "/updates/latest.json" : null;
}
export const updateChannelLive = (): boolean => manifestUrl() !== null;
export const downloadUrl = (): string | null =>
  buildEndpoint.startsWith("https://") ? buildEndpoint + "/download/orvalin-linux-x86_64" : null;

export const AUTO_UPDATE_KEY = "orvalin.autoUpdate";
export const UPDATE_LOG_KEY = "orvalin.updateLog";
export const UPDATE_RELAUNCH_KEY = "orvalin.updateRelaunch";
export const AUTO_UPDATE_EVENT = "orvalin-autoupdate";

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const FOCUS_CHECK_GAP_MS = 600_000;
export const RELAUNCH_WINDOW_MS = 300_000;
export const UPDATE_LOG_CAP = 8;

const BROWSER_TITLE = "Desktop updater unavailable in browser";
const DORMANT_TITLE = "Update channel dormant";
const DORMANT_DETAIL = "No release key is built in, so Orvalin asks no update server anything.";

export function explainUpdateError(failure: unknown): string {
  const t = failure instanceof Error ? failure.message : String(failure ?? "");
  const lower = t.toLowerCase();
  if (lower.includes("404") || lower.includes("not found"))
    return "No latest.json is hosted yet, so the app falls back to manual signed downloads.";
  if (lower.includes("network") || lower.includes("failed to fetch") || lower.includes("offline"))
    return "The update endpoint could not be reached from this session.";
  if (t !== "") return t;
  return "The update check did not complete.";
}

const result = (state: UpdateState, title: string, detail: string, version?: string): UpdateResult =>
  version === undefined
    ? { state, title, detail, manifestUrl: manifestUrl() }
    : { state, title, detail, version, manifestUrl: manifestUrl() };

// The offered version, or null when the manifest offers nothing newer.
async function shellCheck(): Promise<string | null> {
  const bridge = await loadBridge();
  const offered = await bridge.invoke(SHELL_OPS.updaterCheck);
  if (offered === null || offered === undefined) return null;
  const version = (offered as { version?: unknown }).version;
  if (typeof version !== "string" || version === "") throw new Error("the updater answered no version");
  return version;
}

const dormant = (): UpdateResult => result("dormant", DORMANT_TITLE, DORMANT_DETAIL);

export async function checkForUpdate(): Promise<UpdateResult> {
  if (!isDesktopHost())
    return result("browser", BROWSER_TITLE, "The signed updater check only runs inside the Orvalin desktop app.");
  if (!updateChannelLive()) return dormant();
  try {
    const version = await shellCheck();
    if (version === null)
      return result(
        "current",
        "Orvalin is current",
        "The updater checked the signed manifest and found no newer version.",
      );
    return result(
      "available",
      "Update available — v" + version,
      "A newer signed build is ready. Use “Install & restart” to apply it.",
      version,
    );
  } catch (error) {
    return result("dormant", DORMANT_TITLE, explainUpdateError(error));
  }
}

export async function installUpdate(): Promise<UpdateResult> {
  if (!isDesktopHost())
    return result("browser", BROWSER_TITLE, "Updates install only inside the Orvalin desktop app.");
  if (!updateChannelLive()) return dormant();
  try {
    const version = await shellCheck();
    if (version === null)
      return result("current", "Orvalin is current", "No newer signed version is available to install.");
    const bridge = await loadBridge();
    await bridge.invoke(SHELL_OPS.updaterInstall, { version });
    return result("available", "Update installed", "Restart Orvalin to finish applying the signed update.", version);
  } catch (error) {
    return result("error", "Update install failed", explainUpdateError(error));
  }
}

export async function relaunchApp(): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    const bridge = await loadBridge();
    await bridge.invoke(SHELL_OPS.processRestart);
  } catch {
    // The bar already says what happened; the user can restart by hand.
  }
}

export async function probeUpdateManifest(): Promise<UpdateResult> {
  const url = manifestUrl();
  if (url === null) return dormant();
  try {
    const response = await fetch(url, { cache: "no-store" });
    if (response.status === 404)
      return result(
        "dormant",
        "No update manifest hosted",
        "Manual website downloads are the active release path until latest.json is published.",
      );
    if (response.status < 200 || response.status > 299)
      return result("error", "Manifest check failed", `The update endpoint returned HTTP ${response.status}.`);
    const manifest: unknown = await response.json();
    const version =
      manifest !== null && typeof manifest === "object" ? (manifest as { version?: unknown }).version : undefined;
    return result(
      "available",
      "Update manifest is live",
      "Installed desktop apps can poll this signed update channel.",
      typeof version === "string" ? version : undefined,
    );
  } catch (error) {
    return result("error", "Manifest check unavailable", explainUpdateError(error));
  }
}

export function autoUpdateEnabled(): boolean {
  try {
    const stored = localStorage.getItem(AUTO_UPDATE_KEY);
    return stored === null || stored === "1";
  } catch {
    return true;
  }
}

export function setAutoUpdate(on: boolean): boolean {
  try {
    localStorage.setItem(AUTO_UPDATE_KEY, on ? "1" : "0");
    window.dispatchEvent(new CustomEvent(AUTO_UPDATE_EVENT, { detail: on }));
  } catch {
    // Automatic updating keeps its previous setting.
  }
  return on;
}

export function readUpdateLog(): UpdateLogEntry[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(UPDATE_LOG_KEY) ?? "[]");
    return Array.isArray(parsed) ? (parsed as UpdateLogEntry[]) : [];
  } catch {
    return [];
  }
}

export function appendUpdateLog(entry: UpdateLogEntry): void {
  try {
    const log = [...readUpdateLog(), entry].slice(-UPDATE_LOG_CAP);
    localStorage.setItem(UPDATE_LOG_KEY, JSON.stringify(log));
  } catch {
    // The log is a courtesy; updating goes on without it.
  }
}

export function pendingRelaunchVersion(now: number = Date.now()): string | null {
  try {
    const text = localStorage.getItem(UPDATE_RELAUNCH_KEY);
    if (text === null) return null;
    const marker = JSON.parse(text) as { version?: unknown; at?: unknown };
    if (typeof marker.version !== "string" || marker.version === "" || typeof marker.at !== "number") return null;
    return now - marker.at < RELAUNCH_WINDOW_MS ? marker.version : null;
  } catch {
    return null;
  }
}

export function markUpdateRelaunch(version: string): void {
  try {
    localStorage.setItem(UPDATE_RELAUNCH_KEY, JSON.stringify({ version, at: Date.now() }));
  } catch {
    // Without the marker a failed update may be tried once more; nothing else is lost.
  }
}

export function clearUpdateRelaunch(): void {
  try {
    localStorage.removeItem(UPDATE_RELAUNCH_KEY);
  } catch {
    // Nothing to clear.
  }
}
