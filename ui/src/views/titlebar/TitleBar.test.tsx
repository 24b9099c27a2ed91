import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { BRIDGE_GLOBAL, SHELL_OPS, WINDOW_RESIZED_EVENT, setBridgeLoaderForTests } from "../../client/bridge";
import { TitleBar } from "./TitleBar";

let maximized = false;
let resized: (() => void) | null = null;
const unlisten = vi.fn();
const invoke = vi.fn(async (name: string) => {
  if (name === SHELL_OPS.windowIsMaximized) return maximized;
  if (name === SHELL_OPS.windowToggleMaximize) maximized = !maximized;
  return null;
});

beforeEach(() => {
  maximized = false;
  invoke.mockClear();
  // Inside the host: the shell's binding stands in for its modules.
  (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = {};
  setBridgeLoaderForTests(async () => ({
    invoke,
    listen: vi.fn(async (event: string, handler: () => void) => {
      if (event === WINDOW_RESIZED_EVENT) resized = handler;
      return unlisten;
    }),
  }));
});
afterEach(() => {
  Reflect.deleteProperty(window, BRIDGE_GLOBAL);
  setBridgeLoaderForTests(null);
});

describe("TitleBar", () => {
  it("names the account the window runs, once it is known", () => {
    const view = render(<TitleBar />);
    expect(view.container.textContent).toBe("Orvalin");
    view.rerender(<TitleBar account="abcdef…1234" />);
    expect(view.container.querySelector("[data-drag-region]")?.textContent).toBe("Orvalinabcdef…1234");
  });

  it("turns Maximize into Restore once the resize event arrives, and stops listening when gone", async () => {
    const { unmount } = render(<TitleBar />);
    await waitFor(() => expect(resized).not.toBeNull());
    await userEvent.click(screen.getByRole("button", { name: "Maximize" }));
    expect(invoke).toHaveBeenCalledWith(SHELL_OPS.windowToggleMaximize);
    expect(screen.queryByRole("button", { name: "Restore" })).toBeNull();
    await act(async () => resized?.());
    expect(await screen.findByRole("button", { name: "Restore" })).toBeTruthy();
    unmount();
    expect(unlisten).toHaveBeenCalled();
  });

  it("moves the window from the empty bar only, and closes and minimizes through the shell", async () => {
    render(<TitleBar />);
    fireEvent.mouseDown(screen.getByText("Orvalin"), { button: 0 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Close" }), { button: 0 });
    await act(async () => {});
    expect(invoke).not.toHaveBeenCalledWith(SHELL_OPS.windowStartDragging);
    const brand = screen.getByText("Orvalin").parentElement as HTMLElement;
    fireEvent.mouseDown(brand, { button: 0, detail: 1 });
    fireEvent.mouseDown(brand, { button: 0, detail: 2 });
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    await userEvent.click(screen.getByRole("button", { name: "Minimize" }));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith(SHELL_OPS.windowMinimize));
    const calls = invoke.mock.calls.map(([name]) => name);
    expect(calls).toContain(SHELL_OPS.windowStartDragging);
    expect(calls).toContain(SHELL_OPS.windowDragToggleMaximize);
    expect(calls).toContain(SHELL_OPS.windowClose);
  });
});
