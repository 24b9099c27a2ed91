// AI access: an AI is an ordinary contact, and blocking the open conversation is the one
// control over it that is enforced.

import { type ReactNode, useState } from "react";

import { GhostButton, PanelFrame, PanelSection, PrimaryButton, StatusRow } from "../../presentation";
import type { Person } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "./Panels.module.css";

export interface AiAccessPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  activePeer?: { peer: string; person: Person } | null;
  blocked?: boolean;
  // Where the demo's grant mock-up plugs in.
  demo?: ReactNode;
}

export function AiAccessPanel({ mobile, onClose, controller, activePeer = null, blocked = false, demo }: AiAccessPanelProps) {
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (controller === undefined) return <>{demo ?? null}</>;

  const act = async () => {
    if (activePeer === null || working) return;
    setWorking(true);
    setError(null);
    try {
      if (blocked) await controller.unblock(activePeer.peer);
      else await controller.block(activePeer.peer);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setWorking(false);
    }
  };

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="AI access"
      title="AI in Orvalin: just another contact"
      footer={<GhostButton label="Close" onClick={onClose} />}
    >
      <PanelSection kicker="The real model">
        <div className={panels.card}>
          An AI participant in Orvalin is an <strong>ordinary end-to-end-encrypted contact</strong> that you
          explicitly add by its account id — exactly the same crypto, the same safety number, the same
          mute/block/delete controls as a human peer. Nothing is hidden: an AI sees only what you send to{" "}
          <em>its</em> conversation, and Orvalin gives no AI any background access to your other conversations.
          There is no built-in AI account; if you haven&apos;t added one, none exists in your contact list.
        </div>
      </PanelSection>
      <PanelSection kicker="Active conversation">
        {activePeer === null ? (
          <div className={`${panels.card} ${panels.muted}`}>
            No conversation is open. Open one to block or unblock that contact from here.
          </div>
        ) : (
          <>
            <StatusRow
              tone={blocked ? "bad" : "ok"}
              label={activePeer.person.name}
              sub={blocked ? "blocked — cannot message you" : "can message you"}
            />
            <div className={panels.card}>
              {blocked
                ? "This contact is blocked: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. Unblocking restores both directions."
                : "Revoking access blocks this contact: your sends are refused, and anything they send is received then discarded on your device — never shown or notified. This is the real, enforced control — it works the same whether the peer is an AI or a human."}
              <div className={panels.actions}>
                {blocked ? (
                  <PrimaryButton
                    label={working ? "Working…" : "Restore access (unblock)"}
                    disabled={working}
                    onClick={() => void act()}
                  />
                ) : (
                  <GhostButton danger label={working ? "Working…" : "Revoke access (block)"} onClick={() => void act()} />
                )}
              </div>
              {error !== null && <div className={panels.error}>{error}</div>}
            </div>
          </>
        )}
      </PanelSection>
      <PanelSection kicker="Future (not built)">
        <div className={panels.card}>
          <strong className={panels.warn}>Design intent, not a shipped feature:</strong> scoped, time-boxed AI
          grants (read-only windows, tool approval, automatic context expiry) are a future design. Today the honest
          description is the one above — an AI is a contact, and block/unblock is the enforcement you actually
          have.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
