// A group invitation from someone not added yet: it is answered once they are added, so
// the notice offers that add, and says so once the group was joined.

import { Isolated } from "../../presentation/Isolated";
import { type Invitation, invitationEnding } from "../../store/invitation";
import styles from "./Conversation.module.css";

export interface InvitationRowProps {
  invitation: Invitation;
  added: boolean;
  joined: boolean;
  onAdd: () => void;
}

export function InvitationRow({ invitation, added, joined, onAdd }: InvitationRowProps) {
  const { who, group } = invitation;
  return (
    <div className={styles.invitation} role="note" aria-label="Group invitation">
      <span>
        👥 <Isolated text={who} /> invited you to “<Isolated text={group} />”{invitationEnding(added, joined)}
      </span>
      {!added && (
        <button type="button" className={styles.noteAction} onClick={onAdd}>
          Add them and join
        </button>
      )}
    </div>
  );
}
