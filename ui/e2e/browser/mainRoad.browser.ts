// The main road in a real browser: three people on their own app servers and the real
// relay add each other by pairing code, username and the invite link read off the QR code,
// talk both ways, send a picture and a document, and see delivery and read marks.

import jsQR from "jsqr";
import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { expect, it } from "vitest";

import { appServerSuite, ownId, say, screenshot } from "./browser";

const people = appServerSuite();

// A 120 × 80 picture: a diagonal colour ramp.
function picture(): Buffer {
  const png = new PNG({ width: 120, height: 80 });
  for (let y = 0; y < 80; y++)
    for (let x = 0; x < 120; x++) {
      const at = (y * 120 + x) * 4;
      png.data[at] = 90 + x;
      png.data[at + 1] = 60 + y * 2;
      png.data[at + 2] = 200;
      png.data[at + 3] = 255;
    }
  return PNG.sync.write(png);
}
const PDF = Buffer.from("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");

const rail = (page: Page) => page.getByRole("navigation", { name: "Conversations" });
const thread = (page: Page) => page.getByRole("region", { name: "Conversation" });
const rowOf = (page: Page, id: string) =>
  rail(page).getByRole("button", { name: new RegExp(`${id.slice(0, 6)}…${id.slice(-4)}`) });

async function add(page: Page, text: string) {
  const box = rail(page).getByRole("textbox", { name: /Add someone using a connection method/ });
  await box.fill(text);
  await box.press("Enter");
  await thread(page).waitFor();
}

// The QR code as a camera would see it: a screenshot of the drawn code, read by jsQR.
async function readQr(page: Page): Promise<string | null> {
  const png = PNG.sync.read(await page.getByRole("img", { name: "Invite QR code" }).screenshot());
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data ?? null;
}

it("walks the main road between three people", async () => {
  const [a, b, c] = await people.open(["ann", "bob", "cat"]);
  if (!a || !b || !c) throw new Error("the three pages did not open");
  const [annId = "", bobId = "", catId = ""] = await Promise.all([a, b, c].map(ownId));

  // Cat adds Ann by the pairing code Ann shows.
  const showCode = a.getByRole("button", { name: "Show pairing code" });
  await showCode.click();
  const code = (await a.getByTestId("pairing-code").textContent())?.trim() ?? "";
  expect(code).not.toBe("");
  // Its tip closed on the press and stays closed over the code while the pointer stays
  // on the button, although the button was disabled while it worked.
  const tipShown = () => showCode.evaluate((el) => getComputedStyle(el, "::after").display !== "none");
  const box = await showCode.boundingBox();
  if (box) await a.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2);
  expect(await showCode.evaluate((el) => el.matches(":hover"))).toBe(true);
  expect(await tipShown()).toBe(false);
  await a.mouse.move(1, 1);
  await showCode.hover();
  expect(await tipShown()).toBe(true);
  await add(c, code);
  await rowOf(c, annId).waitFor();

  // Bob claims a handle; Cat adds him by it.
  await b.getByRole("textbox", { name: "Claim a username" }).fill("bobby");
  await b.getByRole("button", { name: "Claim", exact: true }).click();
  await b.getByText("You now own @bobby — share it so people can add you by handle.", { exact: true }).waitFor();
  expect(await b.getByText(/^Your handle: /).innerText()).toBe(
    "Your handle: @bobby — share it so people can add you by username.",
  );
  for (const theme of ["dark", "light"] as const) {
    await b.emulateMedia({ colorScheme: theme });
    await b.locator(`[data-theme="${theme}"]`).first().waitFor({ state: "attached" });
    await screenshot(b, `claimed-handle-1280-${theme}`);
  }
  await add(c, "@bobby");
  // Added by handle, he is listed by it.
  await rail(c).getByRole("button", { name: /@bobby/ }).waitFor();

  // Ann adds Bob by the invite link read back from his QR code.
  await b.getByRole("button", { name: "Show QR" }).click();
  const link = await readQr(b);
  expect(link).toMatch(new RegExp(`/add/#${bobId}$`));
  await add(a, link ?? "");

  // Ann writes; Bob sees one unread message and the text as text, never as markup.
  const html = '<b>bold</b><img src=x onerror="window.pwned=1">';
  await say(a, html);
  await thread(a).getByText("✓ delivered").waitFor({ timeout: 30_000 });
  await rowOf(b, annId).getByLabel("1 unread").waitFor({ timeout: 30_000 });
  await rowOf(b, annId).click();
  await thread(b).getByText(html, { exact: true }).waitFor();
  expect(await thread(b).locator("b, img[src=x]").count()).toBe(0);
  expect(await b.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
  // Opening it marked it read on Ann's side.
  await thread(a).getByText("✓✓ read").waitFor({ timeout: 30_000 });

  // Bob answers; Cat writes to Ann, whose row for Cat counts it while she reads Bob.
  await say(b, "hi ann");
  await thread(a).getByText("hi ann", { exact: true }).waitFor({ timeout: 30_000 });
  await rowOf(c, annId).click();
  await say(c, "hello from cat");
  await rowOf(a, catId).getByLabel("1 unread").waitFor({ timeout: 30_000 });

  // A picture is drawn inline; a document is offered for saving only.
  const picker = thread(a).getByTestId("attach-input");
  await picker.setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: picture() });
  await thread(a).getByText("dot.png", { exact: true }).waitFor();
  await picker.setInputFiles({ name: "paper.pdf", mimeType: "application/pdf", buffer: PDF });
  await thread(a).getByText("paper.pdf", { exact: true }).waitFor();
  const shown = thread(b).getByRole("img", { name: "dot.png" });
  await shown.waitFor({ timeout: 30_000 });
  expect(await shown.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(120);
  await thread(b).getByText("paper.pdf", { exact: true }).waitFor({ timeout: 30_000 });
  expect(await thread(b).getByRole("img", { name: "paper.pdf" }).count()).toBe(0);
  const download = b.waitForEvent("download");
  await thread(b).getByText("paper.pdf", { exact: true }).locator("xpath=../..").getByRole("button", { name: "Download" }).click();
  expect((await download).suggestedFilename()).toBe("paper.pdf");

  // The layout on both sides of the line, in both themes.
  for (const theme of ["light", "dark"]) {
    for (const width of [760, 759]) {
      await a.setViewportSize({ width, height: 820 });
      await expect.poll(() => a.getByRole("main").count()).toBe(width >= 760 ? 1 : 0);
      expect(await rail(a).isVisible()).toBe(true);
      expect(await a.getByRole("complementary", { name: "Inspector" }).count()).toBe(width >= 760 ? 1 : 0);
      await screenshot(a, `main-${width}-${theme}`);
    }
    if (theme === "light") await a.getByRole("button", { name: "Switch to dark mode" }).click();
  }
  await a.setViewportSize({ width: 1280, height: 820 });
  await screenshot(a, "conversation-1280-dark");
  await screenshot(b, "conversation-1280-light-bob");

  for (const page of [a, b, c]) expect((page as Page & { problems?: string[] }).problems).toEqual([]);
});
