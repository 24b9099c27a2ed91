// The demo room in the centre of the demo frame: header, data strip, message rows, the
// first-use confirmation and the composer, all on the demo conversation model.

import { type CSSProperties, type ReactNode, useEffect, useRef, useState } from "react";

import { Avatar } from "../presentation/Avatar";
import { Isolated } from "../presentation/Isolated";
import {
  AI_STATES,
  DEMO_FALLBACK_AUTHOR,
  DEMO_PEOPLE,
  DEMO_REASON_CODES,
  TRUST_STATES,
  reasonGloss,
  toneVar,
} from "../presentation/glossary";
import type { AiState, TrustState } from "../presentation/glossary";
import {
  BraidIcon,
  CircularArrowIcon,
  CogIcon,
  NoEntryIcon,
  ShieldCheckIcon,
  ShieldIcon,
  SidePanelIcon,
} from "../presentation/icons";
import { BootstrapClosedScreen, OrderingGapBanner } from "../presentation/notices";
import { sameDay, timestampLabel } from "../presentation/time";
import type { Person } from "../store/display";
import { Composer } from "../views/composer/Composer";
import conv from "../views/conversation/Conversation.module.css";
import { DayDivider } from "../views/conversation/MessageRow";
import styles from "./Demo.module.css";
import type { AiMode, TrustMode } from "./simulator";
import type { DemoMessage, DemoThreadModel } from "./useDemoThread";

export interface DemoThreadProps {
  thread: DemoThreadModel;
  mobile: boolean;
  trust: TrustMode;
  ai: AiMode;
  inspectorOpen: boolean;
  onToggleInspector: () => void;
  railOpen: boolean;
  onToggleRail: () => void;
  onOpenPanel: (kind: string) => void;
  onOpenProfile: (id: string) => void;
}

export const trustState = (trust: string): TrustState => TRUST_STATES.find((s) => s.state === trust) ?? (TRUST_STATES[0] as TrustState);
export const aiState = (ai: string): AiState => AI_STATES.find((s) => s.state === ai) ?? (AI_STATES[0] as AiState);
export const demoPerson = (id: string | undefined): Person =>
  DEMO_PEOPLE[id ?? ""] ?? (DEMO_PEOPLE[DEMO_FALLBACK_AUTHOR] as Person);

const tint = (hue: number) => ({ "--hue": hue }) as CSSProperties;
const STICK_PX = 80;

