// A conversation read by pages, in a real browser against app servers on the real relay:
// scrolled back through its pages after the host restarted, while messages arrive, it
// shows every message once and in order; its pictures are fetched only once shown, a
// damaged file is shown unavailable and drawn again once it is back; a reference of another
// account, or a made-up one, is refused.

import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { afterAll, beforeAll, expect, it } from "vitest";

import { Workspace, stop } from "../processes";
import { LONG, add, browserSuite, openApp, ownId, rowOf, say, screenshot, thread } from "./browser";

const work = new Workspace();
let relay = "";
beforeAll(async () => {
  relay = await work.relay();
});
const browser = browserSuite();
afterAll(async () => {
  await work.close();
});

function picture(shade: number): Buffer {
  const png = new PNG({ width: 80, height: 60 });
  for (let i = 0; i < png.data.length; i += 4) {
    png.data[i] = shade;
    png.data[i + 1] = 120;
    png.data[i + 2] = 200 - shade;
    png.data[i + 3] = 255;
  }
  return PNG.sync.write(png);
}

// A command of the page's own app server, as the page itself would send it.
const command = (page: Page, request: Record<string, unknown>) =>
  page.evaluate(async (body) => {
    const answer = await fetch("/command", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    return (await answer.json()) as { ok: boolean; result?: unknown; error?: string };
  }, request);

async function sendTexts(page: Page, peer: string, prefix: string, from: number, count: number) {
  for (let i = from; i < from + count; i++) {
    const answer = await command(page, { cmd: "send", peer, text: prefix + String(i).padStart(3, "0") });
    expect(answer.ok).toBe(true);
  }
}

const log = (page: Page) => thread(page).getByRole("log", { name: "Messages" });
const earlier = (page: Page) => log(page).getByRole("button", { name: "Show earlier messages" });

// The walk's own texts in the order the thread shows them.
async function shownTexts(page: Page): Promise<string[]> {
  const text = await log(page).innerText();
  return text.match(/\b(?:hello bob|n\d{3}|late\d{3})\b/g) ?? [];
}

// Reads every page back to the first; `between` runs before each page is asked for.
async function scrollBack(page: Page, between: (step: number) => Promise<void> = async () => {}) {
  for (let step = 0; (await earlier(page).count()) > 0; step++) {
    await between(step);
    const before = (await shownTexts(page))[0];
    // Pressed where it is: a pointer click scrolls the list to it first, and reaching the
    // top reads the page before by itself, which moves the button while it is clicked.
    await earlier(page).evaluate((button: HTMLButtonElement) => button.click());
    await expect.poll(async () => (await shownTexts(page))[0] !== before || (await earlier(page).count()) === 0, LONG).toBe(true);
  }
}

// The account's sealed files: attachments and log segments, named by 32 hex digits.
function sealedFiles(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sealedFiles(path));
    else if (/^[0-9a-f]{32}$/.test(entry.name)) out.push(path);
  }
  return out;
}

// The references the page asks "file" for, from now on.
function fileRequests(page: Page): string[] {
  const refs: string[] = [];
  page.on("request", (request) => {
    const body = request.postData();
    if (body === null || !body.includes('"cmd":"file"')) return;
    refs.push(String((JSON.parse(body) as { ref?: unknown }).ref));
  });
  return refs;
}

