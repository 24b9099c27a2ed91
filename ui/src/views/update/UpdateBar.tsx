// The bar near the top of the window that runs the automatic update checks inside the
// desktop host and says what they found.

import { useEffect, useRef, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import type { MessagingStore } from "../../store/store";
import styles from "./Update.module.css";
import {
  FOCUS_CHECK_GAP_MS,
  UPDATE_CHECK_INTERVAL_MS,
  appendUpdateLog,
  autoUpdateEnabled,
  checkForUpdate,
  clearUpdateRelaunch,
  installUpdate,
  markUpdateRelaunch,
  pendingRelaunchVersion,
  relaunchApp,
  updateChannelLive,
} from "./update";

export type UpdatePhase = "hidden" | "available" | "installing" | "installed" | "failed" | "checkfailed";
type RunKind = "launch" | "periodic" | "focus";

export interface UpdateBarProps {
  // The store whose commands must have finished before the program restarts.
  controller?: MessagingStore;
}

// Resolves once no command of the store is running, so a restart never cuts one off.
function whenIdle(controller: MessagingStore | undefined): Promise<void> {
  if (controller === undefined || !controller.getState().busy) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = controller.subscribe(() => {
      if (controller.getState().busy) return;
      stop();
      resolve();
    });
  });
}

export function UpdateBar({ controller }: UpdateBarProps) {
  const [phase, setPhase] = useState<UpdatePhase>("hidden");
  const [version, setVersion] = useState<string | null>(null);
  const [detail, setDetail] = useState<string | null>(null);
  const dismissed = useRef(false);
  const controllerRef = useRef(controller);
  controllerRef.current = controller;

  const from = (allowed: UpdatePhase[], next: UpdatePhase) =>
    setPhase((p) => (allowed.includes(p) ? next : p));

  useEffect(() => {
    // A dormant channel (no release key built in) is never asked.
    if (!isDesktopHost() || !updateChannelLive()) return;
    let alive = true;
    let last = 0;

    const run = async (kind: RunKind) => {
      if (dismissed.current) return;
      const now = Date.now();
      if (kind === "focus" && now - last < FOCUS_CHECK_GAP_MS) return;
      last = now;
      const checked = await checkForUpdate();
      if (!alive) return;
      appendUpdateLog({ at: now, kind, state: checked.state, detail: checked.detail, version: checked.version });
      if (checked.state === "available") {
        const offered = checked.version;
        setVersion(offered ?? null);
        setDetail(null);
        if (!autoUpdateEnabled()) {
          from(["hidden"], "available");
          return;
        }
        if (offered !== undefined && offered === pendingRelaunchVersion()) {
          clearUpdateRelaunch();
          appendUpdateLog({
            at: Date.now(),
            kind: kind + "-relaunch-noop",
            state: "error",
            detail: "relaunch did not apply the update",
            version: offered,
          });
          setPhase("failed");
          return;
        }
        from(["hidden", "available"], "installing");
        const outcome = await installUpdate();
        if (!alive) return;
        appendUpdateLog({
          at: Date.now(),
          kind: kind + "-install",
          state: outcome.state,
          detail: outcome.detail,
          version: outcome.version,
        });
        if (outcome.state !== "available") {
          setDetail(outcome.detail);
          from(["installing"], "failed");
          return;
        }
        if (kind === "periodic") {
          from(["installing"], "installed");
          return;
        }
        if (offered !== undefined) markUpdateRelaunch(offered);
        appendUpdateLog({
          at: Date.now(),
          kind: kind + "-relaunch",
          state: "available",
          detail: "quitting to apply update",
          version: offered,
        });
        setPhase("installing");
        await whenIdle(controllerRef.current);
        if (alive) await relaunchApp();
      } else if (checked.state === "dormant" || checked.state === "error") {
        setDetail(checked.detail);
        from(["hidden"], "checkfailed");
      } else if (checked.state === "current") {
        clearUpdateRelaunch();
      }
    };

    void run("launch");
    const timer = setInterval(() => void run("periodic"), UPDATE_CHECK_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") void run("focus");
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      alive = false;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);

  const dismiss = () => {
    dismissed.current = true;
    setPhase("hidden");
  };
  const install = async () => {
    setPhase("installing");
    const outcome = await installUpdate();
    setPhase(outcome.state === "available" ? "installed" : "failed");
  };

  if (phase === "hidden") return null;
  const plain = (label: string, onClick: () => void) => (
    <button type="button" className={styles.barButton} onClick={onClick}>
      {label}
    </button>
  );
  return (
    <div role="status" className={styles.bar}>
      {phase === "available" && (
        <>
          <span>
            Orvalin <strong>v{version}</strong> is available.
          </span>
          <button type="button" className={`${styles.barButton} ${styles.install}`} onClick={() => void install()}>
            Install update
          </button>
          {plain("Later", dismiss)}
        </>
      )}
      {phase === "installing" && <span>Updating Orvalin — it will restart to finish…</span>}
      {phase === "installed" && (
        <>
          <span>Update installed — fully quit Orvalin (tray icon → Quit) and reopen to finish.</span>
          {plain("Dismiss", dismiss)}
        </>
      )}
      {phase === "failed" && (
        <>
          <span>Update couldn't install — try Settings → Updates.</span>
          {plain("Dismiss", dismiss)}
        </>
      )}
      {phase === "checkfailed" && (
        <>
          <span>Couldn't check for updates{detail ? " — " + detail : "."}</span>
          {plain("Dismiss", dismiss)}
        </>
      )}
    </div>
  );
}
