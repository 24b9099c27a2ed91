import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  DEFAULT_SCENARIO,
  DecisionSimulator,
  FixtureDecisionSource,
  fixtureCount,
  loadFixtures,
  mentionsAi,
  outboundFixtureKey,
  receiveFixtureKey,
} from "./simulator";
import type { Scenario } from "./simulator";
import { GAP_TEXT, WITHHELD_TEXT, useDemoThread } from "./useDemoThread";
import type { DemoMessage } from "./useDemoThread";

const sim = new DecisionSimulator();

describe("decision simulator", () => {
  // scenario change, draft -> outbound label, fixture key
  const outbound: [Partial<Scenario>, string, string, string][] = [
    [{}, "hello", "ACCEPTED", "outbound_send_accepted"],
    [{ trust: "sendable_not_full" }, "hello", "ACCEPTED", "outbound_send_accepted"],
    [{ trust: "unverified" }, "hello", "TOFU_PENDING", "outbound_send_accepted"],
    [{ trust: "rejected" }, "hello", "RECIPIENT_TRUST_REJECTED", "outbound_device_trust_rejected"],
    [{ trust: "stale", ai: "absent" }, "@ai hi", "KEY_STALE", "policy_ai_grant_rejected"],
    [{ ai: "revoked" }, "no mention", "ACCEPTED", "outbound_send_accepted"],
    [{ ai: "revoked" }, "@ai hi", "AI_GRANT_REVOKED", "policy_ai_grant_rejected"],
    [{ ai: "expired" }, "@AI, hi", "AI_GRANT_EXPIRED", "policy_ai_lifecycle_expired"],
    [{ trust: "rejected", forceSendOutcome: "tofu" }, "hello", "TOFU_PENDING", "outbound_device_trust_rejected"],
    [{ forceSendOutcome: "stale" }, "hello", "KEY_STALE", "outbound_send_accepted"],
  ];
  it.each(outbound)("outbound %o %j -> %s", (change, draft, label, key) => {
    const s = { ...DEFAULT_SCENARIO, ...change };
    const question = { ...s, draftMentionsAi: mentionsAi(draft) };
    const view = sim.prepareSend(question);
    expect(view.reason_label).toBe(label);
    expect(view.source).toBe("outbound_send");
    expect(outboundFixtureKey(question)).toBe(key);
  });

  it("answers bootstrap and receive views with their flags", () => {
    expect(sim.bootstrapStatus("accepted")).toMatchObject({ accepted: true, can_open_message_ui: true, can_start_sync: true });
    expect(sim.bootstrapStatus("sync_incomplete")).toMatchObject({ reason_label: "SYNC_INCOMPLETE", reason_code: 18, requires_sync: true });
    expect(sim.bootstrapStatus("recovery_required")).toMatchObject({ reason_label: "RECOVERY_REQUIRED", requires_recovery: true, can_start_sync: false });
    const gapAndRejected = { receiveMode: "ordering_gap", senderTrust: "rejected" } as const;
    expect(sim.acceptReceivedCiphertext(gapAndRejected).reason_label).toBe("SENDER_TRUST_REJECTED");
    expect(receiveFixtureKey(gapAndRejected)).toBe("receive_sender_device_trust_rejected");
    expect(sim.acceptReceivedCiphertext({ receiveMode: "ordering_gap", senderTrust: "trusted" })).toMatchObject({
      reason_label: "ORDERING_GAP",
      reason_code: 10,
      requires_client_retry: true,
      can_receive: false,
    });
  });

  it.each([
    ["@ai hi", true],
    ["hi @AI, there", true],
    ["mail me@ai.example", false],
    ["@aim high", false],
    ["@ai", true],
  ])("mention in %j is %s", (draft, expected) => expect(mentionsAi(draft)).toBe(expected));
});

