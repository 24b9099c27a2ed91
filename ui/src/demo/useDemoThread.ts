// The demo room: seed messages, two scripted correspondents, sends that follow the
// simulated outcome, gaps that fill themselves and an AI participant that answers mentions.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { PlatformDecisionView } from "../client/types";
import { DecisionSimulator, mentionsAi } from "./simulator";
import type { DecisionSource, Scenario } from "./simulator";

export type DemoMessageKind = "system" | "incoming" | "outgoing" | "gap" | "send_blocked" | "rejected_inbound";

export interface DemoMessage {
  id: number;
  kind: DemoMessageKind;
  author: string;
  text: string;
  ts: number;
  status?: "sending" | "delivered";
  decision?: Partial<PlatformDecisionView>;
  streamed?: boolean;
}

export interface PendingTofu {
  text: string;
  view: PlatformDecisionView;
}

export interface DemoThreadModel {
  messages: DemoMessage[];
  draft: string;
  setDraft(text: string): void;
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
  pendingTofu: PendingTofu | null;
  acceptTofu(): void;
  cancelTofu(): void;
  retryGap(): void;
  retryingGap: boolean;
  send(text?: string): void;
  draftMentionsAi: boolean;
}

export const INCOMING_INTERVAL_MS = 11_000;
export const GAP_FILL_MS = 3_000;
export const DELIVERY_MS = 900;
export const AI_REPLY_MS = 1_800;
export const RETRY_PULSE_MS = 1_200;
export const GAP_TEXT = "Ordering gap — fetching missing messages";
export const WITHHELD_TEXT = "[plaintext withheld — receive gate rejected]";

const DAY = 86_400_000;
const HOUR = 3_600_000;

export const SCRIPTED_LINES: readonly { author: string; text: string }[] = [
  { author: "mira", text: "Pushed the receive-gate fixtures; the ordering-gap case now retries on its own." },
  { author: "teo", text: "Looks good. The inspector shows the epoch bump right after the rotation." },
  { author: "mira", text: "Can someone double-check the safety number on the new laptop?" },
  { author: "teo", text: "Verified in person — the fingerprints match." },
  { author: "mira", text: "Next: make the AI grant expire at the end of the review window." },
];

// The rotation continues for the page's life, whatever the frames do.
let scriptCursor = 0;

const SUMMARY =
  "Summary: the room agreed that the receive gate withholds plaintext until the sender is trusted, " +
  "that every decision view carries a reason label the UI shows as is, and that ordering gaps retry on their own.";

export function aiReply(text: string): string {
  const lower = text.toLowerCase();
  if (lower.includes("summarize") || lower.includes("summary")) return SUMMARY;
  if (lower.includes("reason") || lower.includes("code"))
    return "reason_code is the wire-level integer; reason_label is the canonical string. Per integration rules, UI should display reason_label.";
  return "Acknowledged. I have read-only access to this room’s decrypted content for the duration of this grant; nothing is persisted past expiry.";
}

const SEED_DECISION = { reason_label: "ACCEPTED" };

export function seedMessages(now: number): DemoMessage[] {
  const seed = (id: number, kind: DemoMessageKind, author: string, text: string, ago: number): DemoMessage => ({
    id,
    kind,
    author,
    text,
    ts: now - ago,
    ...(kind === "system" ? {} : { decision: SEED_DECISION }),
  });
  return [
    seed(0, "system", "me", "Room opened · 4 participants · end-to-end encrypted", DAY + 8 * HOUR),
    seed(1, "incoming", "mira", "Does the receive gate decide before or after we decrypt?", DAY + 6 * HOUR),
    seed(2, "incoming", "teo", "After decryption, before display: nothing is shown unless the view says can_receive.", DAY + 5.8 * HOUR),
    seed(3, "incoming", "mira", "And each decision view carries its reason label and code?", 6_800_000),
    seed(4, "incoming", "teo", "Yes — the UI shows the label, the code is for the wire.", 6_650_000),
    { ...seed(5, "outgoing", "me", "Then the inspector can show every decision behind this room.", 6_200_000), status: "delivered" },
    seed(6, "incoming", "mira", "Let's ask the AI for a recap before the review.", 5_900_000),
    {
      ...seed(7, "incoming", "ai", "Recap: decisions gate opening, sending and showing; labels are shown, codes travel on the wire.", 5_600_000),
      streamed: true,
    },
  ];
}

const TRUSTED_RECEIVE = { receiveMode: "accepted", senderTrust: "trusted" } as const;

