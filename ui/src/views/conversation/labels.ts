import type { SeqRange } from "../../client/types";
import type { DisplayMessage } from "../../store/display";

export function deliveryLabel(status: DisplayMessage["status"] | string | undefined): string {
  if (status === "sending") return "… sending";
  if (status === "failed") return "✕ not sent";
  if (status === "read") return "✓✓ read";
  if (status === "delivered") return "✓ delivered";
  return "● sent";
}

export function timerLabel(seconds: number | null | undefined): string {
  if (!seconds) return "off";
  if (seconds < 3600) return `${Math.round(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)}h`;
  return `${Math.round(seconds / 86400)}d`;
}

export function matchLine(count: number): string {
  return `${count === 1 ? "1 match" : `${count} matches`} in this conversation`;
}

export function memberLine(members: number, pending: number, ended: boolean): string {
  let line = `${members} ${members === 1 ? "member" : "members"}`;
  if (pending > 0) line += ` (+${pending} invited)`;
  return line + (ended ? " · closed" : " · end-to-end encrypted");
}

// A notice of the account: marked so by the host. A group line without a sender is one
// too, also one stored before the mark: every text a member sends names its sender.
export function isAccountNotice(m: DisplayMessage, group: boolean): boolean {
  return m.notice !== undefined || (group && m.kind === "incoming" && !m.fromId && m.text.startsWith("👥"));
}

export const UNREADABLE_LINE = "Some earlier messages cannot be read now.";

// Where the window says that messages cannot be read now: before the first message after
// each stretch that cannot be read, once the window reaches below the stretch or holds the
// conversation's first message; `end` when such a stretch follows every message shown.
// `seqs` are those of the logged messages shown, ascending.
export function unreadableLines(
  seqs: readonly number[],
  ranges: readonly SeqRange[],
  more: boolean,
): { before: Set<number>; end: boolean } {
  const before = new Set<number>();
  let end = false;
  for (const range of ranges) {
    if (more && !((seqs[0] ?? Infinity) < range.first)) continue;
    const next = seqs.find((seq) => seq > range.last);
    if (next === undefined) end = true;
    else before.add(next);
  }
  return { before, end };
}
