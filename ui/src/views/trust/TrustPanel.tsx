// The safety number of the open one-to-one conversation and the user's own "verified" mark.

import { type ReactNode, useState } from "react";

import {
  Avatar,
  DEMO_PEOPLE,
  GhostButton,
  HistoryRow,
  PanelFrame,
  PanelSection,
  PrimaryButton,
  ScopeTile,
  StatusRow,
  TileGrid,
  TRUST_STATES,
  toneColor,
} from "../../presentation";
import { Isolated } from "../../presentation/Isolated";
import type { Person } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "../panels/Panels.module.css";
import { NotAddedNote, SAFETY_TEXTS, SafetyNumberText } from "./SafetyNumberText";
import { useSafetyNumber } from "./useSafetyNumber";

export interface TrustPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  activePeer?: { peer: string; person: Person } | null;
  verified?: boolean;
  // Whether a contact card is held for the open peer.
  contact?: boolean;
  // The open conversation is a group: safety numbers are compared one to one.
  group?: boolean;
  // Where the demo's room mock-up plugs in.
  demo?: ReactNode;
}

export function TrustPanel(props: TrustPanelProps) {
  if (props.controller === undefined) return <>{props.demo ?? null}</>;
  return (
    <VerifyContactPanel
      mobile={props.mobile}
      onClose={props.onClose}
      controller={props.controller}
      activePeer={props.group === true ? null : (props.activePeer ?? null)}
      verified={props.verified ?? false}
      contact={props.contact ?? false}
      group={props.group ?? false}
    />
  );
}

interface VerifyContactPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: MessagingStore;
  activePeer: { peer: string; person: Person } | null;
  verified: boolean;
  contact: boolean;
  group: boolean;
}

