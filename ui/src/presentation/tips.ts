// Hover tips (data-tip) open below their element, centred on it. Near an edge of the
// window, or of a pane that clips what overflows it, they open inwards instead, so that
// every tip shows whole; the style sheet reads the two attributes set here just before a
// tip shows.

import { useEffect } from "react";

// The widest a tip gets (its style's max-width) and the height below an element that a
// tip of three lines needs.
const TIP_WIDTH_PX = 220;
const TIP_ROOM_BELOW_PX = 72;
const MARGIN_PX = 4;

export interface TipPlacement {
  x: "start" | "centre" | "end";
  y: "below" | "above";
}

// The box a tip must stay inside.
export interface TipBounds {
  left: number;
  right: number;
  bottom: number;
}

export function tipPlacement(rect: Pick<DOMRect, "left" | "right" | "bottom">, bounds: TipBounds): TipPlacement {
  const centre = (rect.left + rect.right) / 2;
  const half = TIP_WIDTH_PX / 2;
  const x =
    centre - half < bounds.left + MARGIN_PX ? "start" : centre + half > bounds.right - MARGIN_PX ? "end" : "centre";
  const y = rect.bottom + TIP_ROOM_BELOW_PX > bounds.bottom ? "above" : "below";
  return { x, y };
}

// The window narrowed to every ancestor that clips its overflow.
function boundsOf(el: HTMLElement): TipBounds {
  const bounds = { left: 0, right: window.innerWidth, bottom: window.innerHeight };
  for (let up = el.parentElement; up !== null; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const box = up.getBoundingClientRect();
    bounds.left = Math.max(bounds.left, box.left);
    bounds.right = Math.min(bounds.right, box.right);
    bounds.bottom = Math.min(bounds.bottom, box.bottom);
  }
  return bounds;
}

function place(event: Event) {
  const target = event.target instanceof Element ? event.target.closest("[data-tip]") : null;
  if (!(target instanceof HTMLElement)) return;
  const { x, y } = tipPlacement(target.getBoundingClientRect(), boundsOf(target));
  target.dataset.tipX = x;
  target.dataset.tipY = y;
}

// A tip has said its piece once its element is pressed: it closes, so that it covers
// nothing the press opened, and comes back once the pointer has moved off the element.
// Only a move of the pointer counts: a pressed button whose label turns to "…" while it
// works shrinks from under a still pointer and grows back, with a mouseout between.
let silenced: HTMLElement | null = null;

function wake() {
  if (silenced !== null) delete silenced.dataset.tipOff;
  silenced = null;
}

function silence(event: Event) {
  const target = event.target instanceof Element ? event.target.closest("[data-tip]") : null;
  if (target === silenced) return;
  wake();
  if (!(target instanceof HTMLElement)) return;
  target.dataset.tipOff = "";
  silenced = target;
}

function follow(event: Event) {
  if (silenced === null) return;
  const { clientX: x, clientY: y } = event as PointerEvent;
  const box = silenced.getBoundingClientRect();
  if (!silenced.isConnected || x <= box.left || x >= box.right || y <= box.top || y >= box.bottom) wake();
}

const LISTENERS: Array<[string, (event: Event) => void]> = [
  ["mouseover", place],
  ["focusin", place],
  ["pointerdown", silence],
  ["pointermove", follow],
];

// Installed once by each top-level view.
export function useTipPlacement(): void {
  useEffect(() => {
    for (const [type, listener] of LISTENERS) document.addEventListener(type, listener);
    return () => {
      for (const [type, listener] of LISTENERS) document.removeEventListener(type, listener);
    };
  }, []);
}
