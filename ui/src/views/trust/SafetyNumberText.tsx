// What stands where the safety number goes: the number, a reason why there is none yet
// with the one action that brings it, or the failure.

import { Isolated } from "../../presentation/Isolated";
import type { SafetyNumber } from "./useSafetyNumber";

export const SAFETY_TEXTS = {
  computing: "Computing…",
  failed: "Unavailable — the backend could not compute it for this contact.",
  addAction: "Add this contact",
} as const;

export function SafetyNumberText({ number }: { number: SafetyNumber }) {
  if (number === null) return <>{SAFETY_TEXTS.computing}</>;
  if (number.state === "shown") return <>{number.grouped}</>;
  if (number.state === "failed") return <>{SAFETY_TEXTS.failed}</>;
  return <>Not available yet</>;
}

// Under the number when no card is held for the peer, typically someone who wrote first and
// was not added back: the number is computed from the contact card one adds, so adding them
// is what makes it appear, the same on both sides.
export function NotAddedNote({ name, className }: { name: string; className?: string }) {
  return (
    <div className={className} role="note">
      You have not added <Isolated text={name} />, so this device holds no contact card to compute the number from.
      Add them and both sides show the same number.
    </div>
  );
}
