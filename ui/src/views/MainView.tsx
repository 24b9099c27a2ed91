// The whole user interface once a backend is known: title bar, app bar, rail, centre,
// inspector and the open panel, in a two-pane or a one-column mobile layout.

import { type FormEvent, type RefObject, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { createHttpClient, createNativeClient } from "../client/client";
import { useTipPlacement } from "../presentation/tips";
import { type Person, shortId } from "../store/display";
import { TEXTS } from "../store/store";
import { useMessaging } from "../store/useMessaging";
import { StartScreen } from "./add/StartScreen";
import { routeAdd } from "./add/submitAdd";
import { CONNECTION_PREFS_EVENT, type ConnectionPrefs, readConnectionPrefs } from "./connection/prefs";
import { ConversationView } from "./conversation/ConversationView";
import { ConversationSettingsDialog } from "./dialogs/ConversationSettingsDialog";
import { NewGroupDialog } from "./dialogs/NewGroupDialog";
import { InspectorDetails } from "./inspector/InspectorPanel";
import { type CopyTarget, Inspector } from "./main/Inspector";
import { MOBILE_BREAKPOINT, usePrefersDark, useWindowWidth } from "./main/hooks";
import styles from "./main/Main.module.css";
import { PanelRouter, type PanelKind, isPanelKind } from "./main/PanelRouter";
import { Rail, type RailTab } from "./main/Rail";
import { ErasedNotice, RestoredNotice } from "./recovery/restored";
import { InfoModal } from "./settings/InfoModal";
import { SettingsHub } from "./settings/SettingsHub";
import {
  type Profile,
  type ThemeChoice,
  initialsOf,
  readProfile,
  readTheme,
  storeProfile,
  storeTheme,
} from "./settings/storage";
import { TitleBar } from "./titlebar/TitleBar";
import { UpdateBar } from "./update/UpdateBar";
import barStyles from "./update/Update.module.css";

export interface MainViewProps {
  backendUrl: string;
  desktop: boolean;
}

type AddOrigin = "rail" | "start";

export type Modal =
  | { kind: "settings" }
  | { kind: "encryption" }
  | { kind: "conversation-settings" }
  | { kind: "new-group" }
  | { kind: PanelKind; focus?: "restore" }
  | { kind: "profile"; person: Person; id: string; self: boolean };

const COPY_MS = 1200;

// The "ⓘ" mark, drawn: the bundled fonts have no circled letters and not every system
// has a fallback font that does.
function InfoGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor">
      <circle cx="8" cy="8" r="6.5" strokeWidth="1.3" />
      <path d="M8 7.2v4" strokeWidth="1.6" strokeLinecap="round" />
      <circle cx="8" cy="4.9" r="0.9" fill="currentColor" stroke="none" />
    </svg>
  );
}

// The height an element takes, followed as it changes (0 while it shows nothing).
function useHeight(ref: RefObject<HTMLElement | null>): number {
  const [height, setHeight] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setHeight(el.getBoundingClientRect().height);
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return height;
}

function useConnectionPrefs(): ConnectionPrefs {
  const [prefs, setPrefs] = useState(readConnectionPrefs);
  useEffect(() => {
    const update = (e: Event) => {
      const detail = (e as CustomEvent<ConnectionPrefs | undefined>).detail;
      setPrefs(detail ?? readConnectionPrefs());
    };
    window.addEventListener(CONNECTION_PREFS_EVENT, update);
    return () => window.removeEventListener(CONNECTION_PREFS_EVENT, update);
  }, []);
  return prefs;
}

