// The local profile: picture, display name, status and avatar colour. It lives on this
// device only and is never sent to anyone.

import { useRef } from "react";

import { Avatar } from "../../presentation";
import type { Person } from "../../store/display";
import { InfoRow } from "../main/InfoRow";
import { SettingsCard } from "./ModalWindow";
import { HUE_PALETTE, hueToHex, resizeAvatar } from "./profile";
import styles from "./Settings.module.css";
import { type Profile, type ThemeChoice, initialsOf } from "./storage";

export const NAME_MAX = 40;
export const STATUS_MAX = 80;

// The own person as the profile views draw it.
export function previewPerson(person: Person, profile: Profile): Person {
  const name = profile.name.trim();
  const preview: Person = { ...person, name: name || "You", short: name ? initialsOf(name) : "Y", hue: profile.hue };
  delete preview.avatar;
  delete preview.color;
  if (profile.avatar !== undefined) preview.avatar = profile.avatar;
  if (profile.color !== undefined) preview.color = profile.color;
  return preview;
}

export function ModalField(props: { label: string; value: string | null; onCopy: () => void; copied: boolean }) {
  return (
    <button type="button" className={styles.modalField} data-tip="Copy" onClick={props.onCopy}>
      <span className={`${styles.fieldLabel} mono`}>{props.label}</span>
      <span className={`${styles.fieldValue} mono`}>{props.copied ? "copied ✓" : (props.value ?? "…")}</span>
    </button>
  );
}

export function ThemeIcon({ choice }: { choice: ThemeChoice }) {
  return (
    <svg width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      {choice === "light" && (
        <>
          <circle cx="11" cy="11" r="3.5" />
          {[0, 45, 90, 135, 180, 225, 270, 315].map((a) => (
            <line key={a} x1="11" y1="3" x2="11" y2="5" transform={`rotate(${a} 11 11)`} strokeLinecap="round" />
          ))}
        </>
      )}
      {choice === "dark" && <path d="M15.5 14.5A6.5 6.5 0 0 1 8 4.2a6.5 6.5 0 1 0 7.5 10.3Z" strokeLinejoin="round" />}
      {choice === "auto" && (
        <>
          <circle cx="11" cy="11" r="7" />
          <path d="M11 4a7 7 0 0 1 0 14Z" fill="currentColor" />
        </>
      )}
    </svg>
  );
}

export function ProfileHead(props: { person: Person; name: string; tag: string }) {
  return (
    <div className={styles.profileHead}>
      <Avatar person={props.person} size={54} />
      <div className={styles.profileText}>
        <div className={styles.profileName}>{props.name}</div>
        <div className={styles.profileTag}>{props.tag}</div>
      </div>
    </div>
  );
}

// The card "customise your profile", shared by the editor and the own profile's modal.
export function CustomiseCard({ profile, setProfile, person }: { profile: Profile; setProfile: (p: Profile) => void; person: Person }) {
  const picker = useRef<HTMLInputElement | null>(null);
  const preview = previewPerson(person, profile);
  const withoutColour = (p: Profile): Profile => {
    const next = { ...p };
    delete next.color;
    return next;
  };
  const withoutAvatar = (p: Profile): Profile => {
    const next = { ...p };
    delete next.avatar;
    return next;
  };
  const custom = profile.color;

  return (
    <SettingsCard title="customise your profile">
      <div className={styles.profileRow}>
        <span className={`${styles.rowKey} mono`}>profile picture</span>
        <Avatar person={preview} size={48} />
        <button type="button" className={styles.button} onClick={() => picker.current?.click()}>
          {profile.avatar !== undefined ? "Change photo" : "Upload photo"}
        </button>
        {profile.avatar !== undefined && (
          <button type="button" className={styles.button} onClick={() => setProfile(withoutAvatar(profile))}>
            Remove
          </button>
        )}
        <input
          ref={picker}
          type="file"
          accept="image/*"
          hidden
          aria-label="Profile picture file"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (file === undefined) return;
            void resizeAvatar(file).then((avatar) => {
              if (avatar !== null) setProfile({ ...profile, avatar });
            });
          }}
        />
      </div>
      <label className={styles.profileRow}>
        <span className={`${styles.rowKey} mono`}>display name</span>
        <input
          className={styles.input}
          maxLength={NAME_MAX}
          placeholder="Your name"
          value={profile.name}
          onChange={(e) => setProfile({ ...profile, name: e.target.value })}
        />
      </label>
      <label className={styles.profileRow}>
        <span className={`${styles.rowKey} mono`}>status</span>
        <input
          className={styles.input}
          maxLength={STATUS_MAX}
          placeholder="What's your status?"
          value={profile.status}
          onChange={(e) => setProfile({ ...profile, status: e.target.value })}
        />
      </label>
      <div className={styles.profileRow}>
        <span className={`${styles.rowKey} mono`}>avatar colour</span>
        <div className={styles.swatches}>
          {HUE_PALETTE.map((hue) => (
            <button
              key={hue}
              type="button"
              className={styles.swatch}
              style={{ background: `hsl(${hue} 68% 55%)` }}
              aria-label={`avatar colour ${hue}`}
              aria-pressed={profile.hue === hue && custom === undefined}
              onClick={() => setProfile({ ...withoutColour(profile), hue })}
            />
          ))}
          <label
            className={styles.swatch}
            data-tip="Custom colour"
            data-selected={custom !== undefined}
            style={{ background: custom ?? `hsl(${profile.hue} 68% 55%)` }}
          >
            +
            <input
              type="color"
              className={styles.colour}
              aria-label="Custom avatar colour"
              value={custom ?? hueToHex(profile.hue)}
              onChange={(e) => setProfile({ ...profile, color: e.target.value })}
            />
          </label>
        </div>
      </div>
    </SettingsCard>
  );
}

export function DeviceCard({ convCount }: { convCount: number }) {
  return (
    <SettingsCard title="this device">
      <InfoRow k="keys" v="on device only" tone="ok" />
      <InfoRow k="conversations" v={String(convCount)} />
    </SettingsCard>
  );
}

export interface ProfileEditorProps {
  profile: Profile;
  setProfile: (profile: Profile) => void;
  person: Person;
  accountId: string | null;
  convCount: number;
  onCopyId: () => void;
  copied: boolean;
}

export function ProfileEditor({ profile, setProfile, person, accountId, convCount, onCopyId, copied }: ProfileEditorProps) {
  return (
    <>
      <ProfileHead
        person={previewPerson(person, profile)}
        name={profile.name.trim() || "You"}
        tag={profile.status.trim() || "your identity"}
      />
      <ModalField label="Account id" value={accountId} onCopy={onCopyId} copied={copied} />
      <CustomiseCard profile={profile} setProfile={setProfile} person={person} />
      <DeviceCard convCount={convCount} />
    </>
  );
}
