// The decisions behind the demo room: one card per gate, the participants and a running
// tail of decision changes.

import { useEffect, useRef, useState } from "react";

import type { PlatformDecisionView } from "../client/types";
import { Avatar } from "../presentation/Avatar";
import {
  DECISION_FLAG_LABELS,
  componentsOf,
  explainDecision,
  policyForSource,
  raisedFlagTone,
  toneVar,
} from "../presentation/glossary";
import type { PolicyRecord } from "../presentation/glossary";
import { BraidIcon } from "../presentation/icons";
import { formatClockSeconds } from "../presentation/time";
import styles from "./DemoInspector.module.css";
import frame from "./Demo.module.css";
import { demoPerson } from "./DemoThread";
import type { AiMode } from "./simulator";
import type { DemoThreadModel } from "./useDemoThread";

export const TAIL_LIMIT = 40;
const REQUIREMENTS = ["requires_sync", "requires_recovery", "requires_client_retry", "requires_user_action"] as const;

type Gate = "bootstrap" | "outbound" | "receive";
export interface TailEntry {
  id: string;
  when: number;
  source: Gate;
  view: PlatformDecisionView;
}

export const signature = (view: PlatformDecisionView) => `${view.accepted}-${view.reason_label}`;

const verdict = (view: PlatformDecisionView) => toneVar(view.accepted ? "ok" : "bad");

// The registry has one runtime value: the core's native mirror.
const runtimeLabel = (runtime: string) => (runtime === "orvalin-core (native policy mirror)" ? "native mirror" : runtime);

export interface DemoInspectorProps {
  thread: Pick<DemoThreadModel, "bootstrapView" | "outboundView" | "receiveView">;
  ai: AiMode;
  onClose?: () => void;
  fullWidth?: boolean;
  onOpenProfile: (id: string) => void;
}

