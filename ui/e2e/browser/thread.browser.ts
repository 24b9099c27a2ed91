// What a conversation does with what arrives and what is typed, in a real browser against
// app servers on the real relay: a text too long for one message stays in the composer,
// a message shown in a focused window is read, the thread follows new messages past a
// tall picture, and one's own picture is drawn again after a reload.

import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { expect, it } from "vitest";

import { LONG, add, appServerSuite, ownId, rowOf, say, screenshot, thread } from "./browser";

const people = appServerSuite();

// A picture taller than the thread: once it decodes, its row grows well past the view.
function tallPicture(): Buffer {
  const png = new PNG({ width: 60, height: 900 });
  for (let i = 0; i < png.data.length; i += 4) {
    png.data[i] = 40;
    png.data[i + 1] = 160;
    png.data[i + 2] = 120;
    png.data[i + 3] = 255;
  }
  return PNG.sync.write(png);
}

// How far the newest message is below what the thread shows.
const belowBottom = (page: Page) =>
  thread(page)
    .getByRole("log", { name: "Messages" })
    .evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

it("keeps, reads, follows and redraws what a conversation holds", async () => {
  const [a, b] = await people.open(["ann", "bob"]);
  if (!a || !b) throw new Error("the two pages did not open");
  try {
    await walk(a, b);
  } catch (error) {
    await Promise.all([a, b].map((page, i) => screenshot(page, `thread-failed-${i}`)));
    throw error;
  }
});

async function walk(a: Page, b: Page) {
  const [annId = "", bobId = ""] = await Promise.all([a, b].map(ownId));
  await add(a, bobId);
  await say(a, "hello bob");
  await rowOf(b, annId).click();
  await thread(b).getByText("hello bob", { exact: true }).waitFor(LONG);

  // A paste too long for one message is refused in words of the limit and stays, in both
  // layouts (the narrow one opens on the list: the conversation is one tap away).
  const box = thread(a).getByRole("textbox", { name: "Message" });
  const paste = "x".repeat(1_500_000);
  for (const width of [1280, 759]) {
    await a.setViewportSize({ width, height: 820 });
    if (width < 760) await rowOf(a, bobId).click();
    await box.fill(paste);
    await box.press("Enter");
    await thread(a)
      .getByText("This message is too long to send: it is 1,500,000 bytes, and one message carries at most 780,000 bytes", {
        exact: false,
      })
      .waitFor();
    expect(await box.evaluate((el: HTMLTextAreaElement) => el.value.length)).toBe(paste.length);
    for (const theme of ["light", "dark"] as const) {
      await a.emulateMedia({ colorScheme: theme });
      await screenshot(a, `too-long-${width}-${theme}`);
    }
    await a.emulateMedia({ colorScheme: "light" });
  }
  await a.setViewportSize({ width: 1280, height: 820 });
  await box.fill("");

  // Bob has Ann's conversation open in a focused window: what arrives there is read.
  await b.bringToFront();
  await say(a, "are you there?");
  await thread(b).getByText("are you there?", { exact: true }).waitFor(LONG);
  await thread(a).getByText("✓✓ read").last().waitFor(LONG);

  // A tall picture arrives while Bob is at the bottom, then texts: he keeps following.
  await thread(a).getByTestId("attach-input").setInputFiles({ name: "tall.png", mimeType: "image/png", buffer: tallPicture() });
  const picture = thread(b).getByRole("img", { name: "tall.png" });
  await picture.waitFor(LONG);
  await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalHeight)).toBe(900);
  for (const text of ["after the picture", "and one more"]) {
    await say(a, text);
    await thread(b).getByText(text, { exact: true }).waitFor(LONG);
    await expect.poll(() => belowBottom(b)).toBeLessThan(8);
  }
  await screenshot(b, "followed-past-picture-1280-light");

  // Ann's own picture is drawn again after a reload.
  await a.reload();
  await rowOf(a, bobId).click();
  const own = thread(a).getByRole("img", { name: "tall.png" });
  await own.waitFor(LONG);
  await expect.poll(() => own.evaluate((img: HTMLImageElement) => img.complete && img.naturalHeight)).toBe(900);
  for (const page of [a, b]) expect((page as Page & { problems?: string[] }).problems).toEqual([]);
}
