// The demo in Debian's Chromium from the built bundle on a plain static server: it asks no
// other origin for anything, the scenario controls change the room, Escape closes panels,
// the panes follow the window width; and from orvalin-app-server's page with its bridge on,
// the "core" mode shows the core's own views, and says so when the bridge is stopped.

import type { ChildProcess } from "node:child_process";
import { createReadStream, existsSync, statSync } from "node:fs";
import { type Server, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";

import { Workspace, stop } from "../processes";
import { browserSuite, screenshot, settled } from "./browser";

const DIST = process.env.ORVALIN_DIST_DIR ?? fileURLToPath(new URL("../../../dist", import.meta.url));
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
};

let server: Server;
let origin = "";
const browser = browserSuite();

beforeAll(async () => {
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  // The browser may still hold its keep-alive connections here.
  server?.closeAllConnections();
  await new Promise((ok) => server?.close(ok));
});

async function openDemo(width: number, height = 820, at = origin): Promise<{ page: Page; foreign: string[]; problems: string[] }> {
  const context = await browser().newContext({ viewport: { width, height }, colorScheme: "light" });
  const page = await context.newPage();
  const foreign: string[] = [];
  const problems: string[] = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(at + "/") && !r.url().startsWith("data:")) foreign.push(r.url());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(at + "/");
  await page.getByTestId("demo-thread").waitFor();
  return { page, foreign, problems };
}

const shot = (page: Page, name: string) => screenshot(page, name);

const controls = async (page: Page) => {
  await page.getByRole("button", { name: "Open dev scenario controls" }).click();
  return (group: string, option: string) => page.getByRole("radiogroup", { name: group }).getByRole("radio", { name: option, exact: true }).click();
};

it("runs on its own origin only; the scenario drives the room and Escape closes panels", async () => {
  const { page, foreign, problems } = await openDemo(1280);
  const thread = page.getByTestId("demo-thread");
  await thread.getByText("Room opened · 4 participants · end-to-end encrypted").waitFor();
  await page.getByRole("navigation", { name: "Rooms" }).waitFor();
  await page.getByRole("complementary", { name: "Inspector" }).waitFor();
  await shot(page, "demo-wide-light");
  // The app is the window's size whatever its content, so the composer stays in view.
  expect(await page.locator(".orvalin").evaluate((e) => e.getBoundingClientRect().height)).toBe(820);

  const choose = await controls(page);
  await choose("trust", "stale");
  const box = page.getByRole("textbox").first();
  await box.fill("ship it");
  await box.press("Enter");
  await thread.locator("[data-kind=send_blocked]").getByText("ship it").waitFor();
  await thread.getByText(/outbound_send · KEY_STALE · rc=22/).waitFor();

  await choose("trust", "new");
  await box.fill("hello new device");
  await box.press("Enter");
  await page.getByRole("button", { name: "Confirm & send" }).click();
  await thread.locator("[data-kind=outgoing]").filter({ hasText: "hello new device" }).getByText("· TOFU_PENDING").waitFor();

  await choose("bootstrap", "recovery");
  await page.getByRole("heading", { name: "Recovery required" }).waitFor();
  await choose("bootstrap", "accepted");

  await choose("theme", "dark");
  await page.locator(".orvalin[data-theme=dark]").waitFor();
  await page.getByRole("button", { name: "Hide scenario controls" }).click();
  await shot(page, "demo-wide-dark");
  // The overhanging glow never turns into a scroll offset of the frame.
  expect(await page.locator(".orvalin").evaluate((e) => e.scrollLeft + e.scrollTop)).toBe(0);

  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Settings" }).waitFor({ state: "detached" });
  await page.getByRole("button", { name: /^peers/ }).click();
  await page.getByRole("heading", { name: "People in orvalin-core" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "People in orvalin-core" }).waitFor({ state: "detached" });

  for (const cell of ["trust", "ai", "room", "bootstrap"]) {
    await page.getByRole("button", { name: new RegExp(`^${cell}\\s*=`) }).click();
    await page.getByRole("button", { name: "Close panel" }).waitFor();
    await settled(page);
    await shot(page, `demo-panel-${cell}-dark`);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Close panel" }).waitFor({ state: "detached" });
  }

  expect(foreign).toEqual([]);
  expect(problems).toEqual([]);
});

