// The window of the settings hub and the information modals: a dimmed backdrop that closes
// on a click, a titled modal window with a close button, and the cards inside.

import { type ReactNode, useRef } from "react";

import { useEscapeToClose } from "../../presentation/escape";
import { useModalFocus } from "../../presentation/focus";
import styles from "./Settings.module.css";

export function ModalWindow(props: { title: string; className?: string; onClose: () => void; children?: ReactNode }) {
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
        aria-label={props.title}
        className={props.className}
        onClick={(e) => e.stopPropagation()}
      >
        <div className={styles.head}>
          <h2 className={`${styles.title} display`}>{props.title}</h2>
          <button type="button" className={styles.close} aria-label="Close" data-dismiss onClick={props.onClose}>
            ✕
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}

export function SettingsCard(props: { title: string; children?: ReactNode }) {
  return (
    <section className={styles.card}>
      <h4 className={styles.cardTitle}>{props.title}</h4>
      {props.children}
    </section>
  );
}
