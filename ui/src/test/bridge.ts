// A stand-in for the desktop host's bridge in tests: the global that marks the host, and
// the shell binding the UI loads.

import { BRIDGE_GLOBAL, type ShellBridge, setBridgeLoaderForTests } from "../client/bridge";

type Invoke = ShellBridge["invoke"];

export function installBridge(invoke: Invoke, listen?: ShellBridge["listen"]): void {
  (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = {};
  const bridge: ShellBridge = { invoke, listen: listen ?? (async () => () => {}) };
  setBridgeLoaderForTests(async () => bridge);
}

export function removeBridge(): void {
  Reflect.deleteProperty(window, BRIDGE_GLOBAL);
  setBridgeLoaderForTests(null);
}
