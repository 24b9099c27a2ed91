import { invoke } from "./core.js";

export function isPermissionGranted() { return invoke("notification:is_permission_granted"); }
// Answers "granted" or "denied".
export function requestPermission() { return invoke("notification:request_permission"); }
// options: a title text, or { title, body }
export function sendNotification(options) {
  const o = typeof options === "string" ? { title: options } : options;
  return invoke("notification:notify", { title: String(o.title ?? ""), body: String(o.body ?? "") });
}
