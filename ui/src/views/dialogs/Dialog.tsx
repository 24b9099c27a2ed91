// The frame both dialogs share: a dimmed, blurred backdrop that closes on a click and a
// modal window with a title and a close button.

import { type ReactNode, useRef } from "react";

import { useEscapeToClose } from "../../presentation/escape";
import { useModalFocus } from "../../presentation/focus";
import styles from "./Dialogs.module.css";

export function Dialog(props: { label: string; title: ReactNode; onClose: () => void; children?: ReactNode }) {
  useEscapeToClose(props.onClose);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box);
  return (
    <div className={styles.backdrop} onClick={props.onClose}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label={props.label}
        className={styles.dialog}
        onClick={(e) => e.stopPropagation()}
      >
        <div className={styles.head}>
          <div className={styles.title}>{props.title}</div>
          <button type="button" className={styles.close} aria-label="Close" data-dismiss onClick={props.onClose}>
            ✕
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}

export function DialogSection(props: { label: ReactNode; aside?: ReactNode; children?: ReactNode }) {
  return (
    <section className={styles.section}>
      <div className={styles.sectionLabel}>
        <span>{props.label}</span>
        {props.aside !== undefined && <span>{props.aside}</span>}
      </div>
      {props.children}
    </section>
  );
}