export function useDemoThread(scenario: Scenario, source?: DecisionSource): DemoThreadModel {
  const ownSimulator = useMemo(() => new DecisionSimulator(), []);
  const decisions = source ?? ownSimulator;
  const [messages, setMessages] = useState<DemoMessage[]>(() => seedMessages(Date.now()));
  const [draft, setDraft] = useState("");
  const [pendingTofu, setPendingTofu] = useState<PendingTofu | null>(null);
  const [retryingGap, setRetryingGap] = useState(false);
  const lastId = useRef(100);
  const nextId = () => ++lastId.current;

  const draftMentionsAi = mentionsAi(draft);
  const { bootstrap, trust, ai, forceSendOutcome, receiveMode, senderTrust } = scenario;
  const bootstrapView = useMemo(() => decisions.bootstrapStatus(bootstrap), [decisions, bootstrap]);
  const outboundView = useMemo(
    () => decisions.prepareSend({ trust, ai, draftMentionsAi, forceSendOutcome }),
    [decisions, trust, ai, draftMentionsAi, forceSendOutcome],
  );
  const receiveView = useMemo(
    () => decisions.acceptReceivedCiphertext({ receiveMode, senderTrust }),
    [decisions, receiveMode, senderTrust],
  );

  const append = useCallback((message: DemoMessage) => setMessages((list) => [...list, message]), []);
  const update = useCallback(
    (id: number, change: Partial<DemoMessage>) =>
      setMessages((list) => list.map((m) => (m.id === id ? { ...m, ...change } : m))),
    [],
  );

  const canOpen = bootstrapView.can_open_message_ui;
  useEffect(() => {
    if (!canOpen) return;
    let gapTimer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      const view = decisions.acceptReceivedCiphertext({ receiveMode, senderTrust });
      const line = SCRIPTED_LINES[scriptCursor++ % SCRIPTED_LINES.length] as (typeof SCRIPTED_LINES)[number];
      const id = nextId();
      const ts = Date.now();
      if (view.accepted) {
        append({ id, kind: "incoming", author: line.author, text: line.text, ts, decision: view });
      } else if (view.requires_client_retry) {
        append({ id, kind: "gap", author: line.author, text: GAP_TEXT, ts, decision: view });
        setRetryingGap(true);
        clearTimeout(gapTimer);
        gapTimer = setTimeout(() => {
          setRetryingGap(false);
          const filled = decisions.acceptReceivedCiphertext({ receiveMode: "accepted", senderTrust });
          update(id, { kind: "incoming", author: line.author, text: line.text, decision: filled });
        }, GAP_FILL_MS);
      } else {
        append({ id, kind: "rejected_inbound", author: line.author, text: WITHHELD_TEXT, ts, decision: view });
      }
    };
    const interval = setInterval(tick, INCOMING_INTERVAL_MS);
    return () => {
      clearInterval(interval);
      clearTimeout(gapTimer);
    };
  }, [decisions, canOpen, receiveMode, senderTrust, append, update]);

  // Delivery and AI-reply timers outlive renders but not the frame.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);
  const later = (ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  };

  const sendText = (given: string | undefined, tofuAccepted: boolean) => {
    const text = (given ?? draft).trim();
    if (text === "") return;
    const view = outboundView;
    if (!view.can_send) {
      append({ id: nextId(), kind: "send_blocked", author: "me", text, ts: Date.now(), decision: view });
      setDraft("");
      return;
    }
    if (view.requires_user_action && !tofuAccepted && pendingTofu === null) {
      setPendingTofu({ text, view });
      return;
    }
    const id = nextId();
    append({ id, kind: "outgoing", author: "me", text, ts: Date.now(), status: "sending", decision: view });
    setDraft("");
    setPendingTofu(null);
    later(DELIVERY_MS, () => update(id, { status: "delivered" }));
    if (draftMentionsAi && ai === "granted") {
      const reply = aiReply(text);
      later(AI_REPLY_MS, () =>
        append({
          id: nextId(),
          kind: "incoming",
          author: "ai",
          text: reply,
          ts: Date.now(),
          decision: decisions.acceptReceivedCiphertext(TRUSTED_RECEIVE),
        }),
      );
    }
  };

  return {
    messages,
    draft,
    setDraft,
    bootstrapView,
    outboundView,
    receiveView,
    pendingTofu,
    acceptTofu: () => {
      if (pendingTofu !== null) sendText(pendingTofu.text, true);
    },
    cancelTofu: () => setPendingTofu(null),
    retryGap: () => {
      if (retryingGap) return;
      setRetryingGap(true);
      later(RETRY_PULSE_MS, () => setRetryingGap(false));
    },
    retryingGap,
    send: (text?: string) => sendText(text, false),
    draftMentionsAi,
  };
}

