import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { type ReactNode, useState } from "react";
import { describe, expect, it } from "vitest";

import { Dialog } from "../views/dialogs/Dialog";
import { ModalWindow } from "../views/settings/ModalWindow";
import { PanelFrame } from "./PanelFrame";

type Frame = (props: { onClose: () => void; children: ReactNode }) => ReactNode;

const frames: Array<[string, Frame]> = [
  ["Dialog", (p) => <Dialog label="Layer" title="Layer" onClose={p.onClose}>{p.children}</Dialog>],
  ["ModalWindow", (p) => <ModalWindow title="Layer" onClose={p.onClose}>{p.children}</ModalWindow>],
  ["PanelFrame", (p) => <PanelFrame mobile={false} title="Layer" onClose={p.onClose}>{p.children}</PanelFrame>],
  ["PanelFrame as a sheet", (p) => <PanelFrame mobile={true} title="Layer" onClose={p.onClose}>{p.children}</PanelFrame>],
];

function Page({ frame: Frame }: { frame: Frame }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button">before</button>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      {open && (
        <Frame onClose={() => setOpen(false)}>
          <input aria-label="first field" />
          <button type="button">last action</button>
        </Frame>
      )}
    </>
  );
}

describe("focus of a modal layer", () => {
  it.each(frames)("%s takes focus in, keeps it inside and gives it back", async (_name, frame) => {
    render(<Page frame={frame} />);
    const opener = screen.getByRole("button", { name: "open" });
    await userEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    // Into the first field, not onto the close button.
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "first field" }));
    // Round and round inside, both ways.
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await userEvent.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
      seen.push(document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
    }
    expect(new Set(seen).size).toBe(3);
    await userEvent.tab({ shift: true });
    expect(dialog.contains(document.activeElement)).toBe(true);
    // A click behind it does not take the focus out.
    screen.getByRole("button", { name: "before" }).focus();
    expect(dialog.contains(document.activeElement)).toBe(true);
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("gives the focus back layer by layer", async () => {
    function Stack() {
      const [depth, setDepth] = useState(0);
      return (
        <>
          <button type="button" onClick={() => setDepth(1)}>
            open
          </button>
          {depth >= 1 && (
            <ModalWindow title="Hub" onClose={() => setDepth(0)}>
              <button type="button" onClick={() => setDepth(2)}>
                deeper
              </button>
            </ModalWindow>
          )}
          {depth >= 2 && (
            <PanelFrame mobile={false} title="Panel" onClose={() => setDepth(1)}>
              <input aria-label="inner field" />
            </PanelFrame>
          )}
        </>
      );
    }
    render(<Stack />);
    await userEvent.click(screen.getByRole("button", { name: "open" }));
    const deeper = screen.getByRole("button", { name: "deeper" });
    expect(document.activeElement).toBe(deeper);
    await userEvent.click(deeper);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "inner field" }));
    await userEvent.tab();
    expect(screen.getByRole("dialog", { name: "Panel" }).contains(document.activeElement)).toBe(true);
    await userEvent.keyboard("{Escape}");
    expect(document.activeElement).toBe(deeper);
    await userEvent.keyboard("{Escape}");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "open" }));
  });
});
