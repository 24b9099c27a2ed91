// The grouped safety number of one conversation, asked again whenever the conversation
// changes; an answer for an earlier conversation, or after the view closed, is dropped.

import { useEffect, useState } from "react";

import type { MessagingStore } from "../../store/store";

export type SafetyNumber = { peer: string; grouped: string | null } | null;

export function useSafetyNumber(controller: MessagingStore, peer: string | null): SafetyNumber {
  const [answer, setAnswer] = useState<SafetyNumber>(null);
  useEffect(() => {
    if (peer === null) return;
    let current = true;
    controller.safetyNumber(peer).then(
      (n) => {
        if (current) setAnswer({ peer, grouped: n?.grouped ?? null });
      },
      () => {
        if (current) setAnswer({ peer, grouped: null });
      },
    );
    return () => {
      current = false;
    };
  }, [controller, peer]);
  // An answer for another conversation counts as none yet.
  return answer !== null && answer.peer === peer ? answer : null;
}
