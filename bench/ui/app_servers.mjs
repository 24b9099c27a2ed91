// The browser page across two app servers on the real relay, each person's page in a
// Chromium of its own. Run by hand (see README.md):
//   node bench/ui/app_servers.mjs PICTURE_DIR [SHOTS_DIR]     (ORVALIN_BUILD: build/release)
// For a conversation holding the .jpg files of PICTURE_DIR (40 of about 3 MB) against one
// holding a single text: after a restart of the receiver's app server, the time until its
// page shows the conversation list; then one text from the other person arriving in the
// open conversation: the time until it shows, the bytes the app server hands the page and
// its workers for it, and the resident memory of the page's Chromium. With SHOTS_DIR, the
// page with each conversation and with one of 100,000 messages, in both themes, wide and
// narrow.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./canned.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));
const build = process.env.ORVALIN_BUILD ?? join(root, "build/release");
const [pictureDir, shots] = process.argv.slice(2);
if (!pictureDir) throw new Error("usage: node bench/ui/app_servers.mjs PICTURE_DIR [SHOTS_DIR]");
const pictures = readdirSync(pictureDir).filter((f) => f.endsWith(".jpg")).sort().map((f) => join(pictureDir, f));
const work = mkdtempSync(join(tmpdir(), "orvalin-ui-bench-"));
const children = new Set();
const browsers = new Set();

