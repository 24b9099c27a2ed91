import { act } from "@testing-library/react";

// Resizes the test window the way the layout hooks see it: a new width and a resize event.
export function setWidth(width: number) {
  act(() => {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    window.dispatchEvent(new Event("resize"));
  });
}
