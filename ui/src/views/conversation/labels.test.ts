import { describe, expect, it } from "vitest";

import type { DisplayMessage } from "../../store/display";
import { threadItems } from "./ConversationView";
import { deliveryLabel, matchLine, memberLine, timerLabel, unreadableLines } from "./labels";

describe("labels", () => {
  it.each([
    ["sending", "… sending"],
    ["delivered", "✓ delivered"],
    ["read", "✓✓ read"],
    ["sent", "● sent"],
    [undefined, "● sent"],
  ])("delivery %s", (status, label) => expect(deliveryLabel(status)).toBe(label));

  it.each([
    [0, "off"],
    [undefined, "off"],
    [300, "5m"],
    [3600, "1h"],
    [86400, "1d"],
    [604800, "7d"],
  ])("timer %s", (secs, label) => expect(timerLabel(secs)).toBe(label));

  it.each([
    [1, 0, false, "1 member · end-to-end encrypted"],
    [3, 2, false, "3 members (+2 invited) · end-to-end encrypted"],
    [2, 0, true, "2 members · closed"],
  ])("members %d +%d ended=%s", (members, pending, ended, line) =>
    expect(memberLine(members, pending, ended)).toBe(line),
  );

  it("counts matches", () => {
    expect(matchLine(1)).toBe("1 match in this conversation");
    expect(matchLine(3)).toBe("3 matches in this conversation");
  });

  // Messages 10 and 30 shown; what cannot be read lies between, below or above them.
  it.each([
    ["between two shown", [{ first: 11, last: 29 }], true, [30], false],
    ["below the window, older pages left", [{ first: 2, last: 8 }], true, [], false],
    ["below the window, at the first message", [{ first: 2, last: 8 }], false, [10], false],
    ["after every message shown", [{ first: 31, last: 40 }], true, [], true],
    ["two stretches", [{ first: 2, last: 8 }, { first: 11, last: 29 }], false, [10, 30], false],
    ["none", [], false, [], false],
  ])("unreadable %s", (_, ranges, more, before, end) => {
    const lines = unreadableLines([10, 30], ranges, more);
    expect([...lines.before].sort((a, b) => a - b)).toEqual(before);
    expect(lines.end).toBe(end);
  });

  it("says so in an empty window that holds the whole conversation", () => {
    expect(unreadableLines([], [{ first: 1, last: 5 }], false)).toEqual({ before: new Set(), end: true });
    expect(unreadableLines([], [{ first: 1, last: 5 }], true).end).toBe(false);
  });
});

const msg = (id: number, ts: number, extra: Partial<DisplayMessage> = {}): DisplayMessage => ({
  id,
  kind: "incoming",
  author: "peer",
  text: "hi " + id,
  ts,
  decision: { reason_label: "ACCEPTED" },
  ...extra,
});

describe("threadItems", () => {
  it("puts a divider between days only", () => {
    // Local time is Europe/Berlin in the tests.
    const beforeMidnight = new Date(2026, 2, 3, 23, 59, 30).getTime();
    const items = threadItems(
      [msg(1, beforeMidnight - 3600_000), msg(2, beforeMidnight), msg(3, beforeMidnight + 60_000)],
      false,
      {},
      "",
    );
    expect(items.map((i) => i.divider)).toEqual([true, false, true]);
  });

  it("names a group sender once per run and finds notices and matches", () => {
    const A = "a".repeat(64);
    const B = "b".repeat(64);
    const t = Date.now();
    const items = threadItems(
      [
        msg(1, t, { text: "👥 Bob joined" }),
        msg(2, t, { fromId: A }),
        msg(3, t, { fromId: A, text: "Budget" }),
        msg(4, t, { fromId: B }),
        msg(5, t, { kind: "outgoing", author: "me" }),
      ],
      true,
      { [A]: "ann" },
      "bud",
    );
    expect(items.map((i) => i.notice)).toEqual([true, false, false, false, false]);
    expect(items.map((i) => i.showSender)).toEqual([false, true, false, true, false]);
    expect(items[1]?.sender?.name).toBe("@ann");
    expect(items.map((i) => i.highlight)).toEqual([false, false, true, false, false]);
    // Outside a group the same text is an ordinary message.
    expect(threadItems([msg(1, t, { text: "👥 Bob joined" })], false, {}, "")[0]?.notice).toBe(false);
  });
});
