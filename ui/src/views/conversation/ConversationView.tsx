// The open conversation: header, the data strip, the message list and the composer.

import { useVirtualizer } from "@tanstack/react-virtual";
import { type ReactNode, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { REPLACED_TEXT } from "../../client/errors";
import type { GroupView } from "../../client/types";
import { Avatar } from "../../presentation/Avatar";
import { Isolated } from "../../presentation/Isolated";
import { sameDay } from "../../presentation/time";
import { type DisplayMessage, type Person, senderPerson } from "../../store/display";
import { keepingCount, keepingMap } from "../../store/keep";
import type { MessagingState, MessagingStore } from "../../store/store";
import type { ComposerModel } from "../../store/useMessaging";
import { Composer } from "../composer/Composer";
import { StatusDot } from "../main/StatusDot";
import { type FileLoader, PictureUrls, PictureUrlsContext } from "./AttachmentView";
import styles from "./Conversation.module.css";
import { DataStrip } from "./DataStrip";
import { invitationOf, joinedGroup } from "../../store/invitation";
import { InvitationRow } from "./InvitationRow";
import { UNREADABLE_LINE, isAccountNotice, matchLine, memberLine, unreadableLines } from "./labels";
import { DayDivider, MessageRow, NoticeRow } from "./MessageRow";

export interface ConversationViewProps {
  state: MessagingState;
  controller: MessagingStore;
  active: { peer: string; person: Person };
  messages: DisplayMessage[];
  composer: ComposerModel;
  me: Person;
  query: string;
  mobile: boolean;
  openPanel: (kind: string) => void;
  openProfile: (person: Person, id: string) => void;
  onBack: () => void;
}

export interface ThreadItem {
  m: DisplayMessage;
  divider: boolean;
  notice: boolean;
  sender: Person | null;
  showSender: boolean;
  highlight: boolean;
}

// The row of `messages[i]`; it depends on the message before it as well.
function threadItem(
  messages: readonly DisplayMessage[],
  i: number,
  group: boolean,
  aliases: Record<string, string>,
  query: string,
): ThreadItem {
  const m = messages[i] as DisplayMessage;
  const prev = i > 0 ? messages[i - 1] : undefined;
  const sender = group && m.kind === "incoming" && m.fromId ? senderPerson(m.fromId, aliases) : null;
  return {
    m,
    divider: prev === undefined || !sameDay(prev.ts, m.ts),
    notice: isAccountNotice(m, group),
    sender,
    showSender: sender !== null && prev?.fromId !== m.fromId,
    highlight: query !== "" && m.text.toLowerCase().includes(query),
  };
}

export function threadItems(
  messages: DisplayMessage[],
  group: boolean,
  aliases: Record<string, string>,
  query: string,
): ThreadItem[] {
  return messages.map((_, i) => threadItem(messages, i, group, aliases, query));
}

// Longer threads draw only the rows near the viewport.
export const VIRTUAL_FROM = 200;
const ESTIMATED_ROW_PX = 64;

const seen = () => document.hasFocus() && document.visibilityState !== "hidden";

const NO_LINES = { before: new Set<number>(), end: false };

// A direct conversation is read when it is shown in a focused window: on opening, on every
// focus, and whenever a message arrives while it is shown.
function useReadMarking(controller: MessagingStore, peer: string, group: boolean, newestIncoming: number) {
  useEffect(() => {
    if (!group && seen()) void controller.markRead(peer);
  }, [controller, peer, group, newestIncoming]);
  useEffect(() => {
    if (group) return;
    const onFocus = () => void controller.markRead(peer);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [controller, peer, group]);
}

function newestIncomingId(messages: readonly DisplayMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.kind === "incoming") return messages[i]?.id ?? 0;
  return 0;
}

export function ConversationView(props: ConversationViewProps) {
  const { state, controller, active, messages, composer, me, query, mobile, openPanel } = props;
  const group: GroupView | undefined = state.groups[active.peer];
  const isGroup = group !== undefined;
  const blocked = !isGroup && state.blocked.includes(active.peer);
  useReadMarking(controller, active.peer, isGroup, newestIncomingId(messages));

  // A reload makes only the rows of the messages it changed.
  const [rows] = useState(() => keepingMap(threadItem, true));
  const items = useMemo(
    () => rows(messages, isGroup, state.aliases, query),
    [rows, messages, isGroup, state.aliases, query],
  );
  // Counted again over the rows a reload made, not over the whole thread at every render.
  const [countMatches] = useState(() => keepingCount((i: ThreadItem) => i.highlight));
  const matches = useMemo(() => (query === "" ? 0 : countMatches(items)), [countMatches, items, query]);
  // Older pages are read as the reader reaches the top.
  const shown = state.conversations.find((c) => c.peer === active.peer);
  const more = shown?.more === true;
  // Messages that cannot be read now are said where they would be; the thread is walked
  // only while there are such.
  const unreadable = shown?.unreadable;
  const lines = useMemo(
    () =>
      unreadable === undefined
        ? NO_LINES
        : unreadableLines(
            messages.flatMap((m) => (m.id >= 0 ? [m.id] : [])),
            unreadable,
            more,
          ),
    [messages, unreadable, more],
  );
  const peer = active.peer;
  const onTop = useMemo(() => (more ? () => void controller.loadOlder(peer) : undefined), [more, controller, peer]);
  const openConversationProfile = () =>
    isGroup ? openPanel("group") : props.openProfile(active.person, active.peer);

  // Rows already there when the conversation opened stand still; later ones rise in.
  const opened = useRef({ peer: "", lastId: 0 });
  if (opened.current.peer !== active.peer)
    opened.current = { peer: active.peer, lastId: messages[messages.length - 1]?.id ?? 0 };
  const lastAtOpen = opened.current.lastId;

  const added = state.contacts.includes(active.peer);
  const invitation = (m: DisplayMessage) => (isGroup ? null : invitationOf(m));
  const last = items[items.length - 1];
  const renderItem = (item: ThreadItem, invited = invitation(item.m)) => (
    <>
      {lines.before.has(item.m.id) && <NoticeRow text={UNREADABLE_LINE} highlight={false} />}
      {item.divider && <DayDivider ts={item.m.ts} />}
      {invited ? (
        <InvitationRow
          invitation={invited}
          added={added}
          joined={joinedGroup(state.groups, active.peer, invited.group)}
          onAdd={() => void controller.addPeer(active.peer)}
        />
      ) : item.notice ? (
        <NoticeRow text={item.m.text} highlight={item.highlight} />
      ) : (
        <MessageRow
          m={item.m}
          me={me}
          peer={active.person}
          sender={item.sender}
          showSender={item.showSender}
          highlight={item.highlight}
          rise={item.m.id > lastAtOpen || item.m.local !== undefined}
          onProfile={item.sender === null ? openConversationProfile : undefined}
          onRetry={composer.retry}
          onEdit={composer.edit}
        />
      )}
      {item === last && lines.end && <NoticeRow text={UNREADABLE_LINE} highlight={false} />}
    </>
  );

  return (
    <section className={styles.view} aria-label="Conversation">
      <header className={styles.head}>
        {mobile && (
          <button type="button" className={styles.back} aria-label="Back to conversations" onClick={props.onBack}>
            ‹
          </button>
        )}
        <Avatar person={active.person} size={32} onClick={openConversationProfile} />
        <div className={styles.headText}>
          <h2 className={`${styles.title} display`}>
            🔒 <Isolated text={active.person.name} />
            {!isGroup && state.verified.includes(active.peer) && (
              <span className={styles.verified} title="You compared safety numbers for this contact">
                ✓ verified
              </span>
            )}
          </h2>
          <div className={`${styles.metaLine} mono`}>
            {group ? (
              <button
                type="button"
                className={styles.members}
                title="Group members"
                aria-label="Show group members"
                onClick={() => openPanel("group")}
              >
                {memberLine(group.members.length, group.pending.length, group.ended)}
              </button>
            ) : (
              "direct · end-to-end encrypted"
            )}
          </div>
        </div>
        <StatusDot status={state.status} />
      </header>
      <DataStrip
        onClick={() => openPanel(isGroup ? "group" : "encryption")}
        outbound={state.activeDecisions?.outbound ?? null}
        group={isGroup}
        blocked={blocked}
        replaced={state.replaced}
      />
      {matches > 0 && <div className={`${styles.matches} mono`}>{matchLine(matches)}</div>}
      {state.error !== null && !(state.replaced && state.error === REPLACED_TEXT) && (
        <div role="alert" className={styles.error}>
          {state.error}
        </div>
      )}
      <PictureScope key={active.peer} load={controller.fetchFile}>
        {items.length === 0 ? (
          <div className={styles.list}>
            {lines.end ? (
              <NoticeRow text={UNREADABLE_LINE} highlight={false} />
            ) : (
              <p className={styles.empty}>No messages yet — say hello. This thread is sealed end-to-end.</p>
            )}
          </div>
        ) : items.length >= VIRTUAL_FROM ? (
          <VirtualList key={active.peer} items={items} render={renderItem} onTop={onTop} />
        ) : (
          <PlainList key={active.peer} items={items} render={renderItem} onTop={onTop} />
        )}
      </PictureScope>
      {state.replaced ? (
        <div role="note" className={styles.closedNote}>
          {REPLACED_TEXT}
        </div>
      ) : group?.ended ? (
        <div role="note" className={styles.closedNote}>
          This group was closed by its creator — sending is disabled.
        </div>
      ) : blocked ? (
        <div role="note" className={styles.closedNote}>
          You blocked this contact: nothing you write reaches them, and what they send is dropped.{" "}
          <button type="button" className={styles.noteAction} onClick={() => void controller.unblock(active.peer)}>
            Unblock
          </button>
        </div>
      ) : (
        <Composer
          thread={composer}
          mobile={mobile}
          onOpenPanel={openPanel}
          onAttach={({ name, mime, dataB64 }) => controller.sendAttachment(name, mime, dataB64, active.peer)}
        />
      )}
    </section>
  );
}

// The pictures of one conversation: their object URLs live as long as it is shown.
function PictureScope({ children, load }: { children: ReactNode; load: FileLoader }) {
  const [pictures] = useState(() => new PictureUrls(load));
  useEffect(() => {
    pictures.keep();
    return () => pictures.release();
  }, [pictures]);
  return <PictureUrlsContext.Provider value={pictures}>{children}</PictureUrlsContext.Provider>;
}

interface ListProps {
  items: ThreadItem[];
  render: (item: ThreadItem) => ReactNode;
  // Asks for the page before the first item; unset when there is none.
  onTop?: (() => void) | undefined;
}

// How near the top the reader is when the page before is asked for.
const NEAR_TOP_PX = 300;

// The button before the first row that reads the page before it.
function EarlierButton({ onTop }: { onTop: (() => void) | undefined }) {
  if (onTop === undefined) return null;
  return (
    <div className={styles.earlier}>
      <button type="button" className={styles.earlierButton} onClick={onTop}>
        Show earlier messages
      </button>
    </div>
  );
}

type Box = React.RefObject<HTMLDivElement | null>;

// The newest of one's own messages: a new one is followed wherever the reader was.
function newestOwn(items: readonly ThreadItem[]): number | null {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]?.m.kind === "outgoing") return items[i]?.m.id ?? null;
  return null;
}

