// Typing as people do, in a real browser against app servers on the real relay: texts
// typed in a row all go out in order and show at once, the sender's thread follows its own
// pictures, refusals and add failures show where they were made and not over the
// messages, and Esc closes whatever is on top.

import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { expect, it } from "vitest";

import { LONG, add, appServerSuite, dialog, ownId, rail, railBox, rowOf, say, screenshot, thread } from "./browser";

const people = appServerSuite();
const log = (page: Page) => thread(page).getByRole("log", { name: "Messages" });
const composerBox = (page: Page) => thread(page).getByRole("textbox", { name: "Message" });

// A picture taller than the thread, of its own colour so that each one is a new file.
function tallPicture(shade: number): Buffer {
  const png = new PNG({ width: 60, height: 700 });
  for (let i = 0; i < png.data.length; i += 4) {
    png.data[i] = shade;
    png.data[i + 1] = 120;
    png.data[i + 2] = 200;
    png.data[i + 3] = 255;
  }
  return PNG.sync.write(png);
}

// The page's own colours follow the system's once it has drawn them (only then does its
// fade start, which a picture waits for).
async function inTheme(page: Page, theme: "light" | "dark") {
  await page.emulateMedia({ colorScheme: theme });
  await page.locator(`[data-theme="${theme}"]`).first().waitFor({ state: "attached" });
}

// The page in both layouts and both themes; the narrow one shows the conversation with `peer`.
async function inEveryLook(page: Page, name: string, peer: string) {
  for (const width of [1280, 600]) {
    await page.setViewportSize({ width, height: 820 });
    await page.locator(`[data-mobile="${width < 760}"]`).waitFor({ state: "attached" });
    if (width < 760 && !(await thread(page).isVisible())) await rowOf(page, peer).click();
    for (const theme of ["light", "dark"] as const) {
      await inTheme(page, theme);
      await screenshot(page, `${name}-${width}-${theme}`);
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 820 });
}

