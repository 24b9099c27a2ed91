// The page's idle cost in Chromium: a conversation of 200 messages is opened over a canned
// backend, nothing happens after it, and after a settling spell the CPU time of every
// Chromium process is read over 30 s (IDLE_SECONDS) as a share of one core, with the page
// shown and then hidden. Run by hand (see README.md):
//   node bench/ui/idle.mjs
// The goal is at most 1% of one core.

import { readFileSync, readdirSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const require = createRequire(join(root, "ui/package.json"));
const { chromium } = require("playwright-core");

const SECONDS = Number(process.env.IDLE_SECONDS ?? 30);
const SETTLE_MS = 15_000;
const GOAL = 1;
const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const dist = join(root, "dist");
const start = Math.floor(Date.now() / 1000) - 200 * 30;
const messages = Array.from({ length: 200 }, (_, i) => ({
  direction: i % 2 === 0 ? "outgoing" : "incoming",
  peer: PEER,
  text: `message ${i + 1}: a message of ordinary length, about as long as a chat line`,
  seq: i + 1,
  ts: start + i * 30,
  delivered: true,
  pending: false,
  read: true,
  att: null,
  digest: "",
  from: null,
}));
const view = (source) => ({
  source, accepted: true, reason_code: 0, reason_label: "ACCEPTED", can_open_message_ui: true,
  can_start_sync: true, can_send: true, can_receive: true, can_persist_ciphertext: true,
  requires_sync: false, requires_recovery: false, requires_client_retry: false, requires_user_action: false,
});
const answers = {
  account_id: () => ({ account_id: ME }),
  publish_self: () => null,
  conversation_flags: () => ({}),
  log: () => ({ messages }),
  history: () => ({ messages }),
  can_send: () => ({ can_send: true }),
  decisions: () => ({ bootstrap: view("client_bootstrap"), outbound: view("outbound_send"), receive: view("client_receive") }),
  mark_read: () => null,
  poll: () => ({ messages: [], updated: [] }),
};
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };

const server = createServer(async (req, res) => {
  if (req.method === "POST" && req.url === "/command") {
    let body = "";
    for await (const chunk of req) body += chunk;
    const answer = answers[JSON.parse(body).cmd];
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify(answer ? { ok: true, result: answer() } : { ok: false, error: "unknown command" }));
    return;
  }
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist)) return void res.writeHead(404).end();
  try {
    const data = await readFile(file);
    res.setHeader("content-type", TYPES[extname(file)] ?? "application/octet-stream");
    res.end(data);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

// Clock ticks of every descendant of this process: the browser and its helpers.
const TICK = 100;
function browserTicks() {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = readFileSync(`/proc/${entry}/stat`, "utf8").split(") ").pop().split(" ");
      parent.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  const todo = [process.pid];
  while (todo.length > 0) {
    const p = todo.pop();
    if (p !== process.pid) total += parent.get(p)?.ticks ?? 0;
    for (const [child, info] of parent) if (info.ppid === p) todo.push(child);
  }
  return total;
}

const browser = await chromium.launch({
  executablePath: process.env.ORVALIN_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.goto(`${base}/?backend=${encodeURIComponent(base)}`);
  await page.getByRole("navigation", { name: "Conversations" }).getByRole("button", { name: /bbbbbb/ }).click();
  await page.getByRole("log").getByText("message 200:").waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const measure = async (label) => {
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    const m0 = await metrics();
    const before = browserTicks();
    const t0 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
    const share = ((browserTicks() - before) / TICK / ((performance.now() - t0) / 1000)) * 100;
    const m1 = await metrics();
    const ms = (name) => ((m1[name] - m0[name]) * 1000).toFixed(0);
    console.log(`${label}: ${share.toFixed(2)}% of one core over ${SECONDS} s for every Chromium process ` +
      `(${share <= GOAL ? "meets" : "MISSES"} the goal of ${GOAL}%); the page's main thread: ` +
      `${ms("TaskDuration")} ms of tasks, ${ms("ScriptDuration")} ms of script, ` +
      `${m1.LayoutCount - m0.LayoutCount} layouts, ${m1.RecalcStyleCount - m0.RecalcStyleCount} style recalculations`);
  };
  await measure("page shown, conversation open");
  // A hidden page, as a tab in the background; headless Chromium has no window to hide, so
  // the page is told it is hidden as a browser would tell it.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await measure("page hidden");
} finally {
  await browser.close();
  server.close();
}
