// A group invitation as the host files it: a notice of the account's own (never a received
// text), whose line is read back for the inviter's name and the group's.

import type { GroupView } from "../client/types";

export interface Invitation {
  who: string;
  group: string;
}

const INVITATION = /^👥 (.+) invited you to “(.*)” — add them to join\.$/su;

// The invitation of a message; only the account's own invitation notices have one.
export function invitationOf(m: { text: string; notice?: string | undefined }): Invitation | null {
  if (m.notice !== "invitation") return null;
  const match = INVITATION.exec(m.text);
  return match ? { who: match[1] ?? "", group: match[2] ?? "" } : null;
}

// Whether a group of that name made by the inviter is open here.
export function joinedGroup(groups: Record<string, GroupView>, inviter: string, name: string): boolean {
  return Object.values(groups).some((g) => g.creator === inviter && g.name === name && !g.ended);
}

// How the invitation's line ends, as far as it has come.
export function invitationEnding(added: boolean, joined: boolean): string {
  return joined ? " — you joined it." : added ? " — added; you join once they answer." : " — add them to join.";
}

export function invitationLine(invitation: Invitation, added: boolean, joined: boolean): string {
  return `👥 ${invitation.who} invited you to “${invitation.group}”${invitationEnding(added, joined)}`;
}
