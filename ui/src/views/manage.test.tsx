// The management views where their logic lives: the recovery panel's gates, the dialogs'
// confirm steps, the hub's search, the profile helpers, the trust panel's late answers,
// the group panel's labels and the inspector's counts.

import { act, render, screen, waitFor, within } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MessagingError } from "../client/errors";
import type { GroupView } from "../client/types";
import { personFor } from "../store/display";
import { type MessagingStore, createMessagingStore, initialState } from "../store/store";
import { installBridge, removeBridge } from "../test/bridge";
import { BOB, CAROL, GROUP, ME, type FakeClient, acceptedViews, fakeClient, message } from "../test/fakeClient";
import { ConversationSettingsDialog } from "./dialogs/ConversationSettingsDialog";
import { GROUP_MEMBER_LIMIT, NewGroupDialog } from "./dialogs/NewGroupDialog";
import { InspectorDetails } from "./inspector/InspectorPanel";
import { GroupPanel } from "./panels/GroupPanel";
import { RecoveryPanel, backupFileName } from "./recovery/RecoveryPanel";
import { ERASED, ErasedNotice } from "./recovery/restored";
import { hueToHex, matchSections, sectionAfterSearch } from "./settings/profile";
import { initialsOf, readProfile, readTheme } from "./settings/storage";
import { TrustPanel } from "./trust/TrustPanel";

let client: FakeClient;
let store: MessagingStore;
beforeEach(() => {
  client = fakeClient();
  store = createMessagingStore(client);
});
afterEach(() => {
  removeBridge();
});

