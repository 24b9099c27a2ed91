// What part of a list is new against the list it was made from, where whoever made it
// knows: the lists derived from a long history would otherwise compare it item by item
// to find what a reload changed.

export interface Span {
  // Both lists have the same items (by identity) before `start` and the same `tail` items
  // at their ends; what lies between may differ.
  start: number;
  tail: number;
}

const known = new WeakMap<readonly unknown[], { from: readonly unknown[]; span: Span }>();

// Records that `next` was made from `from` keeping the items outside `span`. A span may
// claim less than is shared, never more.
export function noteSpan(from: readonly unknown[], next: readonly unknown[], span: Span): void {
  const shortest = Math.min(from.length, next.length);
  const start = Math.min(span.start, shortest);
  known.set(next, { from, span: { start, tail: Math.min(span.tail, shortest - start) } });
}

// The span recorded for `next` against `from`, if any.
export function notedSpan(from: readonly unknown[], next: readonly unknown[]): Span | null {
  const noted = known.get(next);
  return noted !== undefined && noted.from === from ? noted.span : null;
}
