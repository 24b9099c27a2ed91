import type { ReactNode } from "react";

import styles from "./Demo.module.css";

// A sheet along one side of the phone frame over a dimming scrim that closes it.
export function SideSheet(props: { side: "left" | "right"; open: boolean; onClose: () => void; children?: ReactNode }) {
  if (!props.open) return null;
  return (
    <>
      <div className={styles.scrim} data-testid="sheet-scrim" onClick={props.onClose} />
      <div className={`${styles.sheet} ${props.side === "left" ? styles.sheetLeft : styles.sheetRight}`}>
        <div className={styles.sheetBody}>{props.children}</div>
      </div>
    </>
  );
}
