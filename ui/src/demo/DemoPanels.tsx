// Panels that exist only in the demo: settings as a map of the other panels, a sync
// mock-up, and the people of the demo room.

import { useEffect, useState } from "react";

import { Avatar } from "../presentation/Avatar";
import { PanelFrame } from "../presentation/PanelFrame";
import {
  DeviceRow,
  GhostButton,
  KeyValueRow,
  NavRow,
  PanelSection,
  PrimaryButton,
  ProgressBar,
  ScopeTile,
  SegmentedControl,
  SharedRoomRow,
  TileGrid,
} from "../presentation/blocks";
import { DEMO_PEOPLE, toneVar } from "../presentation/glossary";
import styles from "./Demo.module.css";
import { demoPerson } from "./DemoThread";
import type { DemoTheme } from "./ScenarioControls";
import type { AiMode, TrustMode } from "./simulator";

interface Frame {
  mobile: boolean;
  onClose: () => void;
}

// One click that does two things in order, such as closing this panel and opening another.
const inTurn = (first: () => void, second: () => void) => () => {
  first();
  second();
};

export interface DemoSettingsPanelProps extends Frame {
  dark: boolean;
  theme: DemoTheme;
  setTheme: (theme: DemoTheme) => void;
  onOpenProfile: (id: string) => void;
  onOpenNotifications: () => void;
  onOpenRecovery: () => void;
  onOpenTrust: () => void;
  onOpenEncryption: () => void;
  onOpenAttachments: () => void;
  onOpenGroup: () => void;
  onOpenPolicy: () => void;
  onOpenUpdates: () => void;
  onOpenOnboarding: () => void;
}

export function DemoSettingsPanel(p: DemoSettingsPanelProps) {
  return (
    <PanelFrame mobile={p.mobile} onClose={p.onClose} eyebrow="Orvalin" title="Settings" footer={<GhostButton label="Done" onClick={p.onClose} />}>
      <button type="button" className={styles.peopleRow} onClick={() => p.onOpenProfile("me")}>
        <Avatar person={demoPerson("me")} size={40} />
        <span className={styles.peopleText}>
          <strong style={{ fontSize: 14 }}>You</strong>
          <span style={{ fontSize: 11, color: "var(--ov-muted)" }}>device a1f3 / 3 devices / trusted</span>
        </span>
        <span aria-hidden="true">&gt;</span>
      </button>
      <PanelSection kicker="Appearance">
        <SegmentedControl
          label="Theme"
          value={p.theme}
          onChange={p.setTheme}
          options={[
            { value: "light", label: "Light" },
            { value: "dark", label: "Dark" },
            { value: "auto", label: "Auto", sub: `device / ${p.dark ? "dark" : "light"}` },
          ]}
        />
      </PanelSection>
      <PanelSection kicker="Security">
        <NavRow label="Verify devices" sub="Compare safety numbers and review the device list." onClick={p.onOpenTrust} />
        <NavRow label="Encryption" sub="What protects this room, and what does not." onClick={p.onOpenEncryption} divider />
        <NavRow label="Recovery" sub="Recovery phrase / designated contacts." onClick={p.onOpenRecovery} divider />
        <NavRow label="Room safety" sub="Membership, epoch rotation, and AI revoke state." onClick={p.onOpenGroup} divider />
        <NavRow
          label="Policy explanation"
          sub="Which attested policies decide each gate, and why they decided as they did now."
          onClick={p.onOpenPolicy}
          divider
        />
      </PanelSection>
      <PanelSection kicker="Notifications">
        <NavRow label="Lock-screen previews" sub="Previews / sound / AI alerts." onClick={p.onOpenNotifications} />
      </PanelSection>
      <PanelSection kicker="Files and releases">
        <NavRow label="Encrypted attachments" sub="Stage files and review relay-visible metadata." onClick={p.onOpenAttachments} />
        <NavRow label="Signed updates" sub="Manual downloads, checksums, and auto-update status." onClick={p.onOpenUpdates} divider />
        <NavRow label="Launch checklist" sub="The quick setup pass for a new device or room." onClick={p.onOpenOnboarding} divider />
      </PanelSection>
      <PanelSection kicker="About">
        <KeyValueRow k="Build" v="orvalin 0.1.12 / client 2026.06.06" />
        <KeyValueRow k="Core" v="orvalin-core 0.1.12 / binding 0.1.12" />
        <KeyValueRow k="Audit" v="Key Transparency log / live" />
        <KeyValueRow k="Region" v="eu-west / scoped to org" />
      </PanelSection>
    </PanelFrame>
  );
}

