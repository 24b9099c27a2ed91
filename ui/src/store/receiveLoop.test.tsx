import { act, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MessagingError } from "../client/errors";
import { installBridge, removeBridge } from "../test/bridge";
import { BOB, fakeClient, message } from "../test/fakeClient";
import { BROWSER_POLL_MS, MIN_CYCLE_MS, startBrowserLoop, startDesktopLoop } from "./receiveLoop";
import { type Messaging, useMessaging } from "./useMessaging";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

describe("desktop loop", () => {
  it("an immediately answering wait still gives cycles of at least 1000 ms", async () => {
    const poll = vi.fn(async () => {});
    const stop = startDesktopLoop({ poll, waitForDelivery: async () => false });
    await vi.advanceTimersByTimeAsync(0);
    expect(poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(MIN_CYCLE_MS - 1);
    expect(poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(poll).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10 * MIN_CYCLE_MS);
    expect(poll).toHaveBeenCalledTimes(12);
    stop();
  });

  it("a long wait takes the cycle's time and a failing one cannot spin", async () => {
    const poll = vi.fn(async () => {});
    const wait = vi.fn(() => new Promise<boolean>((r) => setTimeout(() => r(true), 5000)));
    const stop = startDesktopLoop({ poll, waitForDelivery: wait });
    await vi.advanceTimersByTimeAsync(5000);
    expect(poll).toHaveBeenCalledTimes(2);
    stop();
    const failing = vi.fn(async () => {});
    const stop2 = startDesktopLoop({ poll: failing, waitForDelivery: () => Promise.reject(new Error("x")) });
    await vi.advanceTimersByTimeAsync(3 * MIN_CYCLE_MS);
    expect(failing).toHaveBeenCalledTimes(4);
    stop2();
  });

  it("stops after the running step and starts nothing more", async () => {
    let finish: () => void = () => {};
    const poll = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const wait = vi.fn(async () => false);
    const stop = startDesktopLoop({ poll, waitForDelivery: wait });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    finish();
    await vi.advanceTimersByTimeAsync(5 * MIN_CYCLE_MS);
    expect(poll).toHaveBeenCalledTimes(1);
    expect(wait).not.toHaveBeenCalled();
  });
});

describe("browser loop", () => {
  let visibility: DocumentVisibilityState = "visible";
  beforeEach(() => {
    visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });

  it("polls every 1500 ms while visible, not while hidden, and once on becoming visible", async () => {
    const poll = vi.fn(async () => {});
    const stop = startBrowserLoop({ poll });
    await vi.advanceTimersByTimeAsync(3 * BROWSER_POLL_MS);
    expect(poll).toHaveBeenCalledTimes(3);
    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(4 * BROWSER_POLL_MS);
    expect(poll).toHaveBeenCalledTimes(3);
    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(poll).toHaveBeenCalledTimes(4);
    stop();
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(4 * BROWSER_POLL_MS);
    expect(poll).toHaveBeenCalledTimes(4);
  });
});

function Probe({ client, out }: { client: ReturnType<typeof fakeClient>; out: { current: Messaging | null } }) {
  out.current = useMessaging(client);
  return null;
}

describe("useMessaging", () => {
  it("under StrictMode starts once, never overlaps polls and stops on unmount", async () => {
    installBridge(async () => []);
    const client = fakeClient();
    let inFlight = 0;
    let most = 0;
    client.poll.mockImplementation(async () => {
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 300));
      inFlight--;
      return { messages: [], updated: [] };
    });
    const out = { current: null as Messaging | null };
    const view = render(
      <StrictMode>
        <Probe client={client} out={out} />
      </StrictMode>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * MIN_CYCLE_MS);
    });
    expect(client.accountId).toHaveBeenCalledTimes(1);
    expect(most).toBe(1);
    const polls = client.poll.mock.calls.length;
    expect(polls).toBeGreaterThanOrEqual(4);
    expect(polls).toBeLessThanOrEqual(6);
    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * MIN_CYCLE_MS);
    });
    expect(client.poll.mock.calls.length).toBe(polls);
  });

  it("derives the peer list, the open thread and the composer", async () => {
    const client = fakeClient();
    const hello = message(BOB, "hello", { direction: "outgoing", pending: true, delivered: true, ts: 0 });
    client.history.mockResolvedValue([hello]);
    const out = { current: null as Messaging | null };
    render(<Probe client={client} out={out} />);
    await flush();
    await act(async () => {
      await out.current?.controller.addPeer(BOB);
    });
    await flush();
    const m = out.current;
    expect(m?.peers.map((p) => [p.person.name, p.lastText, p.count])).toEqual([["bbbbbb…bbbb", "hello", 1]]);
    expect(m?.active?.peer).toBe(BOB);
    expect(m?.messages[0]).toMatchObject({ kind: "outgoing", author: "me", status: "sending", text: "hello" });
    expect(m?.composer.outboundView.reason_label).toBe("ACCEPTED");
    act(() => m?.composer.setDraft("  typed  "));
    act(() => out.current?.composer.send());
    await flush();
    expect(client.send).toHaveBeenCalledWith(BOB, "typed");
    expect(out.current?.composer.draft).toBe("");
  });

  // The bound store over a fake client, with Bob's conversation open.
  const withBobOpen = async () => {
    const client = fakeClient();
    const out = { current: null as Messaging | null };
    render(<Probe client={client} out={out} />);
    await flush();
    await act(async () => {
      await out.current?.controller.addPeer(BOB);
    });
    return { client, out };
  };

  it("queues every Enter at once, in order, and marks a failure on its message", async () => {
    const { client, out } = await withBobOpen();
    const answers: Array<(failure?: Error) => void> = [];
    client.send.mockImplementation(
      () => new Promise<void>((resolve, reject) => answers.push((failure) => (failure ? reject(failure) : resolve()))),
    );
    const pending = () => (out.current?.messages ?? []).filter((m) => m.local !== undefined).map((m) => [m.text, m.status]);
    for (const text of ["one", "two", "three"]) {
      act(() => out.current?.composer.setDraft(text));
      act(() => out.current?.composer.send());
      // The composer is free at once; the text is in the thread.
      expect(out.current?.composer.draft).toBe("");
    }
    await flush();
    expect(pending()).toEqual([["one", "sending"], ["two", "sending"], ["three", "sending"]]);
    expect(out.current?.composer.outcome).toBe("sending");
    // One at a time, in order.
    expect(client.send.mock.calls).toEqual([[BOB, "one"]]);
    await act(async () => answers[0]?.());
    await flush();
    expect(client.send.mock.calls.map((c) => c[1])).toEqual(["one", "two"]);
    await act(async () => answers[1]?.(new MessagingError("transport failed: relay unreachable")));
    await flush();
    expect(out.current?.messages.find((m) => m.text === "two")).toMatchObject({
      status: "failed",
      error: "transport failed: relay unreachable",
    });
    expect(out.current?.state.error).toBeNull();
    // The text behind it waits for it, marked with it, and does not overtake it.
    expect(client.send.mock.calls.map((c) => c[1])).toEqual(["one", "two"]);
    expect(pending()).toEqual([["two", "failed"], ["three", "failed"]]);
    expect(out.current?.messages.find((m) => m.text === "three")?.error).toBe("Not sent: waits for the text before it.");
    expect(out.current?.composer.outcome).toBe("failed");
    // So does one written after the failure.
    act(() => out.current?.composer.setDraft("four"));
    act(() => out.current?.composer.send());
    await flush();
    expect(client.send).toHaveBeenCalledTimes(2);
    // Retry from the held one sends them all again, in the order written.
    const held = out.current?.messages.find((m) => m.text === "three")?.local ?? 0;
    act(() => out.current?.composer.retry(held));
    await flush();
    await act(async () => answers[2]?.(new MessagingError("no")));
    await flush();
    expect(pending()).toEqual([["two", "failed"], ["three", "failed"], ["four", "failed"]]);
    act(() => out.current?.composer.retry(out.current?.messages.find((m) => m.text === "two")?.local ?? 0));
    for (const i of [3, 4, 5]) {
      await flush();
      await act(async () => answers[i]?.());
    }
    await flush();
    expect(client.send.mock.calls.map((c) => c[1])).toEqual(["one", "two", "two", "two", "three", "four"]);
    expect(pending()).toEqual([]);
    // Edit takes a failed one back into the composer, and what waited behind it goes out.
    act(() => out.current?.composer.setDraft("five"));
    act(() => out.current?.composer.send());
    act(() => out.current?.composer.setDraft("six"));
    act(() => out.current?.composer.send());
    await flush();
    await act(async () => answers[6]?.(new MessagingError("no")));
    await flush();
    expect(pending()).toEqual([["five", "failed"], ["six", "failed"]]);
    const key = out.current?.messages.find((m) => m.text === "five")?.local ?? 0;
    act(() => out.current?.composer.setDraft("draft"));
    act(() => out.current?.composer.edit(key));
    expect(out.current?.composer.draft).toBe("five\ndraft");
    await flush();
    await act(async () => answers[7]?.());
    await flush();
    expect(client.send.mock.calls.map((c) => c[1]).slice(6)).toEqual(["five", "six"]);
    expect(pending()).toEqual([]);
  });

  it("refuses a text too long for one message in the composer, which keeps it", async () => {
    const { client, out } = await withBobOpen();
    const paste = "x".repeat(780_001);
    act(() => out.current?.composer.setDraft(paste));
    act(() => out.current?.composer.send());
    expect(out.current?.composer.draft).toBe(paste);
    expect(out.current?.composer.refusal).toMatch(/^This message is too long to send: it is 780,001 bytes/);
    expect(out.current?.state.error).toBeNull();
    expect(client.send).not.toHaveBeenCalled();
    // Shortening it clears the refusal.
    act(() => out.current?.composer.setDraft(paste.slice(1)));
    expect(out.current?.composer.refusal).toBeNull();
  });
});
