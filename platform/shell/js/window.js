import { invoke } from "./core.js";
import { listen } from "./event.js";

class ShellWindow {
  constructor(label) { this.label = label; }
  minimize() { return invoke("window:minimize"); }
  toggleMaximize() { return invoke("window:toggle_maximize"); }
  close() { return invoke("window:close"); }
  isMaximized() { return invoke("window:is_maximized"); }
  startDragging() { return invoke("window:start_dragging"); }
  // handler receives { payload: { width, height } }
  onResized(handler) { return listen("window:resized", handler); }
}

const current = new ShellWindow("main");

export function getCurrentWindow() {
  return current;
}

// Elements with the attribute data-shell-drag-region move the window when dragged with the
// primary button; a double click toggles maximisation.
function isDragRegion(target) {
  return target instanceof Element && target.closest("[data-shell-drag-region]") !== null &&
    target.closest("button, a, input, textarea, select, [data-shell-no-drag]") === null;
}

document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !isDragRegion(e.target)) return;
  if (e.detail === 2) invoke("window:internal_toggle_maximize").catch(() => {});
  else invoke("window:start_dragging").catch(() => {});
});
