import { beforeEach, describe, expect, it, vi } from "vitest";

import { createMessagingClient } from "../client/client";
import { MessagingError, REPLACED_TEXT } from "../client/errors";
import * as notifications from "../links/notifications";
import { BOB, CAROL, GROUP, ME, type FakeClient, acceptedViews, fakeClient, flags, message, settle } from "../test/fakeClient";
import { type ReloadCase, reloadCases } from "../test/reloads";
import { type MessagingStore, TEXTS, createMessagingStore, textTooLong } from "./store";
import { peerItems } from "./useMessaging";

let client: FakeClient;
let store: MessagingStore;

beforeEach(() => {
  client = fakeClient();
  store = createMessagingStore(client);
});

async function ready(extra: Parameters<typeof flags>[0] = {}) {
  client.conversationFlags.mockResolvedValue(flags(extra));
  await store.start();
  expect(store.getState().status).toBe("ready");
}

async function openBob() {
  await store.addPeer(BOB);
  expect(store.getState().activePeer).toBe(BOB);
}

const boom = () => new MessagingError("transport failed: relay unreachable");

describe("failure policies", () => {
  type Case = [string, keyof FakeClient, (s: MessagingStore) => Promise<unknown>];
  const recorded: Case[] = [
    ["deleteConversation", "deleteConversation", (s) => s.deleteConversation(BOB)],
    ["deleteForEveryone", "deleteForEveryone", (s) => s.deleteForEveryone(BOB)],
    ["clearHistory", "clearHistory", (s) => s.clearHistory(BOB)],
    ["mute", "mute", (s) => s.mute(BOB)],
    ["unmute", "unmute", (s) => s.unmute(BOB)],
    ["block", "block", (s) => s.block(BOB)],
    ["unblock", "unblock", (s) => s.unblock(BOB)],
    ["setDisappearing", "setDisappearing", (s) => s.setDisappearing(BOB, 60)],
    ["setVerified on", "setVerified", (s) => s.setVerified(BOB, true)],
    ["setVerified off", "unsetVerified", (s) => s.setVerified(BOB, false)],
    ["setReadReceipts", "setReadReceipts", (s) => s.setReadReceipts(false)],
    ["setPinned", "setPinned", (s) => s.setPinned(BOB, true)],
    ["leaveGroup", "leaveGroup", (s) => s.leaveGroup(GROUP)],
  ];
  it.each(recorded)("%s records the error and resolves", async (_name, method, action) => {
    await ready();
    await openBob();
    const before = store.getState();
    client[method].mockRejectedValueOnce(boom());
    // Nothing is thrown; a send also answers that the host did not take it.
    await expect(action(store)).resolves.toBeFalsy();
    const after = store.getState();
    expect(after.error).toBe("transport failed: relay unreachable");
    expect(after.errorSource).toBe("action");
    expect(after.conversations).toEqual(before.conversations);
    expect(after.muted).toEqual(before.muted);
    expect(after.busy).toBe(false);
  });

  it("says a failed add at the add box and a failed send on its message, not in the banner", async () => {
    await ready();
    await openBob();
    client.addContact.mockRejectedValueOnce(boom());
    await store.addPeer(CAROL);
    expect(store.getState()).toMatchObject({ addError: "transport failed: relay unreachable", error: null, busy: false });
    client.send.mockRejectedValueOnce(boom());
    expect(await store.send(" hello ")).toBe(false);
    expect(store.getState()).toMatchObject({ error: null, busy: false });
    expect(store.getState().outgoing).toMatchObject([
      { peer: BOB, text: "hello", state: "failed", error: "transport failed: relay unreachable" },
    ]);
  });

  const passedOn: Case[] = [
    ["pairingCode", "pairingCode", (s) => s.pairingCode()],
    ["addByPairing", "addByPairing", (s) => s.addByPairing("K7Q")],
    ["claimUsername", "claimUsername", (s) => s.claimUsername("mira")],
    ["addByUsername", "addByUsername", (s) => s.addByUsername("mira")],
    ["backupExport", "backupExport", (s) => s.backupExport("correct horse")],
    ["createGroup", "createGroup", (s) => s.createGroup("team", [BOB])],
  ];
  it.each(passedOn)("%s passes the error on and leaves the state alone", async (_name, method, action) => {
    await ready();
    const before = store.getState();
    client[method].mockRejectedValueOnce(boom());
    await expect(action(store)).rejects.toThrow("transport failed: relay unreachable");
    expect(store.getState()).toBe(before);
  });

  it("sendAttachment passes its failure on to the composer, not to the thread's banner", async () => {
    await ready();
    await openBob();
    client.sendAttachment.mockRejectedValueOnce(boom());
    await expect(store.sendAttachment("a.png", "image/png", "AA==")).rejects.toThrow("relay unreachable");
    expect(store.getState()).toMatchObject({ error: null, busy: false });
  });

  it("safetyNumber answers null; markRead ignores its failure", async () => {
    await ready();
    client.safetyNumber.mockRejectedValueOnce(boom());
    expect(await store.safetyNumber(BOB)).toBeNull();
    const before = store.getState();
    client.markRead.mockRejectedValueOnce(boom());
    await expect(store.markRead(BOB)).resolves.toBeUndefined();
    expect(store.getState()).toBe(before);
  });

  it("a failure that is not a MessagingError is shown as unexpected", async () => {
    await ready();
    client.mute.mockRejectedValueOnce(new TypeError("x is undefined"));
    await store.mute(BOB);
    expect(store.getState().error).toBe("unexpected error: x is undefined");
  });
});

