// The management views in a real browser against app servers on the real relay: a group
// made from the new-group dialog, left by a member and closed by its creator; mute, pin,
// block and the disappearing timer from the conversation settings; delete for everyone;
// equal safety numbers and the verified mark; settings that survive a reload; and every
// settings section drawn in both themes, wide and narrow.

import type { Page } from "playwright-core";
import { expect, it } from "vitest";

import { LONG, add, appServerSuite, dialog, ownId, rail, rowOf, say, screenshot, thread } from "./browser";

const people = appServerSuite();
const inspector = (page: Page) => page.getByRole("complementary", { name: "Inspector" });

// The value an inspector row shows for a key.
const inspectorValue = (page: Page, key: string) =>
  inspector(page).getByText(key, { exact: true }).locator("xpath=following-sibling::*[1]");

async function conversationSettings(page: Page) {
  await page.getByRole("button", { name: "Conversation settings" }).click();
  return dialog(page, "Conversation settings");
}

async function manage(page: Page, first: RegExp, confirm?: string) {
  const d = await conversationSettings(page);
  await d.getByRole("button", { name: first }).click();
  if (confirm !== undefined) await d.getByRole("button", { name: confirm }).click();
  await d.waitFor({ state: "detached" });
}

async function safetyNumber(page: Page): Promise<string> {
  const d = await conversationSettings(page);
  const box = d.getByText(/^(\d{5} ){11}\d{5}$/);
  await box.waitFor(LONG);
  const number = (await box.textContent()) ?? "";
  await d.getByRole("button", { name: "Close" }).click();
  return number;
}

it("manages groups, conversations, trust and settings between three people", async () => {
  const [a, b, c] = await people.open(["ann", "bob", "cat"]);
  if (!a || !b || !c) throw new Error("the three pages did not open");
  try {
    await walk(a, b, c);
  } catch (error) {
    await Promise.all([a, b, c].map((page, i) => screenshot(page, `manage-failed-${i}`)));
    throw error;
  }
});

