import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { defaultFlags } from "./client";
import { installBridge, removeBridge } from "../test/bridge";
import { backendFromLocation } from "./backend";
import { createHttpClient, createMessagingClient, createNativeClient } from "./client";
import { validateDecisions } from "./decisions";
import { MessagingError } from "./errors";
import { readFileAsBase64, saveToDownloads } from "./files";
import type { Request } from "./types";

const view = (overrides: Record<string, unknown> = {}) => ({
  accepted: true,
  can_open_message_ui: true,
  can_persist_ciphertext: true,
  can_receive: true,
  can_send: true,
  can_start_sync: true,
  reason_code: 0,
  reason_label: "ACCEPTED",
  requires_client_retry: false,
  requires_recovery: false,
  requires_sync: false,
  requires_user_action: false,
  source: "outbound_send",
  ...overrides,
});

afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
});

describe("HTTP transport", () => {
  const respond = (status: number, body: string) =>
    vi.fn(async () => new Response(body, { status, headers: { "content-type": "application/json" } }));

  it.each([
    ["no connection", vi.fn(async () => Promise.reject(new TypeError("fetch failed"))), "cannot reach orvalin-app-server: fetch failed"],
    ["a status of 500 with a JSON error", respond(500, '{"ok":false,"error":"inner"}'), "orvalin-app-server returned HTTP 500"],
    ["a 404", respond(404, ""), "orvalin-app-server returned HTTP 404"],
    ["a body that is not JSON", respond(200, "<html>"), "orvalin-app-server returned a non-JSON response"],
    ["ok false without error", respond(200, '{"ok":false}'), "command failed"],
    ["ok false with a null error", respond(200, '{"ok":false,"error":null}'), "command failed"],
    ["ok false with the native text", respond(200, '{"ok":false,"error":"that contact is blocked"}'), "that contact is blocked"],
    ["a reply that is not an object", respond(200, "42"), "command failed"],
  ])("%s fails with its text", async (_name, fetchImpl, text) => {
    vi.stubGlobal("fetch", fetchImpl);
    const client = createHttpClient("http://127.0.0.1:9");
    const failure = client.send("a".repeat(64), "hi");
    await expect(failure).rejects.toBeInstanceOf(MessagingError);
    await expect(failure).rejects.toThrow(new MessagingError(text));
  });

  it("strips every trailing slash and posts JSON with cmd first", async () => {
    const fetchImpl = respond(200, '{"ok":true,"result":null}');
    vi.stubGlobal("fetch", fetchImpl);
    await createHttpClient("http://127.0.0.1:9//").send("ab", "hi");
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:9/command");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "content-type": "application/json" });
    expect(init.body).toBe('{"cmd":"send","peer":"ab","text":"hi"}');
  });

  it("never waits for delivery", async () => {
    expect(await createHttpClient("http://x").waitForDelivery()).toBe(false);
  });
});

describe("native transport", () => {
  it.each([
    ["the invoke is rejected", async () => Promise.reject("controller mutex poisoned"), "orvalin-desktop command failed: controller mutex poisoned"],
    ["the answer is not JSON", async () => "not json", "orvalin-desktop command returned a non-JSON response"],
    ["the answer is not text", async () => 7, "orvalin-desktop command returned a non-JSON response"],
    ["ok is false", async () => '{"ok":false,"error":"malformed or unknown command"}', "malformed or unknown command"],
  ])("%s", async (_name, invoke, text) => {
    installBridge(invoke);
    await expect(createNativeClient().publishSelf()).rejects.toThrow(new MessagingError(text));
  });

  it("fails when the shell's binding does not load", async () => {
    await expect(createNativeClient().publishSelf()).rejects.toThrow(
      "orvalin-desktop command failed: not running inside the Orvalin shell",
    );
  });

  it("sends the body as JSON text and answers the result", async () => {
    const invoke = vi.fn(async () => '{"ok":true,"result":{"account_id":"ff"}}');
    installBridge(invoke);
    expect(await createNativeClient().accountId()).toBe("ff");
    expect(invoke).toHaveBeenCalledWith("command", { body: '{"cmd":"account_id"}' });
  });

  it("waitForDelivery turns failures into false", async () => {
    installBridge(async () => Promise.reject(new Error("wait task failed: boom")));
    expect(await createNativeClient().waitForDelivery()).toBe(false);
    installBridge(async () => true);
    expect(await createNativeClient().waitForDelivery()).toBe(true);
  });
});