describe("start", () => {
  it("publishes, loads flags, groups and every logged conversation", async () => {
    const group = { name: "team", creator: ME, members: [ME, BOB], pending: [], ended: false };
    client.conversationFlags.mockResolvedValue(flags({ groups: { [GROUP]: group }, muted: [CAROL] }));
    const fromCarol = message(CAROL, "yo");
    const created = message(GROUP, "👥 created");
    const fromBob = message(BOB, "hi");
    client.log.mockResolvedValue([fromCarol, created, fromBob, message(CAROL, "later")]);
    const histories: Record<string, ReturnType<typeof message>[]> = { [BOB]: [fromBob], [CAROL]: [fromCarol], [GROUP]: [created] };
    client.history.mockImplementation(async (peer: string) => histories[peer] ?? []);
    client.canSend.mockImplementation(async (peer: string) => peer === BOB);
    await store.start();
    const s = store.getState();
    expect(client.publishSelf).toHaveBeenCalled();
    expect(s).toMatchObject({ status: "ready", accountId: ME, muted: [CAROL] });
    // Where each first appeared: by its first message in the log.
    expect(s.conversations.map((c) => [c.peer, c.connected, c.messages.length])).toEqual([
      [CAROL, false, 1],
      [GROUP, true, 1],
      [BOB, true, 1],
    ]);
    expect(s.events[0]).toMatchObject({ kind: "ready", detail: "session ready · card published" });
  });

  it("brings back every contact, also one with no message yet, after the logged ones", async () => {
    client.log.mockResolvedValue([message(BOB, "hi")]);
    client.contacts.mockResolvedValue([CAROL, BOB]);
    client.canSend.mockResolvedValue(false);
    await store.start();
    const s = store.getState();
    expect(s.contacts).toEqual([CAROL, BOB]);
    expect(s.conversations.map((c) => [c.peer, c.connected, c.unread])).toEqual([
      [BOB, true, 0],
      [CAROL, true, 0],
    ]);
    expect(client.history).not.toHaveBeenCalledWith(CAROL);
  });

  it("a controller that cannot list contacts still starts", async () => {
    client.contacts.mockRejectedValue(new MessagingError("malformed or unknown command"));
    await store.start();
    expect(store.getState()).toMatchObject({ status: "ready", contacts: [], error: null });
  });

  it("holds a start link until the own id is known, so the own link is refused", async () => {
    let answer: (id: string) => void = () => {};
    client.accountId.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    // The controller lists what it was given.
    client.contacts.mockImplementation(async () => client.addContact.mock.calls.map(([id]) => id as string));
    const starting = store.start();
    const own = store.addFromLink(ME);
    const other = store.addFromLink(BOB);
    await settle();
    expect(client.addContact).not.toHaveBeenCalled();
    answer(ME);
    await Promise.all([starting, own, other]);
    expect(client.addContact.mock.calls).toEqual([[BOB]]);
    expect(store.getState().contacts).toEqual([BOB]);
  });

  it("drops a start link when start-up failed before the own id was known", async () => {
    client.accountId.mockRejectedValueOnce(boom());
    await store.start();
    await store.addFromLink(BOB);
    expect(client.addContact).not.toHaveBeenCalled();
  });

  it("a failing conversation_flags still reaches ready with the defaults", async () => {
    client.conversationFlags.mockRejectedValue(boom());
    await store.start();
    expect(store.getState()).toMatchObject({ status: "ready", readReceipts: true, groups: {}, muted: [] });
  });

  it.each([
    ["publish_self", (c: FakeClient) => c.publishSelf.mockRejectedValue(boom())],
    ["the conversation list", (c: FakeClient) => c.conversations.mockRejectedValue(boom())],
  ])("a failing %s turns the status to error", async (_name, arrange) => {
    arrange(client);
    await store.start();
    expect(store.getState()).toMatchObject({ status: "error", error: "transport failed: relay unreachable", accountId: ME });
    // Others can still find the card.
    expect(client.publishSelf).toHaveBeenCalled();
  });

  it.each<[string, () => Promise<void>, object]>([
    ["takes the card", async () => {}, { status: "ready", error: null }],
    ["cannot be reached", async () => Promise.reject(boom()), { status: "error", error: boom().message }],
    ["says another copy replaced this one", async () => Promise.reject(new MessagingError(REPLACED_TEXT)), { status: "error", replaced: true }],
  ])("shows the list before the relay answers, and keeps it once the relay %s", async (_name, answer, after) => {
    client.conversationFlags.mockResolvedValue(flags({ muted: [CAROL] }));
    client.log.mockResolvedValue([message(BOB, "hi"), message(CAROL, "yo")]);
    // The order the rail had before the restart.
    localStorage.setItem("orvalin.order." + ME, JSON.stringify([CAROL, BOB]));
    let publish: () => void = () => {};
    client.publishSelf.mockImplementationOnce(() => new Promise<void>((r) => (publish = r)).then(answer));
    const starting = store.start();
    await vi.waitFor(() => expect(store.getState().listLoading).toBe(false));
    const list = (s = store.getState()) => s.conversations.map((c) => [c.peer, c.messages.map((m) => m.text)]);
    expect(list()).toEqual([
      [CAROL, ["yo"]],
      [BOB, ["hi"]],
    ]);
    expect(store.getState()).toMatchObject({ status: "connecting", muted: [CAROL], error: null });
    publish();
    await starting;
    expect(store.getState()).toMatchObject(after);
    expect(list()).toEqual([
      [CAROL, ["yo"]],
      [BOB, ["hi"]],
    ]);
  });
});