async function walk(a: Page, b: Page, c: Page) {
  const [annId = "", bobId = "", catId = ""] = await Promise.all([a, b, c].map(ownId));

  // Ann, Bob and Cat add each other; a group invitation is taken only from a contact.
  await add(a, bobId);
  await say(a, "hi bob");
  await add(a, catId);
  await say(a, "hi cat");
  for (const page of [b, c]) {
    await add(page, annId);
    await thread(page).getByText(/^hi (bob|cat)$/).waitFor(LONG);
  }

  // The new-group dialog lists both; the group reaches both and a message reaches both.
  await rail(a).getByRole("button", { name: "Create a new group from existing contacts" }).click();
  const newGroup = dialog(a, "New group");
  await newGroup.getByLabel("Group name").fill("  trip ");
  for (const box of await newGroup.getByRole("checkbox").all()) await box.check();
  await newGroup.getByText("2/15").waitFor();
  await screenshot(a, "dialog-new-group-1280-light");
  await newGroup.getByRole("button", { name: "Create group" }).click();
  await newGroup.waitFor({ state: "detached" });
  await rail(b).getByRole("button", { name: /trip/ }).waitFor(LONG);
  await rail(c).getByRole("button", { name: /trip/ }).waitFor(LONG);
  await thread(a).getByText(/^3 members/).waitFor(LONG);
  await say(a, "hello group");
  for (const page of [b, c]) {
    await rail(page).getByRole("button", { name: /trip/ }).click();
    await thread(page).getByText("hello group", { exact: true }).waitFor(LONG);
  }

  // The group panel on a member's side, then Cat leaves; Ann sees two members.
  await thread(b).getByRole("button", { name: "Show group members" }).click();
  const groupPanel = b.getByRole("dialog", { name: "trip" });
  await groupPanel.getByText("Group active").waitFor();
  await groupPanel.getByText("3/16").waitFor();
  await screenshot(b, "panel-group-1280-light");
  await groupPanel.getByRole("button", { name: "Done" }).click();
  await manage(c, /^Leave group/, "Leave group — confirm");
  await rail(c).getByRole("button", { name: /trip/ }).waitFor({ state: "detached" });
  await thread(a).getByText(/^2 members/).waitFor(LONG);

  // Ann closes the group for everyone; Bob sees it closed.
  await manage(a, /^Close group/, "Close for everyone — confirm");
  await thread(b).getByText("This group was closed by its creator — sending is disabled.").waitFor(LONG);

  // Equal safety numbers on both sides, then the verified mark from the settings' trust section.
  await rowOf(a, bobId).click();
  await rowOf(b, annId).click();
  const [mine, theirs] = [await safetyNumber(a), await safetyNumber(b)];
  expect(mine).toBe(theirs);
  await a.getByRole("button", { name: "Settings", exact: true }).click();
  const hub = dialog(a, "Settings");
  await hub.getByRole("textbox", { name: "Search settings" }).fill("verify");
  await hub.getByRole("button", { name: "Mark as verified" }).click();
  await hub.getByText("You marked this contact verified").waitFor(LONG);
  await hub.getByRole("button", { name: "Close" }).first().click();
  await expect.poll(() => inspectorValue(a, "safety number").textContent()).toBe("verified");

  // A disappearing timer set on Ann's side shows on Bob's.
  const d = await conversationSettings(a);
  await d.getByRole("button", { name: "1h", exact: true }).click();
  await d.getByRole("button", { name: "Close" }).click();
  await expect.poll(() => inspectorValue(a, "disappearing").textContent(), LONG).toBe("1h");
  // Bob's open conversation shows it as soon as his receive loop has taken it, no reload.
  await expect.poll(() => inspectorValue(b, "disappearing").textContent(), LONG).toBe("1h");

  // Mute and pin, with their effects in the inspector and the list's order.
  await manage(a, /^Mute conversation/);
  await expect.poll(() => inspectorValue(a, "notifications").textContent()).toBe("muted");
  await rowOf(a, catId).click();
  await manage(a, /^Pin conversation/);
  await expect.poll(() => inspectorValue(a, "pinned").textContent()).toBe("yes");
  const firstRow = rail(a).getByRole("button", { name: /…/ }).first();
  await expect.poll(async () => (await firstRow.textContent())?.includes(`${catId.slice(0, 6)}…`)).toBe(true);

  // Blocked, Cat's message is dropped on arrival; unblocked, the next one shows.
  await manage(a, /^Block contact/);
  await expect.poll(() => inspectorValue(a, "ai access").textContent()).toBe("blocked");
  await rowOf(c, annId).click();
  await say(c, "while blocked");
  await thread(c).getByText("● sent").last().waitFor(LONG);
  // Ann's inbox is one queue: once Bob's later message shows, Cat's has been taken.
  await say(b, "marker");
  await rowOf(a, bobId).getByText("marker").waitFor(LONG);
  await manage(a, /^Unblock contact/);
  await say(c, "after unblock");
  await thread(a).getByText("after unblock", { exact: true }).waitFor(LONG);
  expect(await thread(a).getByText("while blocked", { exact: true }).count()).toBe(0);

  // Delete for everyone removes the conversation on Cat's side too.
  await manage(a, /^Delete for everyone/, "Delete for everyone — confirm");
  await rowOf(a, catId).waitFor({ state: "detached" });
  // On Cat's side the history is wiped and only the notice of the deletion is left.
  await thread(c).getByText(/deleted this conversation/).waitFor(LONG);
  await thread(c).getByText("after unblock", { exact: true }).waitFor({ state: "detached" });

  // Profile, theme and the notification switch survive a reload.
  await a.getByRole("button", { name: "Settings", exact: true }).click();
  await hub.getByRole("textbox", { name: "Display name" }).or(hub.getByPlaceholder("Your name")).fill("Ann Lee");
  await hub.getByRole("button", { name: "Appearance" }).click();
  await hub.getByRole("radio", { name: "Dark" }).click();
  await hub.getByRole("button", { name: "Notifications" }).click();
  await hub.getByRole("switch", { name: "OS notifications" }).click();
  await a.reload();
  await a.getByRole("button", { name: "Connect", exact: true }).or(rail(a)).first().waitFor(LONG);
  await rail(a).getByText("Ann Lee").waitFor(LONG);
  expect(await a.locator(".orvalin").getAttribute("data-theme")).toBe("dark");
  await a.getByRole("button", { name: "Settings", exact: true }).click();
  await hub.getByRole("button", { name: "Notifications" }).click();
  expect(await hub.getByRole("switch", { name: "OS notifications" }).getAttribute("aria-checked")).toBe("false");
  await hub.getByRole("button", { name: "Close" }).first().click();

  // Every section in both themes, wide and narrow; and the dialogs and inspector.
  await rowOf(a, bobId).click();
  const sections = ["Profile", "Appearance", "Privacy & trust", "Notifications", "AI access", "Account & backup", "Connections", "Updates", "About"];
  for (const theme of ["dark", "light"]) {
    for (const width of [1280, 759]) {
      await a.setViewportSize({ width, height: 820 });
      await a.getByRole("button", { name: "Settings", exact: true }).click();
      for (const section of sections) {
        await hub.getByRole("button", { name: section, exact: true }).click();
        await hub.getByRole("button", { name: section, exact: true }).and(a.locator("[aria-current=page]")).waitFor();
        await screenshot(a, `settings-${section.replace(/[^A-Za-z]+/g, "-").toLowerCase()}-${width}-${theme}`);
      }
      await hub.getByRole("button", { name: "Close" }).first().click();
      await conversationSettings(a);
      await screenshot(a, `dialog-conversation-settings-${width}-${theme}`);
      await dialog(a, "Conversation settings").getByRole("button", { name: "Close" }).click();
      if (width === 759) await a.getByRole("button", { name: "Show inspector" }).click();
      await screenshot(a, `inspector-${width}-${theme}`);
      if (width === 759) await a.getByRole("button", { name: "Hide inspector" }).first().click();
    }
    if (theme === "dark") await a.getByRole("button", { name: "Switch to light mode" }).click();
  }

  // The updates panel's manifest probe may reach the update endpoint's origin; this machine
  // has no network, so the name does not resolve, but the page's policy lets the request go.
  await a.getByRole("button", { name: "Settings", exact: true }).click();
  await hub.getByRole("button", { name: "Updates", exact: true }).click();
  await hub.getByText("The update endpoint could not be reached from this session.").waitFor(LONG);
  const own = (text: string) => !text.includes("net::ERR_NAME_NOT_RESOLVED");
  for (const page of [a, b, c])
    expect(((page as Page & { problems?: string[] }).problems ?? []).filter(own)).toEqual([]);
}
