// The decision simulator: the three gate answers of the core, computed from a scenario
// so that the demo can play a room without a messaging core behind it.

import { DECISION_FLAGS } from "../client/decisions";
import type { PlatformDecisionView } from "../client/types";
import { DEMO_REASON_CODES } from "../presentation/glossary";

export type BootstrapState = "accepted" | "sync_incomplete" | "recovery_required";
export type TrustMode = "trusted" | "sendable_not_full" | "unverified" | "stale" | "rejected";
export type AiMode = "granted" | "absent" | "revoked" | "expired";
export type ReceiveMode = "accepted" | "ordering_gap";
export type SenderTrust = "trusted" | "rejected";
export type ForceSendOutcome = "auto" | "accepted" | "tofu" | "rejected" | "stale";

export interface Scenario {
  bootstrap: BootstrapState;
  trust: TrustMode;
  ai: AiMode;
  receiveMode: ReceiveMode;
  senderTrust: SenderTrust;
  forceSendOutcome: ForceSendOutcome;
}

export const DEFAULT_SCENARIO: Readonly<Scenario> = Object.freeze({
  bootstrap: "accepted",
  trust: "trusted",
  ai: "granted",
  receiveMode: "accepted",
  senderTrust: "trusted",
  forceSendOutcome: "auto",
});

export interface SendQuestion {
  trust: TrustMode;
  ai: AiMode;
  draftMentionsAi: boolean;
  forceSendOutcome: ForceSendOutcome;
}

export interface ReceiveQuestion {
  receiveMode: ReceiveMode;
  senderTrust: SenderTrust;
}

export interface DecisionSource {
  bootstrapStatus(state: BootstrapState): PlatformDecisionView;
  prepareSend(question: SendQuestion): PlatformDecisionView;
  acceptReceivedCiphertext(question: ReceiveQuestion): PlatformDecisionView;
}

type Flag = Exclude<(typeof DECISION_FLAGS)[number], "accepted">;

export function makeDecisionView(source: string, accepted: boolean, label: string, raised: readonly Flag[] = []): PlatformDecisionView {
  const view: Record<string, unknown> = { source, reason_label: label, reason_code: DEMO_REASON_CODES[label] ?? 0 };
  for (const flag of DECISION_FLAGS) view[flag] = flag === "accepted" ? accepted : raised.includes(flag);
  return view as PlatformDecisionView;
}

const OUTBOUND = "outbound_send";
const sendAccepted = () => makeDecisionView(OUTBOUND, true, "ACCEPTED", ["can_send", "can_persist_ciphertext"]);
const sendTofu = () =>
  makeDecisionView(OUTBOUND, true, "TOFU_PENDING", ["can_send", "can_persist_ciphertext", "requires_user_action"]);
const sendRejected = () => makeDecisionView(OUTBOUND, false, "RECIPIENT_TRUST_REJECTED");
const sendStale = () => makeDecisionView(OUTBOUND, false, "KEY_STALE", ["requires_user_action"]);

const AI_REFUSALS: Readonly<Record<string, string>> = {
  absent: "AI_GRANT_ABSENT",
  revoked: "AI_GRANT_REVOKED",
  expired: "AI_GRANT_EXPIRED",
};

export class DecisionSimulator implements DecisionSource {
  bootstrapStatus(state: BootstrapState): PlatformDecisionView {
    const source = "client_bootstrap";
    if (state === "accepted") return makeDecisionView(source, true, "ACCEPTED", ["can_open_message_ui", "can_start_sync"]);
    if (state === "sync_incomplete")
      return makeDecisionView(source, false, "SYNC_INCOMPLETE", ["can_start_sync", "requires_sync"]);
    return makeDecisionView(source, false, "RECOVERY_REQUIRED", ["requires_recovery"]);
  }

