// The desktop host's bridge as the page sees it. The shell injects it into the pages of its
// windows; everything the UI asks of the host goes through `invoke` (native commands and
// the shell's own operations by name) and `listen` (host events). Every name the UI uses
// lives in this file, so the page and the shell agree in one place.

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // Answers the function that ends the subscription; the handler gets the event's payload.
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

// The one global the shell injects into the pages of its windows.
export const BRIDGE_GLOBAL = "__ORVALIN_BRIDGE__";
// The shell's client modules, served beside the UI's own files.
const CORE_MODULE = "/shell/core.js";
const EVENT_MODULE = "/shell/event.js";

// The name by which transport errors refer to the bridge.
export const BRIDGE_NAME = "orvalin-desktop";
// Shown as the "backend" row of the settings' About section inside the host.
export const IN_PROCESS_BACKEND_LABEL = "in-process controller (orvalin-desktop)";

// The shell operations the UI calls, by purpose.
export const SHELL_OPS = {
  notificationPermitted: "notification:is_permission_granted",
  notificationRequest: "notification:request_permission",
  notificationShow: "notification:notify",
  autostartEnabled: "autostart:is_enabled",
  autostartEnable: "autostart:enable",
  autostartDisable: "autostart:disable",
  deepLinkCurrent: "deep_link:get_current",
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

// True inside the desktop host; false in a browser and where there is no window at all.
export function isDesktopHost(): boolean {
  if (typeof window === "undefined") return false;
  return (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] != null;
}

interface CoreModule {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}
interface EventModule {
  listen(event: string, handler: (event: { payload?: unknown }) => void): Promise<() => Promise<void>>;
}

async function loadShellModules(): Promise<ShellBridge> {
  const core = (await import(/* @vite-ignore */ CORE_MODULE)) as CoreModule;
  const events = (await import(/* @vite-ignore */ EVENT_MODULE)) as EventModule;
  return {
    invoke: (name, args) => core.invoke(name, args ?? {}),
    async listen(event, handler) {
      const stop = await events.listen(event, (e) => handler(e?.payload));
      return () => {
        void stop().catch(() => {});
      };
    },
  };
}

let loader: () => Promise<ShellBridge> = loadShellModules;
let loaded: Promise<ShellBridge> | null = null;

// Loads the shell's client binding on first use and hands out the same one afterwards; a
// failed load is tried again at the next call.
export function loadBridge(): Promise<ShellBridge> {
  if (loaded) return loaded;
  const attempt = isDesktopHost()
    ? loader()
    : Promise.reject(new Error("not running inside the Orvalin shell"));
  loaded = attempt;
  attempt.catch(() => {
    if (loaded === attempt) loaded = null;
  });
  return attempt;
}

// For tests: a stand-in for the shell's modules, and forgetting the loaded binding.
export function setBridgeLoaderForTests(next: (() => Promise<ShellBridge>) | null): void {
  loader = next ?? loadShellModules;
  loaded = null;
}

export function resetBridgeForTests(): void {
  loaded = null;
}
