import { memo } from "react";

import { Avatar } from "../../presentation/Avatar";
import { Isolated } from "../../presentation/Isolated";
import { dayLabel, timestampLabel } from "../../presentation/time";
import type { DisplayMessage, Person } from "../../store/display";
import { AttachmentView } from "./AttachmentView";
import styles from "./Conversation.module.css";
import { deliveryLabel } from "./labels";

export interface MessageRowProps {
  m: DisplayMessage;
  me: Person;
  peer: Person;
  sender: Person | null;
  showSender: boolean;
  highlight: boolean;
  // Rises into place: a message that arrived while the conversation is open.
  rise?: boolean;
  onProfile?: () => void;
  // For a text that failed to go out: send it again, or take it back into the composer.
  onRetry?: (key: number) => void;
  onEdit?: (key: number) => void;
}

const tint = (hue: number) => ({ "--hue": hue }) as React.CSSProperties;

// The text of an attachment message is its file line again; it is shown only when it
// says something else.
export function bubbleText(m: DisplayMessage): string {
  return m.att && m.text === "📎 " + m.att.name ? "" : m.text;
}

function Bubble({ m }: { m: DisplayMessage }) {
  const text = bubbleText(m);
  return (
    <div className={styles.bubble}>
      {m.att && <AttachmentView att={m.att} cacheKey={String(m.id)} />}
      {text !== "" && (
        <div className={styles.text}>
          <Isolated text={text} block />
        </div>
      )}
    </div>
  );
}

function FailedNote({ m, onRetry, onEdit }: { m: DisplayMessage; onRetry?: (key: number) => void; onEdit?: (key: number) => void }) {
  const key = m.local;
  if (key === undefined) return null;
  return (
    <div className={styles.failedNote} role="alert">
      <span>{m.error ?? "Not sent."}</span>
      {onRetry && (
        <button type="button" className={styles.noteAction} onClick={() => onRetry(key)}>
          Retry
        </button>
      )}
      {onEdit && (
        <button type="button" className={styles.noteAction} onClick={() => onEdit(key)}>
          Edit
        </button>
      )}
    </div>
  );
}

function MessageRowView({ m, me, peer, sender, showSender, highlight, rise, onProfile, onRetry, onEdit }: MessageRowProps) {
  const rowClass = `${styles.row}${rise ? " rise" : ""}${highlight ? ` ${styles.highlight}` : ""}`;
  if (m.kind === "outgoing") {
    const failed = m.status === "failed";
    return (
      <div className={rowClass} data-kind="outgoing" data-status={m.status}>
        <div className={failed ? `${styles.out} ${styles.failed}` : styles.out} style={tint(me.hue)}>
          <span className="iris-ring" aria-hidden="true" />
          <Bubble m={m} />
          <div className={`${styles.meta} mono`}>
            <span className={failed ? styles.failedStatus : styles.status}>{deliveryLabel(m.status)}</span> ·{" "}
            {timestampLabel(m.ts)}
          </div>
          {failed && <FailedNote m={m} onRetry={onRetry} onEdit={onEdit} />}
        </div>
      </div>
    );
  }
  const author = sender ?? peer;
  return (
    <div className={rowClass} data-kind="incoming">
      <div className={styles.in} style={tint(author.hue)}>
        <Avatar person={author} size={28} onClick={onProfile} />
        <div className={styles.inColumn}>
          {(sender === null || showSender) && (
            <div className={styles.author}>
              <Isolated text={author.name} />
            </div>
          )}
          <Bubble m={m} />
          <div className={`${styles.meta} mono`}>{timestampLabel(m.ts)}</div>
        </div>
      </div>
    </div>
  );
}

const sameAtt = (a: DisplayMessage["att"], b: DisplayMessage["att"]) =>
  a === b || (a !== undefined && b !== undefined && a.name === b.name && a.mime === b.mime && a.data_b64 === b.data_b64 && a.ref === b.ref);

// Rows are redrawn only when what they show changed: every reload builds new message
// records, so identity alone would redraw all of them.
export const MessageRow = memo(
  MessageRowView,
  (a, b) =>
    a.m.id === b.m.id &&
    a.m.text === b.m.text &&
    a.m.status === b.m.status &&
    a.m.error === b.m.error &&
    a.m.ts === b.m.ts &&
    a.m.kind === b.m.kind &&
    sameAtt(a.m.att, b.m.att) &&
    a.me === b.me &&
    a.peer === b.peer &&
    a.sender?.id === b.sender?.id &&
    a.sender?.name === b.sender?.name &&
    a.showSender === b.showSender &&
    a.highlight === b.highlight &&
    a.rise === b.rise &&
    (a.onProfile === undefined) === (b.onProfile === undefined),
);

export function DayDivider({ ts }: { ts: number }) {
  return (
    <div className={styles.day} role="separator" aria-label={dayLabel(ts)}>
      <span className={styles.rule} />
      <span className={`${styles.dayLabel} mono`}>{dayLabel(ts)}</span>
      <span className={styles.rule} />
    </div>
  );
}

// A line of the account's own, centred in the thread: no avatar, no bubble, no sender.
export function NoticeRow({ text, highlight }: { text: string; highlight: boolean }) {
  return (
    <div
      className={highlight ? `${styles.notice} ${styles.highlight} mono` : `${styles.notice} mono`}
      role="note"
      data-kind="notice"
    >
      <Isolated text={text} />
    </div>
  );
}
