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

const joinEnabled = (entries: Array<[boolean, string]>, sep: string) =>
  entries.filter(([on]) => on).map(([, label]) => label).join(sep);

export function railAddPlaceholder(prefs: ConnectionPrefs): string {
  return (
    "+ " +
    joinEnabled(
      [
        [prefs.link, "id / link"],
        [prefs.username, "@username"],
        [prefs.pairing, "code"],
      ],
      ", ",
    )
  );
}

export function connectFieldPlaceholder(prefs: ConnectionPrefs): string {
  const list = joinEnabled(
    [
      [prefs.link, "an id / invite link"],
      [prefs.username, "@username"],
      [prefs.pairing, "a pairing code"],
    ],
    " · ",
  );
  return "paste " + (list === "" ? "their handle" : list);
}

export function anyAddMethod(prefs: ConnectionPrefs): boolean {
  return prefs.link || prefs.username || prefs.pairing;
}
