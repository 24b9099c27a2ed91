// Invite links and the account ids inside pasted text.

export const INVITE_ENDPOINT: string =
  typeof __ORVALIN_INVITE_ENDPOINT__ === "string" ? __ORVALIN_INVITE_ENDPOINT__ : "https://orvalin.app";

const ACCOUNT_ID = /(?:^|[^0-9a-f])([0-9a-f]{64})(?:[^0-9a-f]|$)/;

export function inviteLink(accountId: string): string {
  return INVITE_ENDPOINT.replace(/\/+$/, "") + "/add/#" + accountId.trim().toLowerCase();
}

export function extractAccountId(text: string | null | undefined): string | null {
  const lower = (text ?? "").trim().toLowerCase();
  if (lower === "") return null;
  return ACCOUNT_ID.exec(lower)?.[1] ?? null;
}

export function parseAddLink(link: string | null | undefined): string | null {
  const lower = (link ?? "").trim().toLowerCase();
  const pieces = lower.split(/[:/#?]+/).filter((p) => p !== "");
  return pieces.includes("add") ? extractAccountId(lower) : null;
}