describe("the status follows what a later poll finds", () => {
  type Poll = "out" | "card pending" | "fails";
  const answers: Record<Poll, () => Promise<unknown>> = {
    out: async () => ({ messages: [], updated: [] }),
    "card pending": async () => ({ messages: [], updated: [], cardPending: true }),
    fails: async () => Promise.reject(boom()),
  };
  it.each<[string, boolean, Poll[], string[]]>([
    ["a card the relay refused at start-up goes out with a later poll", false, ["out"], ["error", "ready"]],
    ["polls that reach the relay before its card does", false, ["card pending", "fails", "card pending", "out"], ["error", "error", "error", "error", "ready"]],
    ["a receive that fails mid-session and then comes back", true, ["out", "fails", "fails", "out"], ["ready", "ready", "error", "error", "ready"]],
  ])("%s", async (_name, published, polls, statuses) => {
    client.log.mockResolvedValue([message(BOB, "hi")]);
    client.history.mockResolvedValue([message(BOB, "hi")]);
    if (!published) client.publishSelf.mockRejectedValue(boom());
    const seen: Array<[string, boolean]> = [];
    const look = () => {
      const s = store.getState();
      seen.push([s.status, s.error !== null]);
    };
    await store.start();
    look();
    for (const poll of polls) {
      client.poll.mockImplementationOnce(answers[poll]);
      await store.poll();
      look();
    }
    // An error status always says why; a ready one carries no poll error.
    expect(seen).toEqual(statuses.map((status) => [status, status === "error"]));
    const s = store.getState();
    // Start-up still brought back what is kept on this device.
    expect(s.conversations.map((c) => c.peer)).toEqual([BOB]);
    expect(s.events.filter((e) => e.detail === "session ready · card published")).toHaveLength(1);
  });

  it("keeps why start-up failed after a poll gets a refused card out", async () => {
    client.publishSelf.mockRejectedValue(boom());
    client.log.mockRejectedValue(boom());
    await store.start();
    client.poll.mockImplementationOnce(answers.out);
    await store.poll();
    expect(store.getState()).toMatchObject({ status: "error", error: "transport failed: relay unreachable" });
  });
});

describe("a copy of the account that another copy replaced", () => {
  const replaced = () => new MessagingError(REPLACED_TEXT);

  it.each([
    ["at start-up", true],
    ["at a poll", false],
  ])("learnt %s, still shows its history and says why nothing moves, also after a good answer", async (_when, atStart) => {
    client.log.mockResolvedValue([message(BOB, "hi")]);
    client.history.mockResolvedValue([message(BOB, "hi")]);
    if (atStart) client.publishSelf.mockRejectedValue(replaced());
    client.poll.mockRejectedValue(replaced());
    await store.start();
    await store.poll();
    await store.mute(BOB);
    await store.poll();
    const s = store.getState();
    expect(s).toMatchObject({ replaced: true, status: "error", error: REPLACED_TEXT, accountId: ME });
    expect(s.conversations.map((c) => [c.peer, c.messages.length])).toEqual([[BOB, 1]]);
    // Its event log says nothing it did not do.
    expect(s.events.some((e) => e.detail === "session ready · card published")).toBe(!atStart);
  });

  it("is not taken for one by any other failure", async () => {
    client.publishSelf.mockRejectedValue(boom());
    await store.start();
    client.poll.mockRejectedValue(new MessagingError(REPLACED_TEXT + " "));
    await store.poll();
    expect(store.getState().replaced).toBe(false);
  });
});

