// What an add box's input looks like, and what went wrong with an add, in words: one rule
// reads the input, and both where it is sent and the text of a failure follow from it.
// The controller answers the directory's own terms ("no contact card in the directory"),
// which mean different things for a code, a name and an id.

import { extractAccountId } from "../links/links";

export type AddKind = "id" | "code" | "username";

export const ADD_FAILURES = {
  noSuchCode: "No one has that pairing code — it may have expired.",
  noSuchId: "No account has that id — they may not have opened Orvalin yet.",
  notAHandle: "That is not an account id, invite link, pairing code or username.",
  badCard: "The directory's card for that account is damaged, so it cannot be added.",
  ownId: "That's your own id — paste the other person's.",
  ownCode: "That code is your own — share it with someone else.",
  ownUsername: "That's your own username.",
} as const;

export const noSuchUsername = (name: string) => `No account has the username @${name}.`;
export const notAUsername = (name: string) =>
  `@${name} is not a username: usernames are 3–20 characters a–z, 0–9 and _, starting with a letter.`;

// The forms an input can have. "link" is something meant as an id or invite link that
// holds no account id; "badUsername" is an "@" name no directory can hold.
export type AddForm =
  | { form: "id" | "link" | "code" | "username"; text: string }
  | { form: "badUsername"; text: string }
  | { form: "none" };

const USERNAME = /^[a-z][a-z0-9_]{2,19}$/i;
// The relay's codes are eight letters and digits; people may type them in groups.
const CODE = /^[a-z0-9]+(?:[ -][a-z0-9]+)*$/i;
const CODE_SYMBOLS = 8;
const LINK_LIKE = /^[a-z][a-z0-9+.-]*:|\/add\b|^[0-9a-f]{16,}$/i;

export function addForm(input: string): AddForm {
  const text = input.trim();
  if (text === "") return { form: "none" };
  if (text.startsWith("@")) {
    const name = text.replace(/^@+/, "");
    return USERNAME.test(name) ? { form: "username", text: name } : { form: "badUsername", text: name };
  }
  if (extractAccountId(text) !== null) return { form: "id", text };
  if (LINK_LIKE.test(text)) return { form: "link", text };
  if (CODE.test(text) && text.replace(/[ -]/g, "").length === CODE_SYMBOLS) return { form: "code", text };
  if (USERNAME.test(text)) return { form: "username", text };
  return { form: "none" };
}

const NO_CARD = "client error: no contact card in the directory";
const MALFORMED = "client error: malformed client frame";
const OWN_ACCOUNT = "that is your own account, not a contact";

const OWN: Record<AddKind, string> = {
  id: ADD_FAILURES.ownId,
  code: ADD_FAILURES.ownCode,
  username: ADD_FAILURES.ownUsername,
};

// `input` is what was sent: the id, the trimmed code or the trimmed name without "@".
// Whatever was sent already had its form, so a malformed answer is about the card the
// directory holds, not about the input.
export function addFailureText(kind: AddKind, input: string, error: string): string {
  if (error === OWN_ACCOUNT) return OWN[kind];
  if (error === MALFORMED) return ADD_FAILURES.badCard;
  if (error !== NO_CARD) return error;
  if (kind === "code") return ADD_FAILURES.noSuchCode;
  if (kind === "username") return noSuchUsername(input.trim().toLowerCase());
  return ADD_FAILURES.noSuchId;
}
