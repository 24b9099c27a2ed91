// Desktop notifications of received messages: the count and a short id, never the text.

import { SHELL_OPS, isDesktopHost, loadBridge } from "../client/bridge";

export const NOTIFICATIONS_KEY = "orvalin.notificationsEnabled";

export function notificationsEnabled(): boolean {
  try {
    return localStorage.getItem(NOTIFICATIONS_KEY) !== "0";
  } catch {
    return true;
  }
}

export function setNotificationsEnabled(on: boolean): void {
  try {
    localStorage.setItem(NOTIFICATIONS_KEY, on ? "1" : "0");
  } catch {
    // Preferences that cannot be stored keep their default.
  }
}

let permission: Promise<boolean> | null = null;

async function checkPermission(): Promise<boolean> {
  try {
    const bridge = await loadBridge();
    if ((await bridge.invoke(SHELL_OPS.notificationPermitted)) === true) return true;
    return (await bridge.invoke(SHELL_OPS.notificationRequest)) === "granted";
  } catch {
    return false;
  }
}

// Asked at most once per page life, whatever the answer was.
export function ensureNotificationPermission(): Promise<boolean> {
  if (!isDesktopHost()) return Promise.resolve(false);
  permission ??= checkPermission();
  return permission;
}

export function notificationBody(count: number, label: string): string {
  return count === 1 ? "New encrypted message from " + label : `${count} new encrypted messages`;
}

export async function notifyNewMessages(count: number, label: string): Promise<void> {
  if (count <= 0 || !isDesktopHost()) return;
  if (!notificationsEnabled()) return;
  if (!(await ensureNotificationPermission())) return;
  try {
    const bridge = await loadBridge();
    await bridge.invoke(SHELL_OPS.notificationShow, {
      title: "Orvalin",
      body: notificationBody(count, label),
    });
  } catch {
    // A notification that cannot be shown is simply not shown.
  }
}

export function resetNotificationPermissionForTests(): void {
  permission = null;
}