describe("actions", () => {
  it("addPeer checks its input before sending anything", async () => {
    await ready();
    await store.addPeer("no id in here");
    expect(store.getState()).toMatchObject({ addError: TEXTS.invalidId, error: null });
    await store.addPeer(`https://orvalin.app/add/#${ME}`);
    expect(store.getState().addError).toBe(TEXTS.ownId);
    expect(client.addContact).not.toHaveBeenCalled();
  });

  it("addPeer opens the conversation connected and loads its decisions", async () => {
    await ready();
    await store.addPeer(`orvalin://add/${BOB.toUpperCase()}`);
    await settle();
    const s = store.getState();
    expect(client.addContact).toHaveBeenCalledWith(BOB);
    expect(s.conversations).toEqual([{ peer: BOB, messages: [], more: false, connected: true, unread: 0 }]);
    expect(s.activeDecisions?.outbound.reason_label).toBe("ACCEPTED");
    expect(s.events[0]).toMatchObject({ kind: "open", detail: "opened bbbbbb…bbbb" });
  });

  it("send trims, ignores blanks and uses group_send in a group", async () => {
    await ready({ groups: { [GROUP]: { name: "g", creator: ME, members: [ME, BOB], pending: [], ended: false } } });
    await openBob();
    await store.send("   ");
    expect(client.send).not.toHaveBeenCalled();
    await store.send("  hi  ");
    expect(client.send).toHaveBeenCalledWith(BOB, "hi");
    store.setActive(GROUP);
    await store.send("all");
    expect(client.groupSend).toHaveBeenCalledWith(GROUP, "all");
    expect(store.getState().events[0]).toMatchObject({ kind: "sent", detail: "→ dddddd…dddd" });
  });

  it("setDisappearing with 0 removes the entry; setPinned twice keeps one", async () => {
    await ready();
    await store.setDisappearing(BOB, 30);
    expect(store.getState().disappearing).toEqual({ [BOB]: 30 });
    await store.setDisappearing(BOB, 0);
    expect(store.getState().disappearing).toEqual({});
    await store.setPinned(BOB, true);
    await store.setPinned(BOB, true);
    expect(store.getState().pinned).toEqual([BOB]);
  });

  it.each([
    ["addByPairing with blanks", (s: MessagingStore) => s.addByPairing("  "), TEXTS.emptyCode],
    ["addByUsername with blanks", (s: MessagingStore) => s.addByUsername(" "), TEXTS.emptyUsername],
    ["sendAttachment with nothing open", (s: MessagingStore) => s.sendAttachment("a", "b", "AA=="), TEXTS.noConversation],
  ])("%s fails with its own text", async (_name, action, text) => {
    await ready();
    await expect(action(store)).rejects.toThrow(text);
  });

  it("refuses the own account behind a code or a username", async () => {
    await ready();
    client.addByPairing.mockResolvedValueOnce({ account_id: ME });
    await expect(store.addByPairing("K7Q")).rejects.toThrow(TEXTS.ownCode);
    client.addByUsername.mockResolvedValueOnce({ account_id: ME, tofu: false });
    await expect(store.addByUsername("me")).rejects.toThrow(TEXTS.ownUsername);
  });

  const noCard = () => new MessagingError("client error: no contact card in the directory");
  it.each([
    ["an unknown id", (s: MessagingStore) => s.addPeer(CAROL), "addContact", noCard(), "No account has that id — they may not have opened Orvalin yet."],
    ["the own id, refused by the controller", (s: MessagingStore) => s.addPeer(CAROL), "addContact", new MessagingError("that is your own account, not a contact"), TEXTS.ownId],
    ["a wrong or expired code", (s: MessagingStore) => s.addByPairing(" K7Q "), "addByPairing", noCard(), "No one has that pairing code — it may have expired."],
    ["the own code", (s: MessagingStore) => s.addByPairing("K7Q"), "addByPairing", new MessagingError("that is your own account, not a contact"), TEXTS.ownCode],
    ["an unknown username", (s: MessagingStore) => s.addByUsername(" ZZtop "), "addByUsername", noCard(), "No account has the username @zztop."],
    ["a damaged card", (s: MessagingStore) => s.addByUsername("zzz"), "addByUsername", new MessagingError("client error: malformed client frame"), "The directory's card for that account is damaged, so it cannot be added."],
    ["an unreachable relay", (s: MessagingStore) => s.addByUsername("zz"), "addByUsername", boom(), "transport failed: relay unreachable"],
  ] as const)("%s reads in words", async (_name, action, method, failure, text) => {
    await ready();
    client[method].mockRejectedValueOnce(failure);
    const outcome = await action(store).then(() => store.getState().addError, (e: Error) => e.message);
    expect(outcome).toBe(text);
    expect(store.getState().contacts).toEqual([]);
  });

  it("an add that starts clears what an earlier add left in the error", async () => {
    await ready();
    await store.addPeer("no id");
    expect(store.getState().addError).toBe(TEXTS.invalidId);
    await store.addByPairing("K7Q");
    expect(store.getState()).toMatchObject({ addError: null, contacts: [BOB] });
  });

  it("addByUsername stores the trimmed lower-case alias and opens the conversation", async () => {
    await ready();
    expect(await store.addByUsername("  Mira ")).toEqual({ account_id: BOB, tofu: true });
    expect(store.getState().aliases).toEqual({ [BOB]: "mira" });
    expect(store.getState().activePeer).toBe(BOB);
  });

  it("createGroup refreshes the groups and opens the group", async () => {
    await ready();
    const group = { name: "team", creator: ME, members: [ME, BOB], pending: [BOB], ended: false };
    client.conversationFlags.mockResolvedValueOnce(flags({ groups: { [GROUP]: group } }));
    expect(await store.createGroup("team", [BOB])).toEqual({ group: GROUP });
    expect(store.getState()).toMatchObject({ activePeer: GROUP, groups: { [GROUP]: group } });
    expect(store.getState().events[0]?.detail).toBe("group dddddd…dddd created");
  });

  it("deleting the open conversation closes it", async () => {
    await ready();
    await openBob();
    await store.deleteConversation(BOB);
    expect(store.getState()).toMatchObject({ conversations: [], activePeer: null, activeDecisions: null });
  });

  it("keeps the decisions shown when a new answer says the same, and shows one that differs", async () => {
    await ready();
    await openBob();
    await vi.waitFor(() => expect(store.getState().activeDecisions).not.toBeNull());
    const shown = [store.getState().activeDecisions];
    store.subscribe(() => {
      const now = store.getState().activeDecisions;
      if (now !== shown[shown.length - 1]) shown.push(now);
    });
    const differing = acceptedViews();
    differing.outbound = { ...differing.outbound, reason_label: "SESSION_RESET" };
    client.decisions.mockResolvedValueOnce(acceptedViews()).mockResolvedValueOnce(differing);
    client.poll.mockResolvedValue({ messages: [message(BOB, "again")], updated: [] });
    await store.poll();
    await store.poll();
    await vi.waitFor(() => expect(store.getState().activeDecisions?.outbound.reason_label).toBe("SESSION_RESET"));
    expect(shown).toHaveLength(2);
  });

  it("drops decisions that answer after another conversation was opened", async () => {
    await ready();
    client.history.mockResolvedValue([]);
    await store.addPeer(CAROL);
    let answer: (v: unknown) => void = () => {};
    client.decisions.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    store.setActive(CAROL);
    await store.addPeer(BOB);
    answer({ bootstrap: {}, outbound: {}, receive: {} });
    await settle();
    expect(store.getState().activePeer).toBe(BOB);
    expect(store.getState().activeDecisions?.bootstrap.source).toBe("client_bootstrap");
  });

  it("drops a history answer older than the one shown", async () => {
    await ready();
    await openBob();
    const older = [message(BOB, "old")];
    const newer = [message(BOB, "old"), message(BOB, "new")];
    let answerOld: (v: unknown) => void = () => {};
    let asked = false;
    client.history.mockImplementationOnce(() => {
      asked = true;
      return new Promise((r) => (answerOld = r));
    });
    client.history.mockResolvedValueOnce(newer);
    const sent = store.send("one");
    await vi.waitFor(() => expect(asked).toBe(true));
    client.poll.mockResolvedValueOnce({ messages: [], updated: [BOB] });
    await store.poll();
    answerOld(older);
    await sent;
    expect(store.getState().conversations[0]?.messages.map((m) => m.text)).toEqual(["old", "new"]);
  });
});

