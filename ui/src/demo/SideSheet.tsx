import type { ReactNode } from "react";

import styles from "./Demo.module.css";

// A sheet along one side of the phone frame over a dimming scrim that closes it. A sheet
// that `stays` is only hidden while closed, so what it holds keeps its state and runs on.
export function SideSheet(props: {
  side: "left" | "right";
  open: boolean;
  onClose: () => void;
  stays?: boolean;
  children?: ReactNode;
}) {
  if (!props.open && !props.stays) return null;
  return (
    <>
      {props.open && <div className={styles.scrim} data-testid="sheet-scrim" onClick={props.onClose} />}
      <div
        className={`${styles.sheet} ${props.side === "left" ? styles.sheetLeft : styles.sheetRight}`}
        hidden={!props.open}
      >
        <div className={styles.sheetBody}>{props.children}</div>
      </div>
    </>
  );
}
