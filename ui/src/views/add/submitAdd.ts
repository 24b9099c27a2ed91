// Where one line of the add box goes, by its form and the enabled connection methods.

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
  noneOn: "No connect method is enabled — turn one on in Settings → Connections.",
} as const;

function looksLikeIdOrLink(text: string): boolean {
  return text.length >= 32 || /[:/#]/.test(text) || /^[0-9a-fA-F]{16,}$/.test(text);
}

export function routeAdd(input: string, prefs: Pick<ConnectionPrefs, "link" | "username" | "pairing">): AddRoute {
  const text = input.trim();
  if (text === "") return { kind: "none" };
  if (text.startsWith("@")) {
    return prefs.username
      ? { kind: "username", text: text.replace(/^@+/, "") }
      : { kind: "hint", hint: ADD_HINTS.usernamesOff };
  }
  if (looksLikeIdOrLink(text))
    return prefs.link ? { kind: "link", text } : { kind: "hint", hint: ADD_HINTS.linkOff };
  if (prefs.pairing) return { kind: "pairing", text };
  if (prefs.username) return { kind: "username", text };
  if (prefs.link) return { kind: "link", text };
  return { kind: "hint", hint: ADD_HINTS.noneOn };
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

export function anyAddMethod(prefs: ConnectionPrefs): boolean {
  return prefs.link || prefs.username || prefs.pairing;
}
