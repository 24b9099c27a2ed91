// The one "Settings" window: a searchable list of sections on the left and the chosen
// section on the right, most of them the app's own panels shown inline.

import { type ReactNode, useEffect, useRef, useState } from "react";

import { IN_PROCESS_BACKEND_LABEL, isDesktopHost } from "../../client/bridge";
import { EmbeddedPanelContext } from "../../presentation";
import type { Person } from "../../store/display";
import type { MessagingState, MessagingStore } from "../../store/store";
import type { ComposerModel } from "../../store/useMessaging";
import { InfoRow } from "../main/InfoRow";
import { type PanelKind, PanelRouter } from "../main/PanelRouter";
import { ModalWindow, SettingsCard } from "./ModalWindow";
import { ProfileEditor, ThemeIcon } from "./ProfileEditor";
import { type SectionId, matchSections, sectionAfterSearch } from "./profile";
import styles from "./Settings.module.css";
import type { Profile, ThemeChoice } from "./storage";

export const COPY_MS = 1200;

export interface SettingsHubProps {
  mobile: boolean;
  onClose: () => void;
  accountId: string | null;
  backendUrl: string;
  convCount: number;
  theme: ThemeChoice;
  setTheme: (choice: ThemeChoice) => void;
  profile: Profile;
  setProfile: (profile: Profile) => void;
  me: Person;
  thread: ComposerModel;
  controller: MessagingStore;
  convState: MessagingState;
  active: { peer: string; person: Person } | null;
  openPanel: (kind: string) => void;
}

const THEMES: { choice: ThemeChoice; label: string }[] = [
  { choice: "light", label: "Light" },
  { choice: "dark", label: "Dark" },
  { choice: "auto", label: "Auto" },
];

// Copies a text and reports "copied" for a moment; a failed copy shows nothing.
export function useCopied(): [boolean, (text: string | null) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = (text: string | null) => {
    if (!text) return;
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPY_MS);
      },
      () => {},
    );
  };
  return [copied, copy];
}

export function SettingsHub(props: SettingsHubProps) {
  const { mobile, onClose, accountId, convCount, theme, setTheme, profile, setProfile } = props;
  const [section, setSection] = useState<SectionId>("profile");
  const [search, setSearch] = useState("");
  const [copied, copy] = useCopied();
  const desktop = isDesktopHost();
  const matches = matchSections(search);
  const backendLabel = desktop ? IN_PROCESS_BACKEND_LABEL : "loopback shim";

  const panel = (kind: PanelKind) => (
    <EmbeddedPanelContext.Provider value={true}>
      <PanelRouter
        kind={kind}
        mobile={mobile}
        thread={props.thread}
        controller={props.controller}
        convState={props.convState}
        active={props.active}
        onClose={onClose}
        openPanel={props.openPanel}
      />
    </EmbeddedPanelContext.Provider>
  );
  const divider = <hr className={styles.divider} />;

  const content: Record<SectionId, () => ReactNode> = {
    profile: () => (
      <ProfileEditor
        profile={profile}
        setProfile={setProfile}
        person={props.me}
        accountId={accountId}
        convCount={convCount}
        onCopyId={() => copy(accountId)}
        copied={copied}
      />
    ),
    appearance: () => (
      <SettingsCard title="appearance">
        <div className={styles.themes} role="radiogroup" aria-label="Theme">
          {THEMES.map((t) => (
            <button
              key={t.choice}
              type="button"
              role="radio"
              aria-checked={theme === t.choice}
              className={styles.theme}
              onClick={() => setTheme(t.choice)}
            >
              <ThemeIcon choice={t.choice} />
              {t.label}
            </button>
          ))}
        </div>
        <p className={styles.note}>Auto follows your system setting.</p>
      </SettingsCard>
    ),
    privacy: () => (
      <>
        {panel("trust")}
        {divider}
        {panel("policy")}
        {divider}
        <SettingsCard title="encryption">
          <InfoRow k="key agreement" v="X25519 + ML-KEM-768" tone="irid" />
          <InfoRow k="messages" v="double ratchet · FS" tone="ok" />
          <button type="button" className={styles.button} onClick={() => props.openPanel("encryption")}>
            Encryption details
          </button>
        </SettingsCard>
      </>
    ),
    notifications: () => panel("notifications"),
    ai: () => panel("ai"),
    account: () => (
      <>
        <SettingsCard title="this device">
          <InfoRow k="backend" v={backendLabel} />
          <InfoRow k="conversations" v={String(convCount)} />
        </SettingsCard>
        {panel("recovery")}
        {divider}
        {panel("attachments")}
      </>
    ),
    connections: () => panel("connection"),
    updates: () => panel("updates"),
    about: () => (
      <>
        <SettingsCard title="this build">
          <InfoRow k="app" v="Orvalin" />
          <InfoRow k="backend" v={desktop ? IN_PROCESS_BACKEND_LABEL : props.backendUrl} />
        </SettingsCard>
        {panel("onboarding")}
      </>
    ),
  };

  return (
    <ModalWindow title="Settings" className={mobile ? `${styles.window} ${styles.mobile}` : styles.window} onClose={onClose}>
        <div className={styles.columns}>
          <nav className={styles.nav} aria-label="Settings sections">
            <label className={styles.search}>
              <span aria-hidden="true">⌕</span>
              <input
                placeholder="Search settings"
                aria-label="Search settings"
                value={search}
                onChange={(e) => {
                  setSearch(e.target.value);
                  setSection((current) => sectionAfterSearch(current, e.target.value));
                }}
              />
            </label>
            {matches.length === 0 ? (
              <p className={styles.noMatch}>No settings match “{search.trim()}”.</p>
            ) : (
              <ul className={styles.sections}>
                {matches.map((s) => (
                  <li key={s.id}>
                    <button
                      type="button"
                      className={styles.sectionButton}
                      aria-current={s.id === section ? "page" : undefined}
                      onClick={() => setSection(s.id)}
                    >
                      {s.label}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </nav>
          <div className={styles.content}>{content[section]()}</div>
        </div>
    </ModalWindow>
  );
}
