// The records of the command interface as the UI reads them. Every answer is checked
// against these shapes at the client boundary (see ./shape.ts), so views can trust them.

export type Direction = "outgoing" | "incoming";

export interface Attachment {
  name: string;
  mime: string;
  // Empty where the answer names the file by `ref` instead: its bytes are asked for with
  // "file" when it is shown.
  data_b64: string;
  ref?: string;
}

// One page of a conversation, oldest first; `more` says older messages are left.
export interface HistoryPage {
  messages: ChatMessage[];
  more: boolean;
  // Stretches of the log, by their first and last seq, where the conversation may have
  // messages that cannot be read now.
  unreadable: SeqRange[];
}

export interface SeqRange {
  first: number;
  last: number;
}

// Which page: the newest `limit` before `before` (the newest of all without it), or with
// `from` every message from that seq on.
export interface PageRequest {
  before?: number;
  from?: number;
  limit?: number;
}

// One conversation of the list as start-up reads it: its first seq, its newest message
// and how many incoming ones lie above the mark the page gave for it.
export interface ConversationSummary {
  peer: string;
  first: number;
  last: ChatMessage;
  unread: number;
}

export interface FileData {
  name: string;
  mime: string;
  data_b64: string;
}

// A message the account wrote itself, which no received text can carry; an invitation
// offers to add its inviter.
export type NoticeKind = "account" | "invitation";

export interface ChatMessage {
  direction: Direction;
  peer: string;
  text: string;
  seq: number;
  ts: number;
  delivered: boolean;
  pending: boolean;
  read: boolean;
  att: Attachment | null;
  digest: string;
  from: string | null;
  notice?: NoticeKind;
}

export interface PlatformDecisionView {
  accepted: boolean;
  can_open_message_ui: boolean;
  can_start_sync: boolean;
  can_send: boolean;
  can_receive: boolean;
  can_persist_ciphertext: boolean;
  requires_sync: boolean;
  requires_recovery: boolean;
  requires_client_retry: boolean;
  requires_user_action: boolean;
  source: string;
  reason_label: string;
  reason_code: number;
  [extra: string]: unknown;
}

export interface DecisionViews {
  bootstrap: PlatformDecisionView;
  outbound: PlatformDecisionView;
  receive: PlatformDecisionView;
}

export interface GroupView {
  name: string;
  creator: string;
  members: string[];
  pending: string[];
  ended: boolean;
}

export interface ConversationFlags {
  muted: string[];
  blocked: string[];
  verified: string[];
  pinned: string[];
  disappearing: Record<string, number>;
  aliases: Record<string, string>;
  myUsername: string | null;
  groups: Record<string, GroupView>;
  readReceipts: boolean;
}

export interface PollResult {
  messages: ChatMessage[];
  updated: string[];
  // The directory has yet to take this copy's card: others cannot start a session with it.
  cardPending?: boolean;
}

export type ClaimStatus = "created" | "already_owned" | "taken" | "rejected" | "unavailable";

// One request: "cmd" first, then the command's arguments in their documented order.
export type Request = { cmd: string } & Record<string, unknown>;

// Answers the "result" of an ok reply; fails with a MessagingError.
export type CommandTransport = (request: Request) => Promise<unknown>;

export interface MessagingClient {
  accountId(): Promise<string>;
  publishSelf(): Promise<void>;
  addContact(accountId: string): Promise<void>;
  canSend(peer: string): Promise<boolean>;
  send(peer: string, text: string): Promise<void>;
  poll(): Promise<PollResult>;
  history(peer: string): Promise<ChatMessage[]>;
  // What the window reads instead of "history": a page of the conversation, attachments
  // by reference; `known` holds records of the page shown, kept as the same objects.
  historyPage(peer: string, page: PageRequest, known?: readonly ChatMessage[]): Promise<HistoryPage>;
  // The conversation list with previews and unread counts above `seen`.
  conversations(seen: Record<string, number>): Promise<ConversationSummary[]>;
  // One attachment by the reference a page answer gave.
  file(ref: string): Promise<FileData>;
  // The whole message log; start-up finds the 1:1 conversations in it.
  log(): Promise<ChatMessage[]>;
  // The ids of every contact card the controller holds, also of those with no message yet.
  contacts(): Promise<string[]>;
  decisions(peer: string): Promise<DecisionViews>;
  deleteConversation(peer: string): Promise<void>;
  deleteForEveryone(peer: string): Promise<void>;
  clearHistory(peer: string): Promise<void>;
  safetyNumber(peer: string): Promise<{ digits: string; grouped: string }>;
  mute(peer: string): Promise<void>;
  unmute(peer: string): Promise<void>;
  block(peer: string): Promise<void>;
  unblock(peer: string): Promise<void>;
  conversationFlags(): Promise<ConversationFlags>;
  markRead(peer: string): Promise<void>;
  setReadReceipts(on: boolean): Promise<void>;
  setPinned(peer: string, on: boolean): Promise<void>;
  createGroup(name: string, members: string[]): Promise<{ group: string }>;
  groupSend(group: string, text: string): Promise<void>;
  leaveGroup(group: string): Promise<void>;
  setDisappearing(peer: string, secs: number): Promise<void>;
  pairingCode(): Promise<{ code: string }>;
  addByPairing(code: string): Promise<{ account_id: string }>;
  claimUsername(username: string): Promise<{ status: ClaimStatus; username: string }>;
  addByUsername(username: string): Promise<{ account_id: string; tofu: boolean }>;
  setVerified(peer: string): Promise<void>;
  unsetVerified(peer: string): Promise<void>;
  sendAttachment(
    peer: string,
    name: string,
    mime: string,
    dataB64: string,
  ): Promise<{ pending: boolean }>;
  // Refused while part of the account cannot be read, unless asked to leave that out;
  // `left_out_text` then says what the file lacks.
  backupExport(
    passphrase: string,
    leaveOutUnreadable?: boolean,
  ): Promise<{ data_b64: string; left_out_text: string | null }>;
  waitForDelivery(): Promise<boolean>;
}