const desktopHost = (invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>) =>
  installBridge(invoke as never);

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the recovery panel", () => {
  it("gates export on the passphrase rules and erase on the exact word DELETE", async () => {
    const invoke = vi.fn(async () => "/home/u/Downloads/x.orvlbak");
    desktopHost(invoke);
    render(<RecoveryPanel mobile={false} onClose={() => {}} controller={store} />);
    const pass = screen.getByLabelText("Backup passphrase");
    const repeat = screen.getByLabelText("Repeat backup passphrase");
    await userEvent.type(pass, "12345678");
    expect(screen.getByText("The passphrase must be at least 9 characters.")).toBeTruthy();
    expect(button("Export encrypted backup").disabled).toBe(true);
    await userEvent.type(pass, "9");
    await userEvent.type(repeat, "123456780");
    expect(screen.getByText("The passphrases don't match.")).toBeTruthy();
    expect(button("Export encrypted backup").disabled).toBe(true);
    await userEvent.clear(repeat);
    await userEvent.type(repeat, "123456789");
    await userEvent.click(button("Export encrypted backup"));
    expect(await screen.findByText("Saved: /home/u/Downloads/x.orvlbak")).toBeTruthy();
    expect(client.backupExport).toHaveBeenCalledWith("123456789", false);
    expect((pass as HTMLInputElement).value).toBe("");

    const confirm = screen.getByLabelText("Type DELETE to confirm erasing this device");
    await userEvent.type(confirm, "delete");
    expect(button("Delete my data").disabled).toBe(true);
    await userEvent.clear(confirm);
    await userEvent.type(confirm, "DELETE");
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(button("Delete my data"));
    expect(await screen.findByText("Erased — restarting…")).toBeTruthy();
    expect(invoke).toHaveBeenLastCalledWith("delete_account", { scope: "everyone" });
    expect(button("Erasing…").disabled).toBe(true);
  });

  it("offers to export without what cannot be read, and says what the saved file lacks", async () => {
    const invoke = vi.fn(async () => "/home/u/Downloads/x.orvlbak");
    desktopHost(invoke);
    const refusal =
      "backup not made: part of the account cannot be read now: a backup would leave out 512 messages. " +
      "Try again once the account's files are back, or export without them.";
    client.backupExport.mockRejectedValueOnce(new MessagingError(refusal));
    client.backupExport.mockResolvedValueOnce({
      data_b64: "T1JWTEJBSzI=",
      left_out_text: "This backup leaves out 512 messages, which could not be read.",
    });
    render(<RecoveryPanel mobile={false} onClose={() => {}} controller={store} />);
    await userEvent.type(screen.getByLabelText("Backup passphrase"), "123456789");
    await userEvent.type(screen.getByLabelText("Repeat backup passphrase"), "123456789");
    await userEvent.click(button("Export encrypted backup"));
    expect(await screen.findByText(refusal)).toBeTruthy();
    expect(invoke).not.toHaveBeenCalled();
    await userEvent.click(button("Export without what cannot be read"));
    expect(
      await screen.findByText(
        "Saved: /home/u/Downloads/x.orvlbak. This backup leaves out 512 messages, which could not be read.",
      ),
    ).toBeTruthy();
    expect(client.backupExport).toHaveBeenLastCalledWith("123456789", true);
    expect(screen.queryByRole("button", { name: "Export without what cannot be read" })).toBeNull();
  });

  it("offers nothing more after an export that failed for another reason", async () => {
    desktopHost(vi.fn(async () => "/home/u/Downloads/x.orvlbak"));
    client.backupExport.mockRejectedValueOnce(new MessagingError("group error: no engine"));
    render(<RecoveryPanel mobile={false} onClose={() => {}} controller={store} />);
    await userEvent.type(screen.getByLabelText("Backup passphrase"), "123456789");
    await userEvent.type(screen.getByLabelText("Repeat backup passphrase"), "123456789");
    await userEvent.click(button("Export encrypted backup"));
    expect(await screen.findByText("group error: no engine")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Export without what cannot be read" })).toBeNull();
  });

  it("says once, after the restart an erase made, that the old data is gone", async () => {
    let erased = true;
    const invoke = vi.fn(async (name: string) => {
      if (name !== "erase_notice") return null;
      const answer = erased;
      erased = false;
      return answer;
    });
    desktopHost(invoke);
    const first = render(<ErasedNotice />);
    const notice = await screen.findByRole("status", { name: "Data deleted" });
    expect(notice.textContent).toContain(ERASED);
    await userEvent.click(within(notice).getByRole("button", { name: "OK" }));
    expect(screen.queryByRole("status", { name: "Data deleted" })).toBeNull();
    first.unmount();
    render(<ErasedNotice />);
    await waitFor(() => expect(invoke).toHaveBeenCalledTimes(2));
    expect(screen.queryByRole("status", { name: "Data deleted" })).toBeNull();
  });

  it("shows a refused restore as its warn line and stays usable", async () => {
    desktopHost(async (name) => {
      if (name === "restore_backup") throw "restore task failed: wrong passphrase or damaged backup";
      return null;
    });
    render(<RecoveryPanel mobile={false} onClose={() => {}} controller={store} />);
    const file = new File(["ORVLBAK2"], "b.orvlbak");
    await userEvent.upload(screen.getByLabelText("Backup file to restore"), file);
    await userEvent.type(screen.getByLabelText("Passphrase of the backup being restored"), "wrong one");
    await userEvent.click(button("Restore backup"));
    expect(await screen.findByText("restore task failed: wrong passphrase or damaged backup")).toBeTruthy();
    expect(button("Restore backup").disabled).toBe(false);
  });

  it("is all disabled outside the desktop host", () => {
    render(<RecoveryPanel mobile={false} onClose={() => {}} controller={store} />);
    expect(screen.getByText("Desktop app required")).toBeTruthy();
    for (const label of ["Backup passphrase", "Backup file to restore", "Type DELETE to confirm erasing this device"])
      expect((screen.getByLabelText(label) as HTMLInputElement).disabled).toBe(true);
  });

  it.each([
    ["2026-01-31T23:30:00-02:00", "orvalin-backup-2026-02-01.orvlbak"],
    ["2026-07-04T00:10:00+02:00", "orvalin-backup-2026-07-03.orvlbak"],
  ])("names a backup taken at %s in UTC", (when, name) => {
    expect(backupFileName(new Date(when))).toBe(name);
  });
});