// Opens at the newest message, follows one's own sends always and anything new while the
// reader is at the bottom; a reader scrolled up into the history stays where they are.
function useStickToBottom(
  items: readonly ThreadItem[],
  scrollToEnd: () => void,
  list: Box,
  content: Box,
  onTop?: () => void,
) {
  const atBottom = useRef(true);
  const lastTop = useRef(0);
  // A page read back goes in above the rows the reader looks at, which stay where they are;
  // a window that does not fill the list asks for the page before at once.
  const firstId = items[0]?.m.id;
  const shownFirst = useRef(firstId);
  const lastHeight = useRef(0);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (firstId !== shownFirst.current && !atBottom.current) el.scrollTop += el.scrollHeight - lastHeight.current;
    shownFirst.current = firstId;
    lastHeight.current = el.scrollHeight;
    if (onTop && el.scrollHeight <= el.clientHeight) onTop();
  });
  const count = items.length;
  const own = newestOwn(items);
  useLayoutEffect(() => {
    atBottom.current = true;
    scrollToEnd();
  }, [own, scrollToEnd]);
  useLayoutEffect(() => {
    if (atBottom.current) scrollToEnd();
  }, [count, scrollToEnd]);
  // A banner or a taller composer shrinks the list, and a picture grows its row when it
  // decodes: a reader at the bottom keeps the newest message in view instead of having it
  // pushed out below. (The list has no scroll anchoring, which would move it and so make
  // the reader look scrolled up.)
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (atBottom.current) scrollToEnd();
    });
    observer.observe(el);
    if (content.current) observer.observe(content.current);
    return () => observer.disconnect();
  }, [list, content, scrollToEnd]);
  // Only the reader moving up leaves the bottom: a scroll event of the list's own following
  // can arrive after a picture has grown the rows again, and must not count as that.
  return () => {
    const el = list.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
    if (near) atBottom.current = true;
    else if (el.scrollTop < lastTop.current - 1) atBottom.current = false;
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
    if (onTop && !atBottom.current && el.scrollTop < NEAR_TOP_PX) onTop();
  };
}

