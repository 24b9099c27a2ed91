// Texts the user sent that the host has not taken yet. Each Enter queues one; they go out
// one at a time in order. They live in this page's memory only: web storage is written to
// disk in the clear, and the account's messages are kept only sealed. A reload can only say
// how many it could not keep.

// "held": behind a failed text of the same conversation, which it waits for.
export type OutgoingState = "queued" | "sending" | "failed" | "held" | "sent";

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

const OLD_OUTBOX_PREFIX = "orvalin.outbox.";
// How many texts this page still had to send, and nothing else of them.
const UNSENT_KEY = "orvalin.unsent";

export const HELD_TEXT = "Not sent: waits for the text before it.";

export function unsentLine(count: number): string {
  return count === 1
    ? "1 text not yet sent was not kept when the page was reloaded."
    : `${count} texts not yet sent were not kept when the page was reloaded.`;
}

// Kept in the page's session storage, so that the next load of this tab can say it.
export function noteUnsent(count: number): void {
  try {
    if (count > 0) sessionStorage.setItem(UNSENT_KEY, String(count));
    else sessionStorage.removeItem(UNSENT_KEY);
  } catch {
    // No web storage: a reload cannot say it.
  }
}

// What the page before this one left unsent, once.
export function takeUnsent(): number {
  try {
    const count = Number(sessionStorage.getItem(UNSENT_KEY) ?? "0");
    sessionStorage.removeItem(UNSENT_KEY);
    return Number.isSafeInteger(count) && count > 0 ? count : 0;
  } catch {
    return 0;
  }
}

// An earlier build kept queued texts in web storage under these keys; they are removed.
export function dropStoredOutboxes(): void {
  try {
    const old: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (key?.startsWith(OLD_OUTBOX_PREFIX)) old.push(key);
    }
    for (const key of old) localStorage.removeItem(key);
  } catch {
    // No web storage: nothing was kept in it.
  }
}
