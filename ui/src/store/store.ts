// The one state store of the main view. Every action calls the client in a fixed order
// and folds the answers into a new state; the native side stays the truth, so what a
// conversation shows is read again after every change, as far back as it shows.

import { defaultFlags } from "../client/client";
import { MessagingError, REPLACED_TEXT, errorText, isMessagingError, isReplaced } from "../client/errors";
import type {
  ChatMessage,
  ConversationFlags,
  ConversationSummary,
  DecisionViews,
  FileData,
  GroupView,
  MessagingClient,
  PlatformDecisionView,
  SeqRange,
} from "../client/types";
import { extractAccountId } from "../links/links";
import { notifyNewMessages } from "../links/notifications";
import { ADD_FAILURES, type AddKind, addFailureText } from "./addErrors";
import { shortId } from "./display";
import { sameItems } from "./keep";
import { HELD_TEXT, type OutgoingText, dropStoredOutboxes, noteUnsent, takeUnsent, unsentLine } from "./outbox";
import { newestSeq, readOrder, readSeen, storeOrder, storeSeen } from "./seen";

export interface Conversation {
  peer: string;
  // The newest messages of the conversation, as far back as the reader has scrolled: one
  // run of the log with nothing left out, oldest first.
  messages: ChatMessage[];
  connected: boolean;
  unread: number;
  // Older messages than the first of `messages` are left to read.
  more?: boolean;
  // The seq of its first message in the log, where start-up read it.
  first?: number;
  // Where it may have messages that cannot be read now, as the last page read said.
  unreadable?: SeqRange[];
}

// How many messages one page of a conversation brings.
export const PAGE_SIZE = 50;

export interface EventEntry {
  t: number;
  kind: "ready" | "open" | "sent" | "received";
  detail: string;
}

export type Status = "connecting" | "ready" | "error";
export type ErrorSource = "action" | "poll";

// The flag fields are those of the last "conversation_flags" answer, then kept up to date
// by the actions.
export interface MessagingState extends ConversationFlags {
  accountId: string | null;
  // The ids whose contact card the controller holds, as last read or changed here.
  contacts: string[];
  status: Status;
  error: string | null;
  errorSource?: ErrorSource;
  // Another copy of the account runs it now: this one neither receives nor sends, and its
  // history is only read.
  replaced: boolean;
  // The last add's failure, said at the add box or the start screen it came from.
  addError: string | null;
  // What the user sent that the host has not shown in a history yet, in the order sent.
  outgoing: OutgoingText[];
  conversations: Conversation[];
  // Start-up has not read the conversation list yet.
  listLoading: boolean;
  activePeer: string | null;
  busy: boolean;
  events: EventEntry[];
  activeDecisions: DecisionViews | null;
}

export const MAX_EVENTS = 40;

export { defaultFlags };

export function initialState(): MessagingState {
  return {
    accountId: null,
    contacts: [],
    status: "connecting",
    error: null,
    replaced: false,
    addError: null,
    outgoing: [],
    conversations: [],
    listLoading: true,
    activePeer: null,
    busy: false,
    events: [],
    activeDecisions: null,
    ...structuredClone(defaultFlags),
  };
}

export interface MessagingStore {
  getState(): MessagingState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  addPeer(input: string): Promise<void>;
  // An add from a start or deep link: held until the own account id is known, so that the
  // own link is recognised as such.
  addFromLink(id: string): Promise<void>;
  setActive(peer: string): void;
  // Reads the page before the oldest message shown of the conversation.
  loadOlder(peer: string): Promise<void>;
  // One attachment's data by the reference its message carries.
  fetchFile(ref: string): Promise<FileData>;
  // Queues the text for the open conversation at once; answers whether the host took it.
  // On false it was refused before queuing (empty, too long, nothing open) or failed, and
  // its entry in `outgoing` says why.
  send(text: string): Promise<boolean>;
  // A failed text, and those held behind it, are queued again where they were written.
  retry(key: number): void;
  // A failed or held text is given up (to be edited in the composer); what waited behind
  // a failed one goes out.
  discard(key: number): void;
  poll(): Promise<void>;
  deleteConversation(peer: string): Promise<void>;
  deleteForEveryone(peer: string): Promise<void>;
  clearHistory(peer: string): Promise<void>;
  safetyNumber(peer: string): Promise<{ digits: string; grouped: string } | null>;
  mute(peer: string): Promise<void>;
  unmute(peer: string): Promise<void>;
  block(peer: string): Promise<void>;
  unblock(peer: string): Promise<void>;
  setDisappearing(peer: string, secs: number): Promise<void>;
  pairingCode(): Promise<{ code: string }>;
  addByPairing(code: string): Promise<{ account_id: string }>;
  claimUsername(username: string): Promise<{ status: string; username: string }>;
  addByUsername(username: string): Promise<{ account_id: string; tofu: boolean }>;
  setVerified(peer: string, on: boolean): Promise<void>;
  // To `peer`, by default the open conversation.
  sendAttachment(name: string, mime: string, dataB64: string, peer?: string): Promise<void>;
  // The file's base64 and, when part of the account could not be read and the user chose to
  // leave it out, what it lacks.
  backupExport(passphrase: string, leaveOutUnreadable?: boolean): Promise<{ data: string; leftOut: string | null }>;
  markRead(peer: string): Promise<void>;
  setReadReceipts(on: boolean): Promise<void>;
  setPinned(peer: string, on: boolean): Promise<void>;
  createGroup(name: string, members: string[]): Promise<{ group: string }>;
  leaveGroup(group: string): Promise<void>;
}