const group = (extra: Partial<GroupView> = {}): GroupView => ({
  name: "weekend",
  creator: ME,
  members: [ME, BOB],
  pending: [],
  ended: false,
  ...extra,
});

function settingsDialog(extra: Partial<Parameters<typeof ConversationSettingsDialog>[0]> = {}) {
  const onClose = vi.fn();
  render(
    <ConversationSettingsDialog
      controller={store}
      peer={BOB}
      person={personFor(BOB)}
      muted={false}
      blocked={false}
      pinned={false}
      onPin={() => {}}
      disappearingSecs={0}
      onClose={onClose}
      group={null}
      isCreator={false}
      contact
      {...extra}
    />,
  );
  return onClose;
}

describe("the conversation settings dialog", () => {
  it("deletes for everyone only after the confirm step, and Cancel goes back", async () => {
    const onClose = settingsDialog();
    await userEvent.click(button("Delete for everyone · wipes it on their device too"));
    expect(client.deleteForEveryone).not.toHaveBeenCalled();
    await userEvent.click(button("Cancel"));
    await userEvent.click(button("Delete for everyone · wipes it on their device too"));
    await userEvent.click(button("Delete for everyone — confirm"));
    expect(client.deleteForEveryone).toHaveBeenCalledWith(BOB);
    expect(onClose).toHaveBeenCalled();
  });

  it("sets the timer at once and stays open; clears history without a confirmation", async () => {
    const onClose = settingsDialog();
    expect(await screen.findByText("11111 ".repeat(12).trim())).toBeTruthy();
    await userEvent.click(button("1d"));
    expect(client.setDisappearing).toHaveBeenCalledWith(BOB, 86400);
    expect(button("1d").getAttribute("aria-pressed")).toBe("true");
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.click(button("Clear chat history · keeps the contact"));
    expect(client.clearHistory).toHaveBeenCalledWith(BOB);
    expect(onClose).toHaveBeenCalled();
  });

  it("explains a number that needs an add, and adds", async () => {
    client.safetyNumber.mockRejectedValue(new Error("no session or contact card for that peer"));
    settingsDialog({ contact: false });
    expect(await screen.findByText("Not available yet")).toBeTruthy();
    expect(screen.getByRole("note").textContent).toContain("so this device holds no contact card to compute the number from");
    await userEvent.click(button("Add this contact"));
    expect(client.addContact).toHaveBeenCalledWith(BOB);
  });

  it.each([
    ["the creator", group(), true, "Close group · you created it — closing ends it for everyone", "Close for everyone — confirm"],
    ["a member", group({ creator: BOB }), false, "Leave group · stop receiving; others keep the group", "Leave group — confirm"],
    ["an ended group", group({ ended: true }), true, "Remove group · it is already closed; drop it from your list", "Remove group — confirm"],
  ])("offers %s its leave step", async (_who, g, isCreator, first, second) => {
    settingsDialog({ peer: GROUP, group: g, isCreator });
    expect(screen.queryByText("Safety number")).toBeNull();
    expect(screen.queryByRole("button", { name: /Block contact/ })).toBeNull();
    await userEvent.click(button(first));
    await userEvent.click(button(second));
    expect(client.leaveGroup).toHaveBeenCalledWith(GROUP);
  });
});

