// What the UI benchmarks share: the built UI (dist/) served beside a canned backend on
// loopback, and Debian's Chromium, headless, to open it in.

import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const require = createRequire(join(root, "ui/package.json"));
const { chromium } = require("playwright-core");
const dist = join(root, "dist");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };

// Answers POST /command from `answers` (command name → result) and calls `onAnswered(cmd)`
// after each; serves dist/ otherwise. Resolves to the server and its base URL.
export async function serveCanned(answers, onAnswered = () => {}) {
  const server = createServer(async (req, res) => {
    if (req.method === "POST" && req.url === "/command") {
      let body = "";
      for await (const chunk of req) body += chunk;
      const { cmd } = JSON.parse(body);
      const answer = answers[cmd];
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify(answer ? { ok: true, result: answer() } : { ok: false, error: "unknown command " + cmd }));
      onAnswered(cmd);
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
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.ORVALIN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// The decision views of a gate that accepts everything.
const accepting = (source) => ({
  source, accepted: true, reason_code: 0, reason_label: "ACCEPTED", can_open_message_ui: true,
  can_start_sync: true, can_send: true, can_receive: true, can_persist_ciphertext: true,
  requires_sync: false, requires_recovery: false, requires_client_retry: false, requires_user_action: false,
});

// The answers of an account `me` whose one conversation is `messages()`; the caller adds
// "poll".
export const accountAnswers = (me, messages) => ({
  account_id: () => ({ account_id: me }),
  publish_self: () => null,
  conversation_flags: () => ({}),
  log: () => ({ messages: messages() }),
  history: () => ({ messages: messages() }),
  can_send: () => ({ can_send: true }),
  decisions: () => ({
    bootstrap: accepting("client_bootstrap"),
    outbound: accepting("outbound_send"),
    receive: accepting("client_receive"),
  }),
  mark_read: () => null,
});
