// A small page of our own that stands in for the web UI: it shows the window's own title
// bar and calls a native command through the shell's bridge.
const root = document.getElementById("root");

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null) continue;
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

const inShell = !!window.__ORVALIN_BRIDGE__;
const shellWindow = inShell ? import("/shell/window.js").then((m) => m.getCurrentWindow()) : null;
const windowAction = (name) => () => shellWindow && shellWindow.then((w) => w[name]()).catch(() => {});

const answer = el("div", { class: "answer", role: "status" });

async function callNative() {
  answer.className = "answer";
  answer.textContent = "…";
  try {
    const { invoke } = await import("/shell/core.js");
    const reply = await invoke("command", { body: JSON.stringify({ cmd: "account_id" }) });
    answer.className = "answer ok";
    answer.textContent = typeof reply === "string" ? reply : JSON.stringify(reply);
  } catch (err) {
    answer.className = "answer bad";
    answer.textContent = String(err && err.message ? err.message : err);
  }
}

root.append(
  el("header", { class: "titlebar", "data-shell-drag-region": "" },
    el("img", { src: "/favicon.png", alt: "" }),
    el("span", { class: "name" }, "Orvalin"),
    el("button", { "aria-label": "Minimize", onclick: windowAction("minimize") }, "—"),
    el("button", { "aria-label": "Maximize", onclick: windowAction("toggleMaximize") }, "▢"),
    el("button", { class: "close", "aria-label": "Close", onclick: windowAction("close") }, "✕")),
  el("main", {},
    el("div", { class: "card" },
      el("img", { src: "/favicon.png", alt: "Orvalin logo" }),
      el("h1", {}, "Orvalin"),
      el("p", {}, inShell ? "The desktop shell is running. The web UI will appear here once it is built."
                          : "Open this page inside the Orvalin desktop program."),
      el("button", { class: "primary", onclick: callNative, disabled: inShell ? null : "" }, "Ask the native side"),
      answer)));
