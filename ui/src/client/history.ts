// "history" read off the page's main thread. Its answer is every visible message of a
// conversation, and the store reads it again after every change: parsing and checking it
// whole on the main thread grows with the history, however little changed. A worker does
// the request, the parse and the checks, and hands over only what changed against an
// answer the page already holds: runs of that answer's records (kept as the same objects)
// and the new or changed records, already checked.

import { MessagingError, failureText } from "./errors";
import * as shape from "./shape";
import { noteSpan } from "./spans";
import type { ChatMessage, Request } from "./types";

// A run of records of the base answer, or records made anew.
export type HistoryPart = { from: number; to: number } | { add: ChatMessage[] };

export type ToWorker =
  // `base` names an earlier answer of this conversation that the page holds, or is null.
  // `answer`, when set, is the answer's text as the desktop host's bridge gave it to the
  // page (a worker cannot reach the bridge); without it the worker asks over HTTP.
  | { kind: "read"; id: number; backend: string; request: Request; base: number | null; answer?: unknown }
  | { kind: "forget"; peer: string };

export type FromWorker =
  | { id: number; error: string }
  // `base` is the answer the parts refer to: the one the request named, or null.
  | { id: number; token: number; base: number | null; parts: HistoryPart[] };

// `list` as runs of `known` and new records. Both lists are in log order, so the next
// known record is almost always the next one kept; the index is built only when not.
export function encodeHistory(known: readonly ChatMessage[], list: readonly ChatMessage[]): HistoryPart[] {
  const parts: HistoryPart[] = [];
  let next = 0;
  let index: Map<ChatMessage, number> | null = null;
  const at = (m: ChatMessage): number | undefined => {
    if (known[next] === m) return next;
    index ??= new Map(known.map((k, i) => [k, i]));
    return index.get(m);
  };
  for (const m of list) {
    const j = at(m);
    const last = parts[parts.length - 1];
    if (j === undefined) {
      if (last !== undefined && "add" in last) last.add.push(m);
      else parts.push({ add: [m] });
      continue;
    }
    if (last !== undefined && "from" in last && last.to === j) last.to = j + 1;
    else parts.push({ from: j, to: j + 1 });
    next = j + 1;
  }
  return parts;
}

// The list the parts describe over `base`; null when they do not fit it. Built by one
// concatenation, so a long history is copied once (and not at all where a run is the
// whole base).
export function decodeHistory(parts: readonly HistoryPart[], base: readonly ChatMessage[]): ChatMessage[] | null {
  const pieces: (readonly ChatMessage[])[] = [];
  for (const part of parts) {
    if ("add" in part) {
      pieces.push(part.add);
      continue;
    }
    const { from, to } = part;
    if (!Number.isInteger(from) || !Number.isInteger(to) || from < 0 || to > base.length || from >= to) return null;
    pieces.push(from === 0 && to === base.length ? base : base.slice(from, to));
  }
  let out: ChatMessage[];
  if (pieces.length <= MAX_SPREAD) out = ([] as ChatMessage[]).concat(...pieces);
  else {
    out = [];
    for (const piece of pieces) for (const m of piece) out.push(m);
  }
  // A run at the very start or the very end of both lists is a shared head or tail.
  const first = parts[0];
  const last = parts[parts.length - 1];
  const start = first !== undefined && "from" in first && first.from === 0 ? first.to : 0;
  const tail = last !== undefined && "from" in last && last.to === base.length ? last.to - last.from : 0;
  noteSpan(base, out, { start, tail });
  return out;
}

// Past this many pieces they are not passed as arguments.
const MAX_SPREAD = 1000;

// How many recent answers of a conversation the worker keeps to refer to: two reads of
// one conversation may be under way at once, both naming the same earlier answer.
const KEPT_ANSWERS = 3;