export const SYNC_ROOMS = [
  { id: "core", name: "orvalin-core", start: 12, speed: 1.4, note: "8 messages behind" },
  { id: "sec", name: "security-review", start: 4, speed: 1.1, note: "23 messages behind" },
  { id: "eng", name: "eng-leads", start: 0, speed: 0.9, note: "142 messages behind" },
  { id: "ai", name: "ai-policy", start: 32, speed: 1.6, note: "2 messages behind" },
] as const;
export const SYNC_STEP_MS = 280;
export const SYNC_DONE_MS = 600;

export function SyncProgressMockPanel({ mobile, onClose, onComplete }: Frame & { onComplete: () => void }) {
  const [values, setValues] = useState<number[]>(() => SYNC_ROOMS.map((r) => r.start));
  const done = values.every((v) => v >= 100);
  useEffect(() => {
    if (done) {
      const timer = setTimeout(onComplete, SYNC_DONE_MS);
      return () => clearTimeout(timer);
    }
    const timer = setInterval(
      () => setValues((vs) => vs.map((v, i) => (v >= 100 ? v : Math.min(100, v + (SYNC_ROOMS[i]?.speed ?? 1) * (Math.random() * 6 + 1))))),
      SYNC_STEP_MS,
    );
    return () => clearInterval(timer);
  }, [done, onComplete]);
  const total = Math.round(values.reduce((a, b) => a + b, 0) / values.length);
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Sync"
      title={done ? "Sync complete" : "Finishing sync"}
      footer={
        <>
          <GhostButton label="Continue in background" onClick={onClose} />
          {done && (
            <PrimaryButton label="Open Orvalin" onClick={inTurn(onComplete, onClose)} />
          )}
        </>
      }
    >
      <p>
        Catching up missed messages and replay checkpoints for each room. The message UI stays closed until the bootstrap gate accepts — no stale
        timelines.
      </p>
      <ProgressBar value={total} label={`Total · ${SYNC_ROOMS.length} rooms`} />
      <div style={{ height: 16 }} />
      <PanelSection kicker="Per-room progress">
        {SYNC_ROOMS.map((room, i) => {
          const v = values[i] ?? 0;
          const roomDone = v >= 100;
          return (
            <div key={room.id} className={styles.syncRoom}>
              <div className={styles.syncHead}>
                <span>
                  <strong># {room.name}</strong>
                  <span className={styles.syncNote}>{roomDone ? "caught up" : `${Math.round(v)}% · ${room.note}`}</span>
                </span>
                {roomDone && <span style={{ color: "var(--ov-ok)" }}>✓</span>}
              </div>
              <div className={styles.syncTrack}>
                <div className={styles.syncFill} style={{ width: `${v}%`, background: toneVar(roomDone ? "ok" : "warn") }} />
              </div>
            </div>
          );
        })}
      </PanelSection>
    </PanelFrame>
  );
}

const isContact = (id: string) => id !== "me" && DEMO_PEOPLE[id]?.isAi !== true;

export interface PeoplePanelProps extends Frame {
  trust: TrustMode;
  ai: AiMode;
  onOpenTrust: () => void;
  onOpenProfile: (id: string) => void;
}

