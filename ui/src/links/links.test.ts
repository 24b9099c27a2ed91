import { afterEach, describe, expect, it, vi } from "vitest";

import { installBridge, removeBridge } from "../test/bridge";
import { autostartEnabled, setAutostart } from "./autostart";
import { subscribeDeepLinks } from "./deepLinks";
import { extractAccountId, inviteLink, parseAddLink } from "./links";
import {
  NOTIFICATIONS_KEY,
  notifyNewMessages,
  resetNotificationPermissionForTests,
} from "./notifications";

const ID = "0123456789abcdef".repeat(4);

describe("account ids in text", () => {
  it.each([
    [ID, ID],
    [ID.toUpperCase(), ID],
    [`  ${ID}\n`, ID],
    [`id: ${ID}.`, ID],
    [`https://orvalin.app/add/#${ID}`, ID],
    [`orvalin://add/${ID}`, ID],
    [ID.slice(1), null],
    [ID + "0", null],
    [ID + ID, null],
    ["", null],
    [null, null],
    [`${ID.slice(0, 32)}-${ID.slice(32)}`, null],
    [`x${ID}`, ID],
    [`g${ID}g`, ID],
  ])("extractAccountId(%j) is %j", (text, expected) => {
    expect(extractAccountId(text)).toBe(expected);
  });

  it.each([
    [`orvalin://add/${ID}`, ID],
    [`ORVALIN://ADD/${ID.toUpperCase()}`, ID],
    [`https://orvalin.app/add/#${ID}`, ID],
    [`orvalin://add?id=${ID}`, ID],
    [`orvalin://address/${ID}`, null],
    [`orvalin://open/${ID}`, null],
    [ID, null],
    ["orvalin://add/", null],
    [undefined, null],
  ])("parseAddLink(%j) is %j", (link, expected) => {
    expect(parseAddLink(link)).toBe(expected);
  });

  it("inviteLink trims and lower-cases the id after /add/#", () => {
    expect(inviteLink(`  ${ID.toUpperCase()} `)).toMatch(new RegExp(`^https://[^#]+/add/#${ID}$`));
    expect(parseAddLink(inviteLink(ID))).toBe(ID);
  });
});

describe("host facilities", () => {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  type Listen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
  const install = (answers: Record<string, unknown>, listen: Listen = async () => () => {}) => {
    installBridge(async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (answer instanceof Error) throw answer;
      return answer;
    }, listen);
  };

  afterEach(() => {
    removeBridge();
    resetNotificationPermissionForTests();
    calls.length = 0;
  });

  const shown = () => calls.filter(([name]) => name === "notification:notify").map(([, a]) => a);

  it("shows the count and the short id only, and asks for permission once", async () => {
    install({ "notification:is_permission_granted": false, "notification:request_permission": "granted" });
    await notifyNewMessages(1, "abcdef…1234");
    await notifyNewMessages(2, "abcdef…1234");
    expect(shown()).toEqual([
      { title: "Orvalin", body: "New encrypted message from abcdef…1234" },
      { title: "Orvalin", body: "2 new encrypted messages" },
    ]);
    expect(calls.filter(([n]) => n === "notification:request_permission")).toHaveLength(1);
  });

  it("a refusal holds for the page's life", async () => {
    install({ "notification:is_permission_granted": false, "notification:request_permission": "denied" });
    await notifyNewMessages(1, "x");
    await notifyNewMessages(1, "x");
    expect(shown()).toEqual([]);
    expect(calls.map(([n]) => n)).toEqual(["notification:is_permission_granted", "notification:request_permission"]);
  });

  it("switched off, nothing is shown and nothing is asked", async () => {
    install({ "notification:is_permission_granted": true });
    localStorage.setItem(NOTIFICATIONS_KEY, "0");
    await notifyNewMessages(3, "x");
    expect(calls).toEqual([]);
  });

  it("a notification that fails to show is swallowed", async () => {
    install({ "notification:is_permission_granted": true, "notification:notify": new Error("no daemon") });
    await expect(notifyNewMessages(1, "x")).resolves.toBeUndefined();
  });

  it("outside the host nothing is contacted and start at login is off", async () => {
    await notifyNewMessages(1, "x");
    expect(await autostartEnabled()).toBe(false);
    expect(await setAutostart(true)).toBe(false);
    expect(calls).toEqual([]);
  });

  it("setAutostart answers the state read back", async () => {
    install({ "autostart:enable": null, "autostart:is_enabled": true });
    expect(await setAutostart(true)).toBe(true);
    expect(calls.map(([n]) => n)).toEqual(["autostart:enable", "autostart:is_enabled"]);
    install({ "autostart:disable": new Error("read-only home"), "autostart:is_enabled": true });
    expect(await setAutostart(false)).toBe(false);
  });

  it("hands the ids of start links and later links to the handler, until unsubscribed", async () => {
    let later: (payload: unknown) => void = () => {};
    const unlisten = vi.fn();
    install(
      { "deep_link:get_current": [`orvalin://add/${ID}`, "orvalin://open/x", 5] },
      vi.fn(async (_event: string, handler: (payload: unknown) => void) => {
        later = handler;
        return unlisten;
      }),
    );
    const ids: string[] = [];
    const stop = subscribeDeepLinks((id) => ids.push(id));
    await vi.waitFor(() => expect(ids).toEqual([ID]));
    later([`https://orvalin.app/add/#${"f".repeat(64)}`]);
    expect(ids).toEqual([ID, "f".repeat(64)]);
    stop();
    expect(unlisten).toHaveBeenCalled();
  });
});
