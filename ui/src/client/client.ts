// One asynchronous method per command. Requests carry "cmd" first and the arguments in
// their documented order; every answer is checked for shape before it is handed on.

import { validateDecisions } from "./decisions";
import { MessagingError } from "./errors";
import { type HistoryReader, type WorkerLike, workerHistory } from "./history";
import * as shape from "./shape";
import { nativeCommandText, nativeWaitForDelivery, postHttpCommand, sendNativeCommand } from "./transports";
import type {
  ChatMessage,
  ClaimStatus,
  CommandTransport,
  ConversationFlags,
  MessagingClient,
  Request,
} from "./types";

const CLAIM_STATUSES: readonly ClaimStatus[] = [
  "created",
  "already_owned",
  "taken",
  "rejected",
  "unavailable",
];

const ids = (v: unknown, w: string) => shape.list(v, w, shape.string);

// What a missing or null key of "conversation_flags" stands for.
export const defaultFlags: Readonly<ConversationFlags> = Object.freeze({
  muted: [],
  blocked: [],
  verified: [],
  pinned: [],
  disappearing: {},
  aliases: {},
  myUsername: null,
  groups: {},
  readReceipts: true,
});

export function parseConversationFlags(result: unknown): ConversationFlags {
  const w = "conversation_flags";
  const o = shape.object(result, w);
  const d = shape.orDefault;
  const f = structuredClone(defaultFlags) as ConversationFlags;
  return {
    muted: d(o.muted, f.muted, ids, `${w}.muted`),
    blocked: d(o.blocked, f.blocked, ids, `${w}.blocked`),
    verified: d(o.verified, f.verified, ids, `${w}.verified`),
    pinned: d(o.pinned, f.pinned, ids, `${w}.pinned`),
    disappearing: d(o.disappearing, f.disappearing, (v, x) => shape.map(v, x, shape.number), `${w}.disappearing`),
    aliases: d(o.aliases, f.aliases, (v, x) => shape.map(v, x, shape.string), `${w}.aliases`),
    myUsername: d<string | null>(o.my_username, f.myUsername, shape.string, `${w}.my_username`),
    groups: d(o.groups, f.groups, (v, x) => shape.map(v, x, shape.groupView), `${w}.groups`),
    readReceipts: d(o.read_receipts, f.readReceipts, shape.boolean, `${w}.read_receipts`),
  };
}

// "history" read over `transport` on this thread: records equal to one of `known` are
// those objects again.
export const readHistoryOver =
  (transport: CommandTransport) => async (request: Request, known: readonly ChatMessage[] | undefined) =>
    shape.messages(await transport(request), "history", known);

