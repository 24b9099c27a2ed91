// Texts the user sent that the host has not taken yet. Each Enter queues one; they go out
// one at a time in order. They live in this page's memory only: web storage is written to
// disk in the clear, and the account's messages are kept only sealed.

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

const OLD_OUTBOX_PREFIX = "orvalin.outbox.";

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
