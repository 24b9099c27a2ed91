// Placeholders that fit their field: of several wordings, longest first, the field shows the
// longest one that fits its inner width, so a placeholder is never cut off inside a word.

import { useEffect, useState } from "react";

export function fittingText(wordings: readonly string[], fits: (text: string) => boolean): string {
  return wordings.find(fits) ?? wordings[wordings.length - 1] ?? "";
}

let measuring: CanvasRenderingContext2D | null | undefined;

// Whether a text fits the field's content box, in the field's own font.
function fitsIn(field: HTMLInputElement): (text: string) => boolean {
  const style = getComputedStyle(field);
  const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (!(room > 0)) return () => true;
  measuring ??= document.createElement("canvas").getContext("2d");
  const context = measuring;
  if (context === null) return () => true;
  context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return (text) => context.measureText(text).width <= room;
}

// The field's ref (a callback, so a field shown later is measured too) and its placeholder.
export function useFittingPlaceholder(
  wordings: string | readonly string[],
): [(el: HTMLInputElement | null) => void, string] {
  const [field, setField] = useState<HTMLInputElement | null>(null);
  const key = typeof wordings === "string" ? wordings : wordings.join("\n");
  const [fitted, setFitted] = useState<{ key: string; text: string } | null>(null);
  useEffect(() => {
    if (!field || typeof ResizeObserver === "undefined") return;
    const options = key.split("\n");
    let live = true;
    const update = () => {
      if (live) setFitted({ key, text: fittingText(options, fitsIn(field)) });
    };
    const observer = new ResizeObserver(update);
    observer.observe(field);
    // Measured again once the bundled fonts have loaded: a fallback font has other widths.
    void document.fonts?.ready.then(update);
    return () => {
      live = false;
      observer.disconnect();
    };
  }, [field, key]);
  return [setField, fitted?.key === key ? fitted.text : (key.split("\n")[0] ?? "")];
}
