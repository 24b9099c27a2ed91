import { invoke } from "./core.js";
import { listen } from "./event.js";

// The links of the launch (and of later launches handed over), or null when none.
export async function getCurrent() {
  const links = await invoke("deep_link:get_current");
  return links.length ? links : null;
}

// handler receives the list of new links.
export function onOpenUrl(handler) {
  return listen("deep-link://new-url", (e) => handler(e.payload));
}
