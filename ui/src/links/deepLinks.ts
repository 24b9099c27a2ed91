// "orvalin://add/<id>" links: the start links of the process and those opened later.

import { DEEP_LINK_EVENT, SHELL_OPS, isDesktopHost, loadBridge } from "../client/bridge";
import { parseAddLink } from "./links";

function urls(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

// Hands every add link's id to `onId`; answers the function that ends the subscription.
// Failures of the host are ignored: the page then receives no deep links.
export function subscribeDeepLinks(onId: (id: string) => void): () => void {
  if (!isDesktopHost()) return () => {};
  let gone = false;
  let unlisten: (() => void) | null = null;
  const handle = (links: string[]) => {
    for (const link of links) {
      const id = parseAddLink(link);
      if (id !== null && !gone) onId(id);
    }
  };
  void (async () => {
    try {
      const bridge = await loadBridge();
      const start = await bridge.invoke(SHELL_OPS.deepLinkCurrent);
      if (gone) return;
      handle(urls(start));
      const stop = await bridge.listen(DEEP_LINK_EVENT, (payload) => handle(urls(payload)));
      if (gone) stop();
      else unlisten = stop;
    } catch {
      // No deep links for this page.
    }
  })();
  return () => {
    gone = true;
    unlisten?.();
    unlisten = null;
  };
}