// The worker's side: `fetch` is the HTTP transport, `read` reads an answer the page passed
// on, `post` answers the page.
export function historyServer(
  fetch: (backend: string, request: Request) => Promise<unknown>,
  post: (message: FromWorker) => void,
  read: (answer: unknown) => unknown = (answer) => answer,
): (message: ToWorker) => Promise<void> {
  const answers = new Map<string, Array<{ token: number; list: ChatMessage[] }>>();
  let tokens = 0;
  return async (message) => {
    if (message.kind === "forget") {
      answers.delete(message.peer);
      return;
    }
    const { id, backend, request, base } = message;
    const peer = String(request.peer);
    try {
      const result = "answer" in message ? read(message.answer) : await fetch(backend, request);
      const held = answers.get(peer) ?? [];
      const known = held.find((a) => a.token === base)?.list ?? null;
      const list = shape.messages(result, "history", known ?? []);
      const token = ++tokens;
      answers.set(peer, [...held, { token, list }].slice(-KEPT_ANSWERS));
      post({ id, token, base: known === null ? null : base, parts: encodeHistory(known ?? [], list) });
    } catch (error) {
      post({ id, error: failureText(error) });
    }
  };
}

// What the page needs of a worker; a real Worker is one.
export interface WorkerLike {
  postMessage(message: ToWorker): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
}

export interface HistoryReader {
  // The "history" answer to `request`; records equal to those of `known` (the last list
  // read for that conversation) are those objects again.
  read(request: Request, known: readonly ChatMessage[] | undefined): Promise<ChatMessage[]>;
  forget(peer: string): void;
}

// The page's side. `direct` reads on this thread, as without a worker: where none can be
// started, or once the one started failed, and for a request whose answer does not fit
// what the page holds. `ask`, where the worker cannot make the request itself, gets the
// answer's text on this thread for the worker to read.
export function workerHistory(
  backend: string,
  open: () => WorkerLike | null,
  direct: (request: Request, known: readonly ChatMessage[] | undefined) => Promise<ChatMessage[]>,
  ask?: (request: Request) => Promise<unknown>,
): HistoryReader {
  type Pending = {
    request: Request;
    known: readonly ChatMessage[] | undefined;
    base: number | null;
    resolve: (list: ChatMessage[]) => void;
    reject: (error: unknown) => void;
  };
  const pending = new Map<number, Pending>();
  // The worker's token of each list it answered; a list is forgotten with the list.
  const tokens = new WeakMap<readonly ChatMessage[], number>();
  let worker: WorkerLike | null = null;
  let broken = false;
  let ids = 0;

  const readDirect = (p: Pending) => direct(p.request, p.known).then(p.resolve, p.reject);

  const fail = () => {
    broken = true;
    worker?.terminate();
    worker = null;
    const left = [...pending.values()];
    pending.clear();
    for (const p of left) void readDirect(p);
  };

  const answer = (data: FromWorker) => {
    const p = pending.get(data.id);
    if (p === undefined) return;
    pending.delete(data.id);
    if ("error" in data) return p.reject(new MessagingError(data.error));
    const base = data.base === null ? [] : data.base === p.base && p.known !== undefined ? p.known : null;
    const list = base === null ? null : decodeHistory(data.parts, base);
    if (list === null) return void readDirect(p);
    tokens.set(list, data.token);
    p.resolve(list);
  };

  const started = (): WorkerLike | null => {
    if (broken) return null;
    if (worker !== null) return worker;
    try {
      worker = open();
    } catch {
      worker = null;
    }
    if (worker === null) {
      broken = true;
      return null;
    }
    worker.onmessage = (event) => answer(event.data as FromWorker);
    worker.onerror = fail;
    worker.onmessageerror = fail;
    return worker;
  };

  return {
    read(request, known) {
      return new Promise<ChatMessage[]>((resolve, reject) => {
        const base = known === undefined ? null : (tokens.get(known) ?? null);
        const p: Pending = { request, known, base, resolve, reject };
        if (started() === null) return void readDirect(p);
        const post = (answer?: { answer: unknown }) => {
          // The worker may have failed while the answer was on its way.
          const w = started();
          if (w === null) return void readDirect(p);
          const id = ++ids;
          pending.set(id, p);
          try {
            w.postMessage({ kind: "read", id, backend, request, base, ...answer });
          } catch {
            fail();
          }
        };
        if (ask === undefined) return post();
        ask(request).then((answer) => post({ answer }), reject);
      });
    },
    forget(peer) {
      worker?.postMessage({ kind: "forget", peer });
    },
  };
}
