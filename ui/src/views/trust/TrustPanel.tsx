// The safety number of the open one-to-one conversation and the user's own "verified" mark.

import { type ReactNode, useState } from "react";

import { GhostButton, PanelFrame, PanelSection, PrimaryButton, StatusRow } from "../../presentation";
import type { Person } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "../panels/Panels.module.css";
import { useSafetyNumber } from "./useSafetyNumber";

export interface TrustPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  activePeer?: { peer: string; person: Person } | null;
  verified?: boolean;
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
      activePeer={props.activePeer ?? null}
      verified={props.verified ?? false}
    />
  );
}

interface VerifyContactPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: MessagingStore;
  activePeer: { peer: string; person: Person } | null;
  verified: boolean;
}

function VerifyContactPanel({ mobile, onClose, controller, activePeer, verified }: VerifyContactPanelProps) {
  const number = useSafetyNumber(controller, activePeer?.peer ?? null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (activePeer === null)
    return (
      <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Trust" title="Verify a conversation">
        <div className={panels.card}>
          No conversation is open. Open one, then come back here to compare its safety number and mark it
          verified.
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

  const footer = (
    <>
      <GhostButton label="Done" onClick={onClose} />
      {verified ? (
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
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Trust" title={`Verify ${name}`} footer={footer}>
      {verified ? (
        <StatusRow tone="ok" label="You marked this contact verified" sub="your recorded attestation" />
      ) : (
        <StatusRow tone="warn" label="Not verified yet" sub="compare the safety number first" />
      )}
      <PanelSection kicker="Safety number">
        <div className={panels.card}>
          <div className={`${panels.safety} mono`} aria-label="Safety number">
            {shown ?? (number === null ? "Computing…" : "Unavailable — the backend could not compute it for this contact.")}
          </div>
          <div className={panels.note}>
            This number is derived from both sides&apos; keys. Compare it with {name} <strong>in person</strong> or
            over a call you recognize. If it matches on both devices, no one is sitting between you.
          </div>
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