describe("receive cycle", () => {
  it("creates unknown conversations with the unread count; the open one stays at 0", async () => {
    await ready();
    await openBob();
    client.poll.mockResolvedValueOnce({
      messages: [message(BOB, "1"), message(CAROL, "2"), message(CAROL, "3")],
      updated: [],
    });
    await store.poll();
    const s = store.getState();
    expect(s.conversations.map((c) => [c.peer, c.connected, c.unread])).toEqual([
      [BOB, true, 0],
      [CAROL, false, 2],
    ]);
    expect(s.events.filter((e) => e.kind === "received").map((e) => e.detail)).toEqual(["← cccccc…cccc", "← bbbbbb…bbbb"]);
  });

  it("reloads changed conversations it has and skips the others", async () => {
    await ready();
    await openBob();
    client.history.mockClear();
    client.poll.mockResolvedValueOnce({ messages: [], updated: [BOB, CAROL] });
    await store.poll();
    expect(client.history.mock.calls).toEqual([[BOB]]);
    expect(store.getState().conversations).toHaveLength(1);
  });

  it("refreshes groups only for group traffic, and ignores that refresh failing", async () => {
    await ready();
    client.conversationFlags.mockClear();
    client.poll.mockResolvedValueOnce({ messages: [message(BOB, "plain")], updated: [] });
    await store.poll();
    expect(client.conversationFlags).not.toHaveBeenCalled();
    client.conversationFlags.mockRejectedValueOnce(boom());
    client.poll.mockResolvedValueOnce({ messages: [message(GROUP, "👥 joined", { notice: "account" })], updated: [] });
    await store.poll();
    expect(client.conversationFlags).toHaveBeenCalledTimes(1);
    expect(store.getState().error).toBeNull();
  });

  it("takes the timers of updated conversations from the controller and keeps the others", async () => {
    await ready({ disappearing: { [CAROL]: 30 } });
    client.conversationFlags.mockResolvedValueOnce(flags({ disappearing: { [BOB]: 60 } }));
    client.poll.mockResolvedValueOnce({ messages: [], updated: [BOB] });
    await store.poll();
    expect(store.getState().disappearing).toEqual({ [CAROL]: 30, [BOB]: 60 });
    client.conversationFlags.mockResolvedValueOnce(flags({ disappearing: { [CAROL]: 30 } }));
    client.poll.mockResolvedValueOnce({ messages: [], updated: [BOB] });
    await store.poll();
    expect(store.getState().disappearing).toEqual({ [CAROL]: 30 });
  });

  it("never runs two polls at once", async () => {
    await ready();
    let finish: (v: unknown) => void = () => {};
    client.poll.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    const first = store.poll();
    await store.poll();
    expect(client.poll).toHaveBeenCalledTimes(1);
    finish({ messages: [], updated: [] });
    await first;
    await store.poll();
    expect(client.poll).toHaveBeenCalledTimes(2);
  });

  it("a failed cycle shows a poll error that the next good cycle clears, not an action error", async () => {
    await ready();
    client.poll.mockRejectedValueOnce(boom());
    await store.poll();
    expect(store.getState()).toMatchObject({ error: "transport failed: relay unreachable", errorSource: "poll" });
    await store.poll();
    expect(store.getState().error).toBeNull();
    client.mute.mockRejectedValueOnce(new MessagingError("no"));
    await store.mute(BOB);
    await store.poll();
    expect(store.getState()).toMatchObject({ error: "no", errorSource: "action" });
  });

  it("carries the reloads of a failed cycle into the next one", async () => {
    await ready();
    const m1 = message(BOB, "1");
    const m2 = message(CAROL, "2");
    client.poll.mockResolvedValueOnce({ messages: [m1, m2], updated: [] });
    client.history.mockImplementation(async (peer: string) => {
      if (peer === CAROL) throw boom();
      return [m1];
    });
    await store.poll();
    expect(store.getState().conversations.map((c) => c.peer)).toEqual([BOB]);
    client.history.mockImplementation(async (peer: string) => (peer === CAROL ? [m2] : [m1]));
    await store.poll();
    const carol = store.getState().conversations.find((c) => c.peer === CAROL);
    expect(carol).toMatchObject({ unread: 1, messages: [m2] });
    expect(store.getState().error).toBeNull();
  });

  it("notifies with the count and the first short id, leaving out muted and focused ones", async () => {
    const notify = vi.spyOn(notifications, "notifyNewMessages").mockResolvedValue();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await ready({ muted: [GROUP] });
    await openBob();
    client.poll.mockResolvedValueOnce({
      messages: [message(BOB, "seen"), message(CAROL, "1"), message(GROUP, "muted"), message(CAROL, "2")],
      updated: [],
    });
    await store.poll();
    expect(notify).toHaveBeenCalledWith(2, "cccccc…cccc");
    expect(store.getState().conversations.find((c) => c.peer === GROUP)?.unread).toBe(1);
    vi.restoreAllMocks();
  });
});

