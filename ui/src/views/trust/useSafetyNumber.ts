// The grouped safety number of one conversation, asked again whenever the conversation
// changes or its contact card comes or goes; an answer for an earlier conversation, or
// after the view closed, is dropped.

import { useEffect, useState } from "react";

import type { MessagingStore } from "../../store/store";

// "not-added": no contact card is held for the peer (they added this account, not the other
// way round), so there is nothing to compute the number from yet. "failed": a card is held
// and the number still could not be computed.
export type SafetyNumber =
  | { peer: string; state: "shown"; grouped: string }
  | { peer: string; state: "not-added" | "failed"; grouped: null }
  | null;

export function useSafetyNumber(controller: MessagingStore, peer: string | null, contact: boolean): SafetyNumber {
  const [answer, setAnswer] = useState<{ peer: string; contact: boolean; grouped: string | null } | null>(null);
  useEffect(() => {
    if (peer === null) return;
    let current = true;
    const take = (grouped: string | null) => {
      if (current) setAnswer({ peer, contact, grouped });
    };
    controller.safetyNumber(peer).then(
      (n) => take(n?.grouped ?? null),
      () => take(null),
    );
    return () => {
      current = false;
    };
  }, [controller, peer, contact]);
  // An answer for another conversation, or from before the card came or went, counts as none yet.
  if (answer === null || answer.peer !== peer || answer.contact !== contact) return null;
  if (answer.grouped !== null) return { peer, state: "shown", grouped: answer.grouped };
  return { peer, state: contact ? "failed" : "not-added", grouped: null };
}
