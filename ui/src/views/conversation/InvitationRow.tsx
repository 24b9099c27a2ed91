// A group invitation from someone not added yet: it is answered once they are added, so
// the notice offers that add, and says so once the group was joined.

import type { GroupView } from "../../client/types";
import { Isolated } from "../../presentation/Isolated";
import styles from "./Conversation.module.css";

const INVITATION = /^👥 (.+) invited you to “(.*)” — add them to join\.$/su;

export function invitationOf(text: string): { who: string; group: string } | null {
  const match = INVITATION.exec(text);
  return match ? { who: match[1] ?? "", group: match[2] ?? "" } : null;
}

// Whether a group of that name made by the inviter is open here.
export function joinedGroup(groups: Record<string, GroupView>, inviter: string, name: string): boolean {
  return Object.values(groups).some((g) => g.creator === inviter && g.name === name && !g.ended);
}

export interface InvitationRowProps {
  invitation: { who: string; group: string };
  added: boolean;
  joined: boolean;
  onAdd: () => void;
}

export function InvitationRow({ invitation, added, joined, onAdd }: InvitationRowProps) {
  const { who, group } = invitation;
  return (
    <div className={styles.invitation} role="note" aria-label="Group invitation">
      <span>
        👥 <Isolated text={who} /> invited you to “<Isolated text={group} />”
        {joined ? " — you joined it." : added ? " — added; you join once they answer." : " — add them to join."}
      </span>
      {!added && (
        <button type="button" className={styles.noteAction} onClick={onAdd}>
          Add them and join
        </button>
      )}
    </div>
  );
}
