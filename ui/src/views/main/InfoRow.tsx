import type { ReactNode } from "react";

import styles from "./Main.module.css";

export interface InfoRowProps {
  k: string;
  v: ReactNode;
  tone?: "ok" | "irid";
  tip?: string;
}

export function InfoRow({ k, v, tone, tip }: InfoRowProps) {
  const value = tone === "ok" ? styles.infoOk : tone === "irid" ? `${styles.infoValue} iris-text` : styles.infoValue;
  return (
    <div className={styles.infoRow} title={tip}>
      <span className={`${styles.infoKey} mono`}>{k}</span>
      <span className={value}>{v}</span>
    </div>
  );
}
