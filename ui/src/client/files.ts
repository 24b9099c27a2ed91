// Reading picked files and saving files for the user.

import { loadBridge, isDesktopHost } from "./bridge";

export function readFileAsBase64(file: File): Promise<string> {
  const failure = () => new Error(`could not read "${file.name}"`);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(failure());
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      if (comma < 0) reject(failure());
      else resolve(url.slice(comma + 1));
    };
    reader.readAsDataURL(file);
  });
}

// The full path of the saved file. A native rejection is passed on as it came.
export async function saveToDownloads(name: string, dataB64: string): Promise<string> {
  if (!isDesktopHost()) throw new Error("saving to disk needs the desktop app");
  const bridge = await loadBridge();
  const path = await bridge.invoke("save_file", { name, dataB64 });
  return String(path);
}

export function base64ToBytes(dataB64: string): Uint8Array {
  const binary = atob(dataB64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function downloadInBrowser(name: string, mime: string, dataB64: string): void {
  const blob = new Blob([base64ToBytes(dataB64)], { type: mime || "application/octet-stream" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

// The four native commands views call directly, besides `command`.
export async function restoreBackup(dataB64: string, passphrase: string): Promise<void> {
  const bridge = await loadBridge();
  await bridge.invoke("restore_backup", { dataB64, passphrase });
}

// Whether this start is the restart after an erase: answered true once, to the first page
// that asks; false outside the desktop host or when the host cannot say.
export async function takeEraseNotice(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  try {
    const bridge = await loadBridge();
    return (await bridge.invoke("erase_notice", {})) === true;
  } catch {
    return false;
  }
}

export async function deleteAccount(scope: "everyone" | "local"): Promise<void> {
  const bridge = await loadBridge();
  await bridge.invoke("delete_account", { scope });
}
