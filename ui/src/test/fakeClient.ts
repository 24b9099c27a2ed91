// A MessagingClient whose every method is a mock with a harmless default answer, and
// small builders for the records the controller answers.

import { vi } from "vitest";

import { defaultFlags } from "../client/client";
import type {
  ChatMessage,
  ConversationFlags,
  ConversationSummary,
  DecisionViews,
  MessagingClient,
  PageRequest,
} from "../client/types";

export const ME = "a".repeat(64);
export const BOB = "b".repeat(64);
export const CAROL = "c".repeat(64);
export const GROUP = "d".repeat(64);

let seq = 0;
export function message(peer: string, text: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    direction: "incoming",
    peer,
    text,
    seq: ++seq,
    ts: 1_700_000_000 + seq,
    delivered: false,
    pending: false,
    read: false,
    att: null,
    digest: "",
    from: null,
    ...extra,
  };
}

export const acceptedViews = (): DecisionViews => {
  const v = (source: string) => ({
    accepted: true,
    can_open_message_ui: true,
    can_start_sync: true,
    can_send: true,
    can_receive: true,
    can_persist_ciphertext: true,
    requires_sync: false,
    requires_recovery: false,
    requires_client_retry: false,
    requires_user_action: false,
    source,
    reason_label: "ACCEPTED",
    reason_code: 0,
  });
  return { bootstrap: v("client_bootstrap"), outbound: v("outbound_send"), receive: v("client_receive") };
};

export function flags(extra: Partial<ConversationFlags> = {}): ConversationFlags {
  return { ...structuredClone(defaultFlags), ...extra };
}

export type FakeClient = { [K in keyof MessagingClient]: ReturnType<typeof vi.fn> & MessagingClient[K] };

// A page of `all` (one conversation, oldest first) as the host answers it.
export function pageOf(all: readonly ChatMessage[], page: PageRequest) {
  const before = all.filter((m) => page.before === undefined || m.seq < page.before);
  const messages =
    page.from !== undefined ? before.filter((m) => m.seq >= (page.from as number)) : before.slice(-(page.limit ?? 50));
  const first = messages[0];
  return { messages, more: first !== undefined ? all.some((m) => m.seq < first.seq) : false, unreadable: [] };
}

// The conversation list of a log as the host answers it.
export function summariesOf(log: readonly ChatMessage[], seen: Record<string, number>): ConversationSummary[] {
  const by = new Map<string, ConversationSummary>();
  for (const m of log) {
    const c = by.get(m.peer) ?? { peer: m.peer, first: m.seq, last: m, unread: 0 };
    by.delete(m.peer);
    c.last = m;
    if (m.direction === "incoming" && m.seq > (seen[m.peer] ?? 0)) c.unread++;
    by.set(m.peer, c);
  }
  return [...by.values()];
}

// Pages and the conversation list are answered from the `history` and `log` mocks, so a
// test sets what the host holds in one place.
export function fakeClient(): FakeClient {
  const unit = () => vi.fn(async () => undefined);
  const c = {
    historyPage: vi.fn(async (peer: string, page: PageRequest) =>
      pageOf((await c.history(peer)) as ChatMessage[], page),
    ),
    conversations: vi.fn(async (seen: Record<string, number>) =>
      summariesOf((await c.log()) as ChatMessage[], seen),
    ),
    file: vi.fn(async () => ({ name: "f", mime: "application/octet-stream", data_b64: "" })),
    accountId: vi.fn(async () => ME),
    publishSelf: unit(),
    addContact: unit(),
    canSend: vi.fn(async () => true),
    send: unit(),
    poll: vi.fn(async () => ({ messages: [], updated: [] })),
    history: vi.fn(async (peer: string): Promise<ChatMessage[]> => {
      void peer;
      return [];
    }),
    log: vi.fn(async (): Promise<ChatMessage[]> => []),
    contacts: vi.fn(async () => []),
    decisions: vi.fn(async () => acceptedViews()),
    deleteConversation: unit(),
    deleteForEveryone: unit(),
    clearHistory: unit(),
    safetyNumber: vi.fn(async () => ({ digits: "1".repeat(60), grouped: "11111 ".repeat(12).trim() })),
    mute: unit(),
    unmute: unit(),
    block: unit(),
    unblock: unit(),
    conversationFlags: vi.fn(async () => flags()),
    markRead: unit(),
    setReadReceipts: unit(),
    setPinned: unit(),
    createGroup: vi.fn(async () => ({ group: GROUP })),
    groupSend: unit(),
    leaveGroup: unit(),
    setDisappearing: unit(),
    pairingCode: vi.fn(async () => ({ code: "K7Q-2MX" })),
    addByPairing: vi.fn(async () => ({ account_id: BOB })),
    claimUsername: vi.fn(async (u: string) => ({ status: "created" as const, username: u.trim().toLowerCase() })),
    addByUsername: vi.fn(async () => ({ account_id: BOB, tofu: true })),
    setVerified: unit(),
    unsetVerified: unit(),
    sendAttachment: vi.fn(async () => ({ pending: false })),
    backupExport: vi.fn(async () => ({ data_b64: "T1JWTEJBSzI=", left_out_text: null as string | null })),
    waitForDelivery: vi.fn(async () => false),
  };
  return c as unknown as FakeClient;
}

// Lets every pending promise callback run.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
