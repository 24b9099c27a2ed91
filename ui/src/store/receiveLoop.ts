// The receive loop. Inside the desktop host: poll, then the native long wait, at least
// MIN_CYCLE_MS per cycle. In the browser mode: a poll every BROWSER_POLL_MS while the page
// is visible, and one more when it becomes visible again. The store itself makes sure no
// two polls run at once.

export const MIN_CYCLE_MS = 1000;
export const BROWSER_POLL_MS = 1500;

export interface LoopDeps {
  poll(): Promise<void>;
  waitForDelivery(): Promise<boolean>;
}

// Answers the function that stops the loop; a running step finishes, nothing follows it.
export function startDesktopLoop(deps: LoopDeps): () => void {
  let stopped = false;
  let wake: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const sleep = (ms: number) =>
    new Promise<void>((resolve) => {
      wake = resolve;
      timer = setTimeout(resolve, ms);
    });
  void (async () => {
    while (!stopped) {
      const began = Date.now();
      await deps.poll();
      if (stopped) break;
      await deps.waitForDelivery().catch(() => false);
      if (stopped) break;
      const left = MIN_CYCLE_MS - (Date.now() - began);
      if (left > 0) await sleep(left);
    }
  })();
  return () => {
    stopped = true;
    clearTimeout(timer);
    wake?.();
  };
}

export function startBrowserLoop(deps: Pick<LoopDeps, "poll">): () => void {
  const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";
  const tick = () => {
    if (!hidden()) void deps.poll();
  };
  const onVisibility = () => {
    if (!hidden()) void deps.poll();
  };
  const timer = setInterval(tick, BROWSER_POLL_MS);
  document.addEventListener("visibilitychange", onVisibility);
  return () => {
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onVisibility);
  };
}
