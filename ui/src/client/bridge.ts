// The desktop host's bridge as the page sees it. The shell injects it into the pages of its
// windows; everything the UI asks of the host goes through `invoke` (native commands and
// the shell's own operations by name) and `listen` (host events). Every name the UI uses
// lives in this file, so the page and the shell agree in one place.

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

// The two globals the shell may inject: the bridge object itself, and the raw message
// channel it is built on. Either one means the page runs inside the host.
export const BRIDGE_GLOBAL = "__ORVALIN_BRIDGE__";
export const CHANNEL_GLOBAL = "__ORVALIN_CHANNEL__";

// The name by which transport errors refer to the bridge.
export const BRIDGE_NAME = "orvalin-desktop";
// Shown as the "backend" row of the settings' About section inside the host.
export const IN_PROCESS_BACKEND_LABEL = "in-process controller (orvalin-desktop)";

// The shell operations the UI calls, by purpose.
export const SHELL_OPS = {
  notificationPermitted: "notification.is_permission_granted",
  notificationRequest: "notification.request_permission",
  notificationShow: "notification.notify",
  autostartEnabled: "autostart.is_enabled",
  autostartEnable: "autostart.enable",
  autostartDisable: "autostart.disable",
  deepLinkCurrent: "deep_link.get_current",
  windowMinimize: "window:minimize",
  windowToggleMaximize: "window:toggle_maximize",
  windowDragToggleMaximize: "window:internal_toggle_maximize",
  windowClose: "window:close",
  windowIsMaximized: "window:is_maximized",
  windowStartDragging: "window:start_dragging",
  updaterCheck: "updater:check",
  updaterInstall: "updater:download_and_install",
  processRestart: "process:restart",
} as const;
export const WINDOW_RESIZED_EVENT = "window:resized";
export const DEEP_LINK_EVENT = "deep-link://new-url";

type Scope = Record<string, unknown>;

function scope(): Scope | undefined {
  if (typeof window === "undefined") return undefined;
  return window as unknown as Scope;
}

// True inside the desktop host; false in a browser and where there is no window at all.
export function isDesktopHost(): boolean {
  const s = scope();
  if (s === undefined) return false;
  return s[BRIDGE_GLOBAL] != null || s[CHANNEL_GLOBAL] != null;
}

function isBridge(value: unknown): value is ShellBridge {
  if (value === null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return typeof v.invoke === "function" && typeof v.listen === "function";
}

let loaded: Promise<ShellBridge> | null = null;

// Loads the bridge on first use and hands out the same one afterwards. The shell may
// finish its injection after the first script ran, so a missing bridge is looked for
// again at the next call instead of being remembered as a failure.
export function loadBridge(): Promise<ShellBridge> {
  if (loaded) return loaded;
  const attempt = Promise.resolve().then(() => {
    const value = scope()?.[BRIDGE_GLOBAL];
    if (!isBridge(value)) throw new Error("the desktop bridge is not available");
    return value;
  });
  loaded = attempt;
  attempt.catch(() => {
    if (loaded === attempt) loaded = null;
  });
  return attempt;
}

// For tests: forget the loaded bridge.
export function resetBridgeForTests(): void {
  loaded = null;
}