function roleOf(id: string, trust: TrustMode, ai: AiMode): { text: string; tone?: string; irid?: boolean } {
  if (id === "me") return { text: "admin · this device" };
  if (id === "mira") return { text: "verified · iPhone + MacBook" };
  if (id === "teo") return trust === "unverified" ? { text: "verified · 1 device pending", tone: "warn" } : { text: "verified · 2 devices" };
  return ai === "granted" ? { text: "AI · scoped read-only", irid: true } : { text: `AI · ${ai}` };
}

const DEVICES: Record<string, { count: number; age: string }> = {
  me: { count: 3, age: "412d ago" },
  mira: { count: 2, age: "218d ago" },
  teo: { count: 2, age: "96d ago" },
  ai: { count: 0, age: "1d ago" },
};

export function PeoplePanel({ mobile, onClose, trust, ai, onOpenTrust, onOpenProfile }: PeoplePanelProps) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Participants"
      title="People in orvalin-core"
      footer={
        <>
          <GhostButton label="Close" onClick={onClose} />
          <PrimaryButton label="Verify devices" onClick={inTurn(onClose, onOpenTrust)} />
        </>
      }
    >
      {["me", "mira", "teo", "ai"].map((id) => {
        const person = demoPerson(id);
        const role = roleOf(id, trust, ai);
        const devices = DEVICES[id] ?? { count: 0, age: "" };
        const tone = role.tone !== undefined ? toneVar(role.tone) : undefined;
        return (
          <button key={id} type="button" className={styles.peopleRow} onClick={() => onOpenProfile(id)}>
            <Avatar person={person} size={32} />
            <span className={styles.peopleText}>
              {person.name}
              <span className={role.irid ? `${styles.peopleRole} iris-text` : styles.peopleRole} style={tone ? { color: tone } : undefined}>
                {role.text}
              </span>
            </span>
            <span className={`${styles.peopleSide} mono`}>
              <span style={tone ? { color: tone } : undefined}>
                {devices.count === 0 ? "—" : `${devices.count} device${devices.count > 1 ? "s" : ""}`}
              </span>
              <br />
              added {devices.age}
            </span>
            <span aria-hidden="true">›</span>
          </button>
        );
      })}
    </PanelFrame>
  );
}

export interface ProfilePanelProps extends Frame {
  who: string;
  trust: TrustMode;
  ai: AiMode;
  onOpenTrust: () => void;
  onOpenAi: () => void;
  onOpenNotifications: () => void;
}

function heroOf(who: string, trust: TrustMode, ai: AiMode): [label: string, sub: string, tone: string] {
  if (who === "me") return ["This device", "device a1f3 · trusted", "ok"];
  if (DEMO_PEOPLE[who]?.isAi === true) {
    if (ai === "granted") return ["Scoped grant active", "24h · read-only", "ok"];
    if (ai === "revoked") return ["Access revoked", "no current grant", "bad"];
    if (ai === "expired") return ["Grant expired", "request a new one", "muted"];
    return ["No grant", "@ai mentions held", "muted"];
  }
  if (who === "teo" && trust === "unverified") return ["New device", "first-use verification pending", "warn"];
  return ["Verified", "safety number matched", "ok"];
}

