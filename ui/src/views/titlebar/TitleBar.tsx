// The window's own title bar inside the desktop host: the window has no system decorations.

import { type MouseEvent, useEffect, useState } from "react";

import { Isolated } from "../../presentation/Isolated";
import { AppLogo } from "./AppLogo";
import styles from "./TitleBar.module.css";
import { currentWindow, windowAction } from "./window";

// Only a press on the bar or the brand area itself moves the window; a press on the logo,
// the name or a control does not.
function dragHandler(e: MouseEvent<HTMLElement>) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  if (e.detail === 2) windowAction((w) => w.dragToggleMaximize());
  else windowAction((w) => w.startDragging());
}

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    const refresh = (w: Awaited<ReturnType<typeof currentWindow>>) =>
      w.isMaximized().then(
        (value) => {
          if (!gone) setMaximized(value);
        },
        () => {},
      );
    void (async () => {
      try {
        const w = await currentWindow();
        await refresh(w);
        const unlisten = await w.onResized(() => void refresh(w));
        if (gone) unlisten();
        else stop = unlisten;
      } catch {
        // The state stays as it was.
      }
    })();
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  return maximized;
}

// `account` names the account this window runs, so that two windows on one machine can be
// told apart.
export function TitleBar({ account = "" }: { account?: string }) {
  const maximized = useMaximized();
  const middle = maximized ? "Restore" : "Maximize";
  return (
    <div className={styles.bar} data-drag-region="" onMouseDown={dragHandler}>
      <div className={styles.brand} data-drag-region="" onMouseDown={dragHandler}>
        <AppLogo size={18} className={styles.logo} />
        <span className={`${styles.name} iris-text`}>Orvalin</span>
        {account !== "" && (
          <span className={`${styles.account} mono`}>
            <Isolated text={account} />
          </span>
        )}
      </div>
      <button
        type="button"
        className={styles.control}
        aria-label="Minimize"
        title="Minimize"
        onClick={() => windowAction((w) => w.minimize())}
      >
        <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden="true">
          <rect x="1.5" y="5" width="8" height="1.2" fill="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        className={styles.control}
        aria-label={middle}
        title={middle}
        onClick={() => windowAction((w) => w.toggleMaximize())}
      >
        <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.1">
          {maximized ? (
            <>
              <rect x="2.4" y="1.4" width="6" height="6" rx="1" />
              <rect x="1.4" y="3.2" width="6" height="6" rx="1" fill="var(--ov-surface)" />
            </>
          ) : (
            <rect x="1.6" y="1.6" width="7.8" height="7.8" rx="1" />
          )}
        </svg>
      </button>
      <button
        type="button"
        className={`${styles.control} ${styles.close}`}
        aria-label="Close"
        title="Close"
        onClick={() => windowAction((w) => w.close())}
      >
        <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden="true" stroke="currentColor" strokeWidth="1.2" strokeLinecap="round">
          <line x1="2" y1="2" x2="9" y2="9" />
          <line x1="9" y1="2" x2="2" y2="9" />
        </svg>
      </button>
    </div>
  );
}
