import { invoke } from "./core.js";

export function isEnabled() { return invoke("autostart:is_enabled"); }
export function enable() { return invoke("autostart:enable"); }
export function disable() { return invoke("autostart:disable"); }
