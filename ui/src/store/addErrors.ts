// What went wrong with an add, in words: the controller answers the directory's own terms
// ("no contact card in the directory"), which mean different things for a code, a name and
// an id.

export type AddKind = "id" | "code" | "username";

export const ADD_FAILURES = {
  noSuchCode: "No one has that pairing code — it may have expired.",
  noSuchId: "No account has that id — they may not have opened Orvalin yet.",
  notAHandle: "That is not an account id, invite link, pairing code or username.",
  ownId: "That's your own id — paste the other person's.",
  ownCode: "That code is your own — share it with someone else.",
  ownUsername: "That's your own username.",
} as const;

export const noSuchUsername = (name: string) => `No account has the username @${name}.`;

const NO_CARD = "client error: no contact card in the directory";
const MALFORMED = "client error: malformed client frame";
const OWN_ACCOUNT = "that is your own account, not a contact";

const OWN: Record<AddKind, string> = {
  id: ADD_FAILURES.ownId,
  code: ADD_FAILURES.ownCode,
  username: ADD_FAILURES.ownUsername,
};

// `input` is what was sent: the id, the trimmed code or the trimmed name without "@".
export function addFailureText(kind: AddKind, input: string, error: string): string {
  if (error === OWN_ACCOUNT) return OWN[kind];
  if (error === MALFORMED) return ADD_FAILURES.notAHandle;
  if (error !== NO_CARD) return error;
  if (kind === "code") return ADD_FAILURES.noSuchCode;
  if (kind === "username") return noSuchUsername(input.trim().toLowerCase());
  return ADD_FAILURES.noSuchId;
}
