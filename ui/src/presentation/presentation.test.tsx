import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { pendingDecisionView } from "../store/display";
import { graphemes } from "../text/graphemes";
import { Avatar, contrastText, letterSize } from "./Avatar";
import { Isolated } from "./Isolated";
import { PanelFrame } from "./PanelFrame";
import { DeviceRow, ProgressBar, SegmentedControl, ToggleRow } from "./blocks";
import { EmbeddedPanelContext, PreviewContext } from "./contexts";
import { BootstrapClosedScreen, OrderingGapBanner } from "./notices";

describe("PanelFrame", () => {
  it("closes on Esc only when it is the top-most layer, and never when embedded", () => {
    const under = vi.fn();
    const over = vi.fn();
    const embedded = vi.fn();
    const view = render(
      <>
        <PanelFrame mobile={false} onClose={under} title="Under" />
        <EmbeddedPanelContext.Provider value={true}>
          <PanelFrame mobile={false} onClose={embedded} title="Inline" />
        </EmbeddedPanelContext.Provider>
        <PanelFrame mobile={false} onClose={over} title="Over" />
      </>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect([over.mock.calls.length, under.mock.calls.length]).toEqual([1, 0]);
    view.rerender(<PanelFrame mobile={false} onClose={under} title="Under" />);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Enter" });
    expect([over.mock.calls.length, under.mock.calls.length, embedded.mock.calls.length]).toEqual([1, 1, 0]);
  });

  it("closes from the backdrop and the close button, not from inside the dialog", () => {
    const onClose = vi.fn();
    render(
      <PanelFrame mobile={false} onClose={onClose} eyebrow="Trust" title="Safety number" footer={<button>Done</button>}>
        <p>body text</p>
      </PanelFrame>,
    );
    const dialog = screen.getByRole("dialog", { name: "Safety number" });
    fireEvent.click(screen.getByText("body text"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("panel-backdrop"));
    fireEvent.click(screen.getByRole("button", { name: "Close panel" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: "Close panel" }).getAttribute("data-tip")).toBe("Close (Esc)");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(screen.queryByRole("note")).toBeNull();
  });

  it("embedded: no backdrop, no close button; its footer still calls the hub's close", () => {
    const close = vi.fn();
    render(
      <EmbeddedPanelContext.Provider value={true}>
        <PanelFrame mobile={false} onClose={vi.fn()} title="Notifications" footer={<button onClick={close}>Close</button>}>
          x
        </PanelFrame>
      </EmbeddedPanelContext.Provider>,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByRole("button", { name: "Close panel" })).toBeNull();
    expect(screen.queryByTestId("panel-backdrop")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(close).toHaveBeenCalled();
  });

  it("shows the preview banner first when asked", () => {
    render(
      <PreviewContext.Provider value={true}>
        <PanelFrame mobile={true} onClose={vi.fn()} title="Room safety">
          <p>content</p>
        </PanelFrame>
      </PreviewContext.Provider>,
    );
    const note = screen.getByRole("note");
    expect(note.textContent).toBe(
      "Preview. This screen is a UI mockup — it is not yet wired to the encrypted backend and enforces nothing. Don’t rely on anything it shows.",
    );
    expect(note.compareDocumentPosition(screen.getByText("content")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});

describe("blocks", () => {
  it.each([
    [140, "100%"],
    [-5, "0%"],
    [33.6, "34%"],
    [Number.NaN, "0%"],
  ])("ProgressBar(%s) shows %s", (value, text) => {
    render(<ProgressBar value={value} label="Upload" />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(text.replace("%", ""));
  });

  it("a current DeviceRow shows its tag and no action", () => {
    render(<DeviceRow name="Laptop" id="ab12" added="today" current action="Remove" />);
    expect(screen.getByText("current")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();
  });

  it("switches and segments report their new values", () => {
    const onToggle = vi.fn();
    const onPick = vi.fn();
    render(
      <>
        <ToggleRow label="Read receipts" value={true} onChange={onToggle} />
        <SegmentedControl
          label="Theme"
          value="light"
          options={[{ value: "light", label: "Light" }, { value: "dark", label: "Dark" }]}
          onChange={onPick}
        />
      </>,
    );
    fireEvent.click(screen.getByRole("switch", { name: "Read receipts" }));
    expect(onToggle).toHaveBeenCalledWith(false);
    expect(screen.getByRole("radio", { name: "Light" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(onPick).toHaveBeenCalledWith("dark");
  });
});

describe("notices", () => {
  it.each([
    [{}, "client_receive · ORDERING_GAP · rc=10 · requires_client_retry"],
    [{ reason: "SENDER_TRUST_REJECTED" }, "client_receive · SENDER_TRUST_REJECTED · rc=12 · requires_client_retry"],
    [{ reason: "ELSEWHERE" }, "client_receive · ELSEWHERE · rc=10 · requires_client_retry"],
    [{ code: 0 }, "client_receive · ORDERING_GAP · rc=0 · requires_client_retry"],
  ])("OrderingGapBanner(%j)", (props, line) => {
    render(<OrderingGapBanner {...props} />);
    expect(screen.getByText("Ordering gap — fetching missing messages")).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("BootstrapClosedScreen offers both ways out when both flags are raised", () => {
    const open = vi.fn();
    const view = { ...pendingDecisionView, requires_recovery: true, can_start_sync: true, reason_label: "RECOVERY_REQUIRED", reason_code: 19 };
    render(<BootstrapClosedScreen view={view} onOpenPanel={open} />);
    expect(screen.getByRole("heading", { name: "Recovery required" })).toBeTruthy();
    expect(screen.getByText("RECOVERY_REQUIRED · rc=19")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue sync" }));
    fireEvent.click(screen.getByRole("button", { name: "Open recovery" }));
    expect(open.mock.calls).toEqual([["sync"], ["recovery"]]);
  });
});

describe("Avatar", () => {
  it.each([
    [20, 9],
    [28, 10],
    [64, 23],
  ])("size %i has letters of %i px", (size, px) => {
    expect(letterSize(size)).toBe(px);
  });

  it.each([
    ["#ffffff", "#0b0e16"],
    ["#000000", "#ffffff"],
    ["#fff", "#ffffff"],
    ["#zz0000", "#ffffff"],
    ["ffd700", "#0b0e16"],
  ])("contrastText(%s) is %s", (colour, ink) => {
    expect(contrastText(colour)).toBe(ink);
  });

  it("at exactly 0.62 luminance the text is white", () => {
    // 0.299 × 2 + 0.587 × 232 + 0.114 × 187 = 158.1 = 0.62 × 255.
    expect(contrastText("#02e8bb")).toBe("#ffffff");
    expect(contrastText("#9f9f9f")).toBe("#0b0e16");
  });

  it("a picture wins over a chosen colour; an AI with a picture is tinted", () => {
    const { container } = render(
      <>
        <Avatar person={{ id: "a", name: "Ann", short: "AN", hue: 10, avatar: "data:image/png;base64,AA==", color: "#ff0000" }} />
        <Avatar person={{ id: "ai", name: "Orvalin AI", short: "AI", hue: 268, isAi: true, avatar: "data:image/png;base64,AA==" }} />
        <Avatar person={{ id: "ai", name: "Orvalin AI", short: "AI", hue: 268, isAi: true }} />
      </>,
    );
    const [picture, aiPicture, ai] = [...container.querySelectorAll<HTMLElement>("[role=img]")];
    expect(picture?.style.backgroundImage).toContain("data:image/png");
    expect(picture?.style.background).not.toContain("rgb(255, 0, 0)");
    expect(picture?.textContent).toBe("");
    expect(aiPicture?.querySelector(".iris-ring")).toBeNull();
    expect(ai?.querySelector(".iris-ring")).not.toBeNull();
  });

  it("slices initials by grapheme and is a focusable button only with onClick", () => {
    const onClick = vi.fn();
    render(
      <>
        <Avatar person={{ id: "x", name: "Family", short: "👨‍👩‍👧é", hue: 1 }} />
        <Avatar person={{ id: "y", name: "Zoë", short: "ZO", hue: 2 }} onClick={onClick} />
      </>,
    );
    expect(graphemes("👨‍👩‍👧e\u0301")).toHaveLength(2);
    expect(screen.getByRole("img", { name: "Family" }).textContent).toBe("👨‍👩‍👧É");
    expect(screen.getByRole("img", { name: "Family" }).getAttribute("data-tip")).toBeNull();
    const button = screen.getByRole("button", { name: "Open Zoë" });
    expect(button.getAttribute("data-tip")).toBe("Open Zoë");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalled();
  });
});

describe("outside text", () => {
  const hostile = '<img src=x onerror="alert(1)"><b>bold</b>\u202eexe.txt &amp;';

  it("renders a message, a name and a file name full of HTML and bidi controls as plain text", () => {
    const { container } = render(
      <>
        <Isolated text={hostile} block />
        <Isolated text={hostile} />
        <Avatar person={{ id: "z", name: hostile, short: "<b", hue: 3 }} onClick={() => {}} />
      </>,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    const [block, label] = [...container.querySelectorAll("span[dir=auto], bdi")];
    expect(block?.textContent).toBe(hostile);
    expect(label?.tagName).toBe("BDI");
    expect(label?.textContent).toBe(hostile.replace("\u202e", ""));
    expect(screen.getByRole("button").getAttribute("aria-label")).toBe("Open " + hostile);
  });
});
