// The two notices that turn a decision into a screen element.

import type { PlatformDecisionView } from "../client/types";
import { DEMO_REASON_CODES } from "./glossary";
import { LargePadlockIcon, Spinner } from "./icons";
import styles from "./notices.module.css";

export function OrderingGapBanner(props: { reason?: string; code?: number; text?: string }) {
  const reason = props.reason ?? "ORDERING_GAP";
  const code = props.code ?? DEMO_REASON_CODES[reason] ?? 10;
  return (
    <div className={`${styles.gap} rise`} role="status">
      <Spinner color="var(--ov-warn)" />
      <div>
        <div className={styles.gapTitle}>{props.text ?? "Ordering gap — fetching missing messages"}</div>
        <div className={`${styles.diag} mono`}>
          client_receive · {reason} · rc={code} · requires_client_retry
        </div>
      </div>
    </div>
  );
}

export function BootstrapClosedScreen(props: {
  view: PlatformDecisionView;
  onOpenPanel: (panel: "sync" | "recovery") => void;
}) {
  const { view } = props;
  return (
    <div className={styles.closed}>
      <div className={styles.plate}>
        <span className="iris-ring" />
        <LargePadlockIcon color="var(--ov-warn)" />
      </div>
      <h2 className={`${styles.closedTitle} display`}>
        {view.requires_recovery ? "Recovery required" : "Finishing sync"}
      </h2>
      <p className={styles.closedBody}>
        Message UI stays closed until <span className={`${styles.ink} mono`}>client_bootstrap</span>{" "}
        accepts. The gate is core&apos;s decision, not the UI&apos;s.
      </p>
      <span className={`${styles.chip} mono`}>
        {view.reason_label} · rc={view.reason_code}
      </span>
      <div className={styles.actions}>
        {view.can_start_sync && (
          <button type="button" className={styles.action} onClick={() => props.onOpenPanel("sync")}>
            <span className="iris-ring" />
            Continue sync
          </button>
        )}
        {view.requires_recovery && (
          <button type="button" className={styles.action} onClick={() => props.onOpenPanel("recovery")}>
            <span className="iris-ring" />
            Open recovery
          </button>
        )}
      </div>
    </div>
  );
}
