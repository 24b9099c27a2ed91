// The word a restore leaves for the reloaded page: the account it brought back must run
// on this device alone.

import { useEffect, useState } from "react";

import { takeEraseNotice } from "../../client/files";

import styles from "../update/Update.module.css";

export const ONE_DEVICE =
  "An account runs on one device at a time, and now that is this one: the device this backup " +
  "came from stops receiving the account's messages the next time it starts or checks for " +
  "them, and says so there. Anything it received before then is only on that device.";

const KEY = "orvalin.restored";

export function noteRestored(): void {
  try {
    sessionStorage.setItem(KEY, "1");
  } catch {
    // The panel said it before the reload.
  }
}

function wasRestored(): boolean {
  try {
    return sessionStorage.getItem(KEY) === "1";
  } catch {
    return false;
  }
}

// Shown after the reload that follows a restore, until dismissed.
export function RestoredNotice() {
  const [shown, setShown] = useState(wasRestored);
  if (!shown) return null;
  const dismiss = () => {
    try {
      sessionStorage.removeItem(KEY);
    } catch {
      // Gone for this page life.
    }
    setShown(false);
  };
  return (
    <div className={styles.bar} role="status" aria-label="Backup restored">
      <span>
        <strong>Backup restored.</strong> {ONE_DEVICE}
      </span>
      <button type="button" className={styles.barButton} onClick={dismiss}>
        OK
      </button>
    </div>
  );
}

export const ERASED =
  "Orvalin started again with a new account: a new id and new keys, published so people can add you. " +
  "Your old contacts and messages are gone from this device.";

// Shown once after the restart that follows an erase, until dismissed.
export function ErasedNotice() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let live = true;
    void takeEraseNotice().then((erased) => {
      if (live && erased) setShown(true);
    });
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  return (
    <div className={styles.bar} role="status" aria-label="Data deleted">
      <span>
        <strong>Old data deleted.</strong> {ERASED}
      </span>
      <button type="button" className={styles.barButton} onClick={() => setShown(false)}>
        OK
      </button>
    </div>
  );
}
