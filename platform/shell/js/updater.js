import { invoke } from "./core.js";

class Update {
  constructor(info) {
    this.available = true;
    this.version = info.version;
    this.currentVersion = info.currentVersion;
    this.body = info.notes;
    this.date = info.date;
  }
  // Downloads the package, verifies its signature and replaces the executable.
  downloadAndInstall() { return invoke("updater:download_and_install", { version: this.version }); }
}

// The offered update when it is newer than the running version, else null.
export async function check() {
  const info = await invoke("updater:check");
  return info ? new Update(info) : null;
}

export function getVersion() { return invoke("app:version"); }
