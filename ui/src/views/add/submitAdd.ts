// Where one line of the add box goes, by its form and the enabled connection methods.

import { ADD_FAILURES, addForm, notAUsername } from "../../store/addErrors";
import type { ConnectionPrefs } from "../connection/prefs";

export type AddRoute =
  | { kind: "none" }
  | { kind: "username"; text: string }
  | { kind: "link"; text: string }
  | { kind: "pairing"; text: string }
  | { kind: "hint"; hint: string };

export const ADD_HINTS = {
  usernamesOff: "Usernames are off — turn them on in Settings → Connections.",
  linkOff: "Invite link / ID is off — turn it on in Settings → Connections.",
  pairingOff: "Pairing codes are off — turn them on in Settings → Connections.",
  noneOn: "No connect method is enabled — turn one on in Settings → Connections.",
} as const;

type Prefs = Pick<ConnectionPrefs, "link" | "username" | "pairing">;

export function routeAdd(input: string, prefs: Prefs): AddRoute {
  const read = addForm(input);
  if (input.trim() === "") return { kind: "none" };
  if (!anyAddMethod(prefs)) return { kind: "hint", hint: ADD_HINTS.noneOn };
  const off = (hint: string): AddRoute => ({ kind: "hint", hint });
  switch (read.form) {
    case "username":
      return prefs.username ? { kind: "username", text: read.text } : off(ADD_HINTS.usernamesOff);
    case "badUsername":
      return prefs.username ? off(notAUsername(read.text)) : off(ADD_HINTS.usernamesOff);
    case "id":
    case "link":
      return prefs.link ? { kind: "link", text: read.text } : off(ADD_HINTS.linkOff);
    case "code":
      if (prefs.pairing) return { kind: "pairing", text: read.text };
      // Eight letters can be a username too.
      if (prefs.username && addForm("@" + read.text).form === "username") return { kind: "username", text: read.text };
      return off(ADD_HINTS.pairingOff);
    case "none":
      return off(ADD_FAILURES.notAHandle);
  }
}

// The methods' names, from the full wording to the shortest, for fields of every width.
const METHOD_WORDS = {
  rail: { link: ["id / link", "id/link", "id"], username: ["@username", "@user", "@user"], pairing: ["code", "code", "code"] },
  connect: {
    link: ["an id / invite link", "id / link", "id"],
    username: ["@username", "@username", "@user"],
    pairing: ["a pairing code", "code", "code"],
  },
} as const;

function wordings(prefs: ConnectionPrefs, words: (typeof METHOD_WORDS)[keyof typeof METHOD_WORDS], sep: string) {
  return [0, 1, 2].map((level) =>
    (["link", "username", "pairing"] as const)
      .filter((method) => prefs[method])
      .map((method) => words[method][level])
      .join(sep),
  );
}

// The rail's add box, longest wording first.
export function railAddPlaceholders(prefs: ConnectionPrefs): string[] {
  return wordings(prefs, METHOD_WORDS.rail, ", ").map((list) => "+ " + list);
}

export function railAddPlaceholder(prefs: ConnectionPrefs): string {
  return railAddPlaceholders(prefs)[0] ?? "";
}

// The start screen's connect field, longest wording first.
export function connectFieldPlaceholders(prefs: ConnectionPrefs): string[] {
  return wordings(prefs, METHOD_WORDS.connect, " · ").map((list, level) =>
    list === "" ? "paste their handle" : level < 2 ? "paste " + list : list,
  );
}

export function connectFieldPlaceholder(prefs: ConnectionPrefs): string {
  return connectFieldPlaceholders(prefs)[0] ?? "";
}

export function anyAddMethod(prefs: Prefs): boolean {
  return prefs.link || prefs.username || prefs.pairing;
}
