// What this web view keeps per account so that a reload shows the list as it was: how far
// the user has seen each conversation (the seq of the newest message it showed them, so
// incoming messages above the mark are the unread ones), and the order the conversations
// appeared in.

import type { ChatMessage } from "../client/types";

function read(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // What is shown holds for this page life.
  }
}

const seenKey = (account: string) => "orvalin.seen." + account;
const orderKey = (account: string) => "orvalin.order." + account;

// The marks of the account, or null when none were ever kept for it.
export function readSeen(account: string): Record<string, number> | null {
  const stored = read(seenKey(account));
  if (stored === undefined) return null;
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return {};
  return Object.fromEntries(
    Object.entries(stored).filter((entry): entry is [string, number] => Number.isSafeInteger(entry[1])),
  );
}

export const storeSeen = (account: string, marks: Record<string, number>) => write(seenKey(account), marks);

// The conversations in the order they appeared; empty when none was kept.
export function readOrder(account: string): string[] {
  const stored = read(orderKey(account));
  return Array.isArray(stored) ? stored.filter((peer): peer is string => typeof peer === "string") : [];
}

export const storeOrder = (account: string, peers: readonly string[]) => write(orderKey(account), peers);

export const newestSeq = (messages: readonly ChatMessage[]) => messages[messages.length - 1]?.seq ?? 0;

export function unreadAfter(messages: readonly ChatMessage[], mark: number): number {
  let n = 0;
  for (let i = messages.length - 1; i >= 0 && (messages[i] as ChatMessage).seq > mark; i--)
    if ((messages[i] as ChatMessage).direction === "incoming") n++;
  return n;
}
