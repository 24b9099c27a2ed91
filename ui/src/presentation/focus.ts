// Focus of a modal layer: it moves into the layer when it opens, Tab and Shift+Tab stay
// inside while it is the top-most one, and it goes back to what had it before on closing.

import { type RefObject, useEffect, useState } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

// The layers open now, the one shown last on top; only it keeps the focus.
const traps: Array<RefObject<HTMLElement | null>> = [];

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && el.getAttribute("aria-hidden") !== "true",
  );
}

// The first field or control, a close button only when there is nothing else.
function firstStop(root: HTMLElement): HTMLElement {
  const all = focusables(root);
  return all.find((el) => !el.hasAttribute("data-dismiss")) ?? all[0] ?? root;
}

function onKey(e: KeyboardEvent) {
  const root = traps[traps.length - 1]?.current;
  if (e.key !== "Tab" || !root) return;
  const all = focusables(root);
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  if (!first || !last) {
    e.preventDefault();
    root.focus();
  } else if (!root.contains(at) || (e.shiftKey ? at === first || at === root : at === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

// Focus that lands outside the top-most layer (a click on the page behind it) goes back in.
function onFocusIn(e: FocusEvent) {
  const root = traps[traps.length - 1]?.current;
  if (root && e.target instanceof Node && !root.contains(e.target)) firstStop(root).focus();
}

export function useModalFocus(ref: RefObject<HTMLElement | null>, open = true): void {
  // What had the focus when the layer was first drawn: read before a field inside it takes
  // the focus with autoFocus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(() => {
    const root = ref.current;
    if (!open || !root) return;
    traps.push(ref);
    if (traps.length === 1) {
      document.addEventListener("keydown", onKey, true);
      document.addEventListener("focusin", onFocusIn);
    }
    if (!root.contains(document.activeElement)) firstStop(root).focus();
    return () => {
      const at = traps.indexOf(ref);
      if (at >= 0) traps.splice(at, 1);
      if (traps.length === 0) {
        document.removeEventListener("keydown", onKey, true);
        document.removeEventListener("focusin", onFocusIn);
      }
      // Back to what opened it, while that is still on the page.
      if (opener?.isConnected && opener !== document.body) opener.focus();
    };
  }, [ref, open, opener]);
}