// The most UTF-8 bytes of text one message carries: what one envelope holds, less what
// sealing adds around the text. A group message travels as base64 inside a message of
// its own, so it carries less.
export const MAX_TEXT_BYTES = 780_000;
export const MAX_GROUP_TEXT_BYTES = 580_000;

const utf8 = new TextEncoder();
const figures = (n: number) => n.toLocaleString("en-US");

// The refusal of a text too long for one message, or null when it fits.
export function textTooLong(text: string, group: boolean): string | null {
  const limit = group ? MAX_GROUP_TEXT_BYTES : MAX_TEXT_BYTES;
  // No character takes more than three bytes per UTF-16 unit: short texts need no count.
  if (text.length * 3 <= limit) return null;
  const bytes = utf8.encode(text).length;
  if (bytes <= limit) return null;
  return (
    `This message is too long to send: it is ${figures(bytes)} bytes, and one message carries at most ` +
    `${figures(limit)} bytes of text. Shorten it, or send it as a file.`
  );
}

export const TEXTS = {
  invalidId: "Enter a valid account id or invite link.",
  ownId: ADD_FAILURES.ownId,
  ownLink: "That invite link is your own — send it to the person who should add you.",
  emptyCode: "Enter a pairing code.",
  ownCode: ADD_FAILURES.ownCode,
  emptyUsername: "Enter a username.",
  ownUsername: ADD_FAILURES.ownUsername,
  noConversation: "Open a conversation first.",
} as const;

const withId = (list: string[], id: string) => (list.includes(id) ? list : [...list, id]);
const withoutId = (list: string[], id: string) => list.filter((x) => x !== id);

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([k]) => k !== key));
}

// Whether a poll brought group traffic, so the group views must be refreshed.
function touchesGroups(
  updated: string[],
  messages: ChatMessage[],
  groups: Record<string, GroupView>,
): boolean {
  return (
    updated.some((id) => id in groups) ||
    messages.some((m) => m.peer in groups || m.from !== null || m.notice !== undefined)
  );
}

// The timers of `updated` as the controller has them now; every other entry kept.
function withTimers(current: Record<string, number>, flags: ConversationFlags, updated: string[]) {
  const kept = Object.entries(current).filter(([id]) => !updated.includes(id));
  const fresh = updated.flatMap((id) => {
    const secs = flags.disappearing[id];
    return secs === undefined ? [] : [[id, secs] as const];
  });
  return Object.fromEntries([...kept, ...fresh]);
}

function sameView(a: PlatformDecisionView, b: PlatformDecisionView): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

function sameDecisions(a: DecisionViews | null, b: DecisionViews): boolean {
  return a !== null && sameView(a.bootstrap, b.bootstrap) && sameView(a.outbound, b.outbound) && sameView(a.receive, b.receive);
}

// A conversation's window as a page answer leaves it.
interface ShownWindow {
  messages: ChatMessage[];
  more: boolean;
  unreadable: SeqRange[] | undefined;
}

// What a page says cannot be read now, as the conversation keeps it: nothing while there is
// nothing, and the object shown while it says the same, so nothing is drawn again for it.
function keptRanges(shown: SeqRange[] | undefined, answer: SeqRange[]): SeqRange[] | undefined {
  if (answer.length === 0) return undefined;
  const same =
    shown !== undefined &&
    shown.length === answer.length &&
    shown.every((r, i) => r.first === answer[i]?.first && r.last === answer[i]?.last);
  return same ? shown : answer;
}

function windowHasFocus(): boolean {
  return typeof document !== "undefined" && document.hasFocus();
}

