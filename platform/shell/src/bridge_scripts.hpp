/*
 * Carries calls and events between page code and the native side. invoke files its promise under a
 * fresh id and posts a "call"; the isolated script passes it to the native handler and posts a
 * "reply" with the same id, which settles the promise. Events go one way, from __orvalinEmit to
 * the listeners.
 */
#pragma once

// The two scripts the shell puts into every document of its web views. The page world gets
// only window.__ORVALIN_BRIDGE__, which talks by window.postMessage to a script in an
// isolated world; only that world sees the native message handler, so the origin it reports
// comes from its own unforgeable `location`, never from the page.

namespace orvalin::platform::shell::detail {

// App::emit runs its script in this world because __orvalinEmit is defined there; under another
// name its guard would silently drop events.
inline constexpr const char* kBridgeWorld = "orvalin-bridge";
// The isolated script spells this name out in messageHandlers.orvalin, so both must change
// together.
inline constexpr const char* kBridgeHandler = "orvalin";

// Both scripts hear each other's messages on the same window, so the tag's value tells them apart,
// and messages from other frames are dropped by the source test. A throwing listener is logged and
// the rest still run.
inline constexpr const char* kPageBridgeScript = R"JS((() => {
  if (window.__ORVALIN_BRIDGE__) return;
  const TAG = "__orvalin_bridge__";
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  window.addEventListener("message", (e) => {
    const d = e.data;
    if (e.source !== window || d === null || typeof d !== "object") return;
    if (d[TAG] === "reply") {
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      if (d.ok) p.resolve(d.value); else p.reject(new Error(d.error));
    } else if (d[TAG] === "event") {
      for (const [, l] of listeners) if (l.event === d.event) {
        try { l.handler({ event: d.event, payload: d.payload }); } catch (err) { console.error(err); }
      }
    }
  });
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        window.postMessage({ [TAG]: "call", id, cmd: String(cmd), args: args === undefined ? {} : args }, "*");
      });
    },
    addListener(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    removeListener(id) { listeners.delete(id); },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__ORVALIN_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();)JS";

// Arguments travel as JSON text, which the native side parses and requires to be an object. The
// ack goes out after the reply is posted, so the action waiting on it does not overtake the
// answer; ack numbers start at 1, so 0 can mean none.
inline constexpr const char* kIsolatedBridgeScript = R"JS((() => {
  const TAG = "__orvalin_bridge__";
  const handler = window.webkit.messageHandlers.orvalin;
  const reply = (msg) => window.postMessage(Object.assign({ [TAG]: "reply" }, msg), "*");
  window.addEventListener("message", (e) => {
    const d = e.data;
    if (e.source !== window || d === null || typeof d !== "object" || d[TAG] !== "call") return;
    let args;
    try { args = JSON.stringify(d.args); } catch (err) { reply({ id: d.id, ok: false, error: "arguments are not JSON" }); return; }
    handler.postMessage({ cmd: String(d.cmd), args: args === undefined ? "{}" : args,
                          origin: location.protocol + "//" + location.host, top: window === window.top })
      .then((r) => {
        reply({ id: d.id, ok: r.ok, value: r.value, error: r.error });
        if (r.ack) handler.postMessage({ ack: r.ack, origin: location.protocol + "//" + location.host, top: window === window.top });
      }, (err) => reply({ id: d.id, ok: false, error: String(err && err.message || err) }));
  });
  window.__orvalinEmit = (event, payload) => window.postMessage({ [TAG]: "event", event, payload }, "*");
})();)JS";

}  // namespace orvalin::platform::shell::detail
