// The one vocabulary in which the UI words decisions of the messaging core, and the small
// tables of the demo scenario. Views show a decision's own verdict, label and flags; they
// never recompute them.

import type { PlatformDecisionView } from "../client/types";
import type { Person } from "../store/display";
import type { Tone } from "./tones";

export { toneVar } from "./tones";

export interface Gloss {
  gloss: string;
  tone: Tone;
}

// Labels whose gloss and tone are the derived form of the label.
export const DERIVED_LABELS = [
  "DEVICE_TRUST_REJECTED",
  "MESSAGE_POLICY_REJECTED",
  "LOCAL_STORE_SEALING_REJECTED",
  "RELAY_DELIVERY_REJECTED",
  "DELIVERY_ACK_REJECTED",
  "SENDER_DEVICE_TRUST_REJECTED",
  "PLAINTEXT_IDENTITY_FORBIDDEN",
  "MISSING_ACCOUNT_ID",
  "MISSING_DEVICE_ID",
  "PLAINTEXT_CACHE_FORBIDDEN",
  "KEY_TRANSPARENCY_NOT_READY",
  "KEY_TRANSPARENCY_REJECTED",
  "ACCOUNT_SECRET_MISSING",
  "ACCOUNT_SECRET_CORRUPT",
  "DEVICE_SECRET_MISSING",
  "DEVICE_SECRET_CORRUPT",
  "ROOM_STATE_CORRUPT",
  "PLAINTEXT_SECRET_FORBIDDEN",
  "REPLAY_CHECKPOINT_STALE",
  "REPLAY_GAP_DETECTED",
  "SYNC_GAP_DETECTED",
  "SYNC_FAILED",
  "ACCEPTED",
  "SYNC_INCOMPLETE",
  "RECOVERY_REQUIRED",
  "RECIPIENT_TRUST_REJECTED",
  "SENDER_TRUST_REJECTED",
] as const;

const WORDED: Record<string, Gloss> = {
  ACCEPT: { gloss: "Accepted", tone: "ok" },
  BAD_VERSION: { gloss: "Unsupported protocol version", tone: "bad" },
  BAD_ACTOR_KIND: { gloss: "Invalid actor kind", tone: "bad" },
  BAD_ENVELOPE_REASON: { gloss: "Invalid envelope", tone: "bad" },
  BAD_ROOM_EPOCH_REASON: { gloss: "Invalid room epoch", tone: "bad" },
  BAD_AI_GRANT_REASON: { gloss: "Invalid AI grant", tone: "bad" },
  BAD_AI_LIFECYCLE_REASON: { gloss: "Invalid AI lifecycle", tone: "bad" },
  AI_COMPONENT_FOR_HUMAN: { gloss: "AI component addressed to a human", tone: "bad" },
  ENVELOPE_REJECT: { gloss: "Envelope rejected", tone: "bad" },
  ROOM_EPOCH_REJECT: { gloss: "Room epoch rejected", tone: "bad" },
  AI_GRANT_REJECT: { gloss: "AI grant rejected", tone: "bad" },
  AI_LIFECYCLE_REJECT: { gloss: "AI grant lifecycle rejected", tone: "bad" },
  AI_POST_REVOKE_ACCESS_REJECT: { gloss: "AI access after revoke - blocked", tone: "bad" },
  AI_HIGHSEC_ROTATION_REQUIRED: { gloss: "High-security key rotation required", tone: "warn" },
  UNKNOWN: { gloss: "Unknown reason", tone: "bad" },
  ROOM_MEMBERSHIP_TRANSITION_REJECTED: { gloss: "Room membership change rejected", tone: "bad" },
  ROOM_MEMBERSHIP_EPOCH_NOT_ROTATED: { gloss: "Room epoch not rotated", tone: "bad" },
  RELAY_DELIVERY_NOT_DELIVERED: { gloss: "Relay delivery pending", tone: "warn" },
  DUPLICATE_DELIVERY_ACK: { gloss: "Duplicate delivery ack", tone: "warn" },
  REPLAY_DUPLICATE: { gloss: "Replay - duplicate dropped", tone: "warn" },
  REPLAY_STALE: { gloss: "Replay - stale dropped", tone: "warn" },
  BAD_CIPHERTEXT_DIGEST_LENGTH: { gloss: "Malformed ciphertext digest", tone: "bad" },
  LOCAL_DEVICE_TRUST_REJECTED: { gloss: "This device's trust rejected", tone: "bad" },
  ROOM_STATE_MISSING: { gloss: "Room state missing", tone: "warn" },
  REPLAY_CHECKPOINT_MISSING: { gloss: "Replay checkpoint missing", tone: "warn" },
  ORDERING_GAP: { gloss: "Ordering gap — fetching missing", tone: "warn" },
  TOFU_PENDING: { gloss: "First-use verification needed", tone: "warn" },
  KEY_STALE: { gloss: "Recipient key stale", tone: "bad" },
  AI_GRANT_ABSENT: { gloss: "No AI grant in this room", tone: "bad" },
  AI_GRANT_REVOKED: { gloss: "AI grant revoked", tone: "bad" },
  AI_GRANT_EXPIRED: { gloss: "AI grant expired", tone: "bad" },
  REPLAY_DETECTED: { gloss: "Replay detected — dropped", tone: "bad" },
};