export function createMessagingStore(client: MessagingClient): MessagingStore {
  let state = initialState();
  const listeners: Array<() => void> = [];
  let polling = false;
  // Reloads a failed cycle still owed, with the number of new messages each one carries;
  // the next cycle does them first.
  let owed = new Map<string, number>();
  // Every history request gets a ticket; an answer older than the one shown is dropped.
  let tickets = 0;
  const shownTicket = new Map<string, number>();

  // The list keeps each conversation where it first appeared, and this web view keeps that
  // order so that a reload shows it again. `keptOrder` is the order last kept, null until
  // start-up has put the reloaded conversations back in it.
  let keptOrder: string | null = null;
  const keepOrder = () => {
    if (keptOrder === null || state.accountId === null) return;
    const peers = state.conversations.map((c) => c.peer);
    const joined = peers.join(" ");
    if (joined === keptOrder) return;
    keptOrder = joined;
    storeOrder(state.accountId, peers);
  };

  const set = (fields: (s: MessagingState) => Partial<MessagingState>) => {
    const before = state.conversations;
    const outgoingBefore = state.outgoing;
    state = { ...state, ...fields(state) };
    if (state.conversations !== before) keepOrder();
    // A reload can then say how many texts it could not keep.
    if (state.outgoing !== outgoingBefore) noteUnsent(state.outgoing.filter((o) => o.state !== "sent").length);
    for (const listener of [...listeners]) listener();
  };

  const record = (error: unknown) =>
    set((s) => ({ error: errorText(error), errorSource: "action", replaced: s.replaced || isReplaced(error) }));

  // The status follows what still keeps this copy from being reached: start-up not done, a
  // card the directory has not taken (the polls retry it), a failing receive.
  let startedUp = false;
  let cardPending = false;
  let receiveFailing = false;
  const unreached = () => !startedUp || cardPending || receiveFailing || state.replaced;
  const cardPublished = (s: MessagingState) => addEvent(s, "ready", "session ready · card published");

  // Settled once "account_id" has answered (or start-up failed before it did).
  let accountKnown = () => {};
  const accountAnswered = new Promise<void>((resolve) => (accountKnown = resolve));

  // A failed add in words of what went wrong; the controller's own text when none fits.
  const addFailure = (kind: AddKind, input: string, error: unknown) =>
    isMessagingError(error) ? new MessagingError(addFailureText(kind, input, error.message)) : error;

  // Reads the contact list again; a controller that cannot answer leaves it as it was.
  const reloadContacts = async () => {
    try {
      const contacts = await client.contacts();
      set(() => ({ contacts }));
    } catch {
      // Kept: the list is only refreshed, never emptied, by a failed read.
    }
  };

  const addEvent = (s: MessagingState, kind: EventEntry["kind"], detail: string) =>
    [{ t: Date.now(), kind, detail }, ...s.events].slice(0, MAX_EVENTS);

  // The conversation list with `peer` changed by `patch` (appended when it is new).
  const upsert = (
    s: MessagingState,
    peer: string,
    patch: (c: Conversation) => Partial<Conversation>,
  ): Conversation[] => {
    const at = s.conversations.findIndex((c) => c.peer === peer);
    const base: Conversation = s.conversations[at] ?? {
      peer,
      messages: [],
      connected: false,
      unread: 0,
    };
    const next = { ...base, ...patch(base) };
    if (at < 0) return [...s.conversations, next];
    const list = [...s.conversations];
    list[at] = next;
    return list;
  };

  const hasConversation = (peer: string) => state.conversations.some((c) => c.peer === peer);

  // The seen marks of the account, once start-up has read them.
  let seen: Record<string, number> | null = null;
  // The conversation is shown: all it holds now is seen.
  const markSeen = (peer: string) => {
    const conversation = state.conversations.find((c) => c.peer === peer);
    if (seen === null || state.accountId === null || conversation === undefined) return;
    const seq = newestSeq(conversation.messages);
    if (seen[peer] === seq) return;
    seen = { ...seen, [peer]: seq };
    storeSeen(state.accountId, seen);
  };
  // The kept order first; a conversation it does not hold (one kept by another browser,
  // or from before the order was kept) follows by its first message in the log, and one
  // with no message yet comes last.
  const inKeptOrder = (account: string, conversations: readonly Conversation[]) => {
    const rank = new Map(readOrder(account).map((peer, i) => [peer, i]));
    const keys = (c: Conversation) => [rank.get(c.peer) ?? Infinity, c.first ?? c.messages[0]?.seq ?? Infinity] as const;
    const before = (x: number, y: number) => (x === y ? 0 : x < y ? -1 : 1);
    return [...conversations].sort((a, b) => {
      const [ra, fa] = keys(a);
      const [rb, fb] = keys(b);
      return before(ra, rb) || before(fa, fb);
    });
  };
  const restoreOrder = (account: string) => {
    set((s) => ({ conversations: inKeptOrder(account, s.conversations) }));
    keptOrder = "";
    keepOrder();
  };
  // The marks kept before, or (on the first start that keeps them) the newest of every
  // conversation: what was shown then is taken as seen.
  const restoreSeen = (account: string, summaries: readonly ConversationSummary[]) => {
    const stored = readSeen(account);
    const marks = stored ?? Object.fromEntries(summaries.map((c) => [c.peer, c.last.seq]));
    seen = marks;
    if (stored === null) storeSeen(account, marks);
    return stored !== null;
  };

  // The window of `peer` read again, or null when a newer answer for it was already shown:
  // the newest page while it shows less than one, else every message from the first it
  // shows on, so a change costs what is shown, not the conversation. Attachments come by
  // reference. An answer of the very records shown is the list shown, so nothing derived
  // from it is redone.
  const fetchHistory = async (peer: string): Promise<ShownWindow | null> => {
    const ticket = ++tickets;
    const held = state.conversations.find((c) => c.peer === peer)?.messages ?? [];
    const from = held.length >= PAGE_SIZE ? held[0]?.seq : undefined;
    const answer = await client.historyPage(peer, from !== undefined ? { from } : { limit: PAGE_SIZE }, held);
    if ((shownTicket.get(peer) ?? 0) > ticket) return null;
    shownTicket.set(peer, ticket);
    const now = state.conversations.find((c) => c.peer === peer);
    const shown = now?.messages ?? [];
    // A page read back meanwhile stays in front of the window it joins. (A newest page may
    // not join what was shown before it, so it stands alone.)
    const older = from !== undefined && answer.more ? shown.filter((m) => m.seq < from) : [];
    const messages = older.length > 0 ? [...older, ...answer.messages] : answer.messages;
    const more = older.length > 0 ? (now?.more ?? answer.more) : answer.more;
    return { messages: sameItems(shown, messages) ? shown : messages, more, unreadable: keptRanges(now?.unreadable, answer.unreadable) };
  };
  const olderLoading = new Set<string>();

  // `fresh` is null when the answer was stale: the conversation keeps what it shows.
  const messagesPatch = (fresh: ShownWindow | null) =>
    fresh ? { messages: fresh.messages, more: fresh.more, unreadable: fresh.unreadable } : {};

  // Every message in the open conversation asks for its decisions again; an answer equal
  // to the one shown leaves the state as it is, so nothing is drawn again for it.
  const loadDecisions = (peer: string) => {
    client.decisions(peer).then(
      (views) => {
        if (state.activePeer === peer && !sameDecisions(state.activeDecisions, views))
          set(() => ({ activeDecisions: views }));
      },
      () => {},
    );
  };

  // Opening a conversation after an add: connected, its history, unread 0, made active.
  const openAdded = async (peer: string, event: string) => {
    const fresh = await fetchHistory(peer);
    set((s) => ({
      conversations: upsert(s, peer, () => ({ connected: true, unread: 0, ...messagesPatch(fresh) })),
      activePeer: peer,
      activeDecisions: null,
      events: addEvent(s, "open", event),
    }));
    markSeen(peer);
    loadDecisions(peer);
  };

  const removeConversation = (peer: string) =>
    set((s) => ({
      conversations: s.conversations.filter((c) => c.peer !== peer),
      outgoing: s.outgoing.filter((o) => o.peer !== peer),
      ...(s.activePeer === peer ? { activePeer: null, activeDecisions: null } : {}),
    }));

  // An add that starts replaces what an earlier one left: one add message at a time.
  const clearAddError = () => {
    if (state.addError !== null) set(() => ({ addError: null }));
  };
  const addFailed = (error: unknown) => set(() => ({ addError: errorText(error) }));

  // Runs a recorded action: its failure goes into `error`.
  const recorded = async (body: () => Promise<void>) => {
    try {
      await body();
    } catch (error) {
      record(error);
    }
  };

  // ---- Sending: one queue, in order, one text at a time ----
  let outgoingKeys = 0;
  const waiting = new Map<number, (taken: boolean) => void>();
  const settle = (key: number, taken: boolean) => {
    waiting.get(key)?.(taken);
    waiting.delete(key);
  };
  const changeOutgoing = (key: number, patch: Partial<OutgoingText>) =>
    set((s) => ({ outgoing: s.outgoing.map((o) => (o.key === key ? { ...o, ...patch } : o)) }));
  // A history of `peer` now holds what the host took for it.
  const shownNow = (list: OutgoingText[], peer: string) =>
    list.some((o) => o.peer === peer && o.state === "sent")
      ? list.filter((o) => o.peer !== peer || o.state !== "sent")
      : list;
  // Conversations being deleted: nothing more goes to them, and nothing brings them back.
  const closing = new Set<string>();
  // The text the host is taking now, until its answer is in.
  let inFlight: { peer: string; done: Promise<void> } | null = null;
  const stuck = (o: OutgoingText) => o.state === "failed" || o.state === "held";
  // Every text of `peer` waiting to go out becomes held; each one held is answered.
  const holdBehind = (peer: string) => {
    const held = state.outgoing.filter((o) => o.peer === peer && o.state === "queued");
    if (held.length === 0) return;
    set((s) => ({
      outgoing: s.outgoing.map((o) => (o.peer === peer && o.state === "queued" ? { ...o, state: "held" as const, error: HELD_TEXT } : o)),
    }));
    for (const o of held) settle(o.key, false);
  };
  // `peer`'s texts from `from` on, failed or held, are queued again in place.
  const requeue = (peer: string, from: number) =>
    set((s) => ({
      outgoing: s.outgoing.map((o, i) => {
        if (i < from || o.peer !== peer || !stuck(o)) return o;
        const again: OutgoingText = { ...o, state: "queued" };
        delete again.error;
        return again;
      }),
    }));

  const deliver = async (entry: OutgoingText) => {
    const { key, peer, text } = entry;
    changeOutgoing(key, { state: "sending" });
    try {
      if (peer in state.groups) await client.groupSend(peer, text);
      else await client.send(peer, text);
    } catch (error) {
      changeOutgoing(key, { state: "failed", error: errorText(error) });
      settle(key, false);
      // What was written after it waits for it, so that nothing overtakes it.
      holdBehind(peer);
      return;
    }
    // Taken: no longer kept here; the thread shows it from the history from now on.
    changeOutgoing(key, { state: "sent" });
    try {
      const fresh = closing.has(peer) ? null : await fetchHistory(peer);
      // A conversation deleted meanwhile is not made again.
      if (fresh !== null && !closing.has(peer) && hasConversation(peer)) {
        set((s) => ({
          conversations: upsert(s, peer, () => messagesPatch(fresh)),
          outgoing: shownNow(s.outgoing, peer),
          events: addEvent(s, "sent", "→ " + shortId(peer)),
        }));
        loadDecisions(peer);
      }
    } catch {
      // Shown as sent until the next cycle reloads the conversation.
      owed.set(peer, owed.get(peer) ?? 0);
    }
    settle(key, true);
  };

  let sending = false;
  const nextQueued = () => state.outgoing.find((o) => o.state === "queued" && !closing.has(o.peer));
  const pump = async () => {
    if (sending) return;
    sending = true;
    try {
      for (let next = nextQueued(); next; next = nextQueued()) {
        const done = deliver(next);
        inFlight = { peer: next.peer, done };
        await done;
        inFlight = null;
      }
    } finally {
      sending = false;
    }
  };

  const queue = (peer: string, text: string, at: number): OutgoingText => {
    // Behind a text of the same conversation that did not go out, it waits for that one.
    const held = state.outgoing.some((o) => o.peer === peer && stuck(o));
    const entry: OutgoingText = held
      ? { key: ++outgoingKeys, peer, text, at, state: "held", error: HELD_TEXT }
      : { key: ++outgoingKeys, peer, text, at, state: "queued" };
    set((s) => ({ outgoing: [...s.outgoing, entry] }));
    return entry;
  };

  // Nothing more is sent to `peer`; a text the host is taking now is let finish first, so
  // that the deletion covers it.
  const stopSendingTo = async (peer: string) => {
    closing.add(peer);
    for (const o of state.outgoing) if (o.peer === peer && o.state !== "sending") settle(o.key, false);
    set((s) => ({ outgoing: s.outgoing.filter((o) => o.peer !== peer || o.state === "sending") }));
    if (inFlight?.peer === peer) await inFlight.done;
  };
  const closingWhile = async (peer: string, body: () => Promise<void>) => {
    await stopSendingTo(peer);
    try {
      await body();
    } finally {
      closing.delete(peer);
      void pump();
    }
  };

  // The conversation list as start-up read it, with previews and unread counts; shown in
  // the kept order already, which is kept again once every contact is in.
  const showList = (accountId: string, summaries: readonly ConversationSummary[]) => {
    const marked = restoreSeen(accountId, summaries);
    set((s) => {
      let conversations = s.conversations;
      for (const c of summaries) {
        if (conversations.some((x) => x.peer === c.peer)) continue;
        const group = c.peer in s.groups;
        conversations = upsert({ ...s, conversations }, c.peer, () => ({
          messages: [c.last],
          more: c.first !== c.last.seq,
          first: c.first,
          connected: group,
          unread: marked && c.peer !== s.activePeer ? c.unread : 0,
        }));
      }
      for (const group of Object.keys(s.groups))
        conversations = upsert({ ...s, conversations }, group, () => ({ connected: true }));
      return { conversations: inKeptOrder(accountId, conversations), listLoading: false };
    });
  };

  const startUp = async () => {
    dropStoredOutboxes();
    const lost = takeUnsent();
    set(() => ({ status: "connecting", error: null }));
    try {
      const accountId = await client.accountId();
      // The id is local: shown even when the relay cannot take the card, so an unreachable
      // relay does not leave the identity card at "loading…".
      set(() => ({ accountId }));
      accountKnown();
      // The list is local and comes first, with previews and unread counts, also while the
      // relay is slow or out of reach; a conversation's pages are read when it is shown.
      let flags: ConversationFlags;
      try {
        flags = await client.conversationFlags();
      } catch {
        flags = structuredClone(defaultFlags);
      }
      set(() => ({ ...flags }));
      const stored = readSeen(accountId);
      // A list that cannot be read fails start-up, once the card had its chance to go out.
      const summaries = await client.conversations(stored ?? {}).then(
        (list) => ({ list }),
        (error: unknown) => ({ list: [] as ConversationSummary[], error }),
      );
      if (!("error" in summaries)) showList(accountId, summaries.list);
      // A copy that another copy replaced still shows its history, and why nothing moves.
      // A card the relay could not take is retried by the polls; the rest of start-up is
      // local and goes on.
      const card = await client.publishSelf().then(
        () => "published" as const,
        (error: unknown) => {
          if (isReplaced(error)) return "replaced" as const;
          cardPending = true;
          set(() => ({ error: errorText(error), errorSource: "poll" }));
          return "pending" as const;
        },
      );
      if ("error" in summaries) throw summaries.error;
      const replaced = card === "replaced";
      startedUp = true;
      set(() => ({
        accountId,
        status: replaced || unreached() ? "error" : "ready",
        ...(replaced ? { replaced, error: REPLACED_TEXT, errorSource: "poll" as const } : {}),
      }));
      for (const c of summaries.list) {
        if (c.peer in state.groups) continue;
        const connected = await client.canSend(c.peer).catch(() => false);
        if (connected) set((s) => ({ conversations: upsert(s, c.peer, () => ({ connected: true })) }));
      }
      // And every contact, also one added but not yet written to: it has no message in the
      // log, but its card is held, so it can be written to.
      await reloadContacts();
      for (const peer of state.contacts)
        set((s) => ({ conversations: upsert(s, peer, () => ({ connected: true })) }));
      restoreOrder(accountId);
      // The card of a replaced copy was refused, and its session goes nowhere.
      if (card === "published") set((s) => ({ events: cardPublished(s) }));
      if (lost > 0 && state.error === null) set(() => ({ error: unsentLine(lost), errorSource: "action" }));
    } catch (error) {
      // What start-up did not bring back is not brought back by a poll either.
      startedUp = false;
      // Not the poll's to clear: a poll that gets the card out would leave "error" unsaid.
      set(() => ({ status: "error", error: errorText(error), errorSource: "action", listLoading: false }));
    } finally {
      accountKnown();
    }
  };

  // One reload of a cycle: `count` new messages for that peer (0 for a changed one, which
  // is reloaded only when it already has a conversation).
  const reloadForCycle = async (peer: string, count: number) => {
    if (count === 0 && !hasConversation(peer)) return;
    const fresh = await fetchHistory(peer);
    set((s) => ({
      conversations: upsert(s, peer, (c) => ({
        ...messagesPatch(fresh),
        ...(count > 0 ? { unread: s.activePeer === peer ? 0 : c.unread + count } : {}),
      })),
      ...(fresh !== null ? { outgoing: shownNow(s.outgoing, peer) } : {}),
      ...(count > 0 ? { events: addEvent(s, "received", "← " + shortId(peer)) } : {}),
    }));
    if (state.activePeer === peer) markSeen(peer);
  };

  const cycle = async () => {
    const carried = owed;
    owed = new Map();
    // Work in order: what the last cycle still owed, the changed conversations, then the
    // conversations with new messages. On a failure whatever is left is owed.
    const changed = new Map(carried);
    const received = new Map<string, number>();
    const runAll = async (work: Map<string, number>) => {
      for (const [peer, count] of [...work]) {
        await reloadForCycle(peer, count);
        work.delete(peer);
      }
    };
    try {
      const result = await client.poll();
      for (const id of result.updated) if (!changed.has(id)) changed.set(id, 0);
      for (const m of result.messages) received.set(m.peer, (received.get(m.peer) ?? 0) + 1);
      try {
        await runAll(changed);
        if (result.updated.length > 0 || touchesGroups(result.updated, result.messages, state.groups)) {
          try {
            const flags = await client.conversationFlags();
            // A peer may have changed an updated conversation's timer; the other flags are
            // this device's own and already current.
            set((s) => ({ groups: flags.groups, disappearing: withTimers(s.disappearing, flags, result.updated) }));
          } catch {
            // The views are refreshed again by the next poll that updates them.
          }
        }
        await runAll(received);
      } catch (error) {
        for (const [peer, count] of [...changed, ...received])
          owed.set(peer, (owed.get(peer) ?? 0) + count);
        throw error;
      }
      if (result.messages.length > 0) {
        const focused = windowHasFocus();
        const notifiable = result.messages.filter(
          (m) => !(focused && m.peer === state.activePeer) && !state.muted.includes(m.peer),
        );
        const first = notifiable[0];
        if (first) void notifyNewMessages(notifiable.length, shortId(first.peer));
        if (state.activePeer !== null) loadDecisions(state.activePeer);
      }
      receiveFailing = false;
      if (cardPending && result.cardPending !== true) {
        cardPending = false;
        if (startedUp) set((s) => ({ events: cardPublished(s) }));
      }
      if (!cardPending && state.error !== null && state.errorSource === "poll")
        set(() => ({ error: null, errorSource: undefined }));
      // Only once start-up has run: until then it says how far it got.
      if (startedUp && !unreached() && state.status !== "ready") set(() => ({ status: "ready" }));
    } catch (error) {
      if (owed.size === 0) owed = carried;
      receiveFailing = true;
      set((s) => ({
        error: errorText(error),
        errorSource: "poll",
        replaced: s.replaced || isReplaced(error),
        ...(startedUp || isReplaced(error) ? { status: "error" as const } : {}),
      }));
    }
  };

  const store: MessagingStore = {
    getState: () => state,
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },

    start: startUp,

    async addPeer(input) {
      const id = extractAccountId(input);
      if (id === null) return set(() => ({ addError: TEXTS.invalidId }));
      if (id === state.accountId) return set(() => ({ addError: TEXTS.ownId }));
      set(() => ({ busy: true, addError: null }));
      try {
        await client.addContact(id).catch((error: unknown) => {
          throw addFailure("id", id, error);
        });
        set((s) => ({ contacts: withId(s.contacts, id) }));
        const fresh = await fetchHistory(id);
        set((s) => ({
          conversations: upsert(s, id, () => ({ connected: true, unread: 0, ...messagesPatch(fresh) })),
          activePeer: id,
          busy: false,
          activeDecisions: null,
          events: addEvent(s, "open", "opened " + shortId(id)),
        }));
        markSeen(id);
        loadDecisions(id);
      } catch (error) {
        set(() => ({ busy: false }));
        addFailed(error);
      }
    },

    async addFromLink(id) {
      await accountAnswered;
      // Without the own id nothing can be added anyway; the link is dropped.
      if (state.accountId === null) return;
      // Said where links are pasted, not over whichever conversation is open.
      if (extractAccountId(id) === state.accountId)
        return set(() => ({ activePeer: null, activeDecisions: null, addError: TEXTS.ownLink }));
      await store.addPeer(id);
    },

    setActive(peer) {
      if (!hasConversation(peer)) return;
      set((s) => ({
        conversations: upsert(s, peer, () => ({ unread: 0 })),
        activePeer: peer,
        error: null,
        activeDecisions: null,
      }));
      markSeen(peer);
      loadDecisions(peer);
      const shown = state.conversations.find((c) => c.peer === peer);
      if (shown !== undefined && shown.more === true && shown.messages.length < PAGE_SIZE)
        void fetchHistory(peer).then(
          (fresh) => set((s) => ({ conversations: upsert(s, peer, () => messagesPatch(fresh)) })),
          record,
        );
    },

    async loadOlder(peer) {
      const shown = state.conversations.find((c) => c.peer === peer);
      const oldest = shown?.messages[0];
      if (shown?.more !== true || oldest === undefined || olderLoading.has(peer)) return;
      olderLoading.add(peer);
      try {
        const page = await client.historyPage(peer, { before: oldest.seq, limit: PAGE_SIZE });
        set((s) =>
          hasConversation(peer)
            ? {
                conversations: upsert(s, peer, (c) => {
                  const first = c.messages[0]?.seq ?? Infinity;
                  return {
                    messages: [...page.messages.filter((m) => m.seq < first), ...c.messages],
                    more: page.more,
                    unreadable: keptRanges(c.unreadable, page.unreadable),
                  };
                }),
              }
            : {},
        );
      } catch (error) {
        record(error);
      } finally {
        olderLoading.delete(peer);
      }
    },

    fetchFile: (ref) => client.file(ref),

    send(text) {
      const body = text.trim();
      const peer = state.activePeer;
      if (body === "" || peer === null || textTooLong(body, peer in state.groups) !== null)
        return Promise.resolve(false);
      const { key, state: queued } = queue(peer, body, Date.now());
      if (queued === "held") return Promise.resolve(false);
      const taken = new Promise<boolean>((resolve) => waiting.set(key, resolve));
      void pump();
      return taken;
    },

    retry(key) {
      const at = state.outgoing.findIndex((o) => o.key === key && stuck(o));
      const entry = state.outgoing[at];
      if (!entry) return;
      // From the first of its conversation that did not go out: a held text goes after it.
      const first = state.outgoing.findIndex((o) => o.peer === entry.peer && stuck(o));
      requeue(entry.peer, first);
      void pump();
    },

    discard(key) {
      const entry = state.outgoing.find((o) => o.key === key && stuck(o));
      if (!entry) return;
      set((s) => ({ outgoing: s.outgoing.filter((o) => o.key !== key) }));
      // Taken back, a failed text holds nothing up any more.
      if (entry.state === "failed" && !state.outgoing.some((o) => o.peer === entry.peer && o.state === "failed")) {
        const first = state.outgoing.findIndex((o) => o.peer === entry.peer && stuck(o));
        if (first >= 0) requeue(entry.peer, first);
        void pump();
      }
    },

    async poll() {
      if (polling) return;
      polling = true;
      try {
        await cycle();
      } finally {
        polling = false;
      }
    },

    deleteConversation: (peer) =>
      recorded(() =>
        closingWhile(peer, async () => {
          await client.deleteConversation(peer);
          removeConversation(peer);
          set((s) => ({ contacts: withoutId(s.contacts, peer) }));
        }),
      ),

    deleteForEveryone: (peer) =>
      recorded(() =>
        closingWhile(peer, async () => {
          await client.deleteForEveryone(peer);
          removeConversation(peer);
          set((s) => ({ contacts: withoutId(s.contacts, peer) }));
        }),
      ),

    clearHistory: (peer) =>
      recorded(async () => {
        await client.clearHistory(peer);
        set((s) => ({ conversations: upsert(s, peer, () => ({ messages: [], more: false })) }));
      }),

    async safetyNumber(peer) {
      try {
        return await client.safetyNumber(peer);
      } catch {
        // The card may have gone (or come) in ways this page did not see: whether the peer
        // is a contact is what tells "not added" from a real failure.
        await reloadContacts();
        return null;
      }
    },

    mute: (peer) =>
      recorded(async () => {
        await client.mute(peer);
        set((s) => ({ muted: withId(s.muted, peer) }));
      }),
    unmute: (peer) =>
      recorded(async () => {
        await client.unmute(peer);
        set((s) => ({ muted: withoutId(s.muted, peer) }));
      }),
    block: (peer) =>
      recorded(async () => {
        await client.block(peer);
        set((s) => ({ blocked: withId(s.blocked, peer) }));
      }),
    unblock: (peer) =>
      recorded(async () => {
        await client.unblock(peer);
        set((s) => ({ blocked: withoutId(s.blocked, peer) }));
      }),

    setDisappearing: (peer, secs) =>
      recorded(async () => {
        await client.setDisappearing(peer, secs);
        set((s) => ({
          disappearing: secs > 0 ? { ...s.disappearing, [peer]: secs } : without(s.disappearing, peer),
        }));
      }),

    pairingCode: () => client.pairingCode(),

    async addByPairing(input) {
      const code = input.trim();
      if (code === "") throw new Error(TEXTS.emptyCode);
      clearAddError();
      const { account_id } = await client.addByPairing(code).catch((error: unknown) => {
        throw addFailure("code", code, error);
      });
      if (account_id === state.accountId) throw new Error(TEXTS.ownCode);
      set((s) => ({ contacts: withId(s.contacts, account_id) }));
      await openAdded(account_id, "opened " + shortId(account_id));
      return { account_id };
    },

    async claimUsername(username) {
      const answer = await client.claimUsername(username);
      if (answer.status === "created" || answer.status === "already_owned")
        set(() => ({ myUsername: answer.username }));
      return answer;
    },

    async addByUsername(input) {
      const username = input.trim();
      if (username === "") throw new Error(TEXTS.emptyUsername);
      clearAddError();
      const answer = await client.addByUsername(username).catch((error: unknown) => {
        throw addFailure("username", username, error);
      });
      if (answer.account_id === state.accountId) throw new Error(TEXTS.ownUsername);
      set((s) => ({
        aliases: { ...s.aliases, [answer.account_id]: username.toLowerCase() },
        contacts: withId(s.contacts, answer.account_id),
      }));
      await openAdded(answer.account_id, "opened " + shortId(answer.account_id));
      return answer;
    },

    setVerified: (peer, on) =>
      recorded(async () => {
        if (on) await client.setVerified(peer);
        else await client.unsetVerified(peer);
        set((s) => ({ verified: on ? withId(s.verified, peer) : withoutId(s.verified, peer) }));
      }),

    async sendAttachment(name, mime, dataB64, to) {
      const peer = to ?? state.activePeer;
      // Nothing goes to a conversation that is gone or going.
      if (peer === null || closing.has(peer) || !hasConversation(peer)) throw new Error(TEXTS.noConversation);
      set(() => ({ busy: true, error: null }));
      try {
        await client.sendAttachment(peer, name, mime, dataB64);
        const fresh = closing.has(peer) ? null : await fetchHistory(peer);
        set((s) => ({
          ...(fresh !== null && hasConversation(peer) ? { conversations: upsert(s, peer, () => messagesPatch(fresh)) } : {}),
          busy: false,
          events: addEvent(s, "sent", "📎 → " + shortId(peer)),
        }));
      } catch (error) {
        // The composer shows it beside the attach button; the thread's banner stays clear.
        set(() => ({ busy: false }));
        throw error;
      }
    },

    async backupExport(passphrase, leaveOutUnreadable = false) {
      const made = await client.backupExport(passphrase, leaveOutUnreadable);
      return { data: made.data_b64, leftOut: made.left_out_text };
    },

    async markRead(peer) {
      try {
        await client.markRead(peer);
      } catch {
        // A read mark that did not go out is sent with the next one.
      }
    },

    setReadReceipts: (on) =>
      recorded(async () => {
        await client.setReadReceipts(on);
        set(() => ({ readReceipts: on }));
      }),

    setPinned: (peer, on) =>
      recorded(async () => {
        await client.setPinned(peer, on);
        set((s) => ({ pinned: on ? withId(s.pinned, peer) : withoutId(s.pinned, peer) }));
      }),

    async createGroup(name, members) {
      const { group } = await client.createGroup(name, members);
      try {
        const flags = await client.conversationFlags();
        set(() => ({ groups: flags.groups }));
      } catch {
        // The group is shown from its history; its view arrives with the next refresh.
      }
      await openAdded(group, "group " + shortId(group) + " created");
      return { group };
    },

    leaveGroup: (group) =>
      recorded(async () => {
        await client.leaveGroup(group);
        set((s) => ({ groups: without(s.groups, group) }));
        removeConversation(group);
      }),
  };
  return store;
}
