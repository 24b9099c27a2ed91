import { afterEach, describe, expect, it, vi } from "vitest";

import { changedSpan } from "../store/keep";
import { BOB } from "../test/fakeClient";
import { type ReloadCase, changedAt, firstRecords, rawRecord, reloadCases } from "../test/reloads";
import { createHttpClient, readHistoryOver } from "./client";
import { MessagingError } from "./errors";
import { type FromWorker, type ToWorker, type WorkerLike, historyServer, workerHistory } from "./history";
import * as shape from "./shape";
import { nativeResult, postHttpCommand } from "./transports";
import type { ChatMessage, Request } from "./types";

// Records as the controller writes them.
const raw = rawRecord;
const first = firstRecords;
const at = changedAt;
const request: Request = { cmd: "history", peer: BOB };
const seqs = (l: readonly ChatMessage[]) => l.map((m) => m.seq);
// Whether `b` holds the very records of `a`, in its order.
const sameRecords = (a: readonly ChatMessage[], b: readonly ChatMessage[]) =>
  a.length === b.length && a.every((m, i) => m === b[i]);

// A worker on this thread: what crosses is a structured clone and arrives later, as
// between the page and a real worker.
class InProcessWorker implements WorkerLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  terminated = false;
  private readonly serve: (message: ToWorker) => Promise<void>;

  constructor(fetch: (backend: string, request: Request) => Promise<unknown>, read?: (answer: unknown) => unknown) {
    this.serve = historyServer(fetch, (message) => this.answer(message), read);
  }

  // What the worker answers; a stand-in may change it.
  answer(message: FromWorker) {
    const copy = structuredClone(message);
    queueMicrotask(() => this.onmessage?.({ data: copy } as MessageEvent));
  }

  postMessage(message: ToWorker) {
    const copy = structuredClone(message);
    queueMicrotask(() => void this.serve(copy));
  }

  terminate() {
    this.terminated = true;
  }
}

// A reader over an in-process worker whose controller answers `answers.history`, and the
// reads that fell back to this thread.
function setUp(open?: (worker: InProcessWorker) => WorkerLike | null) {
  const answers: { history: () => unknown } = { history: () => ({ messages: first }) };
  const transport = async () => structuredClone(await answers.history());
  const worker = new InProcessWorker(transport);
  const direct = vi.fn(readHistoryOver(transport));
  const reader = workerHistory("http://127.0.0.1:9", () => (open ? open(worker) : worker), direct);
  return { answers, worker, direct, reader };
}

describe("history read by a worker", () => {
  it.each<ReloadCase>([
    ...reloadCases,
    ["one put in between", (l) => [l[0], raw(7), ...l.slice(1)] as Record<string, unknown>[], [1, 2, 3, 4]],
    ["emptied", () => [], []],
  ])("%s", async (_name, change, keptSeqs) => {
    const { answers, reader, direct } = setUp();
    const before = await reader.read(request, undefined);
    const answer = { messages: change(structuredClone(first)) };
    answers.history = () => answer;
    const after = await reader.read(request, before);
    // The records a read on this thread makes of that answer, in its order...
    expect(after).toEqual(shape.messages(structuredClone(answer), "history"));
    // ...where exactly the unchanged ones are the objects read before.
    expect(seqs(after.filter((m) => before.includes(m)))).toEqual(keptSeqs);
    expect(direct).not.toHaveBeenCalled();
    // What the views take as the shared head and tail is shared.
    const { start, tail } = changedSpan(before, after);
    expect(sameRecords(after.slice(0, start), before.slice(0, start))).toBe(true);
    expect(sameRecords(after.slice(after.length - tail), before.slice(before.length - tail))).toBe(true);
  });

  it.each<[string, () => unknown]>([
    ["the controller's failure", () => Promise.reject(new MessagingError("that contact is blocked"))],
    ["a malformed record", () => ({ messages: at(2, { delivered: "yes" })(first) })],
    ["no list", () => ({})],
  ])("%s fails with the text it has on the page's thread; the next read still keeps the records", async (_name, bad) => {
    const { answers, reader } = setUp();
    const before = await reader.read(request, undefined);
    answers.history = bad;
    const here = await readHistoryOver(async () => structuredClone(await bad()))(request, before).then(
      () => "read",
      (e: Error) => e.message,
    );
    const there = reader.read(request, before);
    await expect(there).rejects.toBeInstanceOf(MessagingError);
    await expect(there).rejects.toThrow(new MessagingError(here));
    answers.history = () => ({ messages: [...first, raw(5)] });
    const after = await reader.read(request, before);
    expect(sameRecords(after.slice(0, 4), before)).toBe(true);
  });

  it("keeps the records for two reads under way at once", async () => {
    const { answers, reader } = setUp();
    const before = await reader.read(request, undefined);
    answers.history = () => ({ messages: at(3, { read: true })(first) });
    const both = await Promise.all([reader.read(request, before), reader.read(request, before)]);
    for (const after of both) expect(seqs(after.filter((m) => before.includes(m)))).toEqual([1, 2, 4]);
  });

  it("answers whole records where the worker no longer holds the list named", async () => {
    const { answers, reader } = setUp();
    const before = await reader.read(request, undefined);
    reader.forget(BOB);
    answers.history = () => ({ messages: [...first, raw(5)] });
    const after = await reader.read(request, before);
    expect(seqs(after)).toEqual([1, 2, 3, 4, 5]);
    expect(after.slice(0, 4)).toEqual(before);
  });

  it("reads on this thread where no worker starts", async () => {
    for (const open of [() => null, () => { throw new Error("blocked by the page's policy"); }]) {
      const { reader, direct } = setUp(open);
      const before = await reader.read(request, undefined);
      const after = await reader.read(request, before);
      expect(sameRecords(after, before)).toBe(true);
      expect(direct).toHaveBeenCalledTimes(2);
    }
  });

  it("answers the reads of a worker that failed on this thread, and every later one", async () => {
    const { worker, reader, direct } = setUp();
    worker.postMessage = () => {};
    const pending = reader.read(request, undefined);
    worker.onerror?.(new ErrorEvent("error"));
    expect(seqs(await pending)).toEqual([1, 2, 3, 4]);
    await reader.read(request, undefined);
    expect(direct).toHaveBeenCalledTimes(2);
    expect(worker.terminated).toBe(true);
  });

  it("reads again on this thread an answer that does not fit the list held", async () => {
    const { worker, reader, direct } = setUp();
    const before = await reader.read(request, undefined);
    const answer = worker.answer.bind(worker);
    worker.answer = (message) => answer("parts" in message ? { ...message, parts: [{ from: 0, to: 9 }] } : message);
    const after = await reader.read(request, before);
    expect(sameRecords(after, before)).toBe(true);
    expect(direct).toHaveBeenCalledTimes(1);
  });
});

