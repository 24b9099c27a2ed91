// A conversation of 10,000 text messages in headless Chromium: how long opening it takes
// to its first paint, the frame rate while scrolling through it, and the main-thread work
// of one receive cycle that adds a message. Run by hand (see README.md):
//   node bench/ui/conversation.mjs
// The page is the built UI (dist/) over a canned backend: this measures the UI, not the
// controller or the relay.

import { accountAnswers, launchChromium, serveCanned } from "./canned.mjs";

const COUNT = Number(process.env.BENCH_MESSAGES ?? 10000);
const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const start = Math.floor(Date.now() / 1000) - COUNT * 30;

const chat = (seq) => ({
  direction: seq % 3 === 0 ? "outgoing" : "incoming",
  peer: PEER,
  text: `message ${seq}: ` + "lorem ipsum dolor sit amet ".repeat(1 + (seq % 4)),
  seq,
  ts: start + seq * 30,
  delivered: true,
  pending: false,
  read: seq % 3 === 0,
  att: null,
  digest: "",
  from: null,
});
let messages = Array.from({ length: COUNT }, (_, i) => chat(i + 1));
let arriving = null;
// Settled when the server has answered the next poll.
let polled = () => {};
const nextPoll = () => new Promise((resolve) => (polled = resolve));

const answers = {
  ...accountAnswers(ME, () => messages),
  poll: () => {
    const fresh = arriving ? [arriving] : [];
    if (arriving) messages = [...messages, arriving];
    arriving = null;
    return { messages: fresh, updated: [] };
  },
};
const { server, base } = await serveCanned(answers, (cmd) => {
  if (cmd === "poll") polled();
});
const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
await page.goto(`${base}/?backend=${encodeURIComponent(base)}`);
const row = page.getByRole("navigation", { name: "Conversations" }).getByRole("button", { name: /bbbbbb/ });
await row.waitFor();

// BENCH_PROFILE=open or =cycle prints where the main thread spent that phase.
const profiling = process.env.BENCH_PROFILE;
const profiler = await page.context().newCDPSession(page);
const profile = async (phase, body) => {
  if (profiling !== phase) return body();
  await profiler.send("Profiler.enable");
  await profiler.send("Profiler.setSamplingInterval", { interval: 200 });
  await profiler.send("Profiler.start");
  const result = await body();
  const { profile: p } = await profiler.send("Profiler.stop");
  const nodes = new Map(p.nodes.map((n) => [n.id, n]));
  const self = new Map();
  p.samples.forEach((id, i) => {
    const f = nodes.get(id).callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (p.timeDeltas[i] ?? 0) / 1000);
  });
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.error(v.toFixed(1).padStart(8), "ms", k);
  return result;
};

// Opening: from the click to the first frame painted with the newest message on screen.
const openMs = await profile("open", () => page.evaluate(async (last) => {
  const button = [...document.querySelectorAll("nav button")].find((b) => b.textContent?.includes("bbbbbb"));
  const t0 = performance.now();
  button.click();
  await new Promise((resolve) => {
    const check = () => (document.querySelector("[role=log]")?.textContent?.includes(last) ? resolve() : requestAnimationFrame(check));
    check();
  });
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return performance.now() - t0;
}, `message ${COUNT}:`));

// Scrolling: 120 px a frame up through the history for two seconds.
const scroll = await page.evaluate(async () => {
  const list = document.querySelector("[role=log]");
  const frames = [];
  let last = performance.now();
  const end = last + 2000;
  await new Promise((resolve) => {
    const step = (now) => {
      frames.push(now - last);
      last = now;
      list.scrollTop -= 120;
      if (now < end) requestAnimationFrame(step);
      else resolve();
    };
    requestAnimationFrame(step);
  });
  frames.shift();
  const sorted = [...frames].sort((a, b) => a - b);
  return { fps: frames.length / 2, p95: sorted[Math.floor(sorted.length * 0.95)], worst: sorted[sorted.length - 1] };
});

// One receive cycle that brings one message: the main-thread task time it costs, less the
// cost of an empty cycle measured the same way.
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
const taskTime = async () =>
  (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
// Back at the newest message (rows measured on the way change the height, so until it stays).
await page.evaluate(async () => {
  const list = document.querySelector("[role=log]");
  for (let i = 0; i < 20 && list.scrollHeight - list.scrollTop - list.clientHeight > 2; i++) {
    list.scrollTop = list.scrollHeight;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30)));
  }
});
// The page's main thread also in CPU time, from a trace: on a loaded machine the task time
// above counts the waits for a core as well.
const mainThreadCpu = (trace) => {
  const events = JSON.parse(trace.toString()).traceEvents;
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  return events
    .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && e.pid === main?.pid && e.tid === main?.tid)
    .reduce((sum, e) => sum + (e.tdur ?? 0), 0) / 1000;
};
// The page polls at a fixed interval. Each window opens a little before a poll and the
// message is handed to that poll, so the reload it starts falls inside the window
// however long the reload takes to arrive (a message handed over at a random moment
// could be polled so late that its reload ended after the window).
const interval = await (async () => {
  await nextPoll();
  const t = Date.now();
  await nextPoll();
  return Date.now() - t;
})();
const LEAD_MS = 400;
const cycle = async (withMessage) => {
  await page.waitForTimeout(1700);
  await nextPoll();
  await page.waitForTimeout(Math.max(0, interval - LEAD_MS));
  await browser.startTracing(page, { categories: ["toplevel"] });
  const before = await taskTime();
  if (withMessage) arriving = chat(messages.length + 1);
  await page.waitForTimeout(1600);
  const task = (await taskTime()) - before;
  return { task, cpu: mainThreadCpu(await browser.stopTracing()) };
};
const empty = await cycle(false);
const full = await profile("cycle", () => cycle(true));
const shown = (await page.evaluate(
  (t) => document.querySelector("[role=log]")?.textContent?.includes(t),
  `message ${messages.length}:`,
))
  ? 1
  : 0;

console.log(JSON.stringify({
  messages: COUNT,
  open_first_paint_ms: Math.round(openMs),
  scroll_fps: Math.round(scroll.fps),
  scroll_frame_p95_ms: Math.round(scroll.p95 * 10) / 10,
  scroll_frame_worst_ms: Math.round(scroll.worst * 10) / 10,
  receive_cycle_main_thread_ms: Math.round(full.task - empty.task),
  receive_cycle_main_thread_cpu_ms: Math.round(full.cpu - empty.cpu),
  receive_cycle_shown: shown === 1,
}, null, 2));
await browser.close();
server.close();