it("reads a conversation by pages and its pictures when they are shown", async () => {
  const annServer = await work.appServer(relay, "ann");
  let bobServer = await work.appServer(relay, "bob");
  const a = await openApp(browser(), annServer.url);
  let b = await openApp(browser(), bobServer.url);
  try {
    const [annId = "", bobId = ""] = await Promise.all([a, b].map(ownId));
    await add(a, bobId);
    await say(a, "hello bob");
    await rowOf(b, annId).click();
    await thread(b).getByText("hello bob", { exact: true }).waitFor(LONG);

    // Three pictures, then more texts than two pages hold.
    for (const shade of [0, 1, 2]) {
      await thread(a)
        .getByTestId("attach-input")
        .setInputFiles({ name: `p${shade}.png`, mimeType: "image/png", buffer: picture(40 + shade * 60) });
      await thread(b).getByRole("img", { name: `p${shade}.png` }).waitFor(LONG);
    }
    await sendTexts(a, bobId, "n", 1, 120);
    await thread(b).getByText("n120", { exact: true }).waitFor(LONG);

    // Bob's host restarts; the newest page shows none of the pictures, and none is asked for.
    await b.context().close();
    await stop(bobServer.child);
    bobServer = await work.appServer(relay, "bob");
    b = await openApp(browser(), bobServer.url);
    await rowOf(b, annId).waitFor(LONG);
    const asked = fileRequests(b);
    await rowOf(b, annId).click();
    await thread(b).getByText("n120", { exact: true }).waitFor(LONG);
    expect(await shownTexts(b)).not.toContain("n001");
    expect(asked).toEqual([]);
    await log(b).evaluate((el) => (el.scrollTop = 0));
    await screenshot(b, "paging-opened-1280-light");

    // Scrolled back while texts arrive: every message once and in order.
    let late = 0;
    await scrollBack(b, async (step) => {
      if (step > 2) return;
      await sendTexts(a, bobId, "late", late + 1, 2);
      late += 2;
    });
    await thread(b).getByText(`late${String(late).padStart(3, "0")}`, { exact: true }).waitFor(LONG);
    const number = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => prefix + String(i + 1).padStart(3, "0"));
    await expect.poll(() => shownTexts(b), LONG).toEqual(["hello bob", ...number("n", 120), ...number("late", late)]);

    // The pictures at the top are fetched once each as they come into view, and no other.
    await log(b).evaluate((el) => (el.scrollTop = 0));
    for (const shade of [0, 1, 2]) await thread(b).getByRole("img", { name: `p${shade}.png` }).waitFor(LONG);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.length).toBeLessThanOrEqual(3);
    expect(new Set(asked).size).toBe(asked.length);
    // Looked at in both themes, wide and narrow (the narrow layout opens on the list).
    for (const width of [1280, 759]) {
      await b.setViewportSize({ width, height: 820 });
      if (width < 760) await rowOf(b, annId).click();
      for (const theme of ["light", "dark"] as const) {
        await b.emulateMedia({ colorScheme: theme });
        await log(b).evaluate((el) => (el.scrollTop = 0));
        await screenshot(b, `paging-top-${width}-${theme}`);
        await log(b).evaluate((el) => (el.scrollTop = el.scrollHeight));
        await screenshot(b, `paging-newest-${width}-${theme}`);
      }
    }
    await b.emulateMedia({ colorScheme: "light" });
    await b.setViewportSize({ width: 1280, height: 820 });

    // Damaged, a picture is shown unavailable; back, it is drawn again.
    const files = sealedFiles(join(work.dir, "bob"));
    expect(files.length).toBeGreaterThan(0);
    const kept = files.map((f) => readFileSync(f));
    files.forEach((f, i) => {
      const bytes = Buffer.from(kept[i] as Buffer);
      bytes[bytes.length >> 1] = (bytes[bytes.length >> 1] ?? 0) ^ 1;
      writeFileSync(f, bytes);
    });
    const reopen = async () => {
      await b.reload();
      await rowOf(b, annId).click();
      await thread(b).getByText("n120", { exact: true }).waitFor(LONG);
      await scrollBack(b);
      await log(b).evaluate((el) => (el.scrollTop = 0));
    };
    await reopen();
    await thread(b).getByText("(file unavailable)", { exact: false }).first().waitFor(LONG);
    expect(await thread(b).getByRole("img", { name: "p0.png" }).count()).toBe(0);
    // Nothing to download while the file cannot be read.
    const unavailable = thread(b).getByText("(file unavailable)", { exact: false }).first();
    expect(await unavailable.locator("xpath=..").getByRole("button", { name: "Download" }).isDisabled()).toBe(true);
    await screenshot(b, "paging-unavailable-1280-light");
    files.forEach((f, i) => writeFileSync(f, kept[i] as Buffer));
    await reopen();
    await thread(b).getByRole("img", { name: "p0.png" }).waitFor(LONG);

    // Ann's reference answers her own page only; a made-up one answers nobody.
    const page = (await command(a, { cmd: "history_page", peer: bobId, limit: 500 })) as {
      ok: boolean;
      result: { messages: { att: { ref?: string; data_b64: string } | null }[] };
    };
    const refs = page.result.messages.flatMap((m) => (m.att?.ref ? [m.att.ref] : []));
    expect(refs).toHaveLength(3);
    expect(page.result.messages.every((m) => m.att === null || m.att.data_b64 === "")).toBe(true);
    expect((await command(a, { cmd: "file", ref: refs[0] })).ok).toBe(true);
    const refused = { ok: false, error: "no such file in this account" };
    expect(await command(b, { cmd: "file", ref: refs[0] })).toEqual(refused);
    expect(await command(b, { cmd: "file", ref: "0".repeat(32) })).toEqual(refused);
    for (const p of [a, b]) expect((p as Page & { problems?: string[] }).problems).toEqual([]);
  } catch (error) {
    await Promise.all([a, b].map((p, i) => screenshot(p, `paging-failed-${i}`).catch(() => undefined)));
    throw error;
  }
});