// In the desktop host only the page reaches the bridge: it passes the answer's text on, and
// the worker reads it as the native client would.
describe("history read by a worker from the text the page got", () => {
  const setUpNative = () => {
    const answers: { text: () => unknown } = { text: () => JSON.stringify({ ok: true, result: { messages: first } }) };
    const fetch = vi.fn(() => Promise.reject(new Error("no HTTP in the desktop host")));
    const worker = new InProcessWorker(fetch, nativeResult);
    const ask = vi.fn(async () => answers.text());
    const direct = vi.fn(readHistoryOver(async () => nativeResult(await answers.text())));
    return { answers, fetch, ask, direct, reader: workerHistory("", () => worker, direct, ask) };
  };

  it("keeps the records an answer repeats and asks nothing of its own", async () => {
    const { answers, fetch, ask, direct, reader } = setUpNative();
    const before = await reader.read(request, undefined);
    answers.text = () => JSON.stringify({ ok: true, result: { messages: [...at(2, { read: true })(first), raw(5)] } });
    const after = await reader.read(request, before);
    expect(seqs(after)).toEqual([1, 2, 3, 4, 5]);
    expect(seqs(after.filter((m) => before.includes(m)))).toEqual([1, 3, 4]);
    expect(ask).toHaveBeenCalledTimes(2);
    expect(fetch).not.toHaveBeenCalled();
    expect(direct).not.toHaveBeenCalled();
  });

  it.each<[string, () => unknown, string]>([
    ["the controller's failure", () => JSON.stringify({ ok: false, error: "that contact is blocked" }), "that contact is blocked"],
    ["text that is no JSON", () => "{", "orvalin-desktop command returned a non-JSON response"],
    ["no text", () => null, "orvalin-desktop command returned a non-JSON response"],
  ])("%s fails with the text the page's thread would give", async (_name, bad, text) => {
    const { answers, reader } = setUpNative();
    answers.text = bad;
    const read = reader.read(request, undefined);
    await expect(read).rejects.toBeInstanceOf(MessagingError);
    await expect(read).rejects.toThrow(text);
  });

  it("fails as the bridge failed when the text never came", async () => {
    const { ask, reader } = setUpNative();
    ask.mockRejectedValueOnce(new MessagingError("orvalin-desktop command failed: gone"));
    await expect(reader.read(request, undefined)).rejects.toThrow("orvalin-desktop command failed: gone");
  });
});

describe("the HTTP client's history", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["with a worker", true],
    ["without one", false],
  ])("%s keeps the records a reload did not change", async (_name, withWorker) => {
    let answer = { messages: first };
    const fetchImpl = vi.fn(async () => new Response(JSON.stringify({ ok: true, result: answer })));
    vi.stubGlobal("fetch", fetchImpl);
    const started = vi.fn();
    if (withWorker)
      vi.stubGlobal(
        "Worker",
        class extends InProcessWorker {
          constructor() {
            super(postHttpCommand);
            started();
          }
        },
      );
    const client = createHttpClient("http://127.0.0.1:9//");
    const before = await client.history(BOB);
    answer = { messages: at(2, { delivered: true })([...first, raw(5)]) };
    const after = await client.history(BOB);
    expect(seqs(after)).toEqual([1, 2, 3, 4, 5]);
    expect(seqs(after.filter((m) => before.includes(m)))).toEqual([1, 3, 4]);
    expect(started).toHaveBeenCalledTimes(withWorker ? 1 : 0);
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:9/command");
    expect(init.body).toBe(`{"cmd":"history","peer":"${BOB}"}`);
  });
});
