// How far the user has seen each conversation: the seq of the newest message it showed
// them, kept in this web view's storage per account, so that what is unread is still
// unread after a reload. Incoming messages above the mark are the unread ones.

import type { ChatMessage } from "../client/types";

const key = (account: string) => "orvalin.seen." + account;

// The marks of the account, or null when none were ever kept for it.
export function readSeen(account: string): Record<string, number> | null {
  try {
    const text = localStorage.getItem(key(account));
    if (text === null) return null;
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return {};
    return Object.fromEntries(
      Object.entries(stored).filter((entry): entry is [string, number] => Number.isSafeInteger(entry[1])),
    );
  } catch {
    return {};
  }
}

export function storeSeen(account: string, marks: Record<string, number>): void {
  try {
    localStorage.setItem(key(account), JSON.stringify(marks));
  } catch {
    // The counts hold for this page life.
  }
}

export const newestSeq = (messages: readonly ChatMessage[]) => messages[messages.length - 1]?.seq ?? 0;

export function unreadAfter(messages: readonly ChatMessage[], mark: number): number {
  let n = 0;
  for (let i = messages.length - 1; i >= 0 && (messages[i] as ChatMessage).seq > mark; i--)
    if ((messages[i] as ChatMessage).direction === "incoming") n++;
  return n;
}