function VerifyContactPanel(props: VerifyContactPanelProps) {
  const { mobile, onClose, controller, activePeer, verified, contact, group } = props;
  const number = useSafetyNumber(controller, activePeer?.peer ?? null, contact);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (activePeer === null)
    return (
      <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Trust" title="Verify a conversation">
        <div className={panels.card}>
          {group
            ? "Safety numbers are compared between two people. Open the one-to-one conversation with a member of this group to compare theirs and mark it verified."
            : "No conversation is open. Open one, then come back here to compare its safety number and mark it verified."}
        </div>
      </PanelFrame>
    );

  const name = activePeer.person.name;
  const mark = async (on: boolean) => {
    if (working) return;
    setWorking(true);
    setError(null);
    try {
      await controller.setVerified(activePeer.peer, on);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setWorking(false);
    }
  };
  const shown = number?.grouped ?? null;
  const add = async () => {
    if (working) return;
    setWorking(true);
    setError(null);
    try {
      // The store records an add's failure in its own error; nothing is thrown here.
      await controller.addPeer(activePeer.peer);
    } finally {
      setWorking(false);
    }
  };

  const footer = (
    <>
      <GhostButton label="Done" onClick={onClose} />
      {number?.state === "not-added" ? (
        <PrimaryButton
          label={working ? "Adding…" : SAFETY_TEXTS.addAction}
          disabled={working}
          onClick={() => void add()}
        />
      ) : verified ? (
        <GhostButton danger label={working ? "Working…" : "Remove verification"} onClick={() => void mark(false)} />
      ) : (
        <PrimaryButton
          label={working ? "Working…" : "Mark as verified"}
          disabled={working || shown === null}
          onClick={() => void mark(true)}
        />
      )}
    </>
  );

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Trust"
      title={
        <>
          Verify <Isolated text={name} />
        </>
      }
      footer={footer}
    >
      {verified ? (
        <StatusRow tone="ok" label="You marked this contact verified" sub="your recorded attestation" />
      ) : (
        <StatusRow tone="warn" label="Not verified yet" sub="compare the safety number first" />
      )}
      <PanelSection kicker="Safety number">
        <div className={panels.card}>
          <div className={`${panels.safety} mono`} aria-label="Safety number">
            <SafetyNumberText number={number} />
          </div>
          {number?.state === "not-added" ? (
            <NotAddedNote name={name} className={panels.note} />
          ) : (
            <div className={panels.note}>
              This number is derived from both sides&apos; keys. Compare it with <Isolated text={name} />{" "}
              <strong>in person</strong> or over a call you recognize. If it matches on both devices, no one is
              sitting between you.
            </div>
          )}
        </div>
      </PanelSection>
      <PanelSection kicker="What the verified mark means">
        <div className={panels.card}>
          Marking this contact verified records <strong>your own attestation</strong> that you compared the numbers
          over a channel you trust. It is saved by the backend and shown as a &quot;✓ verified&quot; mark on the
          conversation — but it grants nothing and blocks nothing. Encryption is identical either way; the mark only
          documents that you checked.
          {error !== null && <div className={panels.error}>{error}</div>}
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

const ROOM_SAFETY_GROUPS = ["a1f3", "9c20", "8e4b", "7d12", "6b8e", "0a35", "c7f1", "3b29", "e8da", "4501", "9f63", "2b77"];

export function MockQrTile({ label }: { label: string }) {
  return (
    <div className={panels.qrTile}>
      <div className={panels.qrGrid} role="img" aria-label={label}>
        {Array.from({ length: 49 }, (_, i) => (
          <span key={i} style={{ background: (i * 17 + 11) % 5 !== 0 ? "var(--ov-ink)" : "transparent" }} />
        ))}
      </div>
      <div>
        <div style={{ fontSize: 12.5, fontWeight: 700 }}>{label}</div>
        <div style={{ fontSize: 11, color: "var(--ov-muted)" }}>Encodes the same safety number and current room epoch.</div>
      </div>
    </div>
  );
}

// The demo's room trust mock-up: nothing it shows is computed.
export function RoomTrustMockPanel({
  mobile,
  onClose,
  trust = "trusted",
  onMarkVerified,
}: {
  mobile: boolean;
  onClose: () => void;
  trust?: string;
  onMarkVerified: () => void;
}) {
  const state = TRUST_STATES.find((s) => s.state === trust) ?? TRUST_STATES[0];
  const fresh = trust === "unverified";
  const second = DEMO_PEOPLE["teo"]?.name ?? "Teo";
  const people: { id: string; name: string; devices: { id: string; added: string; verified: boolean; fresh?: boolean }[] }[] = [
    { id: "mira", name: DEMO_PEOPLE["mira"]?.name ?? "Mira", devices: [{ id: "a1f3", added: "12d ago", verified: true }, { id: "8e4b", added: "4d ago", verified: true }] },
    { id: "teo", name: second, devices: [{ id: "b2e7", added: "32d ago", verified: true }, { id: "c4d9", added: "2h ago", verified: !fresh, fresh }] },
    { id: "me", name: "You", devices: [{ id: "a1f3", added: "this device", verified: true }] },
  ];
  const anyUnverified = people.some((p) => p.devices.some((d) => !d.verified));
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Trust"
      title="Verify the people in this room"
      footer={
        <>
          <GhostButton label="Done" onClick={onClose} />
          {anyUnverified && <PrimaryButton label="Mark all verified" onClick={onMarkVerified} />}
        </>
      }
    >
      <StatusRow tone={state?.tone} label={state?.label} sub={state?.sub} />
      <PanelSection kicker="Room safety number">
        <div className={`${panels.safetyGrid} mono`}>
          {ROOM_SAFETY_GROUPS.map((g, i) => (
            <span key={i}>{g}</span>
          ))}
        </div>
        <p className={panels.muted}>
          Compare these groups by voice, in person, or by scanning a QR code on the other device. If they match on both sides, the conversation is
          verified end-to-end.
        </p>
      </PanelSection>
      <PanelSection kicker="QR compare">
        <div className={panels.qrRow}>
          <MockQrTile label="Your code" />
          <div className={`${panels.card} ${panels.qrTiles}`}>
            <TileGrid>
              <ScopeTile label="Method" value="mutual scan" note="no server trust" />
              <ScopeTile label="Mismatch" value="block send" tone="bad" note="until confirmed" />
            </TileGrid>
          </div>
        </div>
      </PanelSection>
      <PanelSection kicker="Devices in this room">
        {people.map((p) => (
          <div key={p.id} className={panels.card}>
            <div className={panels.person}>
              {DEMO_PEOPLE[p.id] !== undefined && <Avatar person={DEMO_PEOPLE[p.id] as NonNullable<(typeof DEMO_PEOPLE)[string]>} size={24} />}
              <span className={panels.personName}>{p.name}</span>
              <span className={panels.right}>
                {p.devices.length} device{p.devices.length === 1 ? "" : "s"}
              </span>
            </div>
            {p.devices.map((d) => (
              <div key={d.id} className={`${panels.feature} mono`} data-device={d.id}>
                <span className={panels.dot} style={{ background: toneColor(d.verified ? "ok" : "warn") }} />
                device {d.id}
                {d.fresh === true && <span style={{ color: toneColor("warn") }}> new</span>}
                <span className={panels.right}>{d.added}</span>
              </div>
            ))}
          </div>
        ))}
      </PanelSection>
      <PanelSection kicker="Key transparency">
        <div className={panels.card}>
          <div className={panels.person}>
            <span className={panels.dot} style={{ background: toneColor("ok") }} />
            <strong>All keys consistent</strong>
            <span className={panels.right}>checked 12s ago</span>
          </div>
          <p className={panels.muted}>
            Orvalin checks every device key against the global transparency log. A key change without a matching log entry blocks sends until you
            confirm.
          </p>
        </div>
        <HistoryRow when="12s ago" by="kt" event={`inclusion proof verified for ${second}'s device c4d9`} tone="ok" />
        <HistoryRow when="2h ago" by="tofu" event="new device c4d9 entered first-use verification" tone="warn" />
        <HistoryRow when="32d ago" by="kt" event={`checkpoint anchored for ${second}'s device b2e7`} tone="ok" />
      </PanelSection>
    </PanelFrame>
  );
}
