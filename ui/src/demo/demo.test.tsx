import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";

import { DemoApp } from "../views/DemoApp";
import { DemoInspector, TAIL_LIMIT } from "./DemoInspector";
import { DemoMessageRow } from "./DemoThread";
import { fixtureNote } from "./ScenarioControls";
import { DecisionSimulator, makeDecisionView } from "./simulator";
import type { DemoMessage } from "./useDemoThread";

const msg = (id: number, kind: DemoMessage["kind"], author: string, extra: Partial<DemoMessage> = {}): DemoMessage => ({
  id,
  kind,
  author,
  text: `line ${id}`,
  ts: Date.now(),
  ...extra,
});

function rows(list: DemoMessage[]) {
  return render(
    <div className="orvalin">
      {list.map((m, i) => (
        <DemoMessageRow key={m.id} m={m} prev={list[i - 1]} mobile={false} onOpenProfile={() => {}} />
      ))}
    </div>,
  );
}

describe("demo rows", () => {
  it("groups one author's run until a system row breaks it; outgoing rows show a non-accepted label", () => {
    rows([
      msg(1, "incoming", "mira"),
      msg(2, "incoming", "mira"),
      msg(3, "incoming", "mira"),
      msg(4, "system", "me"),
      msg(5, "incoming", "mira"),
      msg(6, "outgoing", "me", { status: "sending", decision: { reason_label: "TOFU_PENDING" } }),
      msg(7, "incoming", "nobody"),
    ]);
    // the unknown author counts as the first demo contact and follows her own row, not grouped
    expect(screen.getAllByText("Mira Okafor")).toHaveLength(3);
    expect(screen.getByText(/○ sending/).textContent).toContain("· TOFU_PENDING");
  });

  it("reveals an AI message once per page life", () => {
    vi.useFakeTimers();
    const ai = msg(900, "incoming", "ai", { text: "x".repeat(160) });
    const first = rows([ai]);
    expect(first.container.textContent).not.toContain("x".repeat(160));
    act(() => vi.advanceTimersByTime(18 * 80));
    expect(first.container.textContent).toContain("x".repeat(160));
    first.unmount();
    expect(rows([ai]).container.textContent).toContain("x".repeat(160));
    vi.useRealTimers();
  });
});

describe("demo inspector tail", () => {
  const sim = new DecisionSimulator();
  const base = { bootstrapView: sim.bootstrapStatus("accepted"), outboundView: sim.prepareSend({ trust: "trusted", ai: "granted", draftMentionsAi: false, forceSendOutcome: "auto" }), receiveView: sim.acceptReceivedCiphertext({ receiveMode: "accepted", senderTrust: "trusted" }) };
  const inspector = (thread: typeof base) => <DemoInspector thread={thread} ai="granted" onOpenProfile={() => {}} />;
  const count = () => screen.getByTestId("tail-count").textContent;

  it("logs verdict and label changes only and keeps the last forty", () => {
    const { rerender } = render(inspector(base));
    expect(count()).toBe("3");
    rerender(inspector({ ...base, outboundView: { ...base.outboundView, can_persist_ciphertext: false } }));
    expect(count()).toBe("3");
    const stale = makeDecisionView("outbound_send", false, "KEY_STALE", ["requires_user_action"]);
    rerender(inspector({ ...base, outboundView: stale }));
    expect(count()).toBe("4");
    const card = screen.getByRole("region", { name: "Outbound send" });
    expect(within(card).getByText("Needs your confirmation")).toBeTruthy();
    expect(screen.getAllByText("requires_user_action").length).toBeGreaterThan(0);
    for (let i = 0; i < 40; i++) rerender(inspector({ ...base, receiveView: makeDecisionView("client_receive", false, `L${i}`) }));
    expect(count()).toBe(String(TAIL_LIMIT));
  });

  it("shows the gate's own provenance when the view's source has no record", () => {
    render(inspector({ ...base, outboundView: makeDecisionView("elsewhere", true, "ACCEPTED", ["can_send"]) }));
    expect(within(screen.getByRole("region", { name: "Outbound send" })).getByText("Outbound send", { selector: "span" })).toBeTruthy();
  });
});