export function DemoInspector({ thread, ai, onClose, fullWidth, onOpenProfile }: DemoInspectorProps) {
  const cards: [string, string, PlatformDecisionView][] = [
    ["Bootstrap", "client_bootstrap", thread.bootstrapView],
    ["Outbound send", "outbound_send", thread.outboundView],
    ["Last receive", "client_receive", thread.receiveView],
  ];
  return (
    <aside className={fullWidth ? `${frame.inspector} ${styles.full}` : frame.inspector} aria-label="Inspector">
      <div className={styles.head}>
        <BraidIcon size={14} color="var(--ov-ai)" />
        <strong>Inspector</strong>
        <span className={styles.muted}>· binding view</span>
        <span className={styles.live}>● live</span>
        {onClose !== undefined && (
          <button type="button" className={frame.iconButton} data-tip="Hide inspector" aria-label="Hide inspector" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      <div className={styles.scroll}>
        {cards.map(([title, source, view]) => (
          <DecisionViewCard key={`${title}:${view.source}:${view.reason_label}:${view.accepted}`} title={title} source={source} view={view} />
        ))}
        <div className={`${frame.kicker} mono`}>Participants</div>
        {["mira", "teo", "ai"].map((id) => {
          const p = demoPerson(id);
          return (
            <button key={id} type="button" className={styles.participant} onClick={() => onOpenProfile(id)}>
              <Avatar person={p} size={22} />
              <span className={styles.participantText}>
                <span className={p.isAi ? "iris-text" : undefined}>{p.name}</span>
                <span className={`${styles.muted} mono`}>{p.isAi ? `ai · ${ai}` : "2 devices · verified"}</span>
              </span>
            </button>
          );
        })}
      </div>
      <DecisionEventTail thread={thread} />
    </aside>
  );
}

export function DecisionViewCard({ title, source, view }: { title: string; source: string; view: PlatformDecisionView }) {
  const [raw, setRaw] = useState(false);
  const colour = verdict(view);
  const raised = DECISION_FLAG_LABELS.filter((f) => view[f.flag] === true);
  const record = policyForSource(view.source) ?? policyForSource(source);
  return (
    <section className="card-in" aria-label={title}>
      <div className={`${frame.kicker} mono`}>{title}</div>
      <div className={styles.card}>
        <div className={`${styles.cardHead} mono`} style={{ borderLeftColor: colour }}>
          <span className={styles.verdict} style={{ color: colour, background: view.accepted ? "var(--ov-ok-soft)" : "var(--ov-bad-soft)" }}>
            {view.accepted ? "ACCEPT" : "REJECT"}
          </span>
          <span className={styles.label}>{view.reason_label}</span>
          <span className={styles.muted}>rc={view.reason_code}</span>
        </div>
        <p className={styles.explain}>{explainDecision(view, source)}</p>
        {record !== undefined && <PolicyProvenanceBlock attestation={record} components={componentsOf(record.name)} />}
        {raised.map((f) => (
          <div key={f.flag} className={styles.flag} data-flag={f.flag}>
            <span className={frame.dot} style={{ background: toneVar(raisedFlagTone(f.flag)) }} />
            {f.label}
          </div>
        ))}
        <button type="button" className={`${styles.rawToggle} mono`} aria-expanded={raw} onClick={() => setRaw((r) => !r)}>
          <span style={{ fontSize: 9 }}>{raw ? "▾" : "▸"}</span> raw fields
        </button>
        {raw && (
          <div className={`${styles.rawGrid} mono`}>
            <span>source</span>
            <span>{view.source}</span>
            <span>accepted</span>
            <span style={{ color: colour, fontWeight: 600 }}>{String(view.accepted)}</span>
            {DECISION_FLAG_LABELS.filter((f) => typeof view[f.flag] === "boolean").map((f) => {
              const on = view[f.flag] === true;
              return [
                <span key={f.flag + "k"}>{f.flag}</span>,
                <span
                  key={f.flag + "v"}
                  style={on ? { color: toneVar(raisedFlagTone(f.flag)), fontWeight: 600 } : { color: "var(--ov-dim)" }}
                >
                  {String(on)}
                </span>,
              ];
            })}
          </div>
        )}
      </div>
    </section>
  );
}

export function PolicyProvenanceBlock({ attestation, components }: { attestation: PolicyRecord; components: PolicyRecord[] }) {
  return (
    <div className={`${styles.provenance} mono`}>
      <div className={styles.provHead}>
        <BraidIcon size={11} color="var(--ov-ai)" />
        <span className={styles.provName}>{attestation.displayName}</span>
        <span className={styles.muted} style={{ fontVariantNumeric: "tabular-nums" }}>
          {attestation.sourceHashShort}
        </span>
      </div>
      <div className={styles.provGrid}>
        <span className={styles.muted}>vectors</span>
        <span>
          {attestation.vectorFileCount} / {attestation.vectorHashShort}
        </span>
        <span className={styles.muted}>runtime</span>
        <span>{runtimeLabel(attestation.productionRuntime)}</span>
        <span className={styles.muted}>gates</span>
        <span>hash + proof + ELF 42</span>
      </div>
      {components.length > 0 && (
        <div className={styles.muted}>components: {components.map((c) => `${c.name}:${c.sourceHashShort}`).join(" / ")}</div>
      )}
    </div>
  );
}

// Logs a gate whenever its verdict or label changes; flags alone do not count.
export function useDecisionTail(thread: DemoInspectorProps["thread"]): TailEntry[] {
  const [entries, setEntries] = useState<TailEntry[]>([]);
  const last = useRef<Record<Gate, string>>({ bootstrap: "", outbound: "", receive: "" });
  const { bootstrapView, outboundView, receiveView } = thread;
  useEffect(() => {
    const fresh: TailEntry[] = [];
    const gates: [Gate, PlatformDecisionView][] = [
      ["bootstrap", bootstrapView],
      ["outbound", outboundView],
      ["receive", receiveView],
    ];
    for (const [gate, view] of gates) {
      const sig = signature(view);
      if (sig === last.current[gate]) continue;
      last.current[gate] = sig;
      fresh.push({ id: crypto.randomUUID(), when: Date.now(), source: gate, view });
    }
    if (fresh.length > 0) setEntries((list) => [...list, ...fresh].slice(-TAIL_LIMIT));
  }, [bootstrapView, outboundView, receiveView]);
  return entries;
}

export function DecisionEventTail({ thread }: { thread: DemoInspectorProps["thread"] }) {
  const entries = useDecisionTail(thread);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = list.current;
    if (el !== null) el.scrollTop = el.scrollHeight;
  }, [entries.length]);
  return (
    <section className={styles.tail} aria-label="events">
      <div className={`${styles.tailHead} mono`}>
        <BraidIcon size={11} color="var(--ov-ai)" />
        events <span className={styles.muted}>· most recent below</span>
        <span className={styles.count} data-testid="tail-count">
          {entries.length}
        </span>
      </div>
      <div className={styles.tailList} ref={list}>
        {entries.map((e) => (
          <DecisionEventRow key={e.id} entry={e} />
        ))}
      </div>
    </section>
  );
}

export function DecisionEventRow({ entry }: { entry: TailEntry }) {
  const { view } = entry;
  const colour = verdict(view);
  const needs = REQUIREMENTS.filter((r) => view[r] === true);
  return (
    <div className={`${styles.event} mono card-in`}>
      <div>
        {formatClockSeconds(entry.when)} <span style={{ color: "var(--ov-ai)" }}>{entry.source}</span> <span className={styles.muted}>→</span>{" "}
        <strong style={{ color: colour }}>{view.accepted ? "ACCEPT" : "REJECT"}</strong> rc={view.reason_code}
      </div>
      <div>
        <span className={styles.muted}>label=</span>
        <span style={{ color: view.accepted ? "var(--ov-ink2)" : "var(--ov-bad)" }}>{view.reason_label}</span>
      </div>
      {needs.length > 0 && (
        <div>
          <span className={styles.muted}>&gt; </span>
          {needs.join(" · ")}
        </div>
      )}
    </div>
  );
}