it("follows the width: panes at 880 and 1100 px, a phone frame below 680 px", async () => {
  const { page } = await openDemo(700);
  const rail = page.getByRole("navigation", { name: "Rooms" });
  const inspector = page.getByRole("complementary", { name: "Inspector" });
  await rail.waitFor({ state: "detached" });
  await inspector.waitFor({ state: "detached" });
  await page.setViewportSize({ width: 1000, height: 820 });
  await rail.waitFor();
  await inspector.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Hide rooms" }).first().click();
  await rail.waitFor({ state: "detached" });
  await page.setViewportSize({ width: 1200, height: 820 });
  await inspector.waitFor();
  await rail.waitFor({ state: "detached" });

  await page.setViewportSize({ width: 600, height: 820 });
  await page.locator(".orvalin[data-mobile=true]").waitFor();
  await page.getByRole("button", { name: "Show rooms" }).click();
  await rail.waitFor();
  await settled(page);
  await shot(page, "demo-phone-rail");
  await page.getByTestId("sheet-scrim").click({ position: { x: 380, y: 400 } });
  await rail.waitFor({ state: "detached" });
  await shot(page, "demo-phone-light");
  const choose = await controls(page);
  await choose("theme", "dark");
  await choose("layout", "desktop");
  await page.locator(".orvalin[data-mobile=false]").waitFor();
  await page.setViewportSize({ width: 500, height: 820 });
  await page.locator(".orvalin[data-mobile=false]").waitFor();
  await choose("layout", "mobile");
  await page.getByRole("button", { name: "Hide scenario controls" }).click();
  await shot(page, "demo-phone-dark");
});

it("shows the core's views from orvalin-app-server's bridge, and says when it is stopped", async () => {
  // The note names the command; the test runs it, with this run's relay, folders and a
  // free port in place of the developer's.
  const plain = await openDemo(1280);
  let choose = await controls(plain.page);
  await choose("decisions", "core (live)");
  const note = plain.page.getByText(/^bridge offline — run: /);
  const words = ((await note.textContent()) ?? "").replace(/^bridge offline — run: /, "").split(" ");
  // Without fixtures every view is the simulator's.
  await choose("bootstrap", "recovery");
  await plain.page.getByText("RECOVERY_REQUIRED · rc=19").waitFor();
  await plain.page.context().close();
  expect(words[0]).toMatch(/\/orvalin-app-server$/);
  const workspace = new Workspace();
  let bridge: ChildProcess | undefined;
  try {
    const values: Record<string, string> = {
      "--relay": await workspace.relay(),
      "--state": join(workspace.dir, "bridge"),
      "--dist": DIST,
      "--port": "0",
    };
    const args = words.slice(1).map((word, i, all) => values[all[i - 1] ?? ""] ?? word);
    const started = await workspace.appServerWith([...args, "--ca-file", workspace.cert]);
    bridge = started.child;

    const { page, foreign, problems } = await openDemo(1280, 820, started.url);
    choose = await controls(page);
    await choose("decisions", "core (live)");
    await page.getByText("orvalin-core · 8 fixtures").waitFor();
    const thread = page.getByTestId("demo-thread");
    // The core's outbound refusal, where the simulator would say KEY_STALE (rc=22).
    await choose("trust", "stale");
    const box = page.getByRole("textbox").first();
    await box.fill("ship it");
    await box.press("Enter");
    await thread.getByText(/outbound_send · DEVICE_TRUST_REJECTED · rc=1 /).waitFor();
    // And its recovery code, where the demo's own table gives 19.
    await choose("bootstrap", "recovery");
    await page.getByText("RECOVERY_REQUIRED · rc=3").waitFor();
    await page.getByRole("button", { name: "Hide scenario controls" }).click();
    await shot(page, "demo-core-recovery");

    await stop(bridge);
    await page.getByRole("button", { name: "Open dev scenario controls" }).click();
    await choose("decisions", "simulator");
    await choose("decisions", "core (live)");
    await page.getByText(/^bridge offline — run: /).waitFor();
    expect(foreign).toEqual([]);
    expect(problems).toEqual([]);
  } finally {
    await workspace.close();
  }
});
