// The modal of a profile (the own one or a contact's) and the encryption explainer.

import type { ReactNode } from "react";

import type { Person } from "../../store/display";
import { InfoRow } from "../main/InfoRow";
import { ModalWindow, SettingsCard } from "./ModalWindow";
import { CustomiseCard, DeviceCard, ModalField, ProfileHead, previewPerson } from "./ProfileEditor";
import { useCopied } from "./SettingsHub";
import styles from "./Settings.module.css";
import type { Profile } from "./storage";

export type InfoModalRecord =
  | { kind: "encryption" }
  | { kind: "settings" }
  | { kind: "profile"; person: Person; id: string; self: boolean };

export interface InfoModalProps {
  modal: InfoModalRecord;
  convCount: number;
  profile: Profile;
  setProfile: (profile: Profile) => void;
  onClose: () => void;
  // What the state says of a contact: in the verified set, and with a session.
  contactVerified?: boolean;
  contactConnected?: boolean;
}

function EncryptionExplainer() {
  return (
    <>
      <SettingsCard title="what protects your messages">
        <InfoRow k="who can read them" v="only you two" tone="ok" tip="End-to-end encrypted: messages are sealed on your device and can only be opened on the other person's — not the relay, not us." />
        <InfoRow k="quantum-safe" v="yes" tone="ok" tip="The handshake combines classical X25519 with post-quantum ML-KEM-768 — an attacker would have to break BOTH, so it stays private even against future quantum computers." />
      </SettingsCard>
      <SettingsCard title="how it stays safe over time">
        <InfoRow k="fresh key per message" v="yes" tone="ok" tip="A double ratchet gives every message its own key (forward secrecy), so a stolen key can't unlock your past messages." />
        <InfoRow k="heals if a device is hacked" v="yes" tone="ok" tip="If a device is compromised, the ratchet recovers so future messages become private again (post-compromise / break-in recovery)." />
        <InfoRow k="tamper-proof" v="yes" tone="ok" tip="Every message is encrypted AND authenticated (AEAD), so nobody can read it or quietly change it in transit." />
      </SettingsCard>
      <SettingsCard title="what the server can see">
        <InfoRow k="the server's job" v="just relays bytes" tip="The relay only stores and forwards sealed bytes — there's no separate message or file server." />
        <InfoRow k="server can read" v="nothing" tone="ok" tip="It only ever sees ciphertext — never your messages, names, or files." />
        <InfoRow k="how people find you" v="verifiable directory" tip="Usernames live in a key-transparency directory with self-authenticating entries, so the server can't quietly swap in a fake key for someone." />
      </SettingsCard>
      <p className={styles.note}>
        In plain terms: every message is locked on your device so only the person you&apos;re messaging can open it,
        each message gets its own key, and the relay only ever moves sealed bytes it can&apos;t read. Hover any line
        for the detail.
      </p>
    </>
  );
}

export function InfoModal(props: InfoModalProps) {
  const { modal, convCount, profile, setProfile, onClose, contactVerified = false, contactConnected = false } = props;
  const [copied, copy] = useCopied();
  let title = "Settings";
  let body: ReactNode = null;
  if (modal.kind === "encryption") {
    title = "Encryption";
    body = <EncryptionExplainer />;
  } else if (modal.kind === "profile") {
    title = modal.self ? "Your profile" : "Profile";
    const person = modal.self ? previewPerson(modal.person, profile) : modal.person;
    body = (
      <>
        {modal.self ? (
          <ProfileHead person={person} name={profile.name.trim() || "You"} tag={profile.status.trim() || "your identity"} />
        ) : (
          <ProfileHead person={person} name={person.name} tag={contactVerified ? "verified contact" : "contact"} />
        )}
        <ModalField label="Account id" value={modal.id} onCopy={() => copy(modal.id)} copied={copied} />
        {modal.self ? (
          <>
            <CustomiseCard profile={profile} setProfile={setProfile} person={modal.person} />
            <DeviceCard convCount={convCount} />
            <p className={styles.note}>
              Your profile is saved on this device and shown in your app. Sharing your name with contacts is coming —
              for now, share your account id so they can reach you.
            </p>
          </>
        ) : (
          <>
            <SettingsCard title="contact">
              <InfoRow k="card" v={contactVerified ? "verified" : "not verified"} tone={contactVerified ? "ok" : undefined} />
              <InfoRow k="source" v="directory" />
              <InfoRow
                k="session"
                v={contactConnected ? "connected" : "not connected yet"}
                tone={contactConnected ? "ok" : undefined}
              />
            </SettingsCard>
            <p className={styles.note}>
              This contact&apos;s card was fetched from the directory and verified against their account id — the relay
              can&apos;t substitute or forge it.
            </p>
          </>
        )}
      </>
    );
  }
  return (
    <ModalWindow title={title} className={`${styles.window} ${styles.narrow}`} onClose={onClose}>
      <div className={styles.modalBody}>{body}</div>
    </ModalWindow>
  );
}