const WARN_FRAGMENTS = ["GAP", "INCOMPLETE", "NOT_READY", "STALE", "PENDING", "ROTATION_REQUIRED", "RETRY"];

// The gloss and tone read off the label itself.
export function derivedGloss(label: string): Gloss {
  const words = label.toLowerCase().replaceAll("_", " ");
  const gloss = words.charAt(0).toUpperCase() + words.slice(1);
  const tone: Tone =
    label === "ACCEPT" || label === "ACCEPTED"
      ? "ok"
      : WARN_FRAGMENTS.some((f) => label.includes(f))
        ? "warn"
        : "bad";
  return { gloss, tone };
}

// The table lists the 59 labels in the order the core defines them.
const ORDER = [
  "ACCEPT", "BAD_VERSION", "BAD_ACTOR_KIND", "BAD_ENVELOPE_REASON", "BAD_ROOM_EPOCH_REASON",
  "BAD_AI_GRANT_REASON", "BAD_AI_LIFECYCLE_REASON", "AI_COMPONENT_FOR_HUMAN", "ENVELOPE_REJECT",
  "ROOM_EPOCH_REJECT", "AI_GRANT_REJECT", "AI_LIFECYCLE_REJECT", "AI_POST_REVOKE_ACCESS_REJECT",
  "AI_HIGHSEC_ROTATION_REQUIRED", "UNKNOWN", "DEVICE_TRUST_REJECTED",
  "ROOM_MEMBERSHIP_TRANSITION_REJECTED", "ROOM_MEMBERSHIP_EPOCH_NOT_ROTATED",
  "MESSAGE_POLICY_REJECTED", "LOCAL_STORE_SEALING_REJECTED", "RELAY_DELIVERY_REJECTED",
  "RELAY_DELIVERY_NOT_DELIVERED", "DELIVERY_ACK_REJECTED", "DUPLICATE_DELIVERY_ACK",
  "SENDER_DEVICE_TRUST_REJECTED", "REPLAY_DUPLICATE", "REPLAY_STALE",
  "BAD_CIPHERTEXT_DIGEST_LENGTH", "PLAINTEXT_IDENTITY_FORBIDDEN", "MISSING_ACCOUNT_ID",
  "MISSING_DEVICE_ID", "PLAINTEXT_CACHE_FORBIDDEN", "LOCAL_DEVICE_TRUST_REJECTED",
  "KEY_TRANSPARENCY_NOT_READY", "KEY_TRANSPARENCY_REJECTED", "ACCOUNT_SECRET_MISSING",
  "ACCOUNT_SECRET_CORRUPT", "DEVICE_SECRET_MISSING", "DEVICE_SECRET_CORRUPT", "ROOM_STATE_MISSING",
  "ROOM_STATE_CORRUPT", "PLAINTEXT_SECRET_FORBIDDEN", "REPLAY_CHECKPOINT_MISSING",
  "REPLAY_CHECKPOINT_STALE", "REPLAY_GAP_DETECTED", "SYNC_GAP_DETECTED", "SYNC_FAILED", "ACCEPTED",
  "ORDERING_GAP", "SYNC_INCOMPLETE", "RECOVERY_REQUIRED", "RECIPIENT_TRUST_REJECTED",
  "TOFU_PENDING", "KEY_STALE", "AI_GRANT_ABSENT", "AI_GRANT_REVOKED", "AI_GRANT_EXPIRED",
  "SENDER_TRUST_REJECTED", "REPLAY_DETECTED",
] as const;

