import { MessagingError } from "./errors";
import type { DecisionViews, PlatformDecisionView } from "./types";

// The ten flags in the order they are checked.
export const DECISION_FLAGS = [
  "accepted",
  "can_open_message_ui",
  "can_start_sync",
  "can_send",
  "can_receive",
  "can_persist_ciphertext",
  "requires_sync",
  "requires_recovery",
  "requires_client_retry",
  "requires_user_action",
] as const;

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function validateDecisionView(view: unknown, name: string): PlatformDecisionView {
  const where = `decisions.${name}`;
  if (!isObject(view)) throw new MessagingError(`${where}: not an object`);
  for (const flag of DECISION_FLAGS)
    if (typeof view[flag] !== "boolean")
      throw new MessagingError(`${where}.${flag}: not a boolean`);
  if (typeof view.source !== "string") throw new MessagingError(`${where}.source: not a string`);
  if (typeof view.reason_label !== "string")
    throw new MessagingError(`${where}.reason_label: not a string`);
  if (typeof view.reason_code !== "number" || !Number.isFinite(view.reason_code))
    throw new MessagingError(`${where}.reason_code: not a finite number`);
  return view as PlatformDecisionView;
}

export function validateDecisions(value: unknown): DecisionViews {
  if (!isObject(value)) throw new MessagingError("decisions: not an object");
  return {
    bootstrap: validateDecisionView(value.bootstrap, "bootstrap"),
    outbound: validateDecisionView(value.outbound, "outbound"),
    receive: validateDecisionView(value.receive, "receive"),
  };
}
