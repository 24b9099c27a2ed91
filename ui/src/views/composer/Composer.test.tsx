import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import type { PlatformDecisionView } from "../../client/types";
import { pendingDecisionView } from "../../store/display";
import { acceptedViews } from "../../test/fakeClient";
import { Composer, MAX_ATTACHMENT_BYTES, type OutgoingAttachment } from "./Composer";

type Sent = { id: number; kind: string }[];

function Harness(props: {
  view?: PlatformDecisionView;
  onAttach?: (a: OutgoingAttachment) => Promise<void>;
  send?: () => void;
  messages?: Sent;
}) {
  const [draft, setDraft] = useState("hi");
  return (
    <Composer
      thread={{
        draft,
        setDraft,
        send: props.send ?? (() => {}),
        outboundView: props.view ?? acceptedViews().outbound,
        draftMentionsAi: false,
        messages: props.messages,
      }}
      mobile={false}
      onOpenPanel={() => {}}
      onAttach={props.onAttach}
    />
  );
}

const pickFile = (file: File) =>
  fireEvent.change(screen.getByTestId("attach-input"), { target: { files: [file] } });

const sized = (bytes: number, name: string, type = "") => {
  const file = new File([new Uint8Array(Math.min(bytes, 8))], name, { type });
  Object.defineProperty(file, "size", { value: bytes });
  return file;
};

describe("Composer", () => {
  it("takes a file of exactly 4 MiB and refuses one byte more", async () => {
    const onAttach = vi.fn<(a: OutgoingAttachment) => Promise<void>>(async () => {});
    render(<Harness onAttach={onAttach} />);
    pickFile(sized(MAX_ATTACHMENT_BYTES + 1, "big.bin"));
    expect(screen.getByRole("alert").textContent).toBe(
      '"big.bin" is 4.0 MiB — files up to 4 MiB are supported for now.',
    );
    expect(onAttach).not.toHaveBeenCalled();
    pickFile(sized(MAX_ATTACHMENT_BYTES, "edge.bin"));
    await waitFor(() => expect(onAttach).toHaveBeenCalledTimes(1));
    expect(onAttach.mock.calls[0]?.[0]).toMatchObject({ name: "edge.bin", mime: "application/octet-stream" });
    // The refused one still says so: a later pick going out does not answer for it.
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      '"big.bin" is 4.0 MiB — files up to 4 MiB are supported for now.',
    ]);
  });

  it("sends picks made while a file is sending one after another, and keeps each failure", async () => {
    const answers: Array<(failure?: Error) => void> = [];
    const onAttach = vi.fn<(a: OutgoingAttachment) => Promise<void>>(
      () => new Promise<void>((resolve, reject) => answers.push((f) => (f ? reject(f) : resolve()))),
    );
    render(<Harness onAttach={onAttach} />);
    for (const name of ["a.png", "b.png", "c.png", "d.png"]) pickFile(sized(10, name, "image/png"));
    await waitFor(() => expect(onAttach).toHaveBeenCalledTimes(1));
    expect(screen.getByText("attaching… (4)")).toBeTruthy();
    const outcomes = [undefined, new Error("transport failed: relay unreachable"), undefined, new Error("no room")];
    for (const [i, outcome] of outcomes.entries()) {
      await waitFor(() => expect(onAttach).toHaveBeenCalledTimes(i + 1));
      await act(async () => answers[i]?.(outcome));
    }
    expect(onAttach.mock.calls.map((c) => c[0].name)).toEqual(["a.png", "b.png", "c.png", "d.png"]);
    await waitFor(() => expect(screen.queryByText(/attaching…/)).toBeNull());
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["transport failed: relay unreachable", "no room"]);
  });

  it("shows a refused attachment's error in the strip", async () => {
    render(<Harness onAttach={async () => Promise.reject(new Error("attachment is empty"))} />);
    pickFile(new File([], "empty.txt", { type: "text/plain" }));
    expect((await screen.findByRole("alert")).textContent).toBe("attachment is empty");
  });

  const earlier: Sent = [
    { id: 1, kind: "outgoing" },
    { id: 2, kind: "incoming" },
  ];
  it.each<[string, Sent | null, boolean]>([
    ["a later message of one's own leaves it", [...earlier, { id: 3, kind: "outgoing" }], true],
    ["dismissing it clears it", null, false],
    ["an incoming message leaves it", [...earlier, { id: 3, kind: "incoming" }], true],
    ["the same messages drawn again leave it", [...earlier], true],
  ])("a failed attachment's error: %s", async (_name, next, stays) => {
    const refuse = async () => Promise.reject(new Error("attachment is empty or larger than the 4 MiB limit"));
    const { rerender } = render(<Harness onAttach={refuse} messages={earlier} />);
    pickFile(new File([], "empty.txt", { type: "text/plain" }));
    await screen.findByRole("alert");
    if (next === null) await userEvent.click(screen.getByRole("button", { name: "Dismiss attachment error" }));
    else rerender(<Harness onAttach={refuse} messages={next} />);
    expect(screen.queryByRole("alert") !== null).toBe(stays);
  });

  it("appends an emoji directly after the draft and closes the menu", async () => {
    render(<Harness />);
    await userEvent.click(screen.getByRole("button", { name: "Insert emoji" }));
    await userEvent.click(screen.getByRole("menuitem", { name: "🚀" }));
    expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("hi🚀");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("sends on Enter, not on Shift+Enter", async () => {
    const send = vi.fn();
    render(<Harness send={send} />);
    const box = screen.getByRole("textbox", { name: "Message" });
    await userEvent.type(box, "{Shift>}{Enter}{/Shift}");
    expect(send).not.toHaveBeenCalled();
    await userEvent.type(box, "{Enter}");
    expect(send).toHaveBeenCalledTimes(1);
  });

  it.each([
    [pendingDecisionView, "Withheld / Decision pending", "outbound_send / DECISION_PENDING / rc=-1", false, true],
    [
      { ...pendingDecisionView, reason_label: "DEVICE_TRUST_REJECTED", reason_code: 1, requires_user_action: true },
      "Withheld / Device trust rejected",
      "outbound_send / DEVICE_TRUST_REJECTED / rc=1",
      true,
      true,
    ],
    [acceptedViews().outbound, "Message", "outbound_send / ACCEPTED / rc=0", false, false],
  ])("words the decision %#", (view, placeholder, strip, userAction, noPersistence) => {
    render(<Harness view={view} />);
    const box = screen.getByRole("textbox", { name: "Message" });
    expect(box.getAttribute("placeholder")).toBe(placeholder);
    expect(screen.getByText(strip)).toBeTruthy();
    expect(screen.queryByText("requires_user_action") !== null).toBe(userAction);
    expect(screen.queryByText("no persistence") !== null).toBe(noPersistence);
    const send = screen.getByRole("button", { name: view.can_send ? "Send message" : "Sending blocked" });
    expect((send as HTMLButtonElement).disabled).toBe(!view.can_send);
  });
});
