// The page's idle cost in Chromium: a conversation of 200 messages is opened over a canned
// backend, nothing happens after it, and after a settling spell the CPU time of every
// Chromium process is read over 30 s (IDLE_SECONDS) as a share of one core, with the page
// shown and then hidden. Run by hand (see README.md):
//   node bench/ui/idle.mjs
// The goal is at most 1% of one core.

import { readFileSync, readdirSync } from "node:fs";

import { accountAnswers, launchChromium, serveCanned } from "./canned.mjs";

const SECONDS = Number(process.env.IDLE_SECONDS ?? 30);
const SETTLE_MS = 15_000;
const GOAL = 1;
const ME = "a".repeat(64);
const PEER = "b".repeat(64);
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
const answers = {
  ...accountAnswers(ME, () => messages),
  poll: () => ({ messages: [], updated: [] }),
};
const { server, base } = await serveCanned(answers);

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

const browser = await launchChromium();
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