export function MainView({ backendUrl, desktop }: MainViewProps) {
  const client = useMemo(
    () => (desktop ? createNativeClient() : createHttpClient(backendUrl)),
    [desktop, backendUrl],
  );
  const { state, controller, peers, active, messages, composer, mePerson } = useMessaging(client);
  useTipPlacement();

  const [addText, setAddText] = useState("");
  // The one message of the last add, under the form it came from: a hint of this view's,
  // else the store's add error.
  const [addHint, setAddHint] = useState<{ text: string; from: AddOrigin } | null>(null);
  const [addFrom, setAddFrom] = useState<AddOrigin>("start");
  const prefs = useConnectionPrefs();
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState(false);
  const [tab, setTab] = useState<RailTab>("messages");
  const [desktopInspector, setDesktopInspector] = useState(true);
  const [mobileInspector, setMobileInspector] = useState(false);
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const [mobileView, setMobileView] = useState<"list" | "thread">("list");
  const [modal, setModal] = useState<Modal | null>(null);
  const [previewTrust, setPreviewTrust] = useState("trusted");
  const [previewAi, setPreviewAi] = useState("absent");
  const [theme, setThemeState] = useState<ThemeChoice>(readTheme);
  const [profile, setProfileState] = useState<Profile>(readProfile);

  const mobile = useWindowWidth() < MOBILE_BREAKPOINT;
  // An own invite link is answered on the start screen, which the narrow layout must show.
  const ownLinkRefused = state.addError === TEXTS.ownLink;
  useEffect(() => {
    if (mobile && ownLinkRefused) setMobileView("thread");
  }, [mobile, ownLinkRefused]);
  const prefersDark = usePrefersDark();
  const dark = theme === "dark" || (theme === "auto" && prefersDark);
  const query = search.trim().toLowerCase();
  const inspectorOpen = mobile ? mobileInspector : desktopInspector;

  const me = useMemo<Person>(() => {
    const name = profile.name.trim();
    const person: Person = {
      ...mePerson,
      name: name === "" ? mePerson.name : name,
      short: name === "" ? mePerson.short : initialsOf(name),
      hue: profile.hue,
    };
    if (profile.avatar !== undefined) person.avatar = profile.avatar;
    if (profile.color !== undefined) person.color = profile.color;
    return person;
  }, [mePerson, profile]);

  const setTheme = (choice: ThemeChoice) => {
    setThemeState(choice);
    storeTheme(choice);
  };

  const setProfile = (next: Profile) => {
    setProfileState(next);
    storeProfile(next);
  };

  const openPanel = useCallback((kind: string) => {
    if (kind === "settings" || kind === "encryption" || kind === "conversation-settings" || kind === "new-group")
      setModal({ kind });
    else if (isPanelKind(kind)) setModal({ kind });
  }, []);
  const openProfile = useCallback(
    (person: Person, id: string) => setModal({ kind: "profile", person, id, self: false }),
    [],
  );

  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);
  const copyWithConfirmation = (target: CopyTarget, text: string | null) => {
    if (!text) return;
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(target);
        copyTimer.current = setTimeout(() => setCopied(null), COPY_MS);
      },
      () => {},
    );
  };

  const submitAdd = (from: AddOrigin) => (e: FormEvent) => {
    e.preventDefault();
    const route = routeAdd(addText, prefs);
    if (route.kind === "none") return;
    const hint = (text: string) => setAddHint({ text, from });
    if (route.kind === "hint") {
      hint(route.hint);
      return;
    }
    setAddText("");
    setAddHint(null);
    setAddFrom(from);
    // The narrow layout shows the conversation once there is one; a failure stays in view
    // under the form it came from.
    const opened = () => {
      if (mobile && controller.getState().addError === null) setMobileView("thread");
    };
    const showFailure = (error: unknown) => hint(error instanceof Error ? error.message : String(error));
    if (route.kind === "link") void controller.addPeer(route.text).then(opened);
    else if (route.kind === "pairing") controller.addByPairing(route.text).then(opened, showFailure);
    else controller.addByUsername(route.text).then(opened, showFailure);
  };

  // Typing in either field clears a shown hint.
  const editAddText = (text: string) => {
    setAddText(text);
    setAddHint(null);
  };

  // A link the program was started with is answered where links are pasted.
  const storeAddFrom = state.addError === TEXTS.ownLink ? "start" : addFrom;
  const hintShown = addHint ?? (state.addError !== null ? { text: state.addError, from: storeAddFrom } : null);
  // On mobile the rail and the start screen never show together: the hint follows the view.
  const hintAt = (place: AddOrigin) => (hintShown !== null && (mobile || hintShown.from === place) ? hintShown.text : null);

  // The bars push the panes down rather than cover their headings.
  const barsTop = desktop ? 80 : 44;
  const bars = useRef<HTMLDivElement>(null);
  const barsHeight = useHeight(bars);
  const shellAttrs = {
    "data-mobile": mobile ? "true" : "false",
    "data-desktop-host": desktop ? "true" : "false",
    "data-mobile-view": mobileView,
    "data-inspector": inspectorOpen ? "open" : "closed",
  };
  const showInspector = active !== null && inspectorOpen;
  const activeConversation = active === null ? undefined : state.conversations.find((c) => c.peer === active.peer);
  const panelKind = modal !== null && isPanelKind(modal.kind) ? modal.kind : null;

  return (
    <div className="orvalin" data-theme={dark ? "dark" : "light"} data-chrome={desktop ? "titlebar" : undefined}>
      {desktop && (
        <TitleBar account={state.myUsername ? "@" + state.myUsername : state.accountId ? shortId(state.accountId) : ""} />
      )}
      <div
        className={styles.appBar}
        style={{ top: desktop ? 36 : 0 }}
        role="toolbar"
        aria-label="App controls"
      >
        <button
          type="button"
          className={styles.barButton}
          data-tip="Settings"
          aria-label="Settings"
          onClick={() => openPanel("settings")}
        >
          ⚙
        </button>
        <button
          type="button"
          className={styles.barButton}
          data-tip={dark ? "Light mode" : "Dark mode"}
          aria-label={dark ? "Switch to light mode" : "Switch to dark mode"}
          onClick={() => setTheme(dark ? "light" : "dark")}
        >
          {dark ? "☀" : "☾"}
        </button>
        <button
          type="button"
          className={inspectorOpen ? `${styles.barButton} ${styles.barOn}` : styles.barButton}
          data-tip="Inspector"
          aria-label={inspectorOpen ? "Hide inspector" : "Show inspector"}
          aria-pressed={inspectorOpen}
          onClick={() => (mobile ? setMobileInspector(!mobileInspector) : setDesktopInspector(!desktopInspector))}
        >
          <InfoGlyph />
        </button>
        {active !== null && (
          <button
            type="button"
            className={styles.barButton}
            data-tip="Conversation settings"
            aria-label="Conversation settings"
            onClick={() => openPanel("conversation-settings")}
          >
            💬
          </button>
        )}
      </div>
      <div className={barStyles.bars} style={{ top: barsTop }} ref={bars}>
        {desktop && <UpdateBar controller={controller} />}
        <RestoredNotice />
        {desktop && <ErasedNotice />}
      </div>
      <div className={styles.shell} style={{ top: barsTop + barsHeight }} {...shellAttrs}>
        <div className={styles.backdropLayer} aria-hidden="true" />
        {(!mobile || mobileView === "list") && (
          <Rail
            state={state}
            peers={peers}
            me={me}
            collapsed={collapsed && !mobile}
            setCollapsed={setCollapsed}
            tab={tab}
            setTab={setTab}
            search={search}
            setSearch={setSearch}
            query={query}
            addText={addText}
            setAddText={editAddText}
            addHint={hintAt("rail")}
            onAdd={submitAdd("rail")}
            prefs={prefs}
            onNewGroup={() => openPanel("new-group")}
            onOpen={(peer) => {
              controller.setActive(peer);
              if (mobile) setMobileView("thread");
            }}
            onShowStart={mobile ? () => setMobileView("thread") : undefined}
            onIdentity={() => {
              if (state.accountId !== null)
                setModal({ kind: "profile", person: me, id: state.accountId, self: true });
            }}
          />
        )}
        {(!mobile || mobileView === "thread") && (
          <main className={styles.centre}>
            {active !== null ? (
              <ConversationView
                state={state}
                controller={controller}
                active={active}
                messages={messages}
                composer={composer}
                me={me}
                query={query}
                mobile={mobile}
                openPanel={openPanel}
                openProfile={openProfile}
                onBack={() => setMobileView("list")}
              />
            ) : (
              <StartScreen
                accountId={state.accountId}
                error={hintShown === null ? state.error : hintAt("start")}
                busy={state.busy}
                status={state.status}
                replaced={state.replaced}
                hasPeers={peers.length > 0}
                loading={state.listLoading}
                peerCount={peers.length}
                peerInput={addText}
                setPeerInput={editAddText}
                onAdd={submitAdd("start")}
                onCopy={() => copyWithConfirmation("me", state.accountId)}
                copied={copied === "me"}
                onRestore={() => setModal({ kind: "recovery", focus: "restore" })}
                controller={controller}
                connPrefs={prefs}
                myUsername={state.myUsername}
                onBack={mobile ? () => setMobileView("list") : undefined}
              />
            )}
          </main>
        )}
        {showInspector && (
          <Inspector
            accountId={state.accountId}
            peer={active.peer}
            group={active.peer in state.groups}
            mobile={mobile}
            replaced={state.replaced}
            status={state.status}
            error={state.error}
            copied={copied}
            onCopy={copyWithConfirmation}
            onHide={() => setMobileInspector(false)}
          >
            <InspectorDetails
              state={state}
              peer={active.peer}
              messages={activeConversation?.messages ?? []}
              more={activeConversation?.more === true}
            />
          </Inspector>
        )}
      </div>
      {panelKind !== null && (
        <PanelRouter
          kind={panelKind}
          mobile={mobile}
          thread={composer}
          controller={controller}
          convState={state}
          active={active}
          preview={{ trust: previewTrust, setTrust: setPreviewTrust, ai: previewAi, setAi: setPreviewAi }}
          recoveryFocus={modal?.kind === "recovery" ? modal.focus : undefined}
          onClose={() => setModal(null)}
          openPanel={openPanel}
        />
      )}
      {modal?.kind === "settings" && (
        <SettingsHub
          mobile={mobile}
          onClose={() => setModal(null)}
          accountId={state.accountId}
          backendUrl={backendUrl}
          convCount={state.conversations.length}
          theme={theme}
          setTheme={setTheme}
          profile={profile}
          setProfile={setProfile}
          me={me}
          thread={composer}
          controller={controller}
          convState={state}
          active={active}
          openPanel={openPanel}
        />
      )}
      {(modal?.kind === "encryption" || modal?.kind === "profile") && (
        <InfoModal
          modal={modal}
          convCount={state.conversations.length}
          profile={profile}
          setProfile={setProfile}
          onClose={() => setModal(null)}
          contactVerified={modal.kind === "profile" && state.verified.includes(modal.id)}
          contactConnected={
            modal.kind === "profile" && state.conversations.some((c) => c.peer === modal.id && c.connected)
          }
        />
      )}
      {modal?.kind === "conversation-settings" && active !== null && (
        <ConversationSettingsDialog
          controller={controller}
          peer={active.peer}
          person={active.person}
          muted={state.muted.includes(active.peer)}
          blocked={state.blocked.includes(active.peer)}
          pinned={state.pinned.includes(active.peer)}
          onPin={(on) => void controller.setPinned(active.peer, on)}
          disappearingSecs={state.disappearing[active.peer] ?? 0}
          onClose={() => setModal(null)}
          group={state.groups[active.peer] ?? null}
          isCreator={state.accountId !== null && state.groups[active.peer]?.creator === state.accountId}
          contact={state.contacts.includes(active.peer)}
        />
      )}
      {modal?.kind === "new-group" && (
        <NewGroupDialog
          controller={controller}
          candidates={peers.filter((p) => !(p.peer in state.groups)).map((p) => ({ id: p.peer, name: p.person.name }))}
          onClose={() => setModal(null)}
          onCreated={() => {
            setModal(null);
            if (mobile) setMobileView("thread");
          }}
        />
      )}
    </div>
  );
}