export function DemoThread(props: DemoThreadProps) {
  const { thread, mobile, onOpenPanel } = props;
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const count = thread.messages.length;
  const pending = thread.pendingTofu !== null;

  useEffect(() => {
    const el = list.current;
    if (el !== null && stick.current) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [count, pending]);

  if (!thread.bootstrapView.can_open_message_ui)
    return (
      <div className={conv.view}>
        <BootstrapClosedScreen view={thread.bootstrapView} onOpenPanel={onOpenPanel} />
      </div>
    );

  const onScroll = () => {
    const el = list.current;
    if (el !== null) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
  };

  return (
    <div className={conv.view}>
      <DemoThreadHeader {...props} />
      <div className={styles.list} ref={list} onScroll={onScroll} data-testid="demo-thread">
        {count === 0 ? (
          <EmptyRoom />
        ) : (
          thread.messages.map((m, i) => {
            const prev = thread.messages[i - 1];
            return (
              <div key={m.id}>
                {(prev === undefined || !sameDay(prev.ts, m.ts)) && <DayDivider ts={m.ts} />}
                <DemoMessageRow m={m} prev={prev} mobile={mobile} onOpenProfile={props.onOpenProfile} />
              </div>
            );
          })
        )}
        {thread.retryingGap && <OrderingGapBanner />}
      </div>
      {thread.pendingTofu !== null && <TofuSheet mobile={mobile} onAccept={thread.acceptTofu} onCancel={thread.cancelTofu} />}
      <Composer thread={thread} mobile={mobile} onOpenPanel={onOpenPanel} />
    </div>
  );
}

function HeaderPill(props: { open: boolean; icon?: ReactNode; label: string; tip: string; onClick: () => void }) {
  return (
    <button
      type="button"
      className={props.open ? `${styles.pill} ${styles.pillOpen}` : styles.pill}
      aria-pressed={props.open}
      aria-label={props.tip}
      data-tip={props.tip}
      onClick={props.onClick}
    >
      {props.open && <span className="iris-ring" aria-hidden="true" />}
      {props.icon}
      {props.label}
      <span aria-hidden="true">{props.open ? "v" : ">"}</span>
    </button>
  );
}

function DemoThreadHeader(props: DemoThreadProps) {
  return (
    <>
      <div className={styles.header}>
        <HeaderPill
          open={props.railOpen}
          icon={<SidePanelIcon />}
          label="rooms"
          tip={props.railOpen ? "Hide rooms" : "Show rooms"}
          onClick={props.onToggleRail}
        />
        <span className={`${styles.hash} mono`}>#</span>
        <span className={`${styles.roomTitle} display`}>orvalin-core</span>
        <span className={styles.spacer} />
        <Avatar person={demoPerson("me")} size={26} onClick={() => props.onOpenProfile("me")} />
        <button
          type="button"
          className={styles.iconButton}
          data-tip="Settings"
          aria-label="Open settings"
          onClick={() => props.onOpenPanel("settings")}
        >
          <CogIcon />
        </button>
        <HeaderPill
          open={props.inspectorOpen}
          icon={<BraidIcon />}
          label="inspect"
          tip={props.inspectorOpen ? "Hide inspector" : "Show inspector"}
          onClick={props.onToggleInspector}
        />
      </div>
      <DemoDataStrip trust={props.trust} ai={props.ai} onOpenPanel={props.onOpenPanel} />
    </>
  );
}

interface StripCell {
  key: string;
  value: string;
  tone: string | null;
  dot: boolean;
  tip: string;
  panel: string;
}

export function stripCells(trust: TrustMode, ai: AiMode): StripCell[] {
  const t = trustState(trust);
  const a = aiState(ai);
  return [
    { key: "trust", value: t.label.toLowerCase().replace(" ", "_"), tone: t.tone, dot: true, tip: t.sub, panel: "trust" },
    { key: "ai", value: ai, tone: ai === "granted" ? "irid" : a.tone === "bad" ? "bad" : "muted", dot: false, tip: a.sub, panel: "ai" },
    { key: "peers", value: "4", tone: null, dot: false, tip: "Participants in this room", panel: "peers" },
    { key: "room", value: "epoch_42", tone: null, dot: false, tip: "Membership and room epoch safety", panel: "group" },
    {
      key: "encryption",
      value: "end-to-end",
      tone: null,
      dot: false,
      tip: "Messages are encrypted on your device. The server never sees plaintext.",
      panel: "encryption",
    },
    { key: "bootstrap", value: "ACCEPTED", tone: "ok", dot: true, tip: "Client is past the bootstrap gate.", panel: "bootstrap" },
    {
      key: "policy",
      value: "attested",
      tone: "ok",
      dot: true,
      tip: "Explain the active core and toolchain policy gates behind these decisions.",
      panel: "policy",
    },
  ];
}

function DemoDataStrip(props: { trust: TrustMode; ai: AiMode; onOpenPanel: (kind: string) => void }) {
  return (
    <div className={`${styles.strip} mono`}>
      {stripCells(props.trust, props.ai).map((c) => (
        <button key={c.key} type="button" className={styles.cell} data-tip={c.tip} onClick={() => props.onOpenPanel(c.panel)}>
          {c.dot && (
            // A new key restarts the pulse.
            <span key={c.key === "trust" ? c.value : c.key} className={`${styles.dot} pulse-dot`} style={{ background: toneVar(c.tone) }} />
          )}
          <span>{c.key}</span>=
          {c.tone === "irid" ? (
            <>
              <span className="iris-ring" aria-hidden="true" />
              <span className="iris-text">{c.value}</span>
            </>
          ) : (
            <span className={styles.cellValue} style={c.tone !== null ? { color: toneVar(c.tone) } : undefined}>
              {c.value}
            </span>
          )}
          <span aria-hidden="true">&gt;</span>
        </button>
      ))}
    </div>
  );
}

function EmptyRoom() {
  return (
    <div className={styles.emptyRoom}>
      <div className={styles.emptyIcon}>
        <span className="iris-ring" />
        <CircularArrowIcon />
      </div>
      <div>No messages yet</div>
      <p>This room is end-to-end encrypted and gated by orvalin-core. Your first message will start the thread.</p>
    </div>
  );
}

const isChat = (m: DemoMessage | undefined) => m !== undefined && (m.kind === "incoming" || m.kind === "outgoing");

export function DemoMessageRow(props: {
  m: DemoMessage;
  prev: DemoMessage | undefined;
  mobile: boolean;
  onOpenProfile: (id: string) => void;
}) {
  const { m, prev, mobile } = props;
  const d = m.decision;
  switch (m.kind) {
    case "system":
      return (
        <div className={`${styles.system} mono`} data-kind="system">
          <span className={styles.systemRule} />
          <Isolated text={m.text} />
          <span className={styles.systemRule} />
        </div>
      );
    case "gap":
      return <OrderingGapBanner reason={d?.reason_label} code={d?.reason_code} text={m.text} />;
    case "send_blocked":
      return (
        <div className={styles.withheld} data-kind="send_blocked">
          <div className={styles.withheldHead}>
            <NoEntryIcon />
            <strong>Send withheld · {d?.reason_label !== undefined ? reasonGloss(d.reason_label).gloss : "Blocked"}</strong>
          </div>
          <div className={styles.withheldText}>
            “<Isolated text={m.text} />”
          </div>
          <div className={`${styles.diag} mono`}>
            outbound_send · {d?.reason_label} · rc={d?.reason_code} · ciphertext not persisted
          </div>
        </div>
      );
    case "rejected_inbound": {
      const label = d?.reason_label ?? "SENDER_TRUST_REJECTED";
      return (
        <div className={styles.withheld} data-kind="rejected_inbound">
          <div className={styles.withheldHead}>
            <ShieldIcon />
            <strong>Message withheld</strong>
            {d?.requires_user_action === true && <span className={`${styles.tag} mono`}>requires_user_action</span>}
          </div>
          <div className={styles.withheldText}>
            <em>{m.text}</em>
          </div>
          <div className={`${styles.diag} mono`}>
            client_receive · {label} · rc={d?.reason_code ?? DEMO_REASON_CODES[label] ?? 12}
          </div>
        </div>
      );
    }
    default:
      break;
  }
  const author = demoPerson(m.author);
  const time = timestampLabel(m.ts);
  if (author.id === "me") {
    const label = d?.reason_label;
    return (
      <div className={conv.row} data-kind="outgoing">
        <div className={mobile ? `${conv.out} ${styles.mobileOut}` : conv.out} style={tint(author.hue)}>
          <span className="iris-ring" aria-hidden="true" />
          <div className={conv.bubble}>
            <div className={conv.text}>
              <Isolated text={m.text} block />
            </div>
          </div>
          <div className={`${conv.meta} mono`}>
            {m.status === "sending" ? "○ sending" : m.status === "delivered" ? <span className={styles.delivered}>● delivered</span> : "● sent"} ·{" "}
            {time}
            {label !== undefined && label !== "ACCEPTED" && <span className={styles.warnLabel}> · {label}</span>}
          </div>
        </div>
      </div>
    );
  }
  const grouped = isChat(prev) && prev?.author === m.author;
  const isAi = author.isAi === true;
  return (
    <div className={conv.row} data-kind="incoming" data-author={author.id}>
      <div className={mobile ? `${conv.in} ${styles.mobileIn}` : conv.in} style={tint(author.hue)}>
        {grouped ? (
          <span className={styles.spaceAvatar} />
        ) : (
          <Avatar person={author} size={28} onClick={() => props.onOpenProfile(author.id)} />
        )}
        <div className={conv.inColumn}>
          {!grouped && (
            <div className={conv.author}>
              {isAi ? (
                <>
                  <span className="iris-text">{author.name}</span>
                  <span className={`${styles.aiTag} mono`}>scoped · read-only</span>
                </>
              ) : (
                <Isolated text={author.name} />
              )}
            </div>
          )}
          <div className={isAi ? `${conv.bubble} ${styles.aiBubble}` : conv.bubble}>
            {isAi && <span className="iris-ring" aria-hidden="true" />}
            <div className={conv.text}>{isAi && m.streamed !== true ? <TypedText id={m.id} text={m.text} /> : <Isolated text={m.text} block />}</div>
          </div>
          <div className={`${conv.meta} mono`}>{time}</div>
        </div>
      </div>
    </div>
  );
}

// Ids revealed once show whole from then on; the shown length survives a rebuilt row.
const revealed = new Set<number>();
const revealing = new Map<number, number>();
const TYPE_STEP_MS = 18;

export function TypedText({ id, text }: { id: number; text: string }) {
  const [shown, setShown] = useState(() => (revealed.has(id) ? text.length : (revealing.get(id) ?? 0)));
  useEffect(() => {
    if (revealed.has(id)) return;
    const step = Math.max(1, Math.round(text.length / 80));
    const timer = setInterval(() => {
      setShown((n) => {
        const next = Math.min(text.length, n + step);
        revealing.set(id, next);
        if (next >= text.length) {
          revealed.add(id);
          revealing.delete(id);
          clearInterval(timer);
        }
        return next;
      });
    }, TYPE_STEP_MS);
    return () => clearInterval(timer);
  }, [id, text]);
  const done = shown >= text.length;
  return (
    <>
      <Isolated text={text.slice(0, shown)} />
      {!done && <span className={`${styles.caret} blink`} aria-hidden="true" />}
    </>
  );
}

export function TofuSheet({ onAccept, onCancel }: { onAccept: () => void; onCancel: () => void; mobile: boolean }) {
  return (
    <div className={`${styles.tofu} rise`} role="dialog" aria-label="First-use verification">
      <div className={styles.tofuHead}>
        <ShieldCheckIcon color="var(--ov-warn)" />
        First-use verification
      </div>
      <p>A correspondent has a new device key. Confirm to release the dispatch, or compare safety numbers first.</p>
      <div className={`${styles.tofuNumber} mono`}>4f1c 9a02 e7b3 5d88 · 0c6e 21fa 73b9 d405</div>
      <div className={styles.tofuActions}>
        <button type="button" className={styles.button} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={styles.button} onClick={onAccept}>
          <span className="iris-ring" aria-hidden="true" />
          Confirm &amp; send
        </button>
      </div>
      <div className={`${styles.diag} mono`}>
        outbound_send · TOFU_PENDING · rc={DEMO_REASON_CODES["TOFU_PENDING"]} · requires_user_action
      </div>
    </div>
  );
}
