// Changes a reload of a conversation can bring, over four records of BOB's as the
// controller writes them, each with the seqs of the records it leaves as they were: what
// the history reader and the store must keep as the same objects.

import { BOB } from "./fakeClient";

export type RawRecord = Record<string, unknown>;
export type ReloadCase = [string, (list: RawRecord[]) => RawRecord[], number[]];

export const rawRecord = (seq: number, extra: RawRecord = {}): RawRecord => ({
  direction: seq % 2 === 0 ? "outgoing" : "incoming",
  peer: BOB,
  text: "m" + seq,
  seq,
  ts: 1_700_000_000 + seq,
  ...extra,
});
export const firstRecords = [1, 2, 3, 4].map((seq) => rawRecord(seq));
export const changedAt = (seq: number, extra: RawRecord) => (list: RawRecord[]) =>
  list.map((m) => (m.seq === seq ? { ...m, ...extra } : m));

export const reloadCases: ReloadCase[] = [
  ["nothing changed", (l) => l, [1, 2, 3, 4]],
  ["a new message", (l) => [...l, rawRecord(5)], [1, 2, 3, 4]],
  ["delivered", changedAt(2, { delivered: true }), [1, 3, 4]],
  ["read", changedAt(4, { read: true }), [1, 2, 3]],
  ["pending", changedAt(2, { pending: true }), [1, 3, 4]],
  ["edited", changedAt(1, { text: "m1 (edited)" }), [2, 3, 4]],
  ["deleted", (l) => l.filter((m) => m.seq !== 2), [1, 3, 4]],
  ["the oldest expired", (l) => l.slice(1), [2, 3, 4]],
  ["an attachment", changedAt(3, { att: { name: "a.png", mime: "image/png", data_b64: "AA==" } }), [1, 2, 4]],
  ["renumbered", changedAt(1, { seq: 9 }), [2, 3, 4]],
];
