import { REPLACED_TEXT } from "../../client/errors";
import type { PlatformDecisionView } from "../../client/types";
import styles from "./Conversation.module.css";

interface Cell {
  label: string;
  tone: "ok" | "irid" | null;
  dot: boolean;
  tip: string;
}

const DIRECT: Cell[] = [
  {
    label: "End-to-end encrypted",
    tone: "ok",
    dot: true,
    tip: "Only you and the person you're messaging can read these — not the relay, not us, nobody in between.",
  },
  {
    label: "Quantum-safe",
    tone: "irid",
    dot: false,
    tip: "A hybrid X25519 + ML-KEM-768 handshake keeps your messages private even against future quantum computers.",
  },
];

const GROUP: Cell[] = [
  {
    label: "End-to-end encrypted",
    tone: "ok",
    dot: true,
    tip: "Group messages are sealed so only members can read them — not the relay, not us.",
  },
  {
    label: "Group encryption (MLS)",
    tone: "irid",
    dot: false,
    tip: "Uses the MLS group-messaging standard. Groups are classical-strength in v1 — quantum-safe groups are on the way.",
  },
];

const PAUSED = "Sending paused";

export function readinessCell(outbound: PlatformDecisionView | null, blocked = false, replaced = false): Cell {
  if (replaced) return { label: PAUSED, tone: null, dot: false, tip: REPLACED_TEXT };
  if (blocked)
    return { label: "Blocked", tone: null, dot: false, tip: "You blocked this contact: nothing is sent to them." };
  if (outbound === null)
    return { label: "Checking…", tone: null, dot: false, tip: "Working out whether this message can be sent." };
  if (outbound.accepted)
    return { label: "Ready to send", tone: "ok", dot: true, tip: "Checked — you can send right now." };
  return {
    label: PAUSED,
    tone: null,
    dot: false,
    tip: "Sending is on hold — usually the contact still needs to be set up or verified.",
  };
}

export interface DataStripProps {
  onClick: () => void;
  outbound: PlatformDecisionView | null;
  group: boolean;
  blocked?: boolean;
  replaced?: boolean;
}

export function DataStrip({ onClick, outbound, group, blocked = false, replaced = false }: DataStripProps) {
  const cells = [...(group ? GROUP : DIRECT), readinessCell(outbound, blocked, replaced)];
  return (
    <button
      type="button"
      className={styles.strip}
      aria-label="What this means — open the full encryption details"
      onClick={onClick}
    >
      {cells.map((cell) => (
        <span key={cell.label} className={styles.cell} title={cell.tip}>
          {cell.dot && <span className={styles.okDot} />}
          <span
            className={
              cell.tone === "irid" ? `${styles.cellLabel} iris-text` : cell.tone === "ok" ? `${styles.cellLabel} ${styles.ok}` : styles.cellLabel
            }
          >
            {cell.label}
          </span>
        </span>
      ))}
      <span className={styles.details} title="See the full encryption breakdown.">
        details ›
      </span>
    </button>
  );
}
