// Two stores, each over its own orvalin-app-server, on the real relay over HTTPS: they add
// each other by invite link and talk both ways; one app server restarts with a fresh store
// and finds its 1:1 conversation again. A store started before its relay comes up turns
// ready once the relay has its card.

import { afterAll, beforeAll, expect, it, vi } from "vitest";

import { createHttpClient } from "../src/client/client";
import { inviteLink } from "../src/links/links";
import { type MessagingStore, createMessagingStore } from "../src/store/store";
import { Workspace, freePort, stop } from "./processes";

const work = new Workspace();
let relay = "";

beforeAll(async () => {
  relay = await work.relay();
  // A page of the app server's own origin sends its Origin with every POST; so does this
  // test, since Node's fetch sends none.
  const plainFetch = globalThis.fetch;
  vi.stubGlobal("fetch", (input: string | URL, init: RequestInit = {}) =>
    plainFetch(input, {
      ...init,
      headers: { ...(init.headers as Record<string, string>), origin: new URL(String(input)).origin },
    }),
  );
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await work.close();
});

async function started(url: string): Promise<MessagingStore> {
  const store = createMessagingStore(createHttpClient(url));
  await store.start();
  expect(store.getState()).toMatchObject({ status: "ready", error: null });
  return store;
}

// Runs receive cycles until the store shows `text` in the conversation with `peer`.
async function receive(store: MessagingStore, peer: string, text: string): Promise<void> {
  const deadline = Date.now() + 30_000;
  const shows = () =>
    store.getState().conversations.some((c) => c.peer === peer && c.messages.some((m) => m.text === text));
  while (!shows()) {
    if (Date.now() > deadline) throw new Error(`"${text}" from ${peer} never arrived`);
    await store.poll();
    if (!shows()) await new Promise((r) => setTimeout(r, 150));
  }
}

const texts = (store: MessagingStore, peer: string) =>
  store.getState().conversations.find((c) => c.peer === peer)?.messages.map((m) => `${m.direction}:${m.text}`);

it("adds by invite link, talks both ways and keeps the conversation across a restart", async () => {
  const alice = await started((await work.appServer(relay, "alice")).url);
  const bobServer = await work.appServer(relay, "bob");
  const bob = await started(bobServer.url);
  const aliceId = alice.getState().accountId ?? "";
  const bobId = bob.getState().accountId ?? "";
  expect(aliceId).toMatch(/^[0-9a-f]{64}$/);

  await alice.addPeer(inviteLink(bobId));
  expect(alice.getState()).toMatchObject({ activePeer: bobId, error: null });
  await alice.send("hello <b>bob</b> \u202eevil");
  await receive(bob, aliceId, "hello <b>bob</b> \u202eevil");
  expect(bob.getState().conversations[0]).toMatchObject({ peer: aliceId, connected: false, unread: 1 });

  bob.setActive(aliceId);
  await bob.send("hi alice");
  await receive(alice, bobId, "hi alice");

  // Bob's app server goes away; a new one on the same state directory and a fresh store
  // bring the conversation back, and it goes on.
  await stop(bobServer.child);
  const bobAgain = await started((await work.appServer(relay, "bob")).url);
  expect(bobAgain.getState().accountId).toBe(bobId);
  // The list holds the newest message; opening the conversation reads its page.
  expect(texts(bobAgain, aliceId)).toEqual(["outgoing:hi alice"]);
  expect(bobAgain.getState().conversations[0]?.connected).toBe(true);
  bobAgain.setActive(aliceId);
  await vi.waitFor(() =>
    expect(texts(bobAgain, aliceId)).toEqual(["incoming:hello <b>bob</b> \u202eevil", "outgoing:hi alice"]),
  );

  await bobAgain.send("still here");
  await receive(alice, bobId, "still here");
  expect(texts(alice, bobId)).toEqual([
    "outgoing:hello <b>bob</b> \u202eevil",
    "incoming:hi alice",
    "incoming:still here",
  ]);
});

it("a store started while its relay was down turns ready once a poll gets its card out", async () => {
  const later = `https://127.0.0.1:${await freePort()}`;
  const carol = createMessagingStore(createHttpClient((await work.appServer(later, "carol")).url));
  await carol.start();
  expect(carol.getState()).toMatchObject({ status: "error", error: expect.stringContaining("transport failed") });
  await carol.poll();
  expect(carol.getState().status).toBe("error");
  await work.relay(Number(new URL(later).port));
  const deadline = Date.now() + 30_000;
  while (carol.getState().status !== "ready") {
    if (Date.now() > deadline) throw new Error(`still ${carol.getState().status}: ${carol.getState().error}`);
    await carol.poll();
  }
  expect(carol.getState().error).toBeNull();
  // Ready means others can reach it: its card is at the directory.
  const dave = await started((await work.appServer(later, "dave")).url);
  await dave.addPeer(inviteLink(carol.getState().accountId ?? ""));
  expect(dave.getState()).toMatchObject({ addError: null, error: null });
});
