import { invoke } from "./core.js";

export function relaunch() { return invoke("process:restart"); }
export function exit(code = 0) { return invoke("process:exit", { code }); }
