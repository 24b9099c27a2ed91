// The start screen's own id, the narrow layout's way to it, the restore entry, and the
// group panel the router shows with and without an open group.

import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { GroupView } from "../client/types";
import { personFor } from "../store/display";
import { createMessagingStore } from "../store/store";
import type { ComposerModel } from "../store/useMessaging";
import { type FakeClient, BOB, GROUP, ME, fakeClient, message } from "../test/fakeClient";
import { setWidth } from "../test/window";
import { MainView } from "./MainView";
import { PanelRouter, type PreviewStates } from "./main/PanelRouter";

let client: FakeClient;
vi.mock("../client/client", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  createHttpClient: () => client,
  createNativeClient: () => client,
}));

const renderMain = async () => {
  render(<MainView backendUrl="http://127.0.0.1:1" desktop={false} />);
  await waitFor(() => expect(screen.getByRole("navigation", { name: "Conversations" }).textContent).toContain("aaaaaa"));
};

beforeEach(() => {
  client = fakeClient();
  setWidth(1280);
  vi.stubGlobal("matchMedia", () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => vi.unstubAllGlobals());

describe("the start screen's own id", () => {
  it("breaks only between two halves and keeps its place while it shows copied", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    await renderMain();
    const id = screen.getByTestId("own-id");
    expect(id.textContent).toBe(ME);
    const halves = [...id.children].map((c) => c.tagName === "WBR" ? "|" : c.textContent).join("");
    expect(halves).toBe(ME.slice(0, 32) + "|" + ME.slice(32));
    await userEvent.click(screen.getByRole("button", { name: /your id/ }));
    expect(writeText).toHaveBeenCalledWith(ME);
    expect(screen.getByRole("button", { name: /your id/ }).textContent).toContain("copied ✓");
    expect(screen.getByTestId("own-id").textContent).toBe(ME);
  });
});

describe("the narrow layout", () => {
  it.each([
    [759, true],
    [760, false],
  ])("at %i px (narrow: %s) a new account reaches its id, invite link and pairing code", async (width, narrow) => {
    setWidth(width);
    await renderMain();
    const way = screen.queryByRole("button", { name: /Your id, invite link and pairing code/ });
    expect(way !== null).toBe(narrow);
    if (way) {
      expect(screen.queryByTestId("own-id")).toBeNull();
      await userEvent.click(way);
    }
    expect(screen.getByTestId("own-id").textContent).toBe(ME);
    expect(screen.getByRole("button", { name: "Copy invite link" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Show pairing code" })).toBeTruthy();
    const back = screen.queryByRole("button", { name: "Back to conversations" });
    expect(back !== null).toBe(narrow);
    if (back) {
      await userEvent.click(back);
      expect(screen.queryByTestId("own-id")).toBeNull();
      expect(screen.getByRole("navigation", { name: "Conversations" })).toBeTruthy();
    }
  });

  it("offers no such way once someone is in the list", async () => {
    client.log.mockResolvedValue([message(BOB, "hi")]);
    client.history.mockResolvedValue([message(BOB, "hi")]);
    setWidth(759);
    await renderMain();
    await screen.findByRole("button", { name: /b{6}…/ });
    expect(screen.queryByRole("button", { name: /Your id, invite link and pairing code/ })).toBeNull();
  });
});

describe("restoring from the start screen", () => {
  it("opens the recovery panel at its restore section", async () => {
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    await renderMain();
    await userEvent.click(screen.getByRole("button", { name: "Already have an account? Restore from a backup" }));
    const panel = screen.getByRole("dialog", { name: "Encrypted account backup" });
    expect(scrolled).toHaveLength(1);
    expect(within(scrolled[0] as HTMLElement).getByRole("heading", { name: "Restore from a backup" })).toBeTruthy();
    expect(panel.contains(scrolled[0] as Node)).toBe(true);
    // Opened any other way it starts at the top.
    await userEvent.click(within(panel).getByRole("button", { name: "Close" }));
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(scrolled).toHaveLength(1);
  });
});

describe("the group panel from the router", () => {
  const group: GroupView = { name: "team", creator: ME, members: [ME, BOB], pending: [], ended: false };
  const route = (active: string | null, preview: Partial<PreviewStates> = {}) => {
    const store = createMessagingStore(client);
    const states: PreviewStates = { trust: "trusted", setTrust: vi.fn(), ai: "absent", setAi: vi.fn(), ...preview };
    const openPanel = vi.fn();
    render(
      <PanelRouter
        kind="group"
        mobile={false}
        thread={{} as ComposerModel}
        controller={store}
        convState={{ ...store.getState(), accountId: ME, groups: { [GROUP]: group } }}
        active={active === null ? null : { peer: active, person: personFor(active, undefined, undefined) }}
        preview={states}
        onClose={() => {}}
        openPanel={openPanel}
      />,
    );
    return { states, openPanel };
  };

  it.each([
    ["no conversation open", null],
    ["a direct conversation open", BOB],
  ])("with %s shows the room-safety preview under its banner", (_case, active) => {
    route(active);
    expect(screen.getByRole("dialog", { name: "Membership and epoch" })).toBeTruthy();
    expect(screen.getByRole("note").textContent).toMatch(/^Preview\./);
  });

  it("with a group open shows that group and no banner", () => {
    route(GROUP);
    expect(screen.getByRole("dialog", { name: "team" })).toBeTruthy();
    expect(screen.queryByRole("note")).toBeNull();
  });

  it.each([
    ["revoked", "stale", ["absent"]],
    ["granted", "rejected", []],
  ])("rotating with the AI %s resets trust and turns only a revoked grant absent", async (ai, trust, aiAfter) => {
    const { states, openPanel } = route(null, { ai, trust });
    expect(screen.getByText("Rotation recommended")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Rotate epoch" }));
    expect(states.setTrust).toHaveBeenCalledWith("trusted");
    expect(vi.mocked(states.setAi).mock.calls.map((c) => c[0])).toEqual(aiAfter);
    await userEvent.click(screen.getByRole("button", { name: "Verify devices" }));
    expect(openPanel).toHaveBeenCalledWith("trust");
  });
});
