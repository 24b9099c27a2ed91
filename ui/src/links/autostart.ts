// Start at login: the host's login entry starts the program minimized to the tray.

import { SHELL_OPS, isDesktopHost, loadBridge } from "../client/bridge";

export async function autostartEnabled(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  try {
    const bridge = await loadBridge();
    return (await bridge.invoke(SHELL_OPS.autostartEnabled)) === true;
  } catch {
    return false;
  }
}

export async function setAutostart(on: boolean): Promise<boolean> {
  if (!isDesktopHost()) return false;
  try {
    const bridge = await loadBridge();
    await bridge.invoke(on ? SHELL_OPS.autostartEnable : SHELL_OPS.autostartDisable);
    return (await bridge.invoke(SHELL_OPS.autostartEnabled)) === true;
  } catch {
    return false;
  }
}
