// What the inspector shows under the two ids: what protects the open conversation, its
// settings at a glance, what the relay sees, the event log and the decision views. It only
// displays; every value comes from the store's state.

import { type ReactNode, useMemo, useState } from "react";

import { DECISION_FLAGS as CHECKED_FLAGS } from "../../client/decisions";
import type { ChatMessage, DecisionViews, PlatformDecisionView } from "../../client/types";
import { explainDecision, timestampLabel, toneColor } from "../../presentation";
import { keepingCount } from "../../store/keep";
import type { EventEntry, MessagingState } from "../../store/store";
import { timerLabel } from "../conversation/labels";
import { InfoRow } from "../main/InfoRow";
import styles from "./Inspector.module.css";

export const DECISION_FLAGS = [
  { key: "can_open_message_ui", label: "message ui", kind: "can" },
  { key: "can_send", label: "send", kind: "can" },
  { key: "can_receive", label: "receive", kind: "can" },
  { key: "requires_user_action", label: "needs confirm", kind: "req" },
  { key: "requires_client_retry", label: "needs retry", kind: "req" },
] as const;

// The raw fields in display order: what the view is, then every flag as the client checks it.
export const DECISION_RAW_FIELDS = [
  "source",
  "accepted",
  "reason_code",
  "reason_label",
  ...CHECKED_FLAGS.filter((f) => f !== "accepted"),
] as const;

export const GROUP_LIMIT = 16;

function Card(props: { title: string; children?: ReactNode }) {
  return (
    <section className={styles.card}>
      <h4 className={`${styles.cardTitle} mono`}>{props.title}</h4>
      {props.children}
    </section>
  );
}

const EVENT_COLOURS: Record<string, string> = {
  ready: "var(--ov-accent)",
  open: "#3b82f6",
  sent: "var(--ov-ok)",
  received: "var(--ov-warn)",
};

