// Texts the user sent that the host has not taken yet. Each Enter queues one; they go out
// one at a time in order, and each is kept in this web view's storage until the host has
// taken it, so a page or program that ends right after Enter loses nothing.

import type { ChatMessage } from "../client/types";

export type OutgoingState = "queued" | "sending" | "failed" | "sent";

export interface OutgoingText {
  // Unique in this page life; the thread shows the entry under the id -key.
  key: number;
  peer: string;
  text: string;
  // Milliseconds since the epoch, when it was queued.
  at: number;
  state: OutgoingState;
  // Why it did not go out, for a failed one.
  error?: string;
}

export const NOT_SENT_BEFORE_CLOSE = "Not sent: Orvalin closed before it went out.";

const outboxKey = (account: string) => "orvalin.outbox." + account;

interface StoredText {
  peer: string;
  text: string;
  at: number;
}

// What the host has not taken: the queued, the sending and the failed ones.
export const untaken = (list: readonly OutgoingText[]) => list.filter((o) => o.state !== "sent");

export function storeOutbox(account: string, list: readonly OutgoingText[]): void {
  const kept: StoredText[] = untaken(list).map(({ peer, text, at }) => ({ peer, text, at }));
  try {
    if (kept.length === 0) localStorage.removeItem(outboxKey(account));
    else localStorage.setItem(outboxKey(account), JSON.stringify(kept));
  } catch {
    // Kept for this page life.
  }
}

export function readOutbox(account: string): StoredText[] {
  try {
    const stored = JSON.parse(localStorage.getItem(outboxKey(account)) ?? "[]") as unknown;
    if (!Array.isArray(stored)) return [];
    return stored.filter(
      (s): s is StoredText =>
        typeof s === "object" &&
        s !== null &&
        typeof (s as StoredText).peer === "string" &&
        typeof (s as StoredText).text === "string" &&
        Number.isFinite((s as StoredText).at),
    );
  } catch {
    return [];
  }
}

// Whether the host took `text` after all (its answer lost with the page): an outgoing
// message of that text, logged no earlier than a little before it was queued.
export function alreadyLogged(messages: readonly ChatMessage[], text: string, at: number): boolean {
  const since = Math.floor(at / 1000) - 5;
  return messages.some((m) => m.direction === "outgoing" && m.text === text && m.ts >= since);
}
