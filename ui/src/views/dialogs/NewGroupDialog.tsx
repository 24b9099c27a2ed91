// A new group from people already added: a name and up to 15 members.

import { useState } from "react";

import type { MessagingStore } from "../../store/store";
import { Dialog, DialogSection } from "./Dialog";
import styles from "./Dialogs.module.css";

export const GROUP_NAME_MAX_LENGTH = 48;
export const GROUP_MEMBER_LIMIT = 15;

export interface NewGroupDialogProps {
  controller: MessagingStore;
  candidates: { id: string; name: string }[];
  onClose: () => void;
  onCreated: () => void;
}

export function NewGroupDialog({ controller, candidates, onClose, onCreated }: NewGroupDialogProps) {
  const [name, setName] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const full = picked.length >= GROUP_MEMBER_LIMIT;
  const ready = !creating && name.trim() !== "" && picked.length > 0;

  const toggle = (id: string) =>
    setPicked((list) =>
      list.includes(id) ? list.filter((x) => x !== id) : list.length >= GROUP_MEMBER_LIMIT ? list : [...list, id],
    );

  const create = async () => {
    if (!ready) return;
    setCreating(true);
    setError(null);
    try {
      await controller.createGroup(name.trim(), picked);
      onCreated();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      setCreating(false);
    }
  };

  return (
    <Dialog label="New group" title="New group" onClose={onClose}>
      <DialogSection label="Group name">
        <input
          className={styles.field}
          maxLength={GROUP_NAME_MAX_LENGTH}
          placeholder="e.g. weekend plans"
          aria-label="Group name"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </DialogSection>
      <DialogSection label="Members" aside={`${picked.length}/${GROUP_MEMBER_LIMIT}`}>
        {candidates.length === 0 ? (
          <div className={styles.note}>
            No 1:1 conversations yet. Groups are built from people you already added — connect with a contact first.
          </div>
        ) : (
          <div className={styles.candidates}>
            {candidates.map((c) => {
              const on = picked.includes(c.id);
              const disabled = creating || (full && !on);
              return (
                <label key={c.id} className={styles.candidate} data-disabled={full && !on}>
                  <input type="checkbox" checked={on} disabled={disabled} onChange={() => toggle(c.id)} />
                  <span className={styles.candidateName}>{c.name}</span>
                </label>
              );
            })}
          </div>
        )}
        <div className={styles.note}>
          Members must already be contacts. Invitations are end-to-end encrypted; people join when their app responds
          (they may be offline).
        </div>
      </DialogSection>
      {error !== null && (
        <div role="alert" className={styles.alert}>
          {error}
        </div>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} disabled={creating} onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className={`${styles.button} ${styles.primary}`}
          disabled={!ready}
          onClick={() => void create()}
        >
          {creating ? "Creating…" : "Create group"}
        </button>
      </div>
    </Dialog>
  );
}