const belowBottom = (page: Page) => log(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

it("sends what is typed in a row, follows its own pictures, says refusals in place and closes on Esc", async () => {
  const [a, b, c] = await people.open(["ann", "bob", "cat"]);
  if (!a || !b || !c) throw new Error("the three pages did not open");
  try {
    await walk(a, b, c);
  } catch (error) {
    await Promise.all([a, b, c].map((page, i) => screenshot(page, `sending-failed-${i}`)));
    throw error;
  }
});

async function walk(a: Page, b: Page, c: Page) {
  const [annId = "", bobId = "", catId = ""] = await Promise.all([a, b, c].map(ownId));

  // Esc closes a panel and the settings before anyone is added.
  await a.getByRole("button", { name: "Already have an account? Restore from a backup" }).click();
  const panel = a.getByRole("dialog").filter({ has: a.getByRole("button", { name: "Close panel" }) });
  await panel.waitFor();
  await a.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
  await a.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog(a, "Settings").waitFor();
  await a.keyboard.press("Escape");
  await dialog(a, "Settings").waitFor({ state: "detached" });

  await add(a, bobId);
  await say(a, "hello bob");
  await add(b, annId);
  await thread(b).getByText("hello bob", { exact: true }).waitFor(LONG);

  // Three texts typed in a row: each shows in the thread the moment Enter is pressed, the
  // composer is empty at once, and all three arrive in the order typed.
  const box = composerBox(a);
  const burst = ["quick one", "quick two", "quick three"];
  for (const text of burst) {
    await box.pressSequentially(text);
    await box.press("Enter");
    expect(await box.inputValue()).toBe("");
    expect(await log(a).innerText()).toContain(text);
  }
  await screenshot(a, "burst-sending-1280-light");
  await thread(b).getByText("quick three", { exact: true }).waitFor(LONG);
  const received = await log(b).innerText();
  const at = burst.map((text) => received.indexOf(text));
  expect(at.every((i) => i >= 0)).toBe(true);
  expect([...at].sort((x, y) => x - y)).toEqual(at);
  for (const text of burst) await thread(a).getByText(text, { exact: true }).waitFor();
  await expect.poll(() => log(a).getByText("… sending").count(), LONG).toBe(0);
  expect(await log(a).innerText()).not.toContain("quick onequick two");

  // The sender's own pictures grow the thread once they decode; it keeps following them
  // and the texts after them.
  for (const shade of [40, 90, 140]) {
    const name = `tall-${shade}.png`;
    await thread(a).getByTestId("attach-input").setInputFiles({ name, mimeType: "image/png", buffer: tallPicture(shade) });
    const picture = thread(a).getByRole("img", { name });
    await picture.waitFor(LONG);
    await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalHeight), LONG).toBe(700);
    await expect.poll(() => belowBottom(a)).toBeLessThan(8);
  }
  for (const text of ["after the pictures", "and one more"]) {
    await say(a, text);
    await expect.poll(() => belowBottom(a)).toBeLessThan(8);
  }
  await screenshot(a, "own-pictures-followed-1280-light");

  // A refusal is said at the composer, below the messages, and the strip says so too; the
  // thread has no banner over its messages.
  const paste = "y".repeat(900_000);
  await box.fill(paste);
  await box.press("Enter");
  const refusal = thread(a).getByRole("alert").filter({ hasText: "This message is too long to send" });
  await refusal.waitFor();
  const [said, list] = await Promise.all([refusal.boundingBox(), log(a).boundingBox()]);
  expect(said && list && said.y >= list.y + list.height).toBe(true);
  await thread(a).getByText(/^outbound_send \/ REFUSED/).waitFor();
  expect(await thread(a).getByText(/^outbound_send \/ ACCEPTED/).count()).toBe(0);
  expect(await box.evaluate((el: HTMLTextAreaElement) => el.value.length)).toBe(paste.length);
  await inEveryLook(a, "refused-at-composer", bobId);
  await box.fill("");
  await thread(a).getByText(/^outbound_send \/ ACCEPTED/).waitFor();

  // A send the host fails is marked on its bubble, the text kept; the one written after it
  // waits for it, marked so, and Retry sends both in the order written.
  await a.route("**/command", async (route) => {
    if (route.request().postData()?.includes("this one fails first"))
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "transport failed: relay unreachable" }) });
    else await route.continue();
  });
  await box.fill("this one fails first");
  await box.press("Enter");
  const failed = log(a).getByRole("alert").filter({ hasText: "transport failed: relay unreachable" });
  await failed.waitFor(LONG);
  await thread(a).getByText(/^outbound_send \/ NOT_SENT/).waitFor();
  await box.fill("and this one waits");
  await box.press("Enter");
  const held = log(a).getByRole("alert").filter({ hasText: "Not sent: waits for the text before it." });
  await held.waitFor(LONG);
  await inEveryLook(a, "failed-bubble", bobId);
  await a.unroute("**/command");
  await failed.getByRole("button", { name: "Retry" }).click();
  await thread(b).getByText("and this one waits", { exact: true }).waitFor(LONG);
  const order = await log(b).evaluate((el) => el.textContent ?? "");
  expect(order.indexOf("this one fails first")).toBeGreaterThanOrEqual(0);
  expect(order.indexOf("this one fails first")).toBeLessThan(order.indexOf("and this one waits"));
  await expect.poll(() => log(a).getByText("✕ not sent").count(), LONG).toBe(0);

  // An add that fails is said under the add box, not over the open thread.
  await railBox(a).fill("c".repeat(64));
  await railBox(a).press("Enter");
  await rail(a).getByText("No account has that id — they may not have opened Orvalin yet.").waitFor(LONG);
  expect(await thread(a).getByRole("alert").count()).toBe(0);
  await screenshot(a, "add-error-at-box-1280-light");
  // Narrow, the failure keeps the list in view, under the box.
  await a.setViewportSize({ width: 600, height: 820 });
  await a.locator('[data-mobile="true"]').waitFor({ state: "attached" });
  if (await thread(a).isVisible()) await a.getByRole("button", { name: "Back to conversations" }).click();
  await railBox(a).fill("c".repeat(64));
  await railBox(a).press("Enter");
  await rail(a).getByText("No account has that id — they may not have opened Orvalin yet.").waitFor(LONG);
  for (const theme of ["light", "dark"] as const) {
    await inTheme(a, theme);
    await screenshot(a, `add-error-at-box-600-${theme}`);
  }
  await a.emulateMedia({ colorScheme: "light" });
  await a.setViewportSize({ width: 1280, height: 820 });
  await rowOf(a, bobId).click();

  // Esc closes the emoji popover, the conversation settings and the new-group dialog.
  await thread(a).getByRole("button", { name: "Insert emoji" }).click();
  const emoji = thread(a).getByRole("menu", { name: "Emoji" });
  await emoji.waitFor();
  await a.keyboard.press("Escape");
  await emoji.waitFor({ state: "detached" });
  // Each dialog takes the focus in, keeps it inside through a round of Tab, and gives it
  // back to what opened it.
  for (const [opener, name] of [
    [a.getByRole("button", { name: "Conversation settings" }), "Conversation settings"],
    [rail(a).getByRole("button", { name: "Create a new group from existing contacts" }), "New group"],
    [a.getByRole("button", { name: "Settings", exact: true }), "Settings"],
  ] as const) {
    await opener.focus();
    await a.keyboard.press("Enter");
    const open = dialog(a, name);
    await open.waitFor();
    const inside = () => open.evaluate((el) => el.contains(document.activeElement));
    await expect.poll(inside).toBe(true);
    for (let i = 0; i < 30; i++) {
      await a.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await inside()).toBe(true);
    }
    await a.keyboard.press("Escape");
    await open.waitFor({ state: "detached" });
    expect(await opener.evaluate((el) => el === document.activeElement)).toBe(true);
  }

  // Bob writes the words of an invitation: Ann reads them as his text, with no add.
  // (Not in the words of the invitation below, which the list is searched for.)
  const fake = "👥 @cat invited you to “trip” — add them to join.";
  await rowOf(b, annId).click();
  await say(b, fake);
  await rowOf(a, bobId).click();
  const faked = log(a).getByText(fake, { exact: true });
  await faked.waitFor(LONG);
  expect(await faked.evaluate((el) => el.closest('[data-kind="incoming"]') !== null)).toBe(true);
  expect(await thread(a).getByRole("note", { name: "Group invitation" }).count()).toBe(0);
  expect(await thread(a).getByRole("button", { name: "Add them and join" }).count()).toBe(0);
  await screenshot(a, "invitation-words-as-text-1280-light");

  // Cat, whom Ann has not added, invites her to a group: the notice offers the add that
  // answers it, and says once she joined.
  await add(c, annId);
  await rail(c).getByRole("button", { name: "Create a new group from existing contacts" }).click();
  const newGroup = dialog(c, "New group");
  await newGroup.getByLabel("Group name").fill("picnic");
  for (const check of await newGroup.getByRole("checkbox").all()) await check.check();
  await newGroup.getByRole("button", { name: "Create group" }).click();
  await newGroup.waitFor({ state: "detached" });
  await rowOf(a, catId).click(LONG);
  const invitation = thread(a).getByRole("note", { name: "Group invitation" });
  await invitation.waitFor(LONG);
  expect(await invitation.innerText()).toContain("— add them to join.");
  await inEveryLook(a, "invitation", catId);
  await invitation.getByRole("button", { name: "Add them and join" }).click();
  await rail(a).getByRole("button", { name: /picnic/ }).waitFor(LONG);
  await rowOf(a, catId).click();
  await expect.poll(() => invitation.innerText(), LONG).toMatch(/“picnic” — you joined it\.$/);
  // The list's line says so too.
  await expect.poll(() => rowOf(a, catId).innerText(), LONG).toMatch(/you joined it\.$/);
  await screenshot(a, "invitation-joined-1280-light");

  for (const page of [a, b, c]) expect((page as Page & { problems?: string[] }).problems).toEqual([]);
}
