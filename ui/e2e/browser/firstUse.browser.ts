// First use as a new user meets it, in a real browser against app servers on the real relay:
// a contact added but not yet written to is still there after a reload; the person who was
// added is told why there is no safety number yet and gets it, the same on both sides, by
// adding back; group names are isolated and the trust panel is not offered for a group; and
// what a failed add says.

import type { Page } from "playwright-core";
import { expect, it } from "vitest";

import { LONG, add, appServerSuite, dialog, ownId, rail, railBox, rowOf, say, screenshot, thread } from "./browser";

const people = appServerSuite();
const SAFETY = /^(\d{5} ){11}\d{5}$/;

// The trust panel of the open conversation, where the settings show it.
async function openTrust(page: Page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const hub = dialog(page, "Settings");
  await hub.getByRole("button", { name: "Privacy & trust", exact: true }).click();
  return hub;
}
const closeHub = (page: Page) => dialog(page, "Settings").getByRole("button", { name: "Close" }).first().click();

// The page's colours change once it has drawn the system's theme; only then does the fade
// start that a picture waits for.
const drawnIn = (page: Page, theme: "light" | "dark") =>
  page.locator(`[data-theme="${theme}"]`).first().waitFor({ state: "attached" });

async function shoot(page: Page, name: string, show: () => Promise<void>) {
  for (const theme of ["light", "dark"] as const) {
    for (const width of [1280, 759]) {
      await page.emulateMedia({ colorScheme: theme });
      await drawnIn(page, theme);
      await page.setViewportSize({ width, height: 820 });
      await show();
      await screenshot(page, `${name}-${width}-${theme}`);
      // Whichever dialog the view opened is closed by its own ✕.
      for (const open of await page.getByRole("dialog").all())
        await open.getByRole("button", { name: "Close" }).first().click();
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 820 });
}

it("keeps added contacts, explains and then shows the safety number, isolates group names", async () => {
  const [a, b, c] = await people.open(["ann", "bob", "cat"]);
  if (!a || !b || !c) throw new Error("the three pages did not open");
  try {
    await walk(a, b, c);
  } catch (error) {
    await Promise.all([a, b, c].map((page, i) => screenshot(page, `first-use-failed-${i}`)));
    throw error;
  }
});

async function walk(a: Page, b: Page, c: Page) {
  const [annId = "", bobId = "", catId = ""] = await Promise.all([a, b, c].map(ownId));

  // Bob adds Cat and writes nothing; after a reload Cat is in the list, the contacts tab
  // and the new-group dialog.
  await add(b, catId);
  await b.reload();
  await rowOf(b, catId).waitFor(LONG);
  await rail(b).getByRole("tab", { name: "Contacts" }).click();
  await rowOf(b, catId).waitFor();
  await rail(b).getByRole("tab", { name: "Messages" }).click();
  await rail(b).getByRole("button", { name: "Create a new group from existing contacts" }).click();
  const newGroup = dialog(b, "New group");
  await newGroup.getByRole("checkbox", { name: new RegExp(`${catId.slice(0, 6)}…`) }).waitFor();
  await newGroup.getByRole("button", { name: "Cancel" }).click();

  // Bob adds Ann and writes; Ann, who did not add Bob, is told why there is no number yet.
  await add(b, annId);
  await say(b, "hello ann");
  await rowOf(a, bobId).click();
  await thread(a).getByText("hello ann", { exact: true }).waitFor(LONG);
  let hub = await openTrust(a);
  await hub.getByText("Not available yet").waitFor(LONG);
  await hub.getByText(/so this device holds no contact card to compute the number from/).waitFor();
  expect(await hub.getByText("Unavailable —", { exact: false }).count()).toBe(0);
  await closeHub(a);
  await shoot(a, "trust-not-added", async () => {
    await openTrust(a);
    await dialog(a, "Settings").getByText("Not available yet").waitFor();
  });
  // The conversation settings say the same, with the same way out.
  await shoot(a, "dialog-settings-not-added", async () => {
    await a.getByRole("button", { name: "Conversation settings" }).click();
    await dialog(a, "Conversation settings").getByRole("note").waitFor(LONG);
  });
  hub = await openTrust(a);
  await hub.getByRole("button", { name: "Add this contact" }).click();
  const annSees = hub.getByText(SAFETY);
  await annSees.waitFor(LONG);
  const annNumber = (await annSees.textContent()) ?? "";
  await closeHub(a);
  hub = await openTrust(b);
  const bobSees = hub.getByText(SAFETY);
  await bobSees.waitFor(LONG);
  expect(await bobSees.textContent()).toBe(annNumber);
  await closeHub(b);

  // A group named with a direction override: isolated in the dialog's title, and the
  // trust panel points to the one-to-one conversations instead.
  await add(a, catId);
  await rail(a).getByRole("button", { name: "Create a new group from existing contacts" }).click();
  const group = dialog(a, "New group");
  await group.getByLabel("Group name").fill("\u202Eevil");
  for (const box of await group.getByRole("checkbox").all()) await box.check();
  await group.getByRole("button", { name: "Create group" }).click();
  await group.waitFor({ state: "detached" });
  await a.getByRole("button", { name: "Conversation settings" }).click();
  const settings = dialog(a, "Conversation settings");
  const title = settings.locator("bdi").first();
  expect(await title.textContent()).toBe("evil");
  await screenshot(a, "dialog-group-settings-bidi-1280-light");
  await settings.getByRole("button", { name: "Close", exact: true }).click();
  hub = await openTrust(a);
  await hub.getByText(/Safety numbers are compared between two people/).waitFor();
  expect(await hub.getByText(/Verify .*evil/).count()).toBe(0);
  await closeHub(a);
}

it("says what went wrong with an add, one message at a time", async () => {
  const [d] = await people.open(["dan"]);
  if (!d) throw new Error("the page did not open");
  const dId = await ownId(d);
  const connect = d.getByRole("textbox", { name: "Add someone by any enabled connection method" });
  const cases: Array<[string, string]> = [
    ["ZZZZ-9999", "No one has that pairing code — it may have expired."],
    ["@nosuchname", "No account has the username @nosuchname."],
    ["@zz", "@zz is not a username: usernames are 3–20 characters a–z, 0–9 and _, starting with a letter."],
    ["hello world", "That is not an account id, invite link, pairing code or username."],
    ["<b>x</b>", "That is not an account id, invite link, pairing code or username."],
    ["orvalin://add/nothing", "Enter a valid account id or invite link."],
    [dId, "That's your own id — paste the other person's."],
    ["f".repeat(64), "No account has that id — they may not have opened Orvalin yet."],
  ];
  for (const [input, text] of cases) {
    await connect.fill(input);
    await connect.press("Enter");
    // The message shows under Connect, and it is the only add message on the page.
    const under = d.getByRole("main").getByText(text, { exact: true });
    await under.waitFor(LONG);
    expect(await rail(d).getByRole("status").count()).toBe(0);
    expect(await d.getByText(/client error/).count()).toBe(0);
  }
  await shoot(d, "add-error", async () => {});
  // Narrow, an add from the list that fails keeps the list in view, its message under the box.
  await d.setViewportSize({ width: 759, height: 820 });
  await railBox(d).fill("ZZZZ-9998");
  await railBox(d).press("Enter");
  await rail(d).getByText(cases[0]?.[1] ?? "", { exact: true }).waitFor(LONG);
  for (const theme of ["light", "dark"] as const) {
    await d.emulateMedia({ colorScheme: theme });
    await drawnIn(d, theme);
    await screenshot(d, `add-error-from-list-759-${theme}`);
  }
});
