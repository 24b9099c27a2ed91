// A conversation of 10,000 text messages in headless Chromium: how long opening it takes
// to its first paint, the frame rate while scrolling through it, and the main-thread work
// of one receive cycle that adds a message. Run by hand (see README.md):
//   node bench/ui/conversation.mjs
// The page is the built UI (dist/) over a canned backend: this measures the UI, not the
// controller or the relay.

import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const require = createRequire(join(root, "ui/package.json"));
const { chromium } = require("playwright-core");

const COUNT = Number(process.env.BENCH_MESSAGES ?? 10000);
const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const dist = join(root, "dist");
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
  poll: () => {
    const fresh = arriving ? [arriving] : [];
    if (arriving) messages = [...messages, arriving];
    arriving = null;
    return { messages: fresh, updated: [] };
  },
};
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };

const server = createServer(async (req, res) => {
  if (req.method === "POST" && req.url === "/command") {
    let body = "";
    for await (const chunk of req) body += chunk;
    const { cmd } = JSON.parse(body);
    const answer = answers[cmd];
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify(answer ? { ok: true, result: answer() } : { ok: false, error: "unknown command " + cmd }));
    if (cmd === "poll") polled();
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

const browser = await chromium.launch({
  executablePath: process.env.ORVALIN_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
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
