// Esc closes the top-most of what is open: every closable layer (panel, dialog, settings,
// popover) registers its close while it is shown, and the one shown last is on top.

import { useEffect, useRef } from "react";

const layers: Array<{ close: () => void }> = [];

function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
  const top = layers[layers.length - 1];
  if (!top) return;
  e.preventDefault();
  top.close();
}

// While `open`, Esc calls `close` unless a layer opened later is still open.
export function useEscapeToClose(close: () => void, open = true): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const layer = { close: () => latest.current() };
    layers.push(layer);
    if (layers.length === 1) window.addEventListener("keydown", onKey);
    return () => {
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      if (layers.length === 0) window.removeEventListener("keydown", onKey);
    };
  }, [open]);
}