export function createMessagingClient(
  transport: CommandTransport,
  waitForDelivery: () => Promise<boolean>,
  historyReader: HistoryReader = { read: readHistoryOver(transport), forget: () => {} },
): MessagingClient {
  const run = (cmd: string, args: Record<string, unknown> = {}) =>
    transport({ cmd, ...args } as Request);
  const unit = async (cmd: string, args?: Record<string, unknown>) => {
    await run(cmd, args);
  };
  const field = async <T>(
    cmd: string,
    args: Record<string, unknown> | undefined,
    key: string,
    check: (v: unknown, w: string) => T,
  ): Promise<T> => {
    const o = shape.object(await run(cmd, args), cmd);
    return check(o[key], `${cmd}.${key}`);
  };

  // The last "history" answer of each conversation: the next answer keeps its records
  // that did not change. Forgotten with what the user removed.
  const histories = new Map<string, ChatMessage[]>();
  const forgetting = (cmd: string, key: "peer" | "group") => async (id: string) => {
    histories.delete(id);
    historyReader.forget(id);
    await unit(cmd, { [key]: id });
  };

  return {
    accountId: () => field("account_id", undefined, "account_id", shape.string),
    publishSelf: () => unit("publish_self"),
    addContact: (accountId) => unit("add_contact", { account_id: accountId }),
    canSend: (peer) => field("can_send", { peer }, "can_send", shape.boolean),
    send: (peer, text) => unit("send", { peer, text }),
    poll: async () => {
      const o = shape.object(await run("poll", { refs: true }), "poll");
      return {
        messages: shape.list(o.messages, "poll.messages", shape.chatMessage),
        updated: shape.orDefault(o.updated, [], ids, "poll.updated"),
        cardPending: shape.orDefault(o.card_pending, false, shape.boolean, "poll.card_pending"),
      };
    },
    history: async (peer) => {
      const messages = await historyReader.read({ cmd: "history", peer }, histories.get(peer));
      histories.set(peer, messages);
      return messages;
    },
    historyPage: async (peer, page, known) => {
      const result = await run("history_page", { peer, ...page });
      const o = shape.object(result, "history_page");
      return {
        messages: shape.messages(result, "history_page", known),
        more: shape.boolean(o.more, "history_page.more"),
        unreadable: shape.orDefault(o.unreadable, [], (v, w) => shape.list(v, w, shape.seqRange), "history_page.unreadable"),
      };
    },
    conversations: async (seen) => {
      const o = shape.object(await run("conversations", { seen }), "conversations");
      return shape.list(o.conversations, "conversations.conversations", (v, w) => {
        const c = shape.object(v, w);
        return {
          peer: shape.string(c.peer, `${w}.peer`),
          first: shape.number(c.first, `${w}.first`),
          last: shape.chatMessage(c.last, `${w}.last`),
          unread: shape.number(c.unread, `${w}.unread`),
        };
      });
    },
    file: async (ref) => {
      const o = shape.object(await run("file", { ref }), "file");
      return {
        name: shape.string(o.name, "file.name"),
        mime: shape.string(o.mime, "file.mime"),
        data_b64: shape.string(o.data_b64, "file.data_b64"),
      };
    },
    log: async () => shape.messages(await run("log"), "log"),
    contacts: () => field("contacts", undefined, "contacts", ids),
    decisions: async (peer) => validateDecisions(await run("decisions", { peer })),
    deleteConversation: forgetting("delete_conversation", "peer"),
    deleteForEveryone: forgetting("delete_for_everyone", "peer"),
    clearHistory: forgetting("clear_history", "peer"),
    safetyNumber: async (peer) => {
      const o = shape.object(await run("safety_number", { peer }), "safety_number");
      return {
        digits: shape.string(o.digits, "safety_number.digits"),
        grouped: shape.string(o.grouped, "safety_number.grouped"),
      };
    },
    mute: (peer) => unit("mute", { peer }),
    unmute: (peer) => unit("unmute", { peer }),
    block: (peer) => unit("block", { peer }),
    unblock: (peer) => unit("unblock", { peer }),
    conversationFlags: async () => parseConversationFlags(await run("conversation_flags")),
    markRead: (peer) => unit("mark_read", { peer }),
    setReadReceipts: (on) => unit("set_read_receipts", { on }),
    setPinned: (peer, on) => unit("set_pinned", { peer, on }),
    createGroup: async (name, members) => ({
      group: await field("create_group", { name, members }, "group", shape.string),
    }),
    groupSend: (group, text) => unit("group_send", { group, text }),
    leaveGroup: forgetting("leave_group", "group"),
    setDisappearing: (peer, secs) => unit("set_disappearing", { peer, secs }),
    pairingCode: async () => ({ code: await field("pairing_code", {}, "code", shape.string) }),
    addByPairing: async (code) => ({
      account_id: await field("add_by_pairing", { code }, "account_id", shape.string),
    }),
    claimUsername: async (username) => {
      const o = shape.object(await run("claim_username", { username }), "claim_username");
      const status = shape.string(o.status, "claim_username.status");
      if (!(CLAIM_STATUSES as readonly string[]).includes(status))
        shape.fail("claim_username.status", `unknown status "${status}"`);
      return {
        status: status as ClaimStatus,
        username: shape.string(o.username, "claim_username.username"),
      };
    },
    addByUsername: async (username) => {
      const o = shape.object(await run("add_by_username", { username }), "add_by_username");
      return {
        account_id: shape.string(o.account_id, "add_by_username.account_id"),
        tofu: shape.orDefault(o.tofu, false, shape.boolean, "add_by_username.tofu"),
      };
    },
    setVerified: (peer) => unit("set_verified", { peer }),
    unsetVerified: (peer) => unit("unset_verified", { peer }),
    sendAttachment: async (peer, name, mime, dataB64) => {
      const result = await run("send_attachment", { peer, name, mime, data_b64: dataB64 });
      const o = shape.orDefault(result, {}, shape.object, "send_attachment");
      return { pending: o.pending === true };
    },
    backupExport: async (passphrase, leaveOutUnreadable = false) => {
      const args = leaveOutUnreadable ? { passphrase, leave_out_unreadable: true } : { passphrase };
      const o = shape.object(await run("backup_export", args), "backup_export");
      return {
        data_b64: shape.string(o.data_b64, "backup_export.data_b64"),
        left_out_text: shape.orDefault<string | null>(
          o.left_out_text,
          null,
          shape.string,
          "backup_export.left_out_text",
        ),
      };
    },
    waitForDelivery: async () => {
      try {
        return (await waitForDelivery()) === true;
      } catch {
        return false;
      }
    },
  };
}

export function createNativeClient(): MessagingClient {
  return createMessagingClient(
    sendNativeCommand,
    nativeWaitForDelivery,
    workerHistory("", openHistoryWorker, readHistoryOver(sendNativeCommand), nativeCommandText),
  );
}

// The history worker where the page can start one: not in Node, nor in a test's DOM.
function openHistoryWorker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  return new Worker(new URL("./historyWorker.ts", import.meta.url), { type: "module" });
}

export function createHttpClient(backend: string): MessagingClient {
  const base = backend.replace(/\/+$/, "");
  const transport: CommandTransport = (request) => postHttpCommand(base, request);
  return createMessagingClient(
    transport,
    async () => false,
    workerHistory(base, openHistoryWorker, readHistoryOver(transport)),
  );
}

export { MessagingError };