function PlainList({ items, render, onTop }: ListProps) {
  const list = useRef<HTMLDivElement>(null);
  const scrollToEnd = useMemo(
    () => () => {
      const el = list.current;
      if (el) el.scrollTop = el.scrollHeight;
    },
    [],
  );
  const content = useRef<HTMLDivElement>(null);
  const onScroll = useStickToBottom(items, scrollToEnd, list, content, onTop);
  return (
    <div className={styles.list} ref={list} onScroll={onScroll} role="log" aria-label="Messages">
      <div ref={content}>
        <EarlierButton onTop={onTop} />
        {items.map((item) => (
          <div key={item.m.id}>{render(item)}</div>
        ))}
      </div>
    </div>
  );
}

function VirtualList({ items, render, onTop }: ListProps) {
  const list = useRef<HTMLDivElement>(null);
  // A new key function makes the virtualiser lay out every row again, so it changes with
  // the rows alone, not with every change of the state; measured sizes are kept by key.
  const itemKey = useMemo(() => (i: number) => items[i]?.m.id ?? i, [items]);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => list.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    overscan: 8,
    getItemKey: itemKey,
    // The first frame already shows the newest rows instead of the oldest.
    initialOffset: () => items.length * ESTIMATED_ROW_PX,
  });
  const scrollToEnd = useMemo(
    () => () => {
      const el = list.current;
      if (el) el.scrollTop = el.scrollHeight;
    },
    [],
  );
  const content = useRef<HTMLDivElement>(null);
  const onScroll = useStickToBottom(items, scrollToEnd, list, content, onTop);
  return (
    <div className={styles.list} ref={list} onScroll={onScroll} role="log" aria-label="Messages">
      <EarlierButton onTop={onTop} />
      <div ref={content} style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
        {virtualizer.getVirtualItems().map((row) => {
          const item = items[row.index];
          if (!item) return null;
          return (
            <div
              key={row.key}
              data-index={row.index}
              ref={virtualizer.measureElement}
              style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${row.start}px)` }}
            >
              {render(item)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