// Starts a child and answers the address after "listening on " on its output.
function listen(bin, argv) {
  const child = spawn(bin, argv, { stdio: ["ignore", "pipe", "ignore"] });
  children.add(child);
  return new Promise((resolve, reject) => {
    let out = "";
    child.once("exit", (code) => reject(new Error(`${bin} exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (\S+)/.exec(out);
      if (match) {
        child.removeAllListeners("exit");
        resolve({ child, address: match[1] });
      }
    });
  });
}

const stop = (child) =>
  child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((r) => (child.once("exit", r), child.kill("SIGTERM")));

const relay = "http://" + (await listen(join(build, "relay/orvalin-relay"), ["--listen", "127.0.0.1:0", "--data", mkdtempSync(join(work, "relay-"))])).address;

// Resident KiB of a process and all its descendants.
function treeKib(pid) {
  let total = 0;
  try {
    total = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
  } catch {
    return 0;
  }
  const kids = spawnSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).stdout.split(/\s+/).filter(Boolean);
  return total + kids.reduce((sum, kid) => sum + treeKib(Number(kid)), 0);
}

// One person: an app server on `state`, its page in a Chromium of its own. The page's and
// its workers' answers from the app server are counted in `bytes`; `started` is when the
// app server was started (the browser is up by then).
const childPids = () => spawnSync("pgrep", ["-P", String(process.pid)], { encoding: "utf8" }).stdout.split(/\s+/).filter(Boolean);

async function person(state) {
  // The browser's own process: the child of this one that was not there before.
  const before = new Set(childPids());
  const browser = await launchChromium();
  const browserPid = Number(childPids().find((pid) => !before.has(pid)));
  browsers.add(browser);
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, colorScheme: "light" });
  const page = await context.newPage();
  const started = performance.now();
  const { child, address } = await listen(join(build, "tools/orvalin-app-server/orvalin-app-server"), [
    "--relay", relay, "--state", state, "--dist", join(root, "dist"),
  ]);
  const me = { child, browser, browserPid, page, started, bytes: 0, inFlight: 0 };
  context.on("request", () => me.inFlight++);
  context.on("requestfinished", async (request) => {
    const response = await request.response();
    if (response && new URL(request.url()).pathname === "/command") me.bytes += (await response.body().catch(() => "")).length;
    me.inFlight--;
  });
  context.on("requestfailed", () => me.inFlight--);
  await page.goto(`${address}/?backend=${encodeURIComponent(address)}`);
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.querySelector("[data-testid=own-id]")?.textContent ?? ""));
  me.id = await page.getByTestId("own-id").textContent();
  return me;
}

async function leave(me) {
  await me.browser.close();
  browsers.delete(me.browser);
  await stop(me.child);
  children.delete(me.child);
}

const command = async (me, body) => {
  const answer = await me.page.evaluate(async (request) => {
    const reply = await fetch("/command", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(request) });
    return reply.json();
  }, body);
  if (!answer.ok) throw new Error(`${body.cmd}: ${answer.error}`);
  return answer.result;
};

// The other person's last text before the restart: once the receiver shows it, it has all.
const LAST = "the last text before the restart";
const thread = (me) => me.page.getByRole("region", { name: "Conversation" });
const rows = (me) => me.page.getByRole("navigation", { name: "Conversations" }).getByRole("button", { name: /…/ });
const shows = (me, text) => me.page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout: 120_000 });
// Until no request of the page is waiting for its answer.
async function quiet(me) {
  while (me.inFlight > 0) await new Promise((r) => setTimeout(r, 20));
}

// Until the page is still: a theme's colours fade in once the next frame restyles them.
const still = async () => {
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await frames();
  await Promise.all(
    document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => undefined)),
  );
  await frames();
};

async function look(me, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  for (const width of [1280, 700]) {
    await me.page.setViewportSize({ width, height: 820 });
    // A narrow page shows one pane, the list, until a conversation is chosen.
    if (await rows(me).first().isVisible()) await rows(me).first().click();
    await me.page.getByRole("log", { name: "Messages" }).waitFor();
    for (const theme of ["light", "dark"]) {
      await me.page.emulateMedia({ colorScheme: theme });
      await me.page.evaluate(still);
      await me.page.screenshot({ path: join(shots, `page-${name}-${width}-${theme}.png`) });
    }
  }
  await me.page.emulateMedia({ colorScheme: "light" });
  await me.page.setViewportSize({ width: 1280, height: 820 });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const figures = {};
try {
  for (const [label, files] of [["light", []], ["40 pictures", pictures]]) {
    const annState = join(work, `ann-${files.length}`);
    let ann = await person(annState);
    const bob = await person(join(work, `bob-${files.length}`));
    for (const [a, b] of [[ann, bob], [bob, ann]]) {
      await command(a, { cmd: "publish_self" });
      await command(a, { cmd: "add_contact", account_id: b.id });
    }
    for (const file of files)
      await command(bob, { cmd: "send_attachment", peer: ann.id, name: basename(file), mime: "image/jpeg", data_b64: readFileSync(file).toString("base64") });
    await command(bob, { cmd: "send", peer: ann.id, text: LAST });
    await shows(ann, LAST);
    // Everything received; the app server starts again and its page is opened afresh.
    await leave(ann);
    ann = await person(annState);
    await rows(ann).first().waitFor({ timeout: 120_000 });
    const listed = performance.now() - ann.started;
    await rows(ann).first().click();
    await thread(ann).getByText(LAST).waitFor({ timeout: 120_000 });
    await look(ann, label.replace(" ", "-"));
    const times = [];
    const bytes = [];
    for (let i = 0; i < 7; i++) {
      await quiet(ann);
      const text = `arrival ${i} ${Date.now()}`;
      ann.bytes = 0;
      const sent = performance.now();
      await command(bob, { cmd: "send", peer: ann.id, text });
      await shows(ann, text);
      times.push(performance.now() - sent);
      await quiet(ann);
      bytes.push(ann.bytes);
    }
    figures[label] = { listed, time: median(times), bytes: median(bytes), kib: treeKib(ann.browserPid) };
    const f = figures[label];
    console.log(`${label}: conversation list ${listed.toFixed(0)} ms after the app server's restart; a text arriving shown after median ${f.time.toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}), ${(f.bytes / 1024).toFixed(1)} KiB to the page; page memory ${(f.kib / 1024).toFixed(0)} MiB`);
    await leave(ann);
    await leave(bob);
  }
  const light = figures["light"];
  const heavy = figures["40 pictures"];
  const row = (name, ratio, goal, met) => console.log(`${name.padEnd(40)} ${ratio.toFixed(2)}x  goal ${goal}  ${met ? "yes" : "NO"}`);
  row("restart to the conversation list", heavy.listed / light.listed, "<= 1.5x", heavy.listed <= 1.5 * light.listed);
  row("text arriving, time to the page", heavy.time / light.time, "<= 1.5x", heavy.time <= 1.5 * light.time);
  row("text arriving, bytes to the page", heavy.bytes / light.bytes, "<= 2x +64 KiB", heavy.bytes <= 2 * light.bytes + 65536);
  row("page memory", heavy.kib / light.kib, "<= 2x (+ the pictures shown)", heavy.kib <= 2 * light.kib);

  if (shots) {
    // A conversation of 100,000 messages, its log in segments as a first save leaves it.
    const state = join(work, "long");
    const seeded = spawnSync(join(build, "bench/desktop/orvalin-account-cost-bench"), ["seed", state, "1", "100000"], { encoding: "utf8" });
    const peer = seeded.stdout.trim().split(/\s+/).pop();
    spawnSync(join(build, "tools/orvalin-cmd/orvalin-cmd"), ["--relay", "http://127.0.0.1:9", "--state", state], { input: [{ cmd: "mute", peer }, { cmd: "unmute", peer }].map((c) => JSON.stringify(c) + "\n").join("") });
    const long = await person(state);
    await rows(long).first().waitFor({ timeout: 120_000 });
    console.log(`100000 messages: conversation list ${(performance.now() - long.started).toFixed(0)} ms after the app server's start`);
    await rows(long).first().click();
    await long.page.getByRole("log", { name: "Messages" }).waitFor();
    await look(long, "100000");
    await long.page.getByRole("log", { name: "Messages" }).evaluate((el) => (el.scrollTop = 0));
    await long.page.getByRole("button", { name: "Show earlier messages" }).waitFor();
    await look(long, "100000-top");
    await leave(long);
  }
} finally {
  await Promise.all([...browsers].map((b) => b.close().catch(() => undefined)));
  await Promise.all([...children].map(stop));
  rmSync(work, { recursive: true, force: true });
}