export function ProfilePanel({ mobile, onClose, who, trust, ai, onOpenTrust, onOpenAi, onOpenNotifications }: ProfilePanelProps) {
  const person = DEMO_PEOPLE[who];
  if (person === undefined || !Object.hasOwn(DEMO_PEOPLE, who)) return null;
  const isAi = person.isAi === true;
  const [label, sub, tone] = heroOf(who, trust, ai);
  const then = (open: () => void) => inTurn(onClose, open);
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow={who === "me" ? "Your profile" : isAi ? "AI participant" : "Profile"}
      title={who === "me" ? "You" : person.name}
      footer={
        <>
          <GhostButton label="Close" onClick={onClose} />
          {who === "me" && <GhostButton danger label="Sign out this device" onClick={onClose} />}
          {isContact(who) && <PrimaryButton label="Verify in person" onClick={then(onOpenTrust)} />}
          {isAi && <PrimaryButton label="Manage grant" onClick={then(onOpenAi)} />}
        </>
      }
    >
      <div className={styles.hero}>
        <Avatar person={person} size={56} />
        <div>
          <div className={`${styles.heroName} display`}>{person.name}</div>
          <div className={styles.heroStatus}>
            <span className={styles.dot} style={{ background: toneVar(tone) }} />
            {label} · {sub}
          </div>
        </div>
      </div>
      {who === "me" && (
        <>
          <PanelSection kicker="Your devices">
            <DeviceRow name="This laptop" id="a1f3" added="added 412d ago" current />
            <DeviceRow name="Phone" id="7c20" added="added 180d ago" action="Sign out" />
            <DeviceRow name="Work desktop" id="e94b" added="added 31d ago" action="Sign out" />
          </PanelSection>
          <PanelSection kicker="Identity">
            <KeyValueRow k="Display" v="You" />
            <KeyValueRow k="Joined" v="412 days ago" />
            <KeyValueRow k="Pubkey" v="ed25519:a1f3…9c4e" />
            <KeyValueRow k="Rooms" v="5" />
          </PanelSection>
          <PanelSection kicker="Recovery">
            <KeyValueRow k={<span style={{ color: "var(--ov-ok)" }}>● Recovery phrase set</span>} v="last verified 12d ago" />
            <KeyValueRow k={<span style={{ color: "var(--ov-warn)" }}>▲ 1 of 2 recovery contacts</span>} v="add a second to enable social recovery" />
          </PanelSection>
          <PanelSection kicker="Notifications">
            <NavRow label="Lock-screen previews" sub="Manage previews · sound · AI alerts" onClick={then(onOpenNotifications)} />
          </PanelSection>
        </>
      )}
      {isContact(who) && (
        <>
          <PanelSection kicker="Devices">
            <DeviceRow name="Laptop" id={who === "mira" ? "5be2" : "0d71"} added="added 218d ago" />
            <DeviceRow
              name="Phone"
              id={who === "mira" ? "c093" : "f4a8"}
              added={who === "teo" && trust === "unverified" ? "added just now" : "added 96d ago"}
              tone={who === "teo" && trust === "unverified" ? "warn" : "ok"}
              badge={who === "teo" && trust === "unverified" ? "new" : undefined}
            />
          </PanelSection>
          <PanelSection kicker="Shared rooms">
            <SharedRoomRow name="orvalin-core" last="just now" />
            <SharedRoomRow name="security-review" last="12m ago" />
            <SharedRoomRow name="eng-leads" last="1h ago" />
          </PanelSection>
          <PanelSection kicker="Activity">
            <KeyValueRow k="Joined" v="218 days ago" />
            <KeyValueRow k="Last seen" v="just now" />
            <KeyValueRow k="Pubkey" v={who === "mira" ? "ed25519:5be2…71d0" : "ed25519:0d71…a3f6"} />
          </PanelSection>
        </>
      )}
      {isAi && (
        <>
          <PanelSection kicker="What this is">
            <p>
              Orvalin AI is a participant that joins specific rooms under a scoped, time-bound grant. It reads decrypted content in-room only, never
              writes to durable storage, and cannot send unless the grant explicitly allows it.
            </p>
          </PanelSection>
          {ai === "granted" && (
            <PanelSection kicker="Current scope">
              <TileGrid columns={3}>
                <ScopeTile label="Room" value="orvalin-core" />
                <ScopeTile label="Mode" value="read-only" />
                <ScopeTile label="Read" value="in-room" />
                <ScopeTile label="Send" value="on mention" />
                <ScopeTile label="Tools" value="none" />
                <ScopeTile label="Expires" value="24h" tone="warn" />
              </TileGrid>
            </PanelSection>
          )}
        </>
      )}
    </PanelFrame>
  );
}