describe("a reload over the real client keeps the records it did not change", () => {
  // A record as the controller writes it; every answer is new objects, as from JSON.
  const raw = (seq: number, extra: Record<string, unknown> = {}): Record<string, unknown> => ({
    ...message(BOB, "m" + seq, { seq, ts: 1_700_000_000 + seq, direction: seq % 2 === 0 ? "outgoing" : "incoming" }),
    ...extra,
  });
  const first = [1, 2, 3, 4].map((seq) => raw(seq));
  const at = (seq: number, extra: Record<string, unknown>) => (l: Record<string, unknown>[]) =>
    l.map((m) => (m.seq === seq ? { ...m, ...extra } : m));

  // A store over the real client whose "history" answers `answers.history`, and a poll
  // that reports BOB's conversation as changed.
  async function over(history: () => unknown) {
    const answers: Record<string, () => unknown> = {
      account_id: () => ({ account_id: ME }),
      publish_self: () => null,
      conversation_flags: () => ({}),
      log: () => ({ messages: [] }),
      contacts: () => ({ contacts: [] }),
      add_contact: () => null,
      send: () => null,
      can_send: () => ({ can_send: true }),
      decisions: () => acceptedViews(),
      poll: () => ({ messages: [], updated: [BOB] }),
      conversations: () => ({ conversations: [] }),
      // The window holds less than a page: every read is of the newest page, all of it.
      history_page: async () => ({ ...((await history()) as object), more: false }),
    };
    const real = createMessagingClient(async (r) => {
      const answer = answers[r.cmd];
      if (!answer) throw new MessagingError("unexpected " + r.cmd);
      return structuredClone(await answer());
    }, async () => false);
    const s = createMessagingStore(real);
    await s.start();
    return s;
  }
  const shown = (s: MessagingStore) => s.getState().conversations.find((c) => c.peer === BOB)?.messages ?? [];

  it.each<ReloadCase>([
    ...reloadCases,
    ["another sender", at(3, { from: CAROL }), [1, 2, 4]],
    ["marked a notice", at(3, { notice: "account" }), [1, 2, 4]],
    ["a notice of a later kind", at(3, { notice: "later" }), [1, 2, 4]],
    ["its defaults left out", (l) => l.map((m) => ({ direction: m.direction, peer: m.peer, text: m.text, seq: m.seq, ts: m.ts })), [1, 2, 3, 4]],
  ])("%s", async (_name, change, keptSeqs) => {
    let answer = { messages: first };
    const s = await over(() => answer);
    await s.addPeer(BOB);
    const before = shown(s);
    answer = { messages: change(structuredClone(first)) };
    await s.poll();
    const after = shown(s);
    expect(s.getState().error).toBeNull();
    // The same records a fresh client makes of that answer, in its order...
    expect(after).toEqual(await createMessagingClient(async () => structuredClone(answer), async () => false).history(BOB));
    // ...where exactly the unchanged ones are the objects shown before.
    expect(after.filter((m) => before.includes(m)).map((m) => m.seq)).toEqual(keptSeqs);
    if (keptSeqs.length === before.length && after.length === before.length) expect(after).toBe(before);
  });

  it("still refuses a changed record of the wrong shape, and shows what it had", async () => {
    let answer = { messages: first };
    const s = await over(() => answer);
    await s.addPeer(BOB);
    const before = shown(s);
    answer = { messages: at(2, { delivered: "yes" })(first) };
    await s.poll();
    expect(s.getState()).toMatchObject({ error: "malformed answer: history_page.messages[1].delivered: not a boolean", errorSource: "poll" });
    expect(shown(s)).toBe(before);
  });

  it("drops an older answer that arrives last, and the next reload is whole", async () => {
    let answerOld: (v: unknown) => void = () => {};
    const queue: Array<() => unknown> = [];
    const s = await over(() => (queue.shift() ?? (() => ({ messages: first })))());
    await s.addPeer(BOB);
    queue.push(() => new Promise((r) => (answerOld = r)), () => ({ messages: [...first, raw(5)] }));
    const older = s.send("one");
    await vi.waitFor(() => expect(queue).toHaveLength(1));
    await s.poll();
    answerOld({ messages: first });
    await older;
    expect(shown(s).map((m) => m.seq)).toEqual([1, 2, 3, 4, 5]);
    queue.push(() => ({ messages: [...first, raw(5), raw(6)] }));
    const kept = shown(s);
    await s.poll();
    expect(shown(s).map((m) => m.seq)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(shown(s).slice(0, 5)).toEqual(kept);
  });
});

describe("across a reload", () => {
  beforeEach(() => localStorage.clear());

  // Bob wrote twice, Carol once before Bob; Bob's conversation was read up to his first.
  const bobFirst = message(BOB, "one");
  const carolOnly = message(CAROL, "carol");
  const bobSecond = message(BOB, "two");
  const histories: Record<string, ReturnType<typeof message>[]> = {
    [BOB]: [bobFirst, bobSecond],
    [CAROL]: [carolOnly],
  };
  const reloaded = async (log = [bobFirst, carolOnly, bobSecond], contacts: string[] = []) => {
    const again = fakeClient();
    again.log.mockResolvedValue(log);
    again.contacts.mockResolvedValue(contacts);
    again.history.mockImplementation(async (peer: string) => histories[peer] ?? []);
    const s = createMessagingStore(again);
    await s.start();
    // In the list's order.
    return peerItems(s.getState()).map((p) => [p.peer, p.unread]);
  };

  it("keeps the unread counts the page showed, and nothing is unread on the first start", async () => {
    expect(await reloaded()).toEqual([
      [BOB, 0],
      [CAROL, 0],
    ]);
    localStorage.setItem(`orvalin.seen.${ME}`, JSON.stringify({ [BOB]: bobFirst.seq }));
    expect(await reloaded()).toEqual([
      [BOB, 1],
      [CAROL, 1],
    ]);
  });

  it("keeps the order the list had: where each conversation first appeared", async () => {
    const DAN = "e".repeat(64);
    // Never kept: by first message, and a contact with none yet last.
    expect((await reloaded([carolOnly, bobFirst], [DAN, BOB])).map(([peer]) => peer)).toEqual([BOB, CAROL, DAN]);
    // Live, a contact added before anyone wrote stays above those who write later.
    localStorage.clear();
    await ready();
    await store.addPeer(DAN);
    client.history.mockImplementation(async (peer: string) => histories[peer] ?? []);
    client.poll.mockResolvedValueOnce({ messages: [bobFirst, carolOnly], updated: [] });
    await store.poll();
    const live = peerItems(store.getState()).map((p) => p.peer);
    expect(live).toEqual([DAN, BOB, CAROL]);
    expect((await reloaded([bobFirst, carolOnly], [DAN])).map(([peer]) => peer)).toEqual(live);
  });

  it("keeps queued texts in memory only, and removes those an earlier build wrote to web storage", async () => {
    localStorage.setItem(`orvalin.outbox.${ME}`, JSON.stringify([{ peer: BOB, text: "old", at: 0 }]));
    localStorage.setItem(`orvalin.outbox.${CAROL}`, "[]");
    const written = vi.spyOn(Storage.prototype, "setItem");
    try {
      await ready();
      await openBob();
      expect(Object.keys(localStorage).filter((k) => k.startsWith("orvalin.outbox."))).toEqual([]);
      // One failed and one held behind it; one sending and one queued to Carol.
      let answer: () => void = () => {};
      client.send
        .mockRejectedValueOnce(boom())
        .mockImplementationOnce(() => new Promise<void>((resolve) => (answer = resolve)));
      await store.send("secret failed");
      await store.send("secret held");
      await store.addPeer(CAROL);
      const sending = store.send("secret sending");
      void store.send("secret queued");
      await vi.waitFor(() =>
        expect(store.getState().outgoing.map((o) => o.state)).toEqual(["failed", "held", "sending", "queued"]),
      );
      answer();
      await sending;
      await vi.waitFor(() => expect(client.send).toHaveBeenCalledTimes(3));
      expect(written.mock.calls.filter(([, value]) => value.includes("secret"))).toEqual([]);
      // Only their number is kept for the next load of the page, which says it once.
      expect(sessionStorage.getItem("orvalin.unsent")).toBe("2");
      const next = createMessagingStore(client);
      await next.start();
      expect(next.getState().error).toBe("2 texts not yet sent were not kept when the page was reloaded.");
      expect(sessionStorage.getItem("orvalin.unsent")).toBeNull();
    } finally {
      written.mockRestore();
    }
  });

  it("sends nothing more to a conversation being deleted, and does not bring it back", async () => {
    await ready();
    await openBob();
    let answer: () => void = () => {};
    client.send.mockImplementationOnce(() => new Promise<void>((resolve) => (answer = resolve)));
    const first = store.send("in flight");
    const second = store.send("queued behind");
    await vi.waitFor(() => expect(client.send).toHaveBeenCalledTimes(1));
    const deleted = store.deleteConversation(BOB);
    await settle();
    // The deletion waits for the text the host is taking, so that it covers it too.
    expect(client.deleteConversation).not.toHaveBeenCalled();
    client.history.mockClear();
    answer();
    await deleted;
    expect([await first, await second]).toEqual([true, false]);
    expect(client.send.mock.calls).toEqual([[BOB, "in flight"]]);
    expect(client.deleteConversation).toHaveBeenCalledWith(BOB);
    expect(client.history).not.toHaveBeenCalled();
    expect(store.getState().conversations.map((c) => c.peer)).toEqual([]);
    expect(store.getState().outgoing).toEqual([]);
    await expect(store.sendAttachment("a.png", "image/png", "AA==", BOB)).rejects.toThrow(TEXTS.noConversation);
  });

  it("marks what an open conversation showed as seen", async () => {
    await ready();
    client.history.mockResolvedValue([bobFirst, bobSecond]);
    await openBob();
    client.poll.mockResolvedValueOnce({ messages: [message(BOB, "three")], updated: [] });
    const third = [bobFirst, bobSecond, message(BOB, "three")];
    client.history.mockResolvedValue(third);
    await store.poll();
    expect(JSON.parse(localStorage.getItem(`orvalin.seen.${ME}`) ?? "{}")[BOB]).toBe(third[2]?.seq);
  });
});

describe("texts too long for one message", () => {
  it.each([
    [false, 780_000],
    [true, 580_000],
  ])("in a group: %s, at most %i bytes of UTF-8", async (group, limit) => {
    await ready({ groups: { [GROUP]: { name: "g", creator: ME, members: [ME, BOB], pending: [], ended: false } } });
    await openBob();
    if (group) store.setActive(GROUP);
    // "é" is two bytes: half the limit in characters plus one is over it.
    expect(await store.send("é".repeat(limit / 2 + 1))).toBe(false);
    expect(store.getState().outgoing).toEqual([]);
    expect(textTooLong("é".repeat(limit / 2 + 1), group)).toBe(
      `This message is too long to send: it is ${(limit + 2).toLocaleString("en-US")} bytes, and one message ` +
        `carries at most ${limit.toLocaleString("en-US")} bytes of text. Shorten it, or send it as a file.`,
    );
    expect(client.send).not.toHaveBeenCalled();
    expect(client.groupSend).not.toHaveBeenCalled();
    expect(await store.send("é".repeat(limit / 2))).toBe(true);
  });
});