export function EventLog({ events }: { events: EventEntry[] }) {
  return (
    <section className={styles.card}>
      <h4 className={`${styles.cardTitle} mono`}>event log</h4>
      {events.length === 0 ? (
        <div className={styles.empty}>No events yet.</div>
      ) : (
        <ul className={styles.events}>
          {events.map((e, i) => (
            <li key={i} className={`${styles.event} mono`} data-kind={e.kind}>
              <span
                className={styles.dot}
                data-testid="event-dot"
                style={{ background: EVENT_COLOURS[e.kind] ?? "var(--ov-muted)" }}
              />
              <span className={styles.eventDetail}>{e.detail}</span>
              <span className={styles.eventTime}>{timestampLabel(e.t)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function DecisionCard({ title, view }: { title: string; view: PlatformDecisionView }) {
  return (
    <div className={styles.decision} aria-label={title + " decision"} role="group">
      <div className={styles.decisionHead}>
        <span className="mono">{title}</span>
        <span className={styles.badge} style={{ color: toneColor(view.accepted ? "ok" : "bad") }}>
          {view.accepted ? "✓ ACCEPT" : "✕ REJECT"}
        </span>
      </div>
      <div className={`${styles.reason} mono`}>
        <span>{view.reason_label}</span> <span>rc={view.reason_code}</span>
      </div>
      <div className={styles.explain}>{explainDecision(view)}</div>
      <div className={styles.flags}>
        {DECISION_FLAGS.map((f) => {
          const on = view[f.key] === true;
          const colour = !on ? "var(--ov-dim)" : f.kind === "can" ? "var(--ov-ok)" : "var(--ov-warn)";
          return (
            <span key={f.key} className={styles.flag} data-on={on} data-flag={f.key}>
              <span className={styles.dot} style={{ background: colour }} />
              {f.label}
            </span>
          );
        })}
      </div>
      <details className={styles.raw}>
        <summary>› raw fields</summary>
        <div className={`${styles.rawGrid} mono`}>
          {DECISION_RAW_FIELDS.map((k) => (
            <div key={k} className={styles.rawPair}>
              <span>{k}</span>
              <span>{String(view[k])}</span>
            </div>
          ))}
        </div>
      </details>
    </div>
  );
}

export interface InspectorDetailsProps {
  state: Pick<
    MessagingState,
    "verified" | "blocked" | "muted" | "pinned" | "disappearing" | "events" | "activeDecisions" | "groups"
  >;
  peer: string;
  // The conversation's messages the window holds: the newest, as far back as read.
  messages: ChatMessage[];
  // Older messages are left unread, so a count over `messages` is only a floor.
  more?: boolean;
}

export function InspectorDetails({ state, peer, messages, more = false }: InspectorDetailsProps) {
  const group = state.groups[peer];
  const members = group ? `${group.members.length} / ${GROUP_LIMIT}` : "";
  const timer = state.disappearing[peer] ?? 0;
  const verified = state.verified.includes(peer);
  const blocked = state.blocked.includes(peer);
  const [countReceived] = useState(() => keepingCount((m: ChatMessage) => m.direction === "incoming"));
  const [countFiles] = useState(() => keepingCount((m: ChatMessage) => m.att !== null && m.att !== undefined));
  const received = useMemo(() => countReceived(messages), [countReceived, messages]);
  const files = useMemo(() => countFiles(messages), [countFiles, messages]);
  // While older messages are unread a count is a floor, and a floor of none says nothing.
  const counted = (n: number) => (!more ? String(n) : n > 0 ? `${n}+` : "not counted yet");
  const views: DecisionViews | null = state.activeDecisions;

  return (
    <>
      <Card title="encryption">
        {group ? (
          <>
            <InfoRow k="who can read" v="members only" tone="ok" tip="Group messages are sealed so only members can read them — not the relay, not us." />
            <InfoRow k="protocol" v="MLS group" tone="irid" tip="Uses the MLS group-messaging standard to share keys among members." />
            <InfoRow k="quantum-safe" v="not yet (v1)" tip="Groups use classical-strength encryption in v1; quantum-safe groups are on the way." />
            <InfoRow k="members" v={members} tip="People in this group (up to 16)." />
          </>
        ) : (
          <>
            <InfoRow k="who can read" v="only you two" tone="ok" tip="End-to-end encrypted: only you and the person you're messaging can read these — not the relay, not us." />
            <InfoRow k="quantum-safe" v="yes" tone="ok" tip="A hybrid X25519 + ML-KEM-768 handshake keeps messages private even against future quantum computers." />
            <InfoRow k="forward secrecy" v="yes" tone="ok" tip="Every message uses a fresh key (a double ratchet), so even a stolen key can't reveal past or future messages." />
          </>
        )}
      </Card>
      <Card title="this conversation">
        {group ? (
          <InfoRow k="members" v={members} tip="People in this group (up to 16)." />
        ) : (
          <>
            <InfoRow
              k="safety number"
              v={verified ? "verified" : "not verified"}
              tone={verified ? "ok" : undefined}
              tip="Compare your safety number out-of-band (in person or a call you recognise), then mark the contact verified — that's the one check that proves nobody is impersonating them."
            />
            <InfoRow
              k="ai access"
              v={blocked ? "blocked" : "only when shared"}
              tone={blocked ? undefined : "ok"}
              tip="The AI assistant only sees a message when you send it to @ai. 'Blocked' turns even that off for this chat."
            />
          </>
        )}
        <InfoRow
          k="disappearing"
          v={timerLabel(timer)}
          tone={timer > 0 ? "irid" : undefined}
          tip="When on, messages auto-delete on both sides after this long. Set it from Conversation settings (the ⋯ menu, top-right)."
        />
        <InfoRow k="pinned" v={state.pinned.includes(peer) ? "yes" : "no"} tip="Pinned chats stay at the top of your conversation list." />
        <InfoRow
          k="notifications"
          v={state.muted.includes(peer) ? "muted" : "on"}
          tip="Whether this chat can notify you. Mute or unmute from Conversation settings (the ⋯ menu, top-right)."
        />
        <InfoRow k="shared files" v={counted(files)} tip="Files exchanged in this chat — all end-to-end encrypted, same as messages." />
      </Card>
      <Card title="the server">
        <InfoRow k="role" v="blind relay" tip="The server only stores and forwards sealed bytes between devices — there's no separate message or file server." />
        <InfoRow k="can read" v="nothing" tone="ok" tip="The relay only ever sees ciphertext — never your messages, names, or files." />
        <InfoRow k="sent" v={counted(messages.length - received)} tip="Messages you've sent in this chat." />
        <InfoRow k="received" v={counted(received)} tip="Messages you've received in this chat." />
      </Card>
      <EventLog events={state.events} />
      {views !== null ? (
        <details className={styles.views}>
          <summary>orvalin-core decision views</summary>
          <DecisionCard title="bootstrap" view={views.bootstrap} />
          <DecisionCard title="outbound send" view={views.outbound} />
          <DecisionCard title="last receive" view={views.receive} />
        </details>
      ) : (
        <div className={`${styles.empty} mono`}>fetching orvalin-core decision views…</div>
      )}
      <p className={styles.closing}>
        The server stores and forwards only sealed bytes. Keys never leave the device; this screen only sees plaintext
        you send or receive.
      </p>
    </>
  );
}
