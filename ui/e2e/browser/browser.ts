// Debian's Chromium, headless, driven by playwright-core; never a downloaded browser.

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { type Browser, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

import { Workspace } from "../processes";

export const CHROMIUM = process.env.ORVALIN_CHROMIUM ?? "/usr/bin/chromium";

// This machine has no network beyond loopback: nothing of the browser's own may call out.
const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launch(): Promise<Browser> {
  // playwright-core gives every launch a fresh temporary profile (--user-data-dir).
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

export const ARTIFACTS =
  process.env.ORVALIN_UI_ARTIFACTS ?? fileURLToPath(new URL("./artifacts", import.meta.url));

// Panels rise and fade in, sheets slide in, a theme change fades its colours: a picture
// taken before that ends shows them half way. (The endless ring and glow animations never
// finish, so only finite ones are waited for.)
export const settled = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        // One cancelled on the way (its element gone) counts as done.
        .map((a) => a.finished.catch(() => undefined)),
    ).then(() => undefined),
  );

export async function screenshot(page: Page, name: string): Promise<Buffer> {
  mkdirSync(ARTIFACTS, { recursive: true });
  await settled(page).catch(() => undefined);
  return page.screenshot({ path: join(ARTIFACTS, name + ".png") });
}

// Opens the app server's own page in the browser mode.
export async function openApp(browser: Browser, url: string, width = 1280, height = 820): Promise<Page> {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: "light" });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (m) => {
    // The browser's own request for /favicon.ico is not the page's.
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) problems.push(m.text());
  });
  await page.goto(`${url}/?backend=${encodeURIComponent(url)}`);
  try {
    await page.getByRole("button", { name: "Connect", exact: true }).waitFor({ timeout: 20_000 });
  } catch (error) {
    await screenshot(page, "start-failed");
    const body = await page.locator("body").innerText();
    throw new Error(`the page did not get ready: ${body.slice(0, 400)} ${problems.join(" | ")}`, { cause: error });
  }
  await page.waitForFunction(() => {
    const id = document.querySelector("[data-testid=own-id]")?.textContent ?? "";
    return /^[0-9a-f]{64}$/.test(id);
  });
  (page as Page & { problems?: string[] }).problems = problems;
  return page;
}

export const ownId = async (page: Page) => (await page.getByTestId("own-id").textContent()) ?? "";

// One browser for a file's cases: launched before them, closed after them.
export function browserSuite(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("the browser is not running");
    return browser;
  };
}

// The relay and the browser of a file's cases, and a page for each person, each on an app
// server of their own; everything is stopped after the cases.
export function appServerSuite(): { open: (names: string[]) => Promise<Page[]> } {
  const work = new Workspace();
  let relay = "";
  beforeAll(async () => {
    relay = await work.relay();
  });
  const browser = browserSuite();
  afterAll(async () => {
    await work.close();
  });
  return {
    open: (names) => Promise.all(names.map(async (name) => openApp(browser(), (await work.appServer(relay, name)).url))),
  };
}

// Finding things as a person does, and the two steps every walk takes: adding someone from
// the rail's add box and writing to the open conversation.
export const LONG = { timeout: 45_000 };
export const rail = (page: Page) => page.getByRole("navigation", { name: "Conversations" });
export const thread = (page: Page) => page.getByRole("region", { name: "Conversation" });
export const dialog = (page: Page, name: string) => page.getByRole("dialog", { name, exact: true });
// An id as the page shortens it.
const shown = (id: string) => new RegExp(`${id.slice(0, 6)}…${id.slice(-4)}`);
export const rowOf = (page: Page, id: string) => rail(page).getByRole("button", { name: shown(id) });
export const railBox = (page: Page) =>
  rail(page).getByRole("textbox", { name: /Add someone using a connection method/ });

export async function add(page: Page, text: string) {
  await railBox(page).fill(text);
  await railBox(page).press("Enter");
  // The conversation open before stays open until the add is answered: what is written
  // next must wait for the one added, named by its id in the thread's heading.
  const id = /[0-9a-f]{64}/.exec(text)?.[0];
  if (id === undefined) return thread(page).waitFor();
  await thread(page).getByRole("heading", { name: shown(id) }).waitFor(LONG);
}

export async function say(page: Page, text: string) {
  await thread(page).getByText("Ready to send").waitFor(LONG);
  const box = thread(page).getByRole("textbox", { name: "Message" });
  await box.fill(text);
  await box.press("Enter");
  // In the thread, not in the composer, which keeps the text until the host has taken it.
  await thread(page).getByRole("log", { name: "Messages" }).getByText(text, { exact: true }).waitFor();
}