  prepareSend({ trust, ai, draftMentionsAi, forceSendOutcome }: SendQuestion): PlatformDecisionView {
    switch (forceSendOutcome) {
      case "accepted":
        return sendAccepted();
      case "tofu":
        return sendTofu();
      case "rejected":
        return sendRejected();
      case "stale":
        return sendStale();
      default:
        break;
    }
    if (trust === "rejected") return sendRejected();
    if (trust === "stale") return sendStale();
    const refusal = AI_REFUSALS[ai];
    if (draftMentionsAi && refusal !== undefined) return makeDecisionView(OUTBOUND, false, refusal);
    if (trust === "unverified") return sendTofu();
    return sendAccepted();
  }

  acceptReceivedCiphertext({ receiveMode, senderTrust }: ReceiveQuestion): PlatformDecisionView {
    const source = "client_receive";
    if (senderTrust === "rejected") return makeDecisionView(source, false, "SENDER_TRUST_REJECTED", ["requires_user_action"]);
    if (receiveMode === "ordering_gap") return makeDecisionView(source, false, "ORDERING_GAP", ["requires_client_retry"]);
    return makeDecisionView(source, true, "ACCEPTED", ["can_receive", "can_open_message_ui"]);
  }
}

export function bootstrapFixtureKey(state: BootstrapState): string {
  return `bootstrap_${state}`;
}

// The key looks at the AI grant before the trust state, unlike the outbound rule.
export function outboundFixtureKey({ trust, ai, draftMentionsAi }: SendQuestion): string {
  if (draftMentionsAi && ai !== "granted") return ai === "expired" ? "policy_ai_lifecycle_expired" : "policy_ai_grant_rejected";
  return trust === "rejected" || trust === "stale" ? "outbound_device_trust_rejected" : "outbound_send_accepted";
}

export function receiveFixtureKey({ receiveMode, senderTrust }: ReceiveQuestion): string {
  if (senderTrust === "rejected") return "receive_sender_device_trust_rejected";
  return receiveMode === "ordering_gap" ? "client_receive_ordering_gap" : "client_receive_accepted";
}

// Filled by loads for the page's life; nothing is ever removed.
const fixtureStore = new Map<string, unknown>();

export function fixtureCount(): number {
  return fixtureStore.size;
}

export class FixtureDecisionSource implements DecisionSource {
  private readonly fallback = new DecisionSimulator();

  // A fixture is the bridge's own answer and is shown as served.
  private fixture(key: string): PlatformDecisionView | undefined {
    return fixtureStore.get(key) as PlatformDecisionView | undefined;
  }

  bootstrapStatus(state: BootstrapState): PlatformDecisionView {
    return this.fixture(bootstrapFixtureKey(state)) ?? this.fallback.bootstrapStatus(state);
  }

  prepareSend(question: SendQuestion): PlatformDecisionView {
    return this.fixture(outboundFixtureKey(question)) ?? this.fallback.prepareSend(question);
  }

  acceptReceivedCiphertext(question: ReceiveQuestion): PlatformDecisionView {
    return this.fixture(receiveFixtureKey(question)) ?? this.fallback.acceptReceivedCiphertext(question);
  }
}

let runningLoad: Promise<number> | null = null;

export function loadFixtures(base: string): Promise<number> {
  if (runningLoad !== null) return runningLoad;
  const load = (async () => {
    const list = await fetch(`${base}/decisions`);
    if (!list.ok) throw new Error(`bridge /decisions -> ${list.status}`);
    const { decisions } = (await list.json()) as { decisions?: unknown };
    const keys = Array.isArray(decisions) ? decisions.filter((k): k is string => typeof k === "string") : [];
    const loaded = await Promise.all(
      keys.map(async (key) => {
        const answer = await fetch(`${base}/decision/${encodeURIComponent(key)}`);
        return answer.ok ? ([key, (await answer.json()) as unknown] as const) : null;
      }),
    );
    for (const entry of loaded) if (entry !== null) fixtureStore.set(entry[0], entry[1]);
    return fixtureStore.size;
  })();
  runningLoad = load;
  const done = () => {
    runningLoad = null;
  };
  load.then(done, done);
  return load;
}

// "@ai" at the start or after white space, ending at a word boundary, any letter case.
const AI_MENTION = /(^|\s)@ai\b/i;

export function mentionsAi(draft: string): boolean {
  return AI_MENTION.test(draft);
}
