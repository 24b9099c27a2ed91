// The left column: brand, search, the add box, new group, the list and the identity card.

import type { FormEvent } from "react";

import { Avatar } from "../../presentation/Avatar";
import { Isolated } from "../../presentation/Isolated";
import { type Person, compactId } from "../../store/display";
import type { MessagingState } from "../../store/store";
import type { PeerItem } from "../../store/useMessaging";
import { anyAddMethod, railAddPlaceholders } from "../add/submitAdd";
import type { ConnectionPrefs } from "../connection/prefs";
import { useFittingPlaceholder } from "../fittingPlaceholder";
import { AppLogo } from "../titlebar/AppLogo";
import { ConversationRow } from "./ConversationRow";
import styles from "./Main.module.css";
import { StatusDot } from "./StatusDot";

// Said in place of the empty list while start-up reads it.
export const LOADING_TEXT = "Loading conversations…";

export type RailTab = "messages" | "contacts";

export const APP_VERSION = "v0.1.43";

export interface RailProps {
  state: MessagingState;
  peers: PeerItem[];
  me: Person;
  collapsed: boolean;
  setCollapsed: (collapsed: boolean) => void;
  tab: RailTab;
  setTab: (tab: RailTab) => void;
  search: string;
  setSearch: (text: string) => void;
  query: string;
  addText: string;
  setAddText: (text: string) => void;
  addHint: string | null;
  onAdd: (e: FormEvent) => void;
  prefs: ConnectionPrefs;
  onNewGroup: () => void;
  onOpen: (peer: string) => void;
  onIdentity: () => void;
  // The narrow layout's way to the start screen (own id, invite link, pairing code) while
  // there is no one in the list yet.
  onShowStart?: () => void;
}

// The rows of the current tab: every conversation on the messages tab (by name or any
// message text), the people alone on the contacts tab (by name, sorted).
export function railList(
  peers: PeerItem[],
  conversations: MessagingState["conversations"],
  groups: MessagingState["groups"],
  tab: RailTab,
  query: string,
): PeerItem[] {
  if (tab === "contacts")
    return peers
      .filter((p) => !(p.peer in groups))
      .filter((p) => query === "" || p.person.name.toLowerCase().includes(query))
      .sort((a, b) => a.person.name.localeCompare(b.person.name));
  if (query === "") return peers;
  return peers.filter((p) => {
    if (p.person.name.toLowerCase().includes(query)) return true;
    const c = conversations.find((x) => x.peer === p.peer);
    return c !== undefined && c.messages.some((m) => m.text.toLowerCase().includes(query));
  });
}

export function Rail(props: RailProps) {
  const { state, collapsed, tab, prefs } = props;
  const list = railList(props.peers, state.conversations, state.groups, tab, props.query);
  const unready = state.busy || state.status !== "ready";
  const contacts = tab === "contacts";
  const [addField, addPlaceholder] = useFittingPlaceholder(railAddPlaceholders(prefs));
  return (
    <nav className={collapsed ? `${styles.rail} ${styles.collapsed}` : styles.rail} aria-label="Conversations">
      <div className={styles.railHead}>
        <AppLogo size={46} className={styles.railLogo} />
        {!collapsed && (
          <div className={styles.wordmark}>
            <span className={`${styles.brandName} display`}>Orvalin</span>
            <span className={`${styles.version} mono`}>{APP_VERSION}</span>
          </div>
        )}
        <button
          type="button"
          className={styles.iconButton}
          aria-label={collapsed ? "Expand conversation list" : "Collapse conversation list"}
          data-tip={collapsed ? "Expand" : "Collapse"}
          aria-expanded={!collapsed}
          onClick={() => props.setCollapsed(!collapsed)}
        >
          {collapsed ? "›" : "‹"}
        </button>
      </div>
      {!collapsed && (
        <>
          <label className={styles.search}>
            <span aria-hidden="true">⌕</span>
            <input
              placeholder={contacts ? "Search contacts" : "Search messages"}
              aria-label={contacts ? "Search contacts" : "Search messages (names and text)"}
              value={props.search}
              onChange={(e) => props.setSearch(e.target.value)}
            />
          </label>
          {anyAddMethod(prefs) ? (
            <form className={styles.addForm} onSubmit={props.onAdd}>
              <input
                ref={addField}
                className={styles.addField}
                placeholder={addPlaceholder}
                aria-label="Add someone using a connection method you've enabled in Settings"
                autoComplete="off"
                spellCheck={false}
                value={props.addText}
                onChange={(e) => props.setAddText(e.target.value)}
              />
              <button type="submit" className={styles.addButton} disabled={unready}>
                Add
              </button>
            </form>
          ) : (
            <p className={styles.allOff}>All connect methods are off. Turn one on in Settings → Connections.</p>
          )}
          {props.addHint !== null && (
            <p className={styles.hint} role="status">
              {props.addHint}
            </p>
          )}
          <button
            type="button"
            className={styles.newGroup}
            disabled={unready}
            aria-label="Create a new group from existing contacts"
            data-tip="Group up existing contacts"
            onClick={props.onNewGroup}
          >
            + New group
          </button>
        </>
      )}
      <div className={styles.tabs} role="tablist" aria-label="Rail view">
        {(["messages", "contacts"] as const).map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            className={tab === t ? `${styles.tab} ${styles.tabOn}` : styles.tab}
            onClick={() => props.setTab(t)}
          >
            {t === "messages" ? "Messages" : "Contacts"}
          </button>
        ))}
      </div>
      {!collapsed && <div className={`${styles.listHeading} mono`}>{contacts ? "contacts" : "conversations"}</div>}
      <div className={styles.list}>
        {list.length === 0 ? (
          !collapsed && (
            <>
              <p className={styles.listEmpty}>
                {props.peers.length === 0
                  ? contacts
                    ? "No contacts yet."
                    : props.state.listLoading
                      ? LOADING_TEXT
                      : "No conversations yet."
                  : "No matches."}
              </p>
              {props.peers.length === 0 && props.onShowStart && (
                <button type="button" className={styles.showStart} onClick={props.onShowStart}>
                  Your id, invite link and pairing code ›
                </button>
              )}
            </>
          )
        ) : (
          list.map((p) => (
            <ConversationRow
              key={p.peer}
              p={p}
              active={p.peer === state.activePeer}
              onClick={() => props.onOpen(p.peer)}
              collapsed={collapsed}
              contactMode={contacts}
            />
          ))
        )}
      </div>
      <button type="button" className={styles.identity} data-tip="Your profile" onClick={props.onIdentity}>
        <Avatar person={props.me} size={28} />
        {!collapsed && (
          <span className={styles.identityText}>
            <span className={styles.rowName}>
              <Isolated text={props.me.name} />
            </span>
            <span className={`${styles.rowSub} mono`}>
              {state.accountId ? compactId(state.accountId) : "loading…"}
              {state.myUsername && <span title="Your claimed username"> @{state.myUsername}</span>}
            </span>
          </span>
        )}
        <StatusDot status={state.status} />
        {!collapsed && <span aria-hidden="true">›</span>}
      </button>
    </nav>
  );
}
