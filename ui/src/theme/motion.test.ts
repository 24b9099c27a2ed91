import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { STILL_AFTER_MS, keepMotionToUse } from "./motion";

const still = () => document.documentElement.dataset.motion === "still";
let hidden = false;

describe("decorative motion", () => {
  let end: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    end = keepMotionToUse();
  });
  afterEach(() => {
    end();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("stops after a spell without use and starts again on the pointer or keyboard", () => {
    expect(still()).toBe(false);
    vi.advanceTimersByTime(STILL_AFTER_MS / 2);
    document.dispatchEvent(new Event("pointermove"));
    vi.advanceTimersByTime(STILL_AFTER_MS / 2 + 1);
    expect(still()).toBe(false);
    vi.advanceTimersByTime(STILL_AFTER_MS / 2);
    expect(still()).toBe(true);
    for (const wake of [new Event("pointerdown"), new KeyboardEvent("keydown", { key: "Tab" }), new Event("wheel")]) {
      document.dispatchEvent(wake);
      expect(still()).toBe(false);
      vi.advanceTimersByTime(STILL_AFTER_MS);
      expect(still()).toBe(true);
    }
    // However much input there is, one timer is waiting.
    for (let i = 0; i < 100; i++) document.dispatchEvent(new Event("pointermove"));
    expect(vi.getTimerCount()).toBe(1);
  });

  it("a pointer that rests where it was wakes nothing, one that moves does", () => {
    const at = (x: number, y: number) => new MouseEvent("pointermove", { screenX: x, screenY: y });
    document.dispatchEvent(at(40, 50));
    vi.advanceTimersByTime(STILL_AFTER_MS);
    expect(still()).toBe(true);
    // WebKitGTK's moves with no movement, over a field's focus and without.
    const field = document.createElement("textarea");
    document.body.append(field);
    for (const focused of [false, true]) {
      if (focused) field.dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
      for (let i = 0; i < 50; i++) document.dispatchEvent(at(40, 50));
      expect(still()).toBe(true);
      expect(vi.getTimerCount()).toBe(0);
    }
    document.dispatchEvent(at(41, 50));
    expect(still()).toBe(false);
    vi.advanceTimersByTime(STILL_AFTER_MS);
    expect(still()).toBe(true);
    field.remove();
  });

  it("typing into a field stills it at once", () => {
    const field = document.createElement("input");
    document.body.append(field);
    document.dispatchEvent(new Event("pointerdown"));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    expect(still()).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    field.dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
    expect(still()).toBe(true);
    document.dispatchEvent(new Event("pointermove"));
    expect(still()).toBe(false);
    field.remove();
  });

  it("is still at once while hidden, with no timer left, and moves when shown again", () => {
    hidden = true;
    document.dispatchEvent(new Event("visibilitychange"));
    expect(still()).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    document.dispatchEvent(new Event("pointermove"));
    expect(still()).toBe(true);
    hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
    expect(still()).toBe(false);
    vi.advanceTimersByTime(STILL_AFTER_MS);
    expect(still()).toBe(true);
  });
});