export const REASON_GLOSSES: Readonly<Record<string, Gloss>> = Object.freeze(
  Object.fromEntries(
    ORDER.map((label) => [
      label,
      WORDED[label] ?? derivedGloss(label),
    ]),
  ),
);

export function reasonGloss(label: string): Gloss {
  return (Object.hasOwn(REASON_GLOSSES, label) ? REASON_GLOSSES[label] : undefined) ?? derivedGloss(label);
}

export const DECISION_EXPLANATIONS: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  client_bootstrap: {
    ACCEPTED: "Client is ready. Message UI may open.",
    SYNC_INCOMPLETE: "Sync is not complete yet - message UI stays closed.",
    SYNC_GAP_DETECTED: "A gap in synced state was detected - sync must finish first.",
    SYNC_FAILED: "Sync failed - retry before opening the message UI.",
    RECOVERY_REQUIRED: "Account or device secrets need recovery before continuing.",
    KEY_TRANSPARENCY_NOT_READY: "Key transparency proofs aren't ready yet.",
    REPLAY_GAP_DETECTED: "A replay-checkpoint gap was detected - fetch missing state.",
    ACCOUNT_SECRET_MISSING: "Account secret is missing - recovery required.",
    DEVICE_SECRET_MISSING: "Device secret is missing - recovery required.",
  },
  outbound_send: {
    ACCEPTED: "Outgoing message will be sent and ciphertext persisted.",
    TOFU_PENDING: "First-use verification needed before this send goes out.",
    KEY_STALE: "Recipient's key is stale; re-handshake required.",
    RECIPIENT_TRUST_REJECTED: "Recipient's key change is unconfirmed - send is held.",
    DEVICE_TRUST_REJECTED: "A recipient device isn't trusted - send is held.",
    MESSAGE_POLICY_REJECTED: "Message policy rejected this send.",
    ROOM_MEMBERSHIP_TRANSITION_REJECTED: "A room-membership change is unconfirmed - send is held.",
    ROOM_MEMBERSHIP_EPOCH_NOT_ROTATED: "The room epoch hasn't rotated for the new membership.",
    LOCAL_STORE_SEALING_REJECTED: "Outgoing ciphertext could not be sealed locally.",
    AI_GRANT_ABSENT: "No AI grant exists in this room - @ai mentions are held.",
    AI_GRANT_REVOKED: "AI grant has been revoked - @ai mentions are held.",
    AI_GRANT_EXPIRED: "AI grant has lapsed - @ai mentions are held.",
  },
  client_receive: {
    ACCEPTED: "Incoming message accepted and handed to the renderer.",
    ORDERING_GAP: "Out-of-order message - retrying to fill the gap.",
    SENDER_TRUST_REJECTED: "Sender is not trusted - plaintext withheld.",
    SENDER_DEVICE_TRUST_REJECTED: "The sender's device isn't trusted - plaintext withheld.",
    MESSAGE_POLICY_REJECTED: "Message policy rejected this inbound - plaintext withheld.",
    REPLAY_DUPLICATE: "Duplicate message - dropped, nothing rendered.",
    REPLAY_STALE: "Stale (replayed) message - dropped, nothing rendered.",
    RELAY_DELIVERY_REJECTED: "The relay rejected this delivery.",
  },
  policy_pipeline: {
    ACCEPT: "Policy pipeline accepted.",
    AI_GRANT_REJECT: "AI grant policy rejected this - @ai access is held.",
    AI_LIFECYCLE_REJECT: "The AI grant lifecycle (expiry/revoke) rejected this.",
    AI_POST_REVOKE_ACCESS_REJECT: "AI access after revoke is blocked.",
    AI_HIGHSEC_ROTATION_REQUIRED: "High-security rooms require a key rotation first.",
    ENVELOPE_REJECT: "The message envelope was rejected.",
    ROOM_EPOCH_REJECT: "The room epoch was rejected.",
  },
};

