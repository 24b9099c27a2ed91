// AI access: an AI is an ordinary contact, and blocking the open conversation is the one
// control over it that is enforced.

import { type ReactNode, useState } from "react";

import {
  AI_STATES,
  Avatar,
  DEMO_PEOPLE,
  GhostButton,
  HistoryRow,
  PanelFrame,
  PanelSection,
  PrimaryButton,
  ScopeTile,
  SegmentedControl,
  StatusRow,
  TileGrid,
  ToggleRow,
} from "../../presentation";
import type { Person } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "./Panels.module.css";

export interface AiAccessPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  activePeer?: { peer: string; person: Person } | null;
  blocked?: boolean;
  // Where the demo's grant mock-up plugs in.
  demo?: ReactNode;
}

export function AiAccessPanel({ mobile, onClose, controller, activePeer = null, blocked = false, demo }: AiAccessPanelProps) {
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (controller === undefined) return <>{demo ?? null}</>;

  const act = async () => {
    if (activePeer === null || working) return;
    setWorking(true);
    setError(null);
    try {
      if (blocked) await controller.unblock(activePeer.peer);
      else await controller.block(activePeer.peer);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setWorking(false);
    }
  };

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="AI access"
      title="AI in Orvalin: just another contact"
      footer={<GhostButton label="Close" onClick={onClose} />}
    >
      <PanelSection kicker="The real model">
        <div className={panels.card}>
          An AI participant in Orvalin is an <strong>ordinary end-to-end-encrypted contact</strong> that you
          explicitly add by its account id — exactly the same crypto, the same safety number, the same
          mute/block/delete controls as a human peer. Nothing is hidden: an AI sees only what you send to{" "}
          <em>its</em> conversation, and Orvalin gives no AI any background access to your other conversations.
          There is no built-in AI account; if you haven&apos;t added one, none exists in your contact list.
        </div>
      </PanelSection>
      <PanelSection kicker="Active conversation">
        {activePeer === null ? (
          <div className={`${panels.card} ${panels.muted}`}>
            No conversation is open. Open one to block or unblock that contact from here.
          </div>
        ) : (
          <>
            <StatusRow
              tone={blocked ? "bad" : "ok"}
              label={activePeer.person.name}
              sub={blocked ? "blocked — cannot message you" : "can message you"}
            />
            <div className={panels.card}>
              {blocked
                ? "This contact is blocked: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. Unblocking restores both directions."
                : "Revoking access blocks this contact: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. This is the real, enforced control — it works the same whether the peer is an AI or a human."}
              <div className={panels.actions}>
                {blocked ? (
                  <PrimaryButton
                    label={working ? "Working…" : "Restore access (unblock)"}
                    disabled={working}
                    onClick={() => void act()}
                  />
                ) : (
                  <GhostButton danger label={working ? "Working…" : "Revoke access (block)"} onClick={() => void act()} />
                )}
              </div>
              {error !== null && <div className={panels.error}>{error}</div>}
            </div>
          </>
        )}
      </PanelSection>
      <PanelSection kicker="Future (not built)">
        <div className={panels.card}>
          <strong className={panels.warn}>Design intent, not a shipped feature:</strong> scoped, time-boxed AI
          grants (read-only windows, tool approval, automatic context expiry) are a future design. Today the honest
          description is the one above — an AI is a contact, and block/unblock is the enforcement you actually
          have.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

type GrantMode = "summarize" | "draft" | "search";
type GrantWindow = "8h" | "24h" | "session";

const AI_SENTENCES: Record<string, string> = {
  granted: "AI has temporary, scoped access to decrypted content in this room only. No other rooms are visible to it.",
  absent: "@ai mentions in this room are held at the outbound gate. Request a grant to give Orvalin AI scoped, read-only access.",
  revoked: "A previous grant was revoked. To resume, request a new one. Old context is not retained.",
  expired: "The previous grant lapsed. Orvalin AI has no current access. Request a new grant to resume.",
};

// The demo's grant mock-up: every control changes local or scenario state only.
export function AiGrantMockPanel({
  mobile,
  onClose,
  ai = "absent",
  onChangeAi,
}: {
  mobile: boolean;
  onClose: () => void;
  ai?: string;
  onChangeAi: (state: string) => void;
}) {
  const [mode, setMode] = useState<GrantMode>("summarize");
  const [window, setWindow] = useState<GrantWindow>("24h");
  const [localOnly, setLocalOnly] = useState(true);
  const [tools, setTools] = useState(false);
  const [retain, setRetain] = useState(false);
  const granted = ai === "granted";
  const aiPerson = DEMO_PEOPLE["ai"];
  const title = granted ? "Orvalin AI scoped" : ai === "absent" ? "No AI access in this room" : `AI access ${ai}`;
  const sub = granted ? `scoped to this room / ${window} grant` : ai === "absent" ? "no grant active" : `grant ${ai}`;
  const tone = AI_STATES.find((s) => s.state === ai)?.tone ?? "muted";
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="AI access"
      title={title}
      footer={
        <>
          <GhostButton label="Close" onClick={onClose} />
          {granted ? (
            <GhostButton danger label="Revoke now" onClick={() => onChangeAi("revoked")} />
          ) : (
            <PrimaryButton label="Request grant" onClick={() => onChangeAi("granted")} />
          )}
        </>
      }
    >
      <div className={panels.card}>
        <div className={panels.person}>
          {aiPerson !== undefined && <Avatar person={aiPerson} size={36} />}
          <div className={panels.personText}>
            <span className={panels.personName}>
              {granted ? "Orvalin AI" : "AI participant"}
              {granted && <span className={panels.youTag}>active</span>}
            </span>
            <span className={panels.personSub}>{sub}</span>
          </div>
        </div>
        <p className={panels.muted} style={{ color: tone === "bad" ? "var(--ov-bad)" : undefined }}>
          {AI_SENTENCES[ai] ?? AI_SENTENCES["absent"]}
        </p>
      </div>
      <PanelSection kicker="Grant mode">
        <SegmentedControl
          label="Grant mode"
          value={mode}
          onChange={setMode}
          options={[
            { value: "summarize", label: "Summarize", sub: "read-only" },
            { value: "draft", label: "Draft", sub: "needs send" },
            { value: "search", label: "Search", sub: "selected room" },
          ]}
        />
      </PanelSection>
      <PanelSection kicker="Window">
        <SegmentedControl
          label="Window"
          value={window}
          onChange={setWindow}
          options={[
            { value: "8h", label: "8h" },
            { value: "24h", label: "24h" },
            { value: "session", label: "Session" },
          ]}
        />
      </PanelSection>
      <PanelSection kicker="Limits">
        <ToggleRow label="Local model only" sub="Remote providers stay blocked for sensitive rooms." value={localOnly} onChange={setLocalOnly} />
        <ToggleRow label="Allow tools" sub="Tool calls are denied unless every human member approves." value={tools} onChange={setTools} divider />
        <ToggleRow label="Retain context" sub="Off clears decrypted context when the grant expires." value={retain} onChange={setRetain} divider />
      </PanelSection>
      {granted && (
        <PanelSection kicker="Scope">
          <TileGrid columns={3}>
            <ScopeTile label="Room" value="orvalin-core" note="this room only" />
            <ScopeTile label="Provider" value={localOnly ? "local" : "remote blocked"} note="policy gated" />
            <ScopeTile label="Read" value="allowed" tone="ok" note="decrypted in-room" />
            <ScopeTile label="Send" value="not allowed" tone="bad" note="drafts only" />
            <ScopeTile label="Tools" value={tools ? "pending" : "off"} tone={tools ? "warn" : "bad"} note="member vote required" />
            <ScopeTile label="Retain" value={retain ? "pending" : "off"} tone={retain ? "warn" : "ok"} note="clears at expiry" />
          </TileGrid>
        </PanelSection>
      )}
      <PanelSection kicker="Grant history">
        <HistoryRow when="today, 09:12" by="you" event={`grant requested / ${window} / ${mode}`} />
        <HistoryRow when="today, 09:12" by="binding" event="grant accepted" tone="ok" />
        <HistoryRow when="3d ago" by="you" event="previous grant revoked" tone="bad" />
        <HistoryRow when="5d ago" by="you" event="grant requested / 8h scoped" tone="muted" />
      </PanelSection>
    </PanelFrame>
  );
}