describe("loadFixtures", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("fails on an error status and keeps the store, then stores what the bridge serves", async () => {
    const before = fixtureCount();
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 503 })));
    await expect(loadFixtures("/api/bridge")).rejects.toThrow("bridge /decisions -> 503");
    expect(fixtureCount()).toBe(before);

    const served = { reason_label: "FROM_CORE", source: "client_receive", accepted: false };
    const fetcher = vi.fn(async (url: string) => {
      if (url === "/api/bridge/decisions") return Response.json({ decisions: ["client_receive_accepted", "missing"] });
      if (url === "/api/bridge/decision/client_receive_accepted") return Response.json(served);
      return new Response("", { status: 404 });
    });
    vi.stubGlobal("fetch", fetcher);
    const [first, second] = await Promise.all([loadFixtures("/api/bridge"), loadFixtures("/api/bridge")]);
    expect(first).toBe(1);
    expect(second).toBe(1);
    expect(fetcher).toHaveBeenCalledTimes(3);
    const fixtures = new FixtureDecisionSource();
    expect(fixtures.acceptReceivedCiphertext({ receiveMode: "accepted", senderTrust: "trusted" })).toEqual(served);
    expect(fixtures.bootstrapStatus("accepted").reason_label).toBe("ACCEPTED");
  });
});

describe("useDemoThread", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const run = (change: Partial<Scenario>) => renderHook(({ s }) => useDemoThread(s), { initialProps: { s: { ...DEFAULT_SCENARIO, ...change } } });
  const last = (r: { current: ReturnType<typeof useDemoThread> }) => r.current.messages.at(-1) as DemoMessage;

  it("starts with the seed and holds a first-use send until it is confirmed", () => {
    const { result } = run({ trust: "unverified" });
    expect(result.current.messages).toHaveLength(8);
    expect(result.current.messages[7]?.streamed).toBe(true);
    act(() => result.current.setDraft("  hello  "));
    act(() => result.current.send());
    expect(result.current.messages).toHaveLength(8);
    expect(result.current.pendingTofu?.text).toBe("hello");
    act(() => result.current.acceptTofu());
    expect(last(result)).toMatchObject({ kind: "outgoing", text: "hello", status: "sending", id: 101 });
    expect(last(result).decision?.reason_label).toBe("TOFU_PENDING");
    expect(result.current.pendingTofu).toBeNull();
    act(() => vi.advanceTimersByTime(900));
    expect(last(result).status).toBe("delivered");
  });

  it("blocks a send the view refuses and answers @ai mentions when granted", () => {
    const { result, rerender } = run({ trust: "stale", ai: "absent" });
    act(() => result.current.setDraft("@ai summarize"));
    act(() => result.current.send());
    expect(last(result)).toMatchObject({ kind: "send_blocked", text: "@ai summarize" });
    expect(last(result).decision?.reason_label).toBe("KEY_STALE");
    expect(result.current.draft).toBe("");
    rerender({ s: DEFAULT_SCENARIO });
    act(() => result.current.setDraft("@ai what is a reason code?"));
    act(() => result.current.send());
    act(() => vi.advanceTimersByTime(1800));
    expect(last(result)).toMatchObject({ kind: "incoming", author: "ai" });
    expect(last(result).text).toMatch(/^reason_code is the wire-level integer/);
  });

  it("plays the scripted lines, fills gaps after 3 s and withholds rejected senders", () => {
    const { result, rerender } = run({ receiveMode: "ordering_gap" });
    act(() => vi.advanceTimersByTime(11_000));
    expect(last(result)).toMatchObject({ kind: "gap", text: GAP_TEXT });
    expect(result.current.retryingGap).toBe(true);
    const gapId = last(result).id;
    act(() => vi.advanceTimersByTime(3_000));
    expect(result.current.retryingGap).toBe(false);
    expect(last(result)).toMatchObject({ id: gapId, kind: "incoming" });
    expect(last(result).decision?.reason_label).toBe("ACCEPTED");

    rerender({ s: { ...DEFAULT_SCENARIO, receiveMode: "ordering_gap", senderTrust: "rejected" } });
    act(() => vi.advanceTimersByTime(11_000));
    expect(last(result)).toMatchObject({ kind: "rejected_inbound", text: WITHHELD_TEXT });

    rerender({ s: { ...DEFAULT_SCENARIO, bootstrap: "sync_incomplete" } });
    const count = result.current.messages.length;
    act(() => vi.advanceTimersByTime(33_000));
    expect(result.current.messages).toHaveLength(count);
  });
});