describe("the new-group dialog", () => {
  const candidates = Array.from({ length: 17 }, (_, i) => ({ id: String(i).padStart(64, "e"), name: `person ${i}` }));

  it("picks at most 15 and sends the trimmed name", async () => {
    const onCreated = vi.fn();
    render(<NewGroupDialog controller={store} candidates={candidates} onClose={() => {}} onCreated={onCreated} />);
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    for (const box of boxes.slice(0, GROUP_MEMBER_LIMIT)) await userEvent.click(box);
    expect(screen.getByText("15/15")).toBeTruthy();
    expect(boxes[15]?.disabled).toBe(true);
    await userEvent.click(boxes[0] as HTMLInputElement);
    expect(boxes[15]?.disabled).toBe(false);
    await userEvent.type(screen.getByLabelText("Group name"), "   ");
    expect(button("Create group").disabled).toBe(true);
    await userEvent.type(screen.getByLabelText("Group name"), "trip  ");
    await userEvent.click(button("Create group"));
    await waitFor(() => expect(onCreated).toHaveBeenCalled());
    expect(client.createGroup).toHaveBeenCalledWith("trip", candidates.slice(1, 15).map((c) => c.id));
  });

  it("shows a refused creation as an alert", async () => {
    client.createGroup.mockRejectedValueOnce(new Error("a group has at most 16 members"));
    render(<NewGroupDialog controller={store} candidates={candidates.slice(0, 1)} onClose={() => {}} onCreated={() => {}} />);
    await userEvent.type(screen.getByLabelText("Group name"), "x");
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(button("Create group"));
    expect((await screen.findByRole("alert")).textContent).toBe("a group has at most 16 members");
    expect(button("Create group").disabled).toBe(false);
  });
});

describe("the settings search and the profile helpers", () => {
  it.each([
    ["dark", "profile", ["appearance"], "appearance"],
    ["ark", "profile", ["appearance"], "appearance"],
    ["  Backup ", "profile", ["account"], "account"],
    ["zzz", "ai", [], "ai"],
    // "pairing" holds "ai" too; the current section still matches, so it stays.
    ["ai", "ai", ["ai", "connections"], "ai"],
    ["", "updates", matchSections("").map((s) => s.id), "updates"],
  ])("%j from %s lists %j and shows %s", (search, from, ids, shown) => {
    expect(matchSections(search).map((s) => s.id)).toEqual(ids);
    expect(sectionAfterSearch(from as never, search)).toBe(shown);
  });

  it.each([
    ["mary jane watson", "MW"],
    ["cher", "CH"],
    ["   ", "You"],
  ])("initials of %j are %s", (name, initials) => {
    expect(initialsOf(name)).toBe(initials);
  });

  it.each([
    [265, "#7f3eda"],
    [0, "#da3e3e"],
    [128, "#3eda53"],
  ])("hue %i is %s", (hue, hex) => {
    expect(hueToHex(hue)).toBe(hex);
  });

  it("reads a stored theme and profile defensively", () => {
    localStorage.setItem("orvalin.theme", "sepia");
    expect(readTheme()).toBe("auto");
    localStorage.setItem("orvalin.profile", "not json");
    expect(readProfile()).toEqual({ name: "", hue: 265, status: "" });
    localStorage.setItem("orvalin.profile", JSON.stringify({ name: "Ann", hue: "12", color: "#112233" }));
    expect(readProfile()).toEqual({ name: "Ann", hue: 265, status: "", color: "#112233" });
  });
});

describe("the trust panel", () => {
  it("drops a late number for the previous conversation and marks verified", async () => {
    let answerBob: (v: { digits: string; grouped: string }) => void = () => {};
    client.safetyNumber.mockImplementation(
      (peer: string) =>
        new Promise((resolve) => {
          if (peer === BOB) answerBob = resolve;
          else resolve({ digits: "2".repeat(60), grouped: "22222 ".repeat(12).trim() });
        }),
    );
    const view = (peer: string, verified = false) => (
      <TrustPanel mobile={false} onClose={() => {}} controller={store} activePeer={{ peer, person: personFor(peer) }} verified={verified} />
    );
    const { rerender } = render(view(BOB));
    expect(screen.getByText("Computing…")).toBeTruthy();
    rerender(view(CAROL));
    await screen.findByText("22222 ".repeat(12).trim());
    await act(async () => answerBob({ digits: "1".repeat(60), grouped: "late" }));
    expect(screen.queryByText("late")).toBeNull();
    await userEvent.click(button("Mark as verified"));
    expect(client.setVerified).toHaveBeenCalledWith(CAROL);
    rerender(view(CAROL, true));
    expect(screen.getByText("You marked this contact verified")).toBeTruthy();
  });

  it("keeps Remove verification usable when no number can be computed", async () => {
    client.safetyNumber.mockResolvedValue(null);
    render(<TrustPanel mobile={false} onClose={() => {}} controller={store} activePeer={{ peer: BOB, person: personFor(BOB) }} verified contact />);
    expect(await screen.findByText("Unavailable — the backend could not compute it for this contact.")).toBeTruthy();
    await userEvent.click(button("Remove verification"));
    expect(client.unsetVerified).toHaveBeenCalledWith(BOB);
  });
});

