import { describe, expect, it } from "vitest";

import { connectFieldPlaceholders, railAddPlaceholders } from "./add/submitAdd";
import { fittingText } from "./fittingPlaceholder";

const ALL = { qr: true, link: true, username: true, pairing: true, safetyVerify: true };

describe("fitting placeholders", () => {
  // A monospace field: every character 7 px wide.
  const fitsIn = (px: number) => (text: string) => text.length * 7 <= px;
  it.each([
    ["a wide rail", railAddPlaceholders(ALL), 400, "+ id / link, @username, code"],
    ["the rail at its fixed width", railAddPlaceholders(ALL), 166, "+ id/link, @user, code"],
    ["a very narrow rail", railAddPlaceholders(ALL), 130, "+ id, @user, code"],
    ["narrower than any wording", railAddPlaceholders(ALL), 40, "+ id, @user, code"],
    ["the connect field at 1280 px", connectFieldPlaceholders(ALL), 362, "paste id / link · @username · code"],
    ["the connect field on a phone", connectFieldPlaceholders(ALL), 200, "id · @user · code"],
    ["the connect field, wide", connectFieldPlaceholders(ALL), 400, "paste an id / invite link · @username · a pairing code"],
    ["usernames off", connectFieldPlaceholders({ ...ALL, username: false }), 200, "paste id / link · code"],
    ["every method off", connectFieldPlaceholders({ ...ALL, link: false, username: false, pairing: false }), 60, "paste their handle"],
  ])("%s", (_case, wordings, px, shown) => {
    expect(fittingText(wordings, fitsIn(px))).toBe(shown);
  });

  it.each([
    ["rail", railAddPlaceholders],
    ["connect", connectFieldPlaceholders],
  ])("the %s wordings get shorter and end on whole words", (_field, wordings) => {
    for (const prefs of [ALL, { ...ALL, link: false }, { ...ALL, pairing: false }, { ...ALL, username: false }]) {
      const list = wordings(prefs);
      list.forEach((text, i) => {
        if (i > 0) expect(text.length).toBeLessThanOrEqual(list[i - 1]?.length ?? 0);
        expect(text).not.toMatch(/[\s,·/]$/);
      });
    }
  });
});
