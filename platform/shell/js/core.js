// Calls a native command or a shell operation through the shell's bridge.
function bridge() {
  const b = window.__ORVALIN_BRIDGE__;
  if (!b) throw new Error("not running inside the Orvalin shell");
  return b;
}

export function isShell() {
  return typeof window !== "undefined" && !!window.__ORVALIN_BRIDGE__;
}

export function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

export function addListener(event, handler) {
  return bridge().addListener(event, handler);
}

export function removeListener(id) {
  bridge().removeListener(id);
}