describe("demo frame", () => {
  // jsdom lays nothing out and has no smooth scrolling.
  beforeAll(() => {
    Element.prototype.scrollTo = () => {};
  });

  const openControls = () => fireEvent.click(screen.getByRole("button", { name: "Open dev scenario controls" }));
  const choose = (group: string, option: string) =>
    fireEvent.click(within(screen.getByRole("radiogroup", { name: group })).getByRole("radio", { name: option }));
  const strip = (key: string) => screen.getByRole("button", { name: new RegExp(`^${key}\\s*=`) });

  it.each([
    ["trust", "Verify the people in this room"],
    ["ai", "Orvalin AI scoped"],
    ["peers", "People in orvalin-core"],
    ["room", "Membership and epoch"],
    ["encryption", "End-to-end · scoped to this room"],
    ["bootstrap", "Client bootstrap · gate decision"],
    ["policy", "Decision explanation"],
  ])("the %s cell opens its panel and Escape closes it", (key, title) => {
    render(<DemoApp />);
    fireEvent.click(strip(key));
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("heading", { name: title })).toBeNull();
  });

  it("marks a new device verified from the trust mock-up and rotates the epoch", () => {
    const { container } = render(<DemoApp />);
    openControls();
    choose("trust", "new");
    choose("ai grant", "revoked");
    fireEvent.click(strip("trust"));
    expect(container.querySelector("[data-device=c4d9]")?.textContent).toContain("new");
    fireEvent.click(screen.getByRole("button", { name: "Mark all verified" }));
    expect(screen.queryByRole("heading", { name: "Verify the people in this room" })).toBeNull();
    expect(strip("trust").textContent).toContain("verified");
    fireEvent.click(strip("room"));
    expect(screen.getByText("Rotation recommended")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Rotate epoch" }));
    expect(strip("ai").textContent).toContain("absent");
  });

  it("closes the message UI while sync is incomplete and opens it when sync completes", () => {
    vi.useFakeTimers();
    render(<DemoApp />);
    openControls();
    choose("bootstrap", "sync");
    expect(screen.getByRole("heading", { name: "Finishing sync" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue sync" }));
    vi.spyOn(Math, "random").mockReturnValue(0.99);
    act(() => vi.advanceTimersByTime(280 * 20));
    expect(screen.getByRole("heading", { name: "Sync complete" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(600));
    expect(screen.getByTestId("demo-thread")).toBeTruthy();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("keeps the inspector's tail running while the phone's sheet is closed", () => {
    render(<DemoApp />);
    openControls();
    choose("layout", "mobile");
    fireEvent.click(screen.getByRole("button", { name: "Show inspector" }));
    expect(screen.getByTestId("tail-count").textContent).toBe("3");
    fireEvent.click(within(screen.getByRole("complementary", { name: "Inspector" })).getByRole("button", { name: "Hide inspector" }));
    expect(screen.queryByRole("complementary", { name: "Inspector" })).toBeNull();
    choose("force send", "reject");
    fireEvent.click(screen.getByRole("button", { name: "Show inspector" }));
    expect(screen.getByTestId("tail-count").textContent).toBe("4");
  });

  it("completes a required recovery from the recovery panel", () => {
    render(<DemoApp />);
    openControls();
    choose("bootstrap", "recovery");
    expect(screen.queryByTestId("demo-thread")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open recovery" }));
    fireEvent.click(screen.getByRole("button", { name: "Complete recovery" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByTestId("demo-thread")).toBeTruthy();
  });

  it.each([
    [3, "orvalin-core · 3 fixtures"],
    [0, "loading…"],
  ])("fixture note for %i reads %s", (n, text) => expect(fixtureNote(n)).toBe(text));
  it("names the bridge command when the bridge is offline", () => expect(fixtureNote(-1)).toMatch(/^bridge offline — run: \S/));
});