describe("where the safety number goes", () => {
  // The trust panel as the main view draws it: whether a card is held comes from the store.
  function LiveTrust({ group = false }: { group?: boolean }) {
    const s = useSyncExternalStore(store.subscribe, store.getState);
    const person = group ? personFor(GROUP, undefined, "weekend") : personFor(BOB);
    return (
      <TrustPanel
        mobile={false}
        onClose={() => {}}
        controller={store}
        activePeer={{ peer: group ? GROUP : BOB, person }}
        verified={false}
        contact={s.contacts.includes(BOB)}
        group={group}
      />
    );
  }
  const failing = () => client.safetyNumber.mockRejectedValue(new MessagingError("no session or contact card for that peer"));

  it.each([
    ["a contact's number", [BOB], () => {}, "11111 ".repeat(12).trim(), "Mark as verified"],
    ["a real failure for a contact", [BOB], failing, "Unavailable — the backend could not compute it for this contact.", "Mark as verified"],
    ["someone who added this account", [], failing, "Not available yet", "Add this contact"],
  ])("%s", async (_name, contacts, arrange, text, action) => {
    client.contacts.mockResolvedValue(contacts);
    arrange();
    await store.start();
    render(<LiveTrust />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(button(action)).toBeTruthy();
    expect(screen.queryByRole("note") !== null).toBe(contacts.length === 0);
  });

  it("adding the person who added this account brings the number", async () => {
    failing();
    await store.start();
    render(<LiveTrust />);
    const add = await screen.findByRole("button", { name: "Add this contact" });
    client.safetyNumber.mockResolvedValue({ digits: "3".repeat(60), grouped: "33333 ".repeat(12).trim() });
    await userEvent.click(add);
    expect(client.addContact).toHaveBeenCalledWith(BOB);
    // The card is held now; the number is asked again without reopening the panel.
    expect(await screen.findByText("33333 ".repeat(12).trim())).toBeTruthy();
    expect(button("Mark as verified")).toBeTruthy();
  });

  it("is not offered for a group, and group names are isolated", async () => {
    await store.start();
    render(<LiveTrust group />);
    expect(screen.getByText(/Safety numbers are compared between two people/)).toBeTruthy();
    expect(screen.queryByText(/weekend/)).toBeNull();
    expect(client.safetyNumber).not.toHaveBeenCalled();
  });

  it.each([
    ["the dialog of a group", { peer: GROUP, group: group({ name: "\u202Eevil" }), person: personFor(GROUP, undefined, "\u202Eevil") }],
    ["the dialog of an alias", { person: personFor(BOB, "\u202Emira") }],
  ])("%s isolates the name in its title", (_name, extra) => {
    settingsDialog(extra);
    const title = screen.getByRole("dialog").querySelector("bdi");
    expect(title?.textContent).toMatch(/^@?evil$|^@?mira$/);
    expect(title?.parentElement?.textContent).not.toContain("\u202E");
  });

  it("the trust panel isolates the contact's name in its title", async () => {
    render(
      <TrustPanel mobile={false} onClose={() => {}} controller={store} activePeer={{ peer: BOB, person: personFor(BOB, "\u202Emira") }} verified={false} contact />,
    );
    const heading = screen.getByRole("heading", { name: /Verify/ });
    expect(heading.querySelector("bdi")?.textContent).toBe("@mira");
    expect(heading.textContent).toBe("Verify @mira");
  });
});

describe("the group panel", () => {
  it.each([
    ["the creator", ME, group(), "Close group for everyone", "Close for everyone — confirm"],
    ["a member", ME, group({ creator: BOB }), "Leave group", "Leave — confirm"],
    ["an unknown own id", null, group(), "Leave group", "Leave — confirm"],
    ["a closed group", ME, group({ ended: true }), "Remove group", "Remove — confirm"],
  ])("for %s", async (_who, accountId, g, first, second) => {
    const onClose = vi.fn();
    render(<GroupPanel mobile={false} onClose={onClose} controller={store} group={g} groupId={GROUP} accountId={accountId} />);
    if (accountId === null) expect(screen.queryByText("you")).toBeNull();
    await userEvent.click(button(first));
    await userEvent.click(button("Cancel"));
    expect(client.leaveGroup).not.toHaveBeenCalled();
    await userEvent.click(button(first));
    await userEvent.click(button(second));
    expect(client.leaveGroup).toHaveBeenCalledWith(GROUP);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it("counts 16 of 16 members and no invitees", () => {
    const members = Array.from({ length: 16 }, (_, i) => i.toString(16).padStart(64, "f"));
    render(<GroupPanel mobile={false} onClose={() => {}} controller={store} group={group({ members })} groupId={GROUP} accountId={ME} />);
    expect(screen.getByText("16/16")).toBeTruthy();
    expect(screen.getByText("0")).toBeTruthy();
    expect(screen.getByText("none waiting")).toBeTruthy();
  });
});

describe("the inspector details", () => {
  it("counts sent, received and shared files, and words the timer and the decision views", () => {
    const state = {
      ...initialState(),
      disappearing: { [BOB]: 604800 },
      events: [{ t: Date.now(), kind: "odd" as never, detail: "something" }],
      activeDecisions: {
        ...acceptedViews(),
        receive: { ...acceptedViews().receive, accepted: false, reason_label: "ORDERING_GAP", reason_code: 7, requires_client_retry: true },
      },
    };
    const att = { name: "a.png", mime: "image/png", data_b64: "" };
    const messages = [
      message(BOB, "1", { direction: "outgoing" }),
      message(BOB, "2", { direction: "outgoing", att }),
      message(BOB, "3", { direction: "outgoing" }),
      message(BOB, "4"),
      message(BOB, "5"),
    ];
    render(<InspectorDetails state={state} peer={BOB} messages={messages} />);
    const value = (key: string) => screen.getByText(key).nextElementSibling?.textContent;
    expect([value("sent"), value("received"), value("shared files"), value("disappearing")]).toEqual(["3", "2", "1", "7d"]);
    const receive = screen.getByRole("group", { name: "last receive decision" });
    expect(within(receive).getByText("✕ REJECT")).toBeTruthy();
    expect(within(receive).getByText("needs retry").getAttribute("data-on")).toBe("true");
    expect(screen.getByTestId("event-dot").getAttribute("style")).toContain("var(--ov-muted)");
  });

  it("marks its counts as floors while older messages are left unread", () => {
    const messages = [message(BOB, "1", { direction: "outgoing" }), message(BOB, "2")];
    render(<InspectorDetails state={initialState()} peer={BOB} messages={messages} more />);
    const value = (key: string) => screen.getByText(key).nextElementSibling?.textContent;
    expect([value("sent"), value("received"), value("shared files")]).toEqual(["1+", "1+", "not counted yet"]);
  });

  it("shows the fetching line before the decision views and 16 / 16 twice for a full group", () => {
    const members = Array.from({ length: 16 }, (_, i) => i.toString(16).padStart(64, "f"));
    const state = { ...initialState(), groups: { [GROUP]: group({ members }) } };
    render(<InspectorDetails state={state} peer={GROUP} messages={[]} />);
    expect(screen.getAllByText("16 / 16")).toHaveLength(2);
    expect(screen.getByText("fetching orvalin-core decision views…")).toBeTruthy();
    expect(screen.getByText("off")).toBeTruthy();
  });
});