export function explainDecision(
  view: Pick<PlatformDecisionView, "source" | "reason_label" | "accepted">,
  source?: string,
): string {
  const key = source ?? view.source;
  const table = (Object.hasOwn(DECISION_EXPLANATIONS, key) ? DECISION_EXPLANATIONS[key] : undefined) ?? {};
  const sentence = Object.hasOwn(table, view.reason_label) ? table[view.reason_label] : undefined;
  return sentence ?? (view.accepted ? "Decision accepted." : "Decision rejected by the gate.");
}

export type DecisionFlag =
  | "can_open_message_ui"
  | "can_start_sync"
  | "can_send"
  | "can_receive"
  | "can_persist_ciphertext"
  | "requires_sync"
  | "requires_recovery"
  | "requires_client_retry"
  | "requires_user_action";

export interface FlagLabel {
  flag: DecisionFlag;
  label: string;
  kind: "permission" | "requirement";
}

export const DECISION_FLAG_LABELS: readonly FlagLabel[] = [
  { flag: "can_open_message_ui", label: "Message UI may open", kind: "permission" },
  { flag: "can_start_sync", label: "Background sync allowed", kind: "permission" },
  { flag: "can_send", label: "Sending allowed", kind: "permission" },
  { flag: "can_receive", label: "Receiving allowed", kind: "permission" },
  { flag: "can_persist_ciphertext", label: "Ciphertext will persist", kind: "permission" },
  { flag: "requires_sync", label: "Needs sync", kind: "requirement" },
  { flag: "requires_recovery", label: "Needs recovery", kind: "requirement" },
  { flag: "requires_client_retry", label: "Needs retry", kind: "requirement" },
  { flag: "requires_user_action", label: "Needs your confirmation", kind: "requirement" },
];

// The tone of a raised flag: permissions ok, requirements warn.
export function raisedFlagTone(flag: string): Tone {
  return flag.startsWith("requires_") ? "warn" : "ok";
}

export interface TrustState {
  state: "trusted" | "sendable_not_full" | "unverified" | "rejected" | "stale";
  tone: Tone;
  label: string;
  sub: string;
}

export const TRUST_STATES: readonly TrustState[] = [
  { state: "trusted", tone: "ok", label: "Verified", sub: "safety number matched" },
  { state: "sendable_not_full", tone: "warn", label: "Sendable", sub: "one key not fully verified" },
  { state: "unverified", tone: "warn", label: "New device", sub: "first-use pending" },
  { state: "rejected", tone: "bad", label: "Key change", sub: "unconfirmed - send blocked" },
  { state: "stale", tone: "bad", label: "Key stale", sub: "rehandshake required" },
];

export interface AiState {
  state: "granted" | "absent" | "revoked" | "expired";
  label: string;
  sub: string;
  tone: Tone;
}

export const AI_STATES: readonly AiState[] = [
  { state: "granted", label: "Orvalin AI", sub: "scoped / read-only / 24h", tone: "ai" },
  { state: "absent", label: "AI off", sub: "no grant in this room", tone: "muted" },
  { state: "revoked", label: "AI revoked", sub: "access removed", tone: "bad" },
  { state: "expired", label: "AI expired", sub: "grant lapsed", tone: "muted" },
];

export const DEMO_PEOPLE: Readonly<Record<string, Person>> = {
  me: { id: "me", name: "You", short: "YOU", hue: 220 },
  mira: { id: "mira", name: "Mira Okafor", short: "MO", hue: 16 },
  teo: { id: "teo", name: "Teo Lindqvist", short: "TL", hue: 152 },
  ai: { id: "ai", name: "Orvalin AI", short: "AI", hue: 268, isAi: true },
};

