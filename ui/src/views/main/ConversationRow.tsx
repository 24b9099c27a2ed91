import { Avatar } from "../../presentation/Avatar";
import { Isolated } from "../../presentation/Isolated";
import type { PeerItem } from "../../store/useMessaging";
import styles from "./Main.module.css";

export interface ConversationRowProps {
  p: PeerItem;
  active: boolean;
  onClick: () => void;
  collapsed: boolean;
  contactMode: boolean;
}

export function rowSubline(p: PeerItem, contactMode: boolean): string {
  if (contactMode) return p.connected ? "connected" : "not connected yet";
  if (p.lastText !== "") return p.lastText;
  return p.connected ? "no messages yet" : "incoming";
}

export function ConversationRow({ p, active, onClick, collapsed, contactMode }: ConversationRowProps) {
  return (
    <button
      type="button"
      className={active ? `${styles.convRow} ${styles.activeRow}` : styles.convRow}
      aria-current={active ? "true" : undefined}
      onClick={onClick}
      data-tip={collapsed ? p.person.name : undefined}
      data-peer={p.peer}
    >
      <Avatar person={p.person} size={30} />
      {!collapsed && (
        <span className={styles.rowText}>
          <span className={styles.rowName}>
            {p.pinned && <span title="Pinned conversation">📌 </span>}
            <Isolated text={p.person.name} />
          </span>
          <span className={`${styles.rowSub} mono`}>
            <Isolated text={rowSubline(p, contactMode)} />
          </span>
        </span>
      )}
      {p.unread > 0 && (
        <span className={styles.badge} aria-label={`${p.unread} unread`}>
          {p.unread}
        </span>
      )}
    </button>
  );
}
