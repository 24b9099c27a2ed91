import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MessagingError, REPLACED_TEXT } from "../client/errors";
import type { PageRequest } from "../client/types";
import { type FakeClient, BOB, GROUP, acceptedViews, fakeClient, flags, message, pageOf } from "../test/fakeClient";
import { setWidth } from "../test/window";
import { CONNECTION_PREFS_KEY } from "./connection/prefs";
import { MainView } from "./MainView";

let client: FakeClient;
vi.mock("../client/client", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  createHttpClient: () => client,
  createNativeClient: () => client,
}));

const PNG_B64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const renderMain = async () => {
  render(<MainView backendUrl="http://127.0.0.1:1" desktop={false} />);
  await screen.findByText(/^(Start|Select) a conversation$/);
  await waitFor(() => expect((screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement).disabled).toBe(false));
};

beforeEach(() => {
  client = fakeClient();
  setWidth(1280);
  URL.createObjectURL = vi.fn(() => "blob:picture");
  URL.revokeObjectURL = vi.fn();
  vi.stubGlobal("matchMedia", () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => vi.unstubAllGlobals());

describe("MainView layout", () => {
  it("is one column below 760 pixels and side by side from 760", async () => {
    await renderMain();
    setWidth(760);
    expect(screen.getByRole("navigation", { name: "Conversations" })).toBeTruthy();
    expect(screen.getByRole("main")).toBeTruthy();
    setWidth(759);
    expect(screen.getByRole("navigation", { name: "Conversations" })).toBeTruthy();
    expect(screen.queryByRole("main")).toBeNull();
  });

  it("makes an auto theme explicit from the app bar", async () => {
    await renderMain();
    await userEvent.click(screen.getByRole("button", { name: "Switch to dark mode" }));
    expect(localStorage.getItem("orvalin.theme")).toBe("dark");
    expect(screen.getByRole("button", { name: "Switch to light mode" })).toBeTruthy();
  });
});

describe("adding people", () => {
  it("routes the rail's add box by form and shows failures as the hint", async () => {
    await renderMain();
    const box = screen.getByRole("textbox", { name: /Add someone using a connection method/ });
    expect(box.getAttribute("placeholder")).toBe("+ id / link, @username, code");
    // The start screen's field shares the same text.
    client.addByPairing.mockRejectedValueOnce(new Error("no such code"));
    const connect = screen.getByRole("textbox", { name: "Add someone by any enabled connection method" });
    await userEvent.type(connect, "K7Q2-MXZ4");
    expect((box as HTMLInputElement).value).toBe("K7Q2-MXZ4");
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(await screen.findByText("no such code")).toBeTruthy();
    expect(client.addByPairing).toHaveBeenCalledWith("K7Q2-MXZ4");
    expect((box as HTMLInputElement).value).toBe("");
    // Typing clears the hint.
    await userEvent.type(box, "@@Alice");
    expect(screen.queryByText("no such code")).toBeNull();
    await userEvent.type(box, "{Enter}");
    await waitFor(() => expect(client.addByUsername).toHaveBeenCalledWith("Alice"));
    expect(await screen.findByRole("region", { name: "Conversation" })).toBeTruthy();
  });

  it("shows one add message at a time, under the form it came from", async () => {
    await renderMain();
    const connect = screen.getByRole("textbox", { name: "Add someone by any enabled connection method" });
    const rail = screen.getByRole("navigation", { name: "Conversations" });
    const railBox = within(rail).getByRole("textbox", { name: /Add someone using a connection method/ });
    const shown = () => [screen.queryByRole("alert")?.textContent ?? null, within(rail).queryByRole("status")?.textContent ?? null];

    await userEvent.type(connect, "no:id{Enter}");
    expect(shown()).toEqual(["Enter a valid account id or invite link.", null]);
    client.addByPairing.mockRejectedValueOnce(new MessagingError("client error: no contact card in the directory"));
    await userEvent.type(connect, "K7Q2-MXZ4{Enter}");
    await waitFor(() => expect(shown()).toEqual(["No one has that pairing code — it may have expired.", null]));
    client.addByUsername.mockRejectedValueOnce(new MessagingError("client error: malformed client frame"));
    await userEvent.type(railBox, "@zzz{Enter}");
    await waitFor(() =>
      expect(shown()).toEqual([null, "The directory's card for that account is damaged, so it cannot be added."]),
    );
  });

  it("with every method off shows no add form and answers a hint", async () => {
    localStorage.setItem(CONNECTION_PREFS_KEY, JSON.stringify({ link: false, username: false, pairing: false }));
    await renderMain();
    expect(screen.getByText("All connect methods are off. Turn one on in Settings → Connections.")).toBeTruthy();
    const connect = screen.getByPlaceholderText("paste their handle");
    await userEvent.type(connect, "k7-42{Enter}");
    expect(
      screen.getByText("No connect method is enabled — turn one on in Settings → Connections."),
    ).toBeTruthy();
    expect((connect as HTMLInputElement).value).toBe("k7-42");
    expect(client.addContact).not.toHaveBeenCalled();
  });

  it("claims a username and keeps the text when the directory is busy", async () => {
    await renderMain();
    const claim = screen.getByRole("textbox", { name: "Claim a username" });
    client.claimUsername.mockResolvedValueOnce({ status: "unavailable", username: "ann" });
    await userEvent.type(claim, "Ann{Enter}");
    expect(await screen.findByText("The directory is busy — try again shortly.")).toBeTruthy();
    expect((claim as HTMLInputElement).value).toBe("Ann");
    client.claimUsername.mockResolvedValueOnce({ status: "already_owned", username: "ann" });
    await userEvent.click(screen.getByRole("button", { name: "Claim" }));
    // The claim's own message, and the handle line that replaces the field.
    expect(await screen.findByText("You now own @ann — share it so people can add you by handle.")).toBeTruthy();
    expect(screen.getByText(/^Your handle:/).textContent).toBe(
      "Your handle: @ann — share it so people can add you by username.",
    );
    // The handle line replaces the field, and the identity card shows the name.
    expect(screen.queryByRole("textbox", { name: "Claim a username" })).toBeNull();
    expect(screen.getByTitle("Your claimed username").textContent).toBe(" @ann");
  });

  it("shows a pairing code and the QR code of the invite link", async () => {
    await renderMain();
    await userEvent.click(screen.getByRole("button", { name: "Show pairing code" }));
    expect(await screen.findByText("K7Q-2MX")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Show QR" }));
    expect(screen.getByRole("img", { name: "Invite QR code" }).getAttribute("width")).toBe("188");
    expect(screen.getByRole("button", { name: "Hide QR" }).getAttribute("aria-expanded")).toBe("true");
  });
});

describe("the conversation", () => {
  const openBob = async (messages: ReturnType<typeof message>[]) => {
    client.log.mockResolvedValue(messages);
    client.history.mockResolvedValue(messages);
    await renderMain();
    await userEvent.click(await screen.findByRole("button", { name: /b{6}…/ }));
    return screen.findByRole("region", { name: "Conversation" });
  };

  it("shows statuses, text never as markup, and pictures only when they are pictures", async () => {
    const view = await openBob([
      message(BOB, "<img src=x onerror=alert(1)><b>bold</b>"),
      message(BOB, "one", { direction: "outgoing", pending: true }),
      message(BOB, "two", { direction: "outgoing", delivered: true }),
      message(BOB, "three", { direction: "outgoing", delivered: true, read: true }),
      message(BOB, "📎 dot.png", { att: { name: "dot.png", mime: "image/png", data_b64: PNG_B64 } }),
      message(BOB, "the draft", { att: { name: "paper.pdf", mime: "application/pdf", data_b64: "JVBERi0=" } }),
      message(BOB, "", { att: { name: "fake.png", mime: "image/png", data_b64: "PHN2Zz4=" } }),
    ]);
    const v = within(view);
    expect(v.getByText("<img src=x onerror=alert(1)><b>bold</b>")).toBeTruthy();
    expect(view.querySelector("b")).toBeNull();
    expect(v.getByText("… sending")).toBeTruthy();
    expect(v.getByText("✓ delivered")).toBeTruthy();
    expect(v.getByText("✓✓ read")).toBeTruthy();
    expect(v.getAllByRole("img", { name: "dot.png" })).toHaveLength(1);
    expect(v.queryByRole("img", { name: "paper.pdf" })).toBeNull();
    expect(v.queryByRole("img", { name: "fake.png" })).toBeNull();
    expect(v.getAllByRole("button", { name: "Download" })).toHaveLength(3);
    // The controller's own caption is not repeated under the file line; other text is.
    expect(v.queryByText("📎 dot.png")).toBeNull();
    expect(v.getByText("the draft")).toBeTruthy();
    expect(v.getByText("Ready to send")).toBeTruthy();
  });

  it("counts the search matches again when a reload adds, changes or removes one", async () => {
    const [pie, banana, juice] = [message(BOB, "apple pie"), message(BOB, "banana"), message(BOB, "Apple juice")];
    const view = await openBob([pie, banana, juice] as ReturnType<typeof message>[]);
    await userEvent.type(screen.getByRole("textbox", { name: "Search messages (names and text)" }), "apple");
    expect(await within(view).findByText("2 matches in this conversation")).toBeTruthy();
    // The pie is gone, the banana now says apple too, the juice is the same record, and
    // the sent message is one more.
    client.history.mockResolvedValue([
      { ...banana, text: "banana & apple" },
      juice,
      message(BOB, "apple crumble", { direction: "outgoing" }),
    ]);
    await userEvent.type(within(view).getByRole("textbox", { name: "Message" }), "apple crumble{Enter}");
    expect(await within(view).findByText("3 matches in this conversation")).toBeTruthy();
  });

  it("offers the add an invitation waits for, and says once the group was joined", async () => {
    const line = "👥 bbbbbb…bbbb invited you to “trip” — add them to join.";
    const view = within(await openBob([message(BOB, line, { notice: "invitation" })]));
    const note = view.getByRole("note", { name: "Group invitation" });
    expect(note.textContent).toBe("👥 bbbbbb…bbbb invited you to “trip” — add them to join.Add them and join");
    client.conversationFlags.mockResolvedValue(
      flags({ groups: { [GROUP]: { name: "trip", creator: BOB, members: [BOB], pending: [], ended: false } } }),
    );
    await userEvent.click(within(note).getByRole("button", { name: "Add them and join" }));
    expect(client.addContact).toHaveBeenCalledWith(BOB);
    await waitFor(() => expect(view.getByRole("note", { name: "Group invitation" }).textContent).toMatch(/— added; you join once they answer\.$/));
    // The group arrives with a later poll's flags.
    client.poll.mockResolvedValue({ messages: [message(GROUP, "👥 joined", { notice: "account" })], updated: [GROUP] });
    await waitFor(
      () => expect(view.getByRole("note", { name: "Group invitation" }).textContent).toMatch(/“trip” — you joined it\.$/),
      { timeout: 10_000 },
    );
    // The list's line follows it too.
    const list = screen.getByRole("navigation", { name: "Conversations" });
    expect(within(list).getByText(/“trip” — you joined it\.$/)).toBeTruthy();
  });

  it("shows a contact's text in a notice's words as their text, and the account's notices as notices", async () => {
    const invitation = "👥 bbbbbb…bbbb invited you to “trip” — add them to join.";
    const sentAgain = "⚠️ This contact could not open a message from you. What they had not received was sent again.";
    const view = within(
      await openBob([
        message(BOB, invitation),
        message(BOB, sentAgain),
        message(BOB, sentAgain, { notice: "account" }),
      ]),
    );
    // Both texts of Bob's are bubbles of his: no button, no add.
    const theirs = view.getAllByText(invitation).concat(view.getAllByText(sentAgain));
    expect(theirs).toHaveLength(3);
    expect(theirs.filter((t) => t.closest('[data-kind="incoming"]') !== null)).toHaveLength(2);
    expect(view.queryByRole("note", { name: "Group invitation" })).toBeNull();
    expect(view.queryByRole("button", { name: "Add them and join" })).toBeNull();
    // The account's own is a centred line with no avatar or author.
    const notices = view.getAllByRole("note").filter((n) => n.getAttribute("data-kind") === "notice");
    expect(notices.map((n) => n.textContent)).toEqual([sentAgain]);
    expect(notices[0]?.closest('[data-kind="incoming"]')).toBeNull();
    expect(client.addContact).not.toHaveBeenCalled();
  });

  it("says in one line where messages cannot be read now", async () => {
    const held = [message(BOB, "before the gap", { seq: 10 }), message(BOB, "after the gap", { seq: 30 })];
    client.historyPage.mockImplementation(async (_: string, page: PageRequest) => ({
      ...pageOf(held, page),
      unreadable: [{ first: 11, last: 29 }],
    }));
    const view = within(await openBob(held));
    const line = await view.findByText("Some earlier messages cannot be read now.");
    expect(line.closest('[data-kind="notice"]')).not.toBeNull();
    const [before, after] = [view.getByText("before the gap"), view.getByText("after the gap")];
    expect(before.compareDocumentPosition(line) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(line.compareDocumentPosition(after) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(view.getAllByText("Some earlier messages cannot be read now.")).toHaveLength(1);
  });

  it("gives the focus back to what opened a dialog", async () => {
    await openBob([message(BOB, "hello")]);
    for (const [name, dialogName] of [
      ["Conversation settings", "Conversation settings"],
      ["Settings", "Settings"],
      ["Create a new group from existing contacts", "New group"],
    ] as const) {
      const opener = screen.getByRole("button", { name, exact: true } as never);
      opener.focus();
      await userEvent.keyboard("{Enter}");
      const open = await screen.findByRole("dialog", { name: dialogName });
      expect(open.contains(document.activeElement)).toBe(true);
      await userEvent.keyboard("{Escape}");
      await waitFor(() => expect(screen.queryByRole("dialog", { name: dialogName })).toBeNull());
      expect(document.activeElement).toBe(opener);
    }
  });

  it("marks a direct conversation read when opened and on every focus", async () => {
    await openBob([message(BOB, "hello")]);
    await waitFor(() => expect(client.markRead).toHaveBeenCalledTimes(1));
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(client.markRead).toHaveBeenCalledTimes(2);
    expect(client.markRead).toHaveBeenLastCalledWith(BOB);
  });

  it("says a blocked contact is blocked where one writes, and unblocks from there", async () => {
    client.conversationFlags.mockResolvedValue(flags({ blocked: [BOB] }));
    const view = within(await openBob([message(BOB, "hello")]));
    expect(view.getByText("Blocked")).toBeTruthy();
    expect(view.queryByText("Ready to send")).toBeNull();
    expect(view.queryByRole("textbox", { name: "Message" })).toBeNull();
    expect(view.getByRole("note").textContent).toMatch(/^You blocked this contact/);
    await userEvent.click(view.getByRole("button", { name: "Unblock" }));
    expect(client.unblock).toHaveBeenCalledWith(BOB);
    expect(await view.findByRole("textbox", { name: "Message" })).toBeTruthy();
    await waitFor(() => expect(view.getByText("Ready to send")).toBeTruthy());
  });

  it("says where a copy that another copy replaced would write, and offers no sending", async () => {
    client.publishSelf.mockRejectedValue(new MessagingError(REPLACED_TEXT));
    client.poll.mockRejectedValue(new MessagingError(REPLACED_TEXT));
    client.log.mockResolvedValue([message(BOB, "hello")]);
    client.history.mockResolvedValue([message(BOB, "hello")]);
    render(<MainView backendUrl="http://127.0.0.1:1" desktop={false} />);
    // The start screen does not claim that this copy is still starting.
    await screen.findByText(REPLACED_TEXT);
    expect(screen.queryByText("Starting…")).toBeNull();
    expect((screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(await screen.findByRole("button", { name: /b{6}…/ }));
    const view = within(await screen.findByRole("region", { name: "Conversation" }));
    expect(view.getByText("hello")).toBeTruthy();
    expect(view.getByText("Sending paused").closest("[title]")?.getAttribute("title")).toBe(REPLACED_TEXT);
    expect(view.queryByText("Ready to send")).toBeNull();
    expect(view.queryByRole("textbox", { name: "Message" })).toBeNull();
    // Said once, where the composer was.
    expect(view.getByRole("note").textContent).toBe(REPLACED_TEXT);
    expect(view.queryByRole("alert")).toBeNull();
    // Nor does the inspector call this copy live.
    const inspector = within(screen.getByRole("complementary", { name: "Inspector" }));
    expect(inspector.queryByText(/live/)).toBeNull();
    expect(inspector.getByText("Sending paused").getAttribute("title")).toBe(REPLACED_TEXT);
  });

  const unreachable = async () => Promise.reject(new MessagingError("relay unreachable"));
  const pending = () => new Promise<never>(() => {});
  it.each([
    ["its card is still on the way", pending, null, false, "● connecting"],
    ["the relay refused its card", unreachable, null, true, "● error"],
    ["its receive fails", null, unreachable, false, "● error"],
  ])("does not call the inspector live while %s", async (_, publish, laterPoll, cardPending, shown) => {
    if (publish) client.publishSelf.mockImplementation(publish);
    if (laterPoll) client.poll.mockImplementation(laterPoll);
    // Polls that reach the relay say the card it refused is still to go out.
    if (cardPending) client.poll.mockResolvedValue({ messages: [], updated: [], cardPending });
    // A message taken meanwhile opens a conversation.
    client.poll.mockResolvedValueOnce({ messages: [message(BOB, "hello")], updated: [], cardPending });
    client.history.mockResolvedValue([message(BOB, "hello")]);
    render(<MainView backendUrl="http://127.0.0.1:1" desktop={false} />);
    await userEvent.click(await screen.findByRole("button", { name: /b{6}…/ }));
    const inspector = within(screen.getByRole("complementary", { name: "Inspector" }));
    expect(await inspector.findByText(shown)).toBeTruthy();
    expect(inspector.queryByText(/live/)).toBeNull();
  });

  it("shows a closed group's note instead of the composer", async () => {
    client.conversationFlags.mockResolvedValue(
      flags({ groups: { [GROUP]: { name: "Team", creator: BOB, members: [BOB], pending: [], ended: true } } }),
    );
    client.decisions.mockResolvedValue({
      ...acceptedViews(),
      outbound: { ...acceptedViews().outbound, accepted: false, can_send: false, reason_label: "ROOM_STATE_MISSING" },
    });
    await renderMain();
    await userEvent.click(await screen.findByRole("button", { name: /Team/ }));
    const view = await screen.findByRole("region", { name: "Conversation" });
    expect(within(view).getByText("1 member · closed")).toBeTruthy();
    expect(within(view).getByRole("note").textContent).toBe("This group was closed by its creator — sending is disabled.");
    expect(within(view).queryByRole("textbox", { name: "Message" })).toBeNull();
    await waitFor(() => expect(within(view).getByText("Sending paused")).toBeTruthy());
    expect(client.markRead).not.toHaveBeenCalled();
  });
});
