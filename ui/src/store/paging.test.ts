import { beforeEach, describe, expect, it, vi } from "vitest";

import type { ChatMessage } from "../client/types";
import { BOB, CAROL, type FakeClient, fakeClient, message, settle } from "../test/fakeClient";
import { KEPT_PICTURES, PictureUrls } from "../views/conversation/AttachmentView";
import { storeSeen } from "./seen";
import { PAGE_SIZE, createMessagingStore } from "./store";

let client: FakeClient;
// What the host holds of Bob's conversation, oldest first.
let bob: ChatMessage[];

beforeEach(() => {
  localStorage.clear();
  client = fakeClient();
  bob = Array.from({ length: PAGE_SIZE * 2 + 7 }, (_, i) => message(BOB, "b" + i));
  client.history.mockImplementation(async (peer: string) => (peer === BOB ? bob : []));
  client.log.mockImplementation(async () => [...bob, message(CAROL, "c0"), message(CAROL, "c1")]);
});

const texts = (s: ReturnType<typeof createMessagingStore>, peer = BOB) =>
  s.getState().conversations.find((c) => c.peer === peer)?.messages.map((m) => m.text) ?? [];

describe("paging", () => {
  it("starts from the conversation list: previews and unread counts, no history read", async () => {
    const mark = bob[bob.length - 3]?.seq ?? 0;
    storeSeen("a".repeat(64), { [BOB]: mark });
    const s = createMessagingStore(client);
    expect(s.getState().listLoading).toBe(true);
    await s.start();
    expect(s.getState().listLoading).toBe(false);
    expect(client.log).toHaveBeenCalledTimes(1); // the fake's own source for the list
    expect(client.conversations).toHaveBeenCalledWith({ [BOB]: mark });
    expect(client.historyPage).not.toHaveBeenCalled();
    const [b, c] = s.getState().conversations;
    expect(b).toMatchObject({ peer: BOB, more: true, unread: 2 });
    expect(b?.messages.map((m) => m.text)).toEqual(["b" + (bob.length - 1)]);
    // No mark kept for Carol: both her messages are unread.
    expect(c).toMatchObject({ peer: CAROL, more: true, unread: 2 });
  });

  it("scrolls back through pages to the first message, each once and in order, while texts arrive", async () => {
    const s = createMessagingStore(client);
    await s.start();
    s.setActive(BOB);
    await vi.waitFor(() => expect(texts(s)).toHaveLength(PAGE_SIZE));
    expect(client.historyPage).toHaveBeenLastCalledWith(BOB, { limit: PAGE_SIZE }, expect.anything());
    for (let page = 0; s.getState().conversations[0]?.more === true; page++) {
      // A text arrives between pages, and the poll reads the window it shows again.
      const arrived = message(BOB, "late" + page);
      bob = [...bob, arrived];
      client.poll.mockResolvedValueOnce({ messages: [arrived], updated: [] });
      await Promise.all([s.poll(), s.loadOlder(BOB)]);
      await settle();
      expect(page).toBeLessThan(10);
    }
    await s.poll();
    expect(texts(s)).toEqual(bob.map((m) => m.text));
  });

  it("reads again only from the first message shown", async () => {
    const s = createMessagingStore(client);
    await s.start();
    s.setActive(BOB);
    await vi.waitFor(() => expect(texts(s)).toHaveLength(PAGE_SIZE));
    await s.loadOlder(BOB);
    const first = s.getState().conversations[0]?.messages[0]?.seq;
    client.poll.mockResolvedValueOnce({ messages: [], updated: [BOB] });
    await s.poll();
    expect(client.historyPage).toHaveBeenLastCalledWith(BOB, { from: first }, expect.anything());
  });
});

describe("pictures by reference", () => {
  it("fetches a picture once while shown, keeps a few after, and asks again after a failure", async () => {
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    let broken = true;
    const load = vi.fn(async (ref: string) => {
      if (ref === "r0" && broken) throw new Error("file unavailable");
      return { mime: "image/png", data_b64: png };
    });
    let made = 0;
    URL.createObjectURL = vi.fn(() => "blob:" + ++made);
    URL.revokeObjectURL = vi.fn();
    const cache = new PictureUrls(load);

    expect(await cache.acquire("r0", "image/png")).toBeNull();
    broken = false;
    expect(await cache.acquire("r0", "image/png")).not.toBeNull();
    expect(load).toHaveBeenCalledTimes(2);

    const refs = Array.from({ length: KEPT_PICTURES + 3 }, (_, i) => "r" + (i + 1));
    for (const ref of refs) await cache.acquire(ref, "image/png");
    await cache.acquire(refs[0] as string, "image/png");
    expect(load).toHaveBeenCalledTimes(2 + refs.length);
    for (const ref of refs) cache.drop(ref);
    cache.drop(refs[0] as string);
    await settle();
    // The one still shown (r0) and the few shown last are held; the rest are revoked.
    expect(cache.held).toBe(KEPT_PICTURES + 1);
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(refs.length - KEPT_PICTURES);
    cache.clear();
    await settle();
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(refs.length + 1);
  });
});
