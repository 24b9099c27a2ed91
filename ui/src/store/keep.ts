// Lists derived from the message list of a conversation are made again on every reload of
// its history, but a reload changes few records: the client hands back the records that
// did not change as the same objects, so whatever was made of them can be kept.

import { type Span, noteSpan, notedSpan } from "../client/spans";

// The span of `next` that is not shared with `prev` (by identity): both lists have the
// same items before `start` and the same `tail` items at their ends. Where the maker of
// `next` noted it, that span is taken as it is.
export function changedSpan<T>(prev: readonly T[], next: readonly T[]): Span {
  const noted = notedSpan(prev, next);
  if (noted !== null) return noted;
  const shortest = Math.min(prev.length, next.length);
  let start = 0;
  while (start < shortest && prev[start] === next[start]) start++;
  let tail = 0;
  while (tail < shortest - start && prev[prev.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  return { start, tail };
}

// A map over a list that remembers its last input and output: the next call makes only
// the items of the changed span and keeps what it made of the others. With `neighbours`,
// what is made of an item also depends on the item before it, so the first item after the
// span is made again too. A change of `context` (compared item by item) makes everything
// again.
export function keepingMap<T, U, C extends readonly unknown[]>(
  make: (list: readonly T[], i: number, ...context: C) => U,
  neighbours = false,
): (next: readonly T[], ...context: C) => U[] {
  let last: { from: readonly T[]; to: U[]; context: C } | null = null;
  return (next, ...context) => {
    let to: U[];
    if (last === null || !sameItems(last.context, context)) {
      to = next.map((_, i) => make(next, i, ...context));
    } else if (last.from === next) {
      to = last.to;
    } else {
      const { start, tail } = changedSpan(last.from, next);
      const kept = neighbours && tail > 0 ? tail - 1 : tail;
      const end = next.length - kept;
      const made: U[] = [];
      for (let i = start; i < end; i++) made.push(make(next, i, ...context));
      // One copy of a long list: the kept head goes in whole where it is all of it.
      const head = start === last.to.length ? last.to : last.to.slice(0, start);
      to = ([] as U[]).concat(head, made, kept > 0 ? last.to.slice(last.to.length - kept) : []);
      noteSpan(last.to, to, { start, tail: kept });
    }
    last = { from: next, to, context };
    return to;
  };
}

// Whether two lists hold the same items (by identity) in the same order.
export function sameItems(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// A count over a list that remembers its last input: the next call counts only the
// changed span, taking out what the replaced items had counted.
export function keepingCount<T>(counts: (item: T) => boolean): (next: readonly T[]) => number {
  let last: { from: readonly T[]; count: number } | null = null;
  const over = (list: readonly T[], from: number, to: number) => {
    let n = 0;
    for (let i = from; i < to; i++) if (counts(list[i] as T)) n++;
    return n;
  };
  return (next) => {
    let count: number;
    if (last === null) {
      count = over(next, 0, next.length);
    } else {
      const { start, tail } = changedSpan(last.from, next);
      count =
        last.count - over(last.from, start, last.from.length - tail) + over(next, start, next.length - tail);
    }
    last = { from: next, count };
    return count;
  };
}