// The author of a demo message whose author is not in DEMO_PEOPLE.
export const DEMO_FALLBACK_AUTHOR = "mira";

export const DEMO_REASON_CODES: Readonly<Record<string, number>> = {
  ACCEPTED: 0,
  ORDERING_GAP: 10,
  REPLAY_DETECTED: 11,
  SENDER_TRUST_REJECTED: 12,
  SYNC_INCOMPLETE: 18,
  RECOVERY_REQUIRED: 19,
  RECIPIENT_TRUST_REJECTED: 20,
  TOFU_PENDING: 21,
  KEY_STALE: 22,
  AI_GRANT_ABSENT: 30,
  AI_GRANT_REVOKED: 31,
  AI_GRANT_EXPIRED: 32,
};

export interface PolicyRecord {
  name: string;
  displayName: string;
  role: string;
  componentPolicies: readonly string[];
  productionRuntime: string;
  sourceHashShort: string;
  vectorHashShort: string;
  vectorFileCount: number;
}

// Where every policy runs in production: the native core's mirror of it.
const PRODUCTION_RUNTIME = "orvalin-core (native policy mirror)";

function policy(
  name: string,
  displayName: string,
  role: string,
  componentPolicies: readonly string[],
  vectorFileCount: number,
  sourceHashShort: string,
  vectorHashShort: string,
): PolicyRecord {
  return {
    name,
    displayName,
    role,
    componentPolicies,
    productionRuntime: PRODUCTION_RUNTIME,
    sourceHashShort,
    vectorHashShort,
    vectorFileCount,
  };
}

export const POLICY_REGISTRY: readonly PolicyRecord[] = [
  policy("bootstrap_decide", "Client bootstrap", "client bootstrap and startup gate", [], 29, "3f9a1c07be42", "a41d09e7c3b5"),
  policy("outbound_decide", "Outbound send", "client outbound send gate", [], 16, "8c02d5e61f9b", "5be7a0c2d894"),
  policy("receive_decide", "Client receive", "client receive gate", [], 19, "d17b4e80a2c6", "0e93c6b5f718"),
  policy(
    "policy_pipeline",
    "Policy pipeline",
    "component policy composition",
    ["envelope", "room_epoch", "ai_grant", "ai_grant_lifecycle"],
    15,
    "6a5f2b9d0e13",
    "c8d4e1a7b260",
  ),
  policy("envelope", "Envelope", "message envelope and downgrade gate", [], 12, "b2e80c4f7a95", "71f3a9d0e6c2"),
  policy("room_epoch", "Room epoch", "room epoch and membership state gate", [], 19, "4d1c7a3e9f08", "e25b8f61c0d7"),
  policy("ai_grant", "AI grant", "AI principal scope gate", [], 20, "9e6b03d8c5a1", "3ac7e2f45b90"),
  policy("ai_grant_lifecycle", "AI grant lifecycle", "AI grant expiry and revoke gate", [], 15, "f08a5c2e7d46", "86d1b4a93e0f"),
];

export const SOURCE_POLICIES: Readonly<Record<string, string>> = {
  client_bootstrap: "bootstrap_decide",
  client_policy: "policy_pipeline",
  client_receive: "receive_decide",
  outbound_send: "outbound_decide",
  policy_pipeline: "policy_pipeline",
};

const byName = (name: string) => POLICY_REGISTRY.find((p) => p.name === name);

export function policyForSource(source: string): PolicyRecord | undefined {
  const name = Object.hasOwn(SOURCE_POLICIES, source) ? SOURCE_POLICIES[source] : undefined;
  return name === undefined ? undefined : byName(name);
}

export function componentsOf(name: string): PolicyRecord[] {
  const record = byName(name);
  if (!record) return [];
  return record.componentPolicies.map(byName).filter((p): p is PolicyRecord => p !== undefined);
}
