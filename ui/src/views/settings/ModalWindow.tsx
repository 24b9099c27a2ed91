// The window of the settings hub and the information modals: a dimmed backdrop that closes
// on a click, a titled modal window with a close button, and the cards inside.

import type { ReactNode } from "react";

import { useEscapeToClose } from "../../presentation/escape";
import styles from "./Settings.module.css";

export function ModalWindow(props: { title: string; className?: string; onClose: () => void; children?: ReactNode }) {
  useEscapeToClose(props.onClose);
  return (
    <div className={styles.backdrop} onClick={props.onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        className={props.className}
        onClick={(e) => e.stopPropagation()}
      >
        <div className={styles.head}>
          <h2 className={`${styles.title} display`}>{props.title}</h2>
          <button type="button" className={styles.close} aria-label="Close" onClick={props.onClose}>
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
