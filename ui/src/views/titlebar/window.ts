// The operations of the window the page runs in ("main"), through the host's bridge.
// Each call asks for the bridge again, so a bridge injected late is still found.

import { SHELL_OPS, WINDOW_RESIZED_EVENT, loadBridge } from "../../client/bridge";

export interface WindowHandle {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<unknown>;
  dragToggleMaximize(): Promise<unknown>;
  onResized(handler: () => void): Promise<() => void>;
}

export async function currentWindow(): Promise<WindowHandle> {
  const bridge = await loadBridge();
  const op = (name: string) => () => bridge.invoke(name);
  return {
    minimize: op(SHELL_OPS.windowMinimize),
    toggleMaximize: op(SHELL_OPS.windowToggleMaximize),
    close: op(SHELL_OPS.windowClose),
    isMaximized: async () => (await bridge.invoke(SHELL_OPS.windowIsMaximized)) === true,
    startDragging: op(SHELL_OPS.windowStartDragging),
    dragToggleMaximize: op(SHELL_OPS.windowDragToggleMaximize),
    onResized: (handler) => bridge.listen(WINDOW_RESIZED_EVENT, () => handler()),
  };
}

// Starts one window operation; a refusal changes nothing and is not shown.
export function windowAction(action: (w: WindowHandle) => Promise<unknown>): void {
  void currentWindow()
    .then(action)
    .catch(() => {});
}