describe("answers are checked at the boundary", () => {
  const over = (result: unknown) => {
    const sent: Request[] = [];
    const client = createMessagingClient(async (r) => {
      sent.push(r);
      return result;
    }, async () => false);
    return { client, sent };
  };

  it("fills the flag defaults and keeps an explicit false", async () => {
    expect(await over({}).client.conversationFlags()).toEqual(defaultFlags);
    expect((await over({ read_receipts: false }).client.conversationFlags()).readReceipts).toBe(false);
  });

  it("poll without updated answers an empty list; send_attachment without pending is false", async () => {
    expect(await over({ messages: [] }).client.poll()).toEqual({ messages: [], updated: [], cardPending: false });
    expect((await over({ messages: [], card_pending: true }).client.poll()).cardPending).toBe(true);
    expect(await over({ seq: 3 }).client.sendAttachment("p", "n", "m", "AA==")).toEqual({ pending: false });
  });

  it.each([
    ["history without messages", (c: ReturnType<typeof over>["client"]) => c.history("p"), {}],
    ["a message with a numeric text", (c: ReturnType<typeof over>["client"]) => c.history("p"), { messages: [{ direction: "incoming", peer: "p", text: 5, seq: 1 }] }],
    ["a message with an unknown direction", (c: ReturnType<typeof over>["client"]) => c.history("p"), { messages: [{ direction: "sideways", peer: "p", text: "", seq: 1 }] }],
    ["flags whose muted is a string", (c: ReturnType<typeof over>["client"]) => c.conversationFlags(), { muted: "x" }],
    ["a group without a name", (c: ReturnType<typeof over>["client"]) => c.conversationFlags(), { groups: { g: { creator: "c" } } }],
    ["an account id that is a number", (c: ReturnType<typeof over>["client"]) => c.accountId(), { account_id: 1 }],
    ["an unknown claim status", (c: ReturnType<typeof over>["client"]) => c.claimUsername("x"), { status: "maybe", username: "x" }],
  ])("%s is a MessagingError", async (_name, call, result) => {
    await expect(call(over(result).client)).rejects.toBeInstanceOf(MessagingError);
  });

  it("builds requests with cmd first and the documented keys", async () => {
    const { client, sent } = over(null);
    await client.setPinned("p", true);
    await client.setDisappearing("p", 30);
    await client.sendAttachment("p", "a.txt", "text/plain", "QQ==").catch(() => {});
    expect(sent.map((r) => JSON.stringify(r))).toEqual([
      '{"cmd":"set_pinned","peer":"p","on":true}',
      '{"cmd":"set_disappearing","peer":"p","secs":30}',
      '{"cmd":"send_attachment","peer":"p","name":"a.txt","mime":"text/plain","data_b64":"QQ=="}',
    ]);
  });
});

describe("validateDecisions", () => {
  it.each([
    [null, "decisions: not an object"],
    [{ bootstrap: view(), outbound: view() }, "decisions.receive: not an object"],
    [{ bootstrap: view({ can_send: "true" }), outbound: view(), receive: view() }, "decisions.bootstrap.can_send: not a boolean"],
    [{ bootstrap: view(), outbound: view({ source: 1 }), receive: view() }, "decisions.outbound.source: not a string"],
    [{ bootstrap: view(), outbound: view(), receive: view({ reason_label: null }) }, "decisions.receive.reason_label: not a string"],
    [{ bootstrap: view(), outbound: view(), receive: view({ reason_code: "10" }) }, "decisions.receive.reason_code: not a finite number"],
    [{ bootstrap: view(), outbound: view(), receive: view({ reason_code: Infinity }) }, "decisions.receive.reason_code: not a finite number"],
    [{ bootstrap: view({ accepted: 1, can_send: "x" }), outbound: view(), receive: view() }, "decisions.bootstrap.accepted: not a boolean"],
  ])("%j fails with %s", (value, text) => {
    expect(() => validateDecisions(value)).toThrow(new MessagingError(text));
  });

  it("passes extra keys through", () => {
    const checked = validateDecisions({ bootstrap: view(), outbound: view(), receive: view({ extra: 1 }) });
    expect(checked.receive.extra).toBe(1);
  });
});

describe("files and backend", () => {
  beforeEach(() => removeBridge());

  it("saveToDownloads in a plain browser calls nothing", async () => {
    const fetchImpl = vi.fn();
    vi.stubGlobal("fetch", fetchImpl);
    await expect(saveToDownloads("a.txt", "QQ==")).rejects.toThrow("saving to disk needs the desktop app");
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it("saveToDownloads passes a native rejection on unchanged", async () => {
    installBridge(async () => Promise.reject(new Error("no Downloads directory")));
    await expect(saveToDownloads("a.txt", "QQ==")).rejects.toThrow("no Downloads directory");
  });

  it("readFileAsBase64 reads the content after the comma", async () => {
    expect(await readFileAsBase64(new File(["hi"], "a.txt", { type: "text/plain" }))).toBe("aGk=");
  });

  it("readFileAsBase64 fails with the quoted name when the data URL has no comma", async () => {
    class NoComma {
      result: string | null = null;
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      readAsDataURL() {
        this.result = "data:";
        queueMicrotask(() => this.onload?.());
      }
    }
    vi.stubGlobal("FileReader", NoComma);
    await expect(readFileAsBase64(new File(["x"], "photo.png"))).rejects.toThrow('could not read "photo.png"');
  });

  it.each([
    ["?backend=http://127.0.0.1:8080", undefined, "http://127.0.0.1:8080"],
    ["?backend=%20%20", undefined, null],
    ["?backend=%20%20", " http://f ", "http://f"],
    ["", "   ", null],
    ["?other=1", undefined, null],
  ])("backendFromLocation(%j, %j) is %j", (query, fallback, expected) => {
    expect(backendFromLocation(query, fallback)).toBe(expected);
  });
});
