// Binds one store to the main view: starts it, runs the receive loop, takes deep links
// (inside the host) and derives what the views draw.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import { isDesktopHost } from "../client/bridge";
import type { ChatMessage, MessagingClient, PlatformDecisionView } from "../client/types";
import { subscribeDeepLinks } from "../links/deepLinks";
import {
  type DisplayMessage,
  type Person,
  mePerson,
  pendingDecisionView,
  personFor,
  toDisplayMessage,
  toPendingMessage,
} from "./display";
import { invitationLine, invitationOf, joinedGroup } from "./invitation";
import { keepingMap } from "./keep";
import { startBrowserLoop, startDesktopLoop } from "./receiveLoop";
import type { OutgoingText } from "./outbox";
import { type MessagingState, type MessagingStore, createMessagingStore, textTooLong } from "./store";

export interface PeerItem {
  peer: string;
  person: Person;
  unread: number;
  connected: boolean;
  lastText: string;
  count: number;
  pinned: boolean;
}

export interface ComposerModel {
  messages: DisplayMessage[];
  draft: string;
  setDraft(text: string): void;
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
  pendingTofu: null;
  acceptTofu(): void;
  cancelTofu(): void;
  retryGap(): void;
  retryingGap: false;
  send(text?: string): void;
  draftMentionsAi: false;
  // Why the last Enter did not send the draft (it stays in the composer), or null.
  refusal: string | null;
  // What the newest of the open conversation's own texts came to, while it is not plainly sent.
  outcome: "sending" | "failed" | null;
  retry(key: number): void;
  // A failed text back into the composer, to be changed and sent again.
  edit(key: number): void;
}

export interface Messaging {
  state: MessagingState;
  controller: MessagingStore;
  peers: PeerItem[];
  active: { peer: string; person: Person } | null;
  messages: DisplayMessage[];
  composer: ComposerModel;
  mePerson: Person;
}

const nothing = () => {};

// The list's line of a conversation's newest message; an invitation says how far it came.
function lastLine(
  state: Pick<MessagingState, "groups" | "contacts">,
  peer: string,
  last: ChatMessage | undefined,
): string {
  if (!last) return "";
  const invitation = peer in state.groups ? null : invitationOf(last);
  if (!invitation) return last.text;
  const joined = joinedGroup(state.groups, peer, invitation.group);
  return invitationLine(invitation, state.contacts.includes(peer), joined);
}

export function peerItems(
  state: Pick<MessagingState, "conversations" | "aliases" | "groups" | "pinned" | "contacts">,
): PeerItem[] {
  const items = state.conversations.map((c): PeerItem => {
    const last = c.messages[c.messages.length - 1];
    return {
      peer: c.peer,
      person: personFor(c.peer, state.aliases[c.peer], state.groups[c.peer]?.name),
      unread: c.unread,
      connected: c.connected,
      lastText: lastLine(state, c.peer, last),
      count: c.messages.length,
      pinned: state.pinned.includes(c.peer),
    };
  });
  // Array.prototype.sort is stable: pinned first, otherwise the order of first appearance.
  return items.sort((a, b) => Number(b.pinned) - Number(a.pinned));
}

export function useMessaging(client: MessagingClient): Messaging {
  // Built once, from the first client given; later clients are ignored.
  const [first] = useState(() => ({ client, store: createMessagingStore(client) }));
  const store = first.store;
  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  const [draft, setDraftText] = useState("");
  const [refusal, setRefusal] = useState<string | null>(null);
  const started = useRef(false);

  useEffect(() => {
    if (!started.current) {
      started.current = true;
      void store.start();
    }
    const desktop = isDesktopHost();
    const stopLoop = desktop
      ? startDesktopLoop({ poll: store.poll, waitForDelivery: first.client.waitForDelivery })
      : startBrowserLoop({ poll: store.poll });
    const stopLinks = desktop ? subscribeDeepLinks((id) => void store.addFromLink(id)) : nothing;
    return () => {
      stopLoop();
      stopLinks();
    };
  }, [first, store]);

  const { conversations, activePeer, aliases, groups, pinned, contacts, activeDecisions, outgoing } = state;
  const peers = useMemo(
    () => peerItems({ conversations, aliases, groups, pinned, contacts }),
    [conversations, aliases, groups, pinned, contacts],
  );
  const activeConversation = useMemo(
    () => conversations.find((c) => c.peer === activePeer) ?? null,
    [conversations, activePeer],
  );
  const active = useMemo(
    () =>
      activeConversation
        ? {
            peer: activeConversation.peer,
            person: personFor(
              activeConversation.peer,
              aliases[activeConversation.peer],
              groups[activeConversation.peer]?.name,
            ),
          }
        : null,
    [activeConversation, aliases, groups],
  );
  // Display records of the records a reload kept are kept as well.
  const [display] = useState(() =>
    keepingMap((list: readonly ChatMessage[], i: number) => toDisplayMessage(list[i] as ChatMessage)),
  );
  const history = activeConversation?.messages;
  const [pendingRow] = useState(() => {
    const made = new WeakMap<OutgoingText, DisplayMessage>();
    return (o: OutgoingText) => {
      const kept = made.get(o);
      if (kept) return kept;
      const row = toPendingMessage(o);
      made.set(o, row);
      return row;
    };
  });
  const queued = useMemo(() => outgoing.filter((o) => o.peer === activePeer), [outgoing, activePeer]);
  const logged = useMemo(() => (history ? display(history) : []), [display, history]);
  const messages = useMemo(
    () => (queued.length === 0 ? logged : [...logged, ...queued.map(pendingRow)]),
    [logged, queued, pendingRow],
  );
  const newest = queued[queued.length - 1];
  const outcome = newest === undefined || newest.state === "sent" ? null : newest.state === "failed" || newest.state === "held" ? "failed" : "sending";
  const composer = useMemo<ComposerModel>(
    () => ({
      messages,
      draft,
      setDraft(text: string) {
        setDraftText(text);
        setRefusal(null);
      },
      bootstrapView: activeDecisions?.bootstrap ?? pendingDecisionView,
      outboundView: activeDecisions?.outbound ?? pendingDecisionView,
      receiveView: activeDecisions?.receive ?? pendingDecisionView,
      pendingTofu: null,
      acceptTofu: nothing,
      cancelTofu: nothing,
      retryGap: nothing,
      retryingGap: false,
      draftMentionsAi: false,
      refusal,
      outcome,
      send(text?: string) {
        const typed = (text ?? draft).trim();
        if (typed === "" || activePeer === null) return;
        // Refused texts stay in the composer; a queued one is kept by the store until the
        // host has taken it, so the composer is free for the next at once.
        const refused = textTooLong(typed, activePeer in groups);
        setRefusal(refused);
        if (refused !== null) return;
        if (text === undefined) setDraftText("");
        void store.send(typed);
      },
      retry: (key: number) => store.retry(key),
      edit(key: number) {
        const entry = outgoing.find((o) => o.key === key);
        if (!entry) return;
        store.discard(key);
        setDraftText((now) => (now.trim() === "" ? entry.text : entry.text + "\n" + now));
        setRefusal(null);
      },
    }),
    [messages, draft, activeDecisions, store, refusal, outcome, activePeer, groups, outgoing],
  );

  return { state, controller: store, peers, active, messages, composer, mePerson };
}
