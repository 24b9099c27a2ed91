// Hover tips (data-tip) open below their element, centred on it. Near an edge of the
// window they open inwards instead, so that no tip reaches outside the window; the style
// sheet reads the two attributes set here just before a tip shows.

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

export function tipPlacement(
  rect: Pick<DOMRect, "left" | "right" | "bottom">,
  windowWidth: number,
  windowHeight: number,
): TipPlacement {
  const centre = (rect.left + rect.right) / 2;
  const half = TIP_WIDTH_PX / 2;
  const x =
    centre - half < MARGIN_PX ? "start" : centre + half > windowWidth - MARGIN_PX ? "end" : "centre";
  const y = rect.bottom + TIP_ROOM_BELOW_PX > windowHeight ? "above" : "below";
  return { x, y };
}

function place(event: Event) {
  const target = event.target instanceof Element ? event.target.closest("[data-tip]") : null;
  if (!(target instanceof HTMLElement)) return;
  const { x, y } = tipPlacement(target.getBoundingClientRect(), window.innerWidth, window.innerHeight);
  target.dataset.tipX = x;
  target.dataset.tipY = y;
}

// Installed once by each top-level view.
export function useTipPlacement(): void {
  useEffect(() => {
    document.addEventListener("mouseover", place);
    document.addEventListener("focusin", place);
    return () => {
      document.removeEventListener("mouseover", place);
      document.removeEventListener("focusin", place);
    };
  }, []);
}
