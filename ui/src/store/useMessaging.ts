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
} from "./display";
import { keepingMap } from "./keep";
import { startBrowserLoop, startDesktopLoop } from "./receiveLoop";
import { type MessagingState, type MessagingStore, createMessagingStore } from "./store";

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

export function peerItems(
  state: Pick<MessagingState, "conversations" | "aliases" | "groups" | "pinned">,
): PeerItem[] {
  const items = state.conversations.map((c): PeerItem => {
    const last = c.messages[c.messages.length - 1];
    return {
      peer: c.peer,
      person: personFor(c.peer, state.aliases[c.peer], state.groups[c.peer]?.name),
      unread: c.unread,
      connected: c.connected,
      lastText: last ? last.text : "",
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
  const [draft, setDraft] = useState("");
  // The text of the send the host has not answered yet.
  const sending = useRef<string | null>(null);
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

  const { conversations, activePeer, aliases, groups, pinned, activeDecisions } = state;
  const peers = useMemo(
    () => peerItems({ conversations, aliases, groups, pinned }),
    [conversations, aliases, groups, pinned],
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
  const messages = useMemo(() => (history ? display(history) : []), [display, history]);
  const composer = useMemo<ComposerModel>(
    () => ({
      messages,
      draft,
      setDraft,
      bootstrapView: activeDecisions?.bootstrap ?? pendingDecisionView,
      outboundView: activeDecisions?.outbound ?? pendingDecisionView,
      receiveView: activeDecisions?.receive ?? pendingDecisionView,
      pendingTofu: null,
      acceptTofu: nothing,
      cancelTofu: nothing,
      retryGap: nothing,
      retryingGap: false,
      draftMentionsAi: false,
      send(text?: string) {
        const typed = text ?? draft;
        if (typed.trim() === "" || sending.current !== null) return;
        sending.current = typed;
        // The text stays in the composer until the host has taken it, so a crash or a
        // failure loses nothing; what was typed after it stays as well.
        void store.send(typed).then((taken) => {
          sending.current = null;
          if (taken) setDraft((now) => (now.startsWith(typed) ? now.slice(typed.length).trimStart() : now));
        });
      },
    }),
    [messages, draft, activeDecisions, store],
  );

  return { state, controller: store, peers, active, messages, composer, mePerson };
}
