// Decorative motion (the iridescent rings and text, the composer's blinking cursor) runs
// only while someone uses the window. After a spell without pointer or keyboard use, and at
// once while the page is hidden, the document is marked still and the style sheet pauses
// it, so an idle window paints nothing. Typing into a field stills it at once: a busy
// machine's frames would otherwise be spent on decoration instead of on the keystrokes.
// A pointer that rests does not count as use: WebKitGTK keeps sending pointermove for a
// pointer that has not moved, so only a move to other coordinates wakes it.

export const STILL_AFTER_MS = 10_000;

const WAKERS = ["pointermove", "pointerdown", "wheel", "touchstart", "keydown", "focusin"] as const;

// A key pressed in a field, or the focus moving into one (Tab between two fields).
function typing(event: Event): boolean {
  if (event.type !== "keydown" && event.type !== "focusin") return false;
  const target = event.target;
  return target instanceof HTMLElement && (target.isContentEditable || target.matches("input, textarea, select"));
}

// Whether a pointermove moved the pointer since the last one; `at` holds where it was.
function moved(event: Event, at: { x: number; y: number } | null): { x: number; y: number } | null | false {
  if (event.type !== "pointermove" || !(event instanceof MouseEvent)) return null;
  const now = { x: event.screenX, y: event.screenY };
  return at !== null && at.x === now.x && at.y === now.y ? false : now;
}

// Starts the watch; answers the function that ends it.
export function keepMotionToUse(doc: Document = document, stillAfterMs = STILL_AFTER_MS): () => void {
  const root = doc.documentElement;
  let last = Date.now();
  let pointer: { x: number; y: number } | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const setStill = (still: boolean) => {
    if (still) root.dataset.motion = "still";
    else delete root.dataset.motion;
  };
  const stop = () => {
    clearTimeout(timer);
    timer = undefined;
  };
  // One timer at a time, whatever the rate of input: it re-arms for what is left.
  const check = () => {
    timer = undefined;
    const left = last + stillAfterMs - Date.now();
    if (left <= 0) setStill(true);
    else timer = setTimeout(check, left);
  };
  const wake = (event?: Event) => {
    if (doc.hidden) return;
    if (event !== undefined) {
      const where = moved(event, pointer);
      if (where === false) return;
      if (where !== null) pointer = where;
    }
    if (event !== undefined && typing(event)) {
      stop();
      setStill(true);
      return;
    }
    last = Date.now();
    if (root.dataset.motion !== undefined) setStill(false);
    timer ??= setTimeout(check, stillAfterMs);
  };
  const onVisibility = () => {
    if (doc.hidden) {
      stop();
      setStill(true);
    } else {
      wake();
    }
  };
  const options = { capture: true, passive: true };
  for (const type of WAKERS) doc.addEventListener(type, wake, options);
  doc.addEventListener("visibilitychange", onVisibility);
  onVisibility();
  return () => {
    for (const type of WAKERS) doc.removeEventListener(type, wake, options);
    doc.removeEventListener("visibilitychange", onVisibility);
    stop();
    setStill(false);
  };
}
