// The right-hand panel of the open conversation: the two ids with their copy buttons.

import type { ReactNode } from "react";

import { REPLACED_TEXT } from "../../client/errors";
import { compactId } from "../../store/display";
import type { Status } from "../../store/store";
import styles from "./Main.module.css";

export type CopyTarget = "me" | "peer";

export interface InspectorProps {
  accountId: string | null;
  peer: string;
  group: boolean;
  mobile: boolean;
  // Another copy of the account took over: this one neither receives nor sends.
  replaced: boolean;
  // The same state as the status dots: "live" only once the relay took this copy's card.
  status: Status;
  // What went wrong, for the tip of an error.
  error: string | null;
  copied: CopyTarget | null;
  onCopy: (target: CopyTarget, text: string | null) => void;
  onHide: () => void;
  // The cards under the two ids.
  children?: ReactNode;
}

function CopyField(props: { label: string; value: string | null; onCopy: () => void; copied: boolean }) {
  return (
    <button type="button" className={styles.copyField} data-tip="Copy" onClick={props.onCopy}>
      <span className={`${styles.copyLabel} mono`}>{props.label}</span>
      <span className={`${styles.copyValue} mono`}>
        {props.copied ? "copied ✓" : props.value ? compactId(props.value) : "…"}
      </span>
    </button>
  );
}

const STATE_TONE: Record<Exclude<Status, "ready">, string | undefined> = {
  connecting: styles.connectingText,
  error: styles.failedText,
};

export function Inspector({ accountId, peer, group, mobile, replaced, status, error, copied, onCopy, onHide, children }: InspectorProps) {
  return (
    <aside className={styles.inspector} aria-label="Inspector">
      <div className={styles.inspectorHead}>
        <div>
          <div className={`${styles.inspectorTitle} display`}>Inspector</div>
          <div className={styles.inspectorSub}>binding view</div>
        </div>
        {replaced ? (
          <span className={`${styles.paused} mono`} title={REPLACED_TEXT}>
            Sending paused
          </span>
        ) : status === "ready" ? (
          <span className={`${styles.live} mono`}>● live</span>
        ) : (
          <span className={`${styles.paused} ${STATE_TONE[status] ?? ""} mono`} title={error ?? undefined}>
            ● {status}
          </span>
        )}
        {mobile && (
          <button type="button" className={styles.iconButton} aria-label="Hide inspector" onClick={onHide}>
            ✕
          </button>
        )}
      </div>
      <CopyField label="You" value={accountId} copied={copied === "me"} onCopy={() => onCopy("me", accountId)} />
      <CopyField
        label={group ? "Group" : "Peer"}
        value={peer}
        copied={copied === "peer"}
        onCopy={() => onCopy("peer", peer)}
      />
      {children}
    </aside>
  );
}
