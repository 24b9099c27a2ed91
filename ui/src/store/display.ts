// Display records and short forms of ids.

import type { ChatMessage, NoticeKind, PlatformDecisionView } from "../client/types";
import { initials } from "../text/graphemes";
import type { OutgoingText } from "./outbox";

export interface Person {
  id: string;
  name: string;
  short: string;
  hue: number;
  isAi?: boolean;
  avatar?: string;
  color?: string;
}

export const mePerson: Person = { id: "me", name: "You", short: "YOU", hue: 220 };

export type MessageStatus = "sending" | "read" | "delivered" | "sent" | "failed";

export interface DisplayMessage {
  id: number;
  kind: "outgoing" | "incoming";
  author: "me" | "peer";
  text: string;
  ts: number;
  status?: MessageStatus;
  att?: { name: string; mime: string; data_b64: string; ref?: string };
  fromId?: string;
  // Written by the account itself: drawn as its notice, never as the contact's words.
  notice?: NoticeKind;
  decision: { reason_label: "ACCEPTED" };
  // A text the host has not taken yet: its key in the store's queue, and for a failed one
  // why it did not go out.
  local?: number;
  error?: string;
}

// Messages without a time are dated from the moment this code was loaded, in seq order.
const LOADED_AT = Date.now();

export function shortId(id: string): string {
  return id.length > 12 ? `${id.slice(0, 6)}…${id.slice(-4)}` : id;
}

export function compactId(id: string): string {
  return id.length > 16 ? `${id.slice(0, 6)}…${id.slice(-4)}` : id;
}

export function hueFor(id: string): number {
  if (id === "") return 0;
  const value = parseInt(id.slice(0, 2), 16);
  return Math.round(((Number.isNaN(value) ? 0 : value) / 255) * 360);
}

export function personFor(id: string, alias?: string | null, groupName?: string | null): Person {
  const name = groupName
    ? groupName
    : alias
      ? "@" + alias
      : `${id.slice(0, 6)}…${id.slice(-4)}`;
  const short = initials(groupName || alias || id);
  return { id, name, short, hue: hueFor(id) };
}

export function senderPerson(id: string, aliases: Record<string, string>): Person {
  const alias = aliases[id];
  return {
    id,
    name: alias ? "@" + alias : compactId(id),
    short: initials(alias || id),
    hue: hueFor(id),
  };
}

function statusOf(m: ChatMessage): MessageStatus {
  if (m.pending) return "sending";
  if (m.read) return "read";
  if (m.delivered) return "delivered";
  return "sent";
}

// One object for every record: a long history holds a display record per message.
const ACCEPTED: DisplayMessage["decision"] = Object.freeze({ reason_label: "ACCEPTED" });

export function toDisplayMessage(m: ChatMessage): DisplayMessage {
  const out: DisplayMessage = {
    id: m.seq,
    kind: m.direction === "outgoing" ? "outgoing" : "incoming",
    author: m.direction === "outgoing" ? "me" : "peer",
    text: m.text,
    ts: m.ts > 0 ? m.ts * 1000 : LOADED_AT + m.seq * 1000,
    decision: ACCEPTED,
  };
  if (out.kind === "outgoing") out.status = statusOf(m);
  if (m.att) out.att = m.att;
  if (m.from) out.fromId = m.from;
  if (m.notice) out.notice = m.notice;
  return out;
}

// The thread's row of a text still in the queue: below every logged message, by negative id.
export function toPendingMessage(o: OutgoingText): DisplayMessage {
  const out: DisplayMessage = {
    id: -o.key,
    kind: "outgoing",
    author: "me",
    text: o.text,
    ts: o.at,
    // A held text is not sent either, and says what it waits for.
    status: o.state === "failed" || o.state === "held" ? "failed" : o.state === "sent" ? "sent" : "sending",
    decision: ACCEPTED,
    local: o.key,
  };
  if (o.error !== undefined) out.error = o.error;
  return out;
}

export function loadedAtForTests(): number {
  return LOADED_AT;
}

export const pendingDecisionView: PlatformDecisionView = {
  source: "outbound_send",
  accepted: false,
  reason_code: -1,
  reason_label: "DECISION_PENDING",
  requires_client_retry: true,
  can_open_message_ui: false,
  can_start_sync: false,
  can_send: false,
  can_receive: false,
  can_persist_ciphertext: false,
  requires_sync: false,
  requires_recovery: false,
  requires_user_action: false,
};
