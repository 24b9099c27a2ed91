import { describe, expect, it } from "vitest";

import { noteSpan } from "../client/spans";
import { changedSpan, keepingCount, keepingMap } from "./keep";

// Items are objects, so "the same item" is identity, as for the records of a reload.
type Item = { n: number };
const items = (...ns: number[]) => ns.map((n) => ({ n }));
const base = items(1, 2, 3, 4, 5, 6);
const [a, b, c, d, e, f] = base as [Item, Item, Item, Item, Item, Item];
const fresh = (n: number) => ({ n });

// Each case: the next list, the span it changes, and which of its items keep what was
// made of them (true) with a derivation that also reads the item before.
const cases: Array<[string, Item[], { start: number; tail: number }, boolean[]]> = [
  ["the same items", [a, b, c, d, e, f], { start: 6, tail: 0 }, [true, true, true, true, true, true]],
  ["one appended", [a, b, c, d, e, f, fresh(7)], { start: 6, tail: 0 }, [true, true, true, true, true, true, false]],
  ["the first gone", [b, c, d, e, f], { start: 0, tail: 5 }, [false, true, true, true, true]],
  ["one replaced", [a, b, fresh(3), d, e, f], { start: 2, tail: 3 }, [true, true, false, false, true, true]],
  ["one gone from the middle", [a, b, d, e, f], { start: 2, tail: 3 }, [true, true, false, true, true]],
  ["one put in", [a, b, fresh(9), c, d, e, f], { start: 2, tail: 4 }, [true, true, false, false, true, true, true]],
  ["the last two replaced", [a, b, c, d, fresh(5), fresh(6)], { start: 4, tail: 0 }, [true, true, true, true, false, false]],
  ["nothing shared", items(1, 2), { start: 0, tail: 0 }, [false, false]],
  ["emptied", [], { start: 0, tail: 0 }, []],
];

// What is made of an item: its number and that of the item before it.
const pair = (list: readonly Item[], i: number, tag: string) => ({
  tag,
  n: list[i]?.n,
  before: i > 0 ? list[i - 1]?.n : null,
});

describe("keeping what was made of unchanged items", () => {
  it.each(cases)("%s", (_name, next, span, keptWithNeighbours) => {
    expect(changedSpan(base, next)).toEqual(span);

    const own = keepingMap((list: readonly Item[], i: number) => ({ n: list[i]?.n }));
    const neighbours = keepingMap(pair, true);
    const received = keepingCount((x: Item) => x.n % 2 === 1);
    const before = { own: own(base), neighbours: neighbours(base, "t"), count: received(base) };
    const after = { own: own(next), neighbours: neighbours(next, "t"), count: received(next) };

    // Always what a fresh derivation makes.
    expect(after.own).toEqual(next.map((x) => ({ n: x.n })));
    expect(after.neighbours).toEqual(next.map((_, i) => pair(next, i, "t")));
    expect(after.count).toBe(next.filter((x) => x.n % 2 === 1).length);

    // Kept means the very object made from the same item at its old place.
    const old = (list: unknown[], x: Item) => list[base.indexOf(x)];
    expect(next.map((x, i) => after.own[i] === old(before.own, x))).toEqual(
      next.map((x, i) => base.includes(x) && (i < span.start || i >= next.length - span.tail)),
    );
    expect(next.map((x, i) => after.neighbours[i] === old(before.neighbours, x))).toEqual(keptWithNeighbours);
  });

  it("makes everything again when the context changes", () => {
    const neighbours = keepingMap(pair, true);
    const first = neighbours(base, "t");
    const again = neighbours(base, "u");
    expect(again.map((x) => x.tag)).toEqual(base.map(() => "u"));
    expect(again.some((x, i) => x === first[i])).toBe(false);
    expect(neighbours(base, "u")).toBe(again);
  });
});

describe("a span noted by the maker of a list", () => {
  // Each case's list as a fresh array, so that a noted span stays with this test.
  it.each(cases)("%s: derivations stay right whatever part of the shared items it claims", (_name, next) => {
    const { start, tail } = changedSpan(base, next);
    for (const claim of [{ start, tail }, { start: 0, tail: 0 }, { start: Math.floor(start / 2), tail: 0 }]) {
      const list = [...next];
      noteSpan(base, list, claim);
      expect(changedSpan(base, list)).toEqual(claim);
      const own = keepingMap((l: readonly Item[], i: number) => ({ n: l[i]?.n }));
      const neighbours = keepingMap(pair, true);
      const received = keepingCount((x: Item) => x.n % 2 === 1);
      own(base);
      neighbours(base, "t");
      received(base);
      expect(own(list)).toEqual(list.map((x) => ({ n: x.n })));
      expect(neighbours(list, "t")).toEqual(list.map((_, i) => pair(list, i, "t")));
      expect(received(list)).toBe(list.filter((x) => x.n % 2 === 1).length);
    }
  });

  it("is passed on by a kept map to the list it makes", () => {
    const own = keepingMap((l: readonly Item[], i: number) => ({ n: l[i]?.n }));
    const before = own(base);
    const after = own([a, b, fresh(3), d, e, f]);
    const { start, tail } = changedSpan(before, after);
    expect(after.slice(0, start).every((x, i) => x === before[i])).toBe(true);
    expect(after.slice(after.length - tail).every((x, i) => x === before[before.length - tail + i])).toBe(true);
    expect(start + tail).toBe(5);
  });
});
