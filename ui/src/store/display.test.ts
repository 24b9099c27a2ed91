import { describe, expect, it } from "vitest";

import { BOB, CAROL, GROUP, message } from "../test/fakeClient";
import { compactId, hueFor, loadedAtForTests, personFor, senderPerson, shortId, toDisplayMessage } from "./display";
import { peerItems } from "./useMessaging";

describe("display functions", () => {
  it.each([
    [shortId, "abcdef0123456789", "abcdef…6789"],
    [shortId, "abcdef012345", "abcdef012345"],
    [compactId, "abcdef0123456789", "abcdef0123456789"],
    [compactId, "abcdef0123456789a", "abcdef…789a"],
  ])("%o(%s) is %s", (f, id, out) => {
    expect(f(id)).toBe(out);
  });

  it.each([
    ["ff00", 360],
    ["80", 181],
    ["00ab", 0],
    ["", 0],
  ])("hueFor(%j) is %i", (id, hue) => {
    expect(hueFor(id)).toBe(hue);
  });

  it("names groups, aliases and bare ids", () => {
    expect(personFor(BOB, "mira", "Team room")).toMatchObject({ name: "Team room", short: "TE" });
    expect(personFor(BOB, "mira")).toMatchObject({ name: "@mira", short: "MI" });
    expect(personFor(BOB)).toMatchObject({ name: "bbbbbb…bbbb", short: "BB", hue: hueFor(BOB) });
    expect(senderPerson(CAROL, {})).toMatchObject({ name: "cccccc…cccc", short: "CC" });
    expect(senderPerson(CAROL, { [CAROL]: "ann" })).toMatchObject({ name: "@ann", short: "AN" });
  });

  it("dates a message without a time from the load time plus its seq", () => {
    const m = message(BOB, "x", { ts: 0, seq: 7 });
    expect(toDisplayMessage(m).ts).toBe(loadedAtForTests() + 7000);
    expect(toDisplayMessage({ ...m, ts: 5 }).ts).toBe(5000);
  });

  it.each([
    [{ pending: true, delivered: true, read: true }, "sending"],
    [{ read: true, delivered: true }, "read"],
    [{ delivered: true }, "delivered"],
    [{}, "sent"],
  ])("an outgoing message %j shows %s", (flags, status) => {
    expect(toDisplayMessage(message(BOB, "x", { direction: "outgoing", ...flags })).status).toBe(status);
  });

  it("incoming messages carry no status; group senders their id", () => {
    const d = toDisplayMessage(message(GROUP, "x", { from: BOB }));
    expect(d.status).toBeUndefined();
    expect(d).toMatchObject({ kind: "incoming", author: "peer", fromId: BOB, decision: { reason_label: "ACCEPTED" } });
  });

  it("lists pinned conversations first, otherwise in order of first appearance", () => {
    const conv = (peer: string) => ({ peer, messages: [], connected: true, unread: 0 });
    const items = peerItems({
      conversations: [conv(BOB), conv(CAROL), conv(GROUP)],
      aliases: {},
      groups: {},
      pinned: [GROUP, CAROL],
      contacts: [],
    });
    expect(items.map((p) => p.peer)).toEqual([CAROL, GROUP, BOB]);
  });
});
