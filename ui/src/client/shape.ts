// Shape checks of command answers. A reply that is ok but not what the interface promises
// becomes a MessagingError here, so no view meets a missing field or a wrong type.

import { MessagingError } from "./errors";
import type { Attachment, ChatMessage, GroupView, NoticeKind, SeqRange } from "./types";

type Obj = Record<string, unknown>;

export function fail(where: string, what: string): never {
  throw new MessagingError(`malformed answer: ${where}: ${what}`);
}

export function isObject(value: unknown): value is Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function object(value: unknown, where: string): Obj {
  if (!isObject(value)) fail(where, "not an object");
  return value;
}

export function string(value: unknown, where: string): string {
  if (typeof value !== "string") fail(where, "not a string");
  return value;
}

export function boolean(value: unknown, where: string): boolean {
  if (typeof value !== "boolean") fail(where, "not a boolean");
  return value;
}

export function number(value: unknown, where: string): number {
  if (typeof value !== "number" || !Number.isFinite(value)) fail(where, "not a finite number");
  return value;
}

export function list<T>(value: unknown, where: string, item: (v: unknown, w: string) => T): T[] {
  if (!Array.isArray(value)) fail(where, "not a list");
  return value.map((v, i) => item(v, `${where}[${i}]`));
}

export function map<T>(
  value: unknown,
  where: string,
  item: (v: unknown, w: string) => T,
): Record<string, T> {
  const o = object(value, where);
  const out: Record<string, T> = {};
  for (const [k, v] of Object.entries(o)) out[k] = item(v, `${where}.${k}`);
  return out;
}

// A missing or null value takes the default; anything else must have the right shape.
export function orDefault<T>(
  value: unknown,
  fallback: T,
  check: (v: unknown, w: string) => T,
  where: string,
): T {
  return value === undefined || value === null ? fallback : check(value, where);
}

function attachment(value: unknown, where: string): Attachment {
  const o = object(value, where);
  return {
    name: string(o.name, `${where}.name`),
    mime: string(o.mime, `${where}.mime`),
    data_b64: string(o.data_b64, `${where}.data_b64`),
    ...(o.ref === undefined || o.ref === null ? {} : { ref: string(o.ref, `${where}.ref`) }),
  };
}

// A kind a later host adds is still the account's notice.
function noticeKind(value: unknown, where: string): NoticeKind {
  if (string(value, where) === "") fail(where, "empty");
  return value === "invitation" ? "invitation" : "account";
}

export function chatMessage(value: unknown, where: string): ChatMessage {
  const o = object(value, where);
  const notice = o.notice === undefined || o.notice === null ? undefined : noticeKind(o.notice, `${where}.notice`);
  const direction = o.direction;
  if (direction !== "outgoing" && direction !== "incoming")
    fail(`${where}.direction`, "not \"outgoing\" or \"incoming\"");
  const flag = (key: string) => orDefault(o[key], false, boolean, `${where}.${key}`);
  return {
    direction,
    peer: string(o.peer, `${where}.peer`),
    text: string(o.text, `${where}.text`),
    seq: number(o.seq, `${where}.seq`),
    ts: orDefault(o.ts, 0, number, `${where}.ts`),
    delivered: flag("delivered"),
    pending: flag("pending"),
    read: flag("read"),
    att: orDefault<Attachment | null>(o.att, null, attachment, `${where}.att`),
    digest: orDefault(o.digest, "", string, `${where}.digest`),
    from: orDefault<string | null>(o.from, null, string, `${where}.from`),
    ...(notice !== undefined && { notice }),
  };
}

const or = <T>(value: unknown, fallback: T) => (value === undefined || value === null ? fallback : value);

function sameAttachment(value: unknown, att: Attachment | null): boolean {
  if (att === null) return value === undefined || value === null;
  return (
    isObject(value) &&
    value.name === att.name &&
    value.mime === att.mime &&
    value.data_b64 === att.data_b64 &&
    or(value.ref, undefined) === att.ref
  );
}

// Whether `chatMessage` would make of `value` a record equal to `m`. Strict equality with a
// checked field is also the check of that field, so a match needs no other.
function sameMessage(value: Obj, m: ChatMessage): boolean {
  return (
    value.seq === m.seq &&
    value.direction === m.direction &&
    value.peer === m.peer &&
    value.text === m.text &&
    or(value.ts, 0) === m.ts &&
    or(value.delivered, false) === m.delivered &&
    or(value.pending, false) === m.pending &&
    or(value.read, false) === m.read &&
    or(value.digest, "") === m.digest &&
    or(value.from, null) === m.from &&
    or(value.notice, undefined) === m.notice &&
    sameAttachment(value.att, m.att)
  );
}

// The messages of an answer. A record equal to one of `known` (an earlier answer of the
// same list) is that earlier object again: only new and changed records are checked and
// built, and whatever was derived from a kept record stays valid.
export function messages(result: unknown, where: string, known: readonly ChatMessage[] = []): ChatMessage[] {
  const o = object(result, where);
  const items = o.messages;
  if (!Array.isArray(items)) fail(`${where}.messages`, "not a list");
  // Both lists are in log order, so the next known record is almost always the match;
  // after an insertion or removal the rest is found by seq. Past the end of `known` every
  // record is new.
  let next = 0;
  let bySeq: Map<unknown, number> | null = null;
  const match = (value: unknown): ChatMessage | null => {
    if (next >= known.length || !isObject(value)) return null;
    if (known[next]?.seq !== value.seq) {
      bySeq ??= new Map(known.map((m, i) => [m.seq, i]));
      const at = bySeq.get(value.seq);
      if (at === undefined) return null;
      next = at;
    }
    const m = known[next++] as ChatMessage;
    return sameMessage(value, m) ? m : null;
  };
  return items.map((v: unknown, i) => match(v) ?? chatMessage(v, `${where}.messages[${i}]`));
}

export function groupView(value: unknown, where: string): GroupView {
  const o = object(value, where);
  return {
    name: string(o.name, `${where}.name`),
    creator: string(o.creator, `${where}.creator`),
    members: orDefault(o.members, [], (v, w) => list(v, w, string), `${where}.members`),
    pending: orDefault(o.pending, [], (v, w) => list(v, w, string), `${where}.pending`),
    ended: orDefault(o.ended, false, boolean, `${where}.ended`),
  };
}

export function seqRange(value: unknown, where: string): SeqRange {
  const o = object(value, where);
  return { first: number(o.first, `${where}.first`), last: number(o.last, `${where}.last`) };
}
