// Panels that explain rather than act: attachments, what works today, and the decision
// views of the open conversation.

import { useState } from "react";

import type { PlatformDecisionView } from "../../client/types";
import {
  Bullet,
  DECISION_FLAG_LABELS,
  GhostButton,
  KeyValueRow,
  PaperclipIcon,
  PanelFrame,
  PanelSection,
  PrimaryButton,
  ScopeTile,
  SegmentedControl,
  StatusRow,
  TileGrid,
  componentsOf,
  explainDecision,
  policyForSource,
  reasonGloss,
  toneColor,
} from "../../presentation";
import panels from "./Panels.module.css";

interface PanelProps {
  mobile: boolean;
  onClose: () => void;
}

export function AttachmentsPanel({ mobile, onClose }: PanelProps) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Attachments"
      title="Small files, same encryption"
      footer={<GhostButton label="Close" onClick={onClose} />}
    >
      <PanelSection kicker="How it works">
        <div className={panels.card}>
          <PaperclipIcon /> <strong>The 📎 in the composer sends a file to the open conversation.</strong> Files up
          to <strong>4 MiB</strong> ride the <strong>same end-to-end encryption as text</strong> — sealed on your
          device, ratcheted, and routed through the relay as opaque bytes. Files over 512 KiB are split into{" "}
          <strong>encrypted chunks</strong> and reassembled on the receiving device. There is no separate file
          server and no side channel: an attachment is just sealed messages with bytes in them.
        </div>
      </PanelSection>
      <PanelSection kicker="What you get">
        <Bullet tone="ok" text="Images preview inline in the conversation; every file shows its name with a Save button." />
        <Bullet tone="ok" text="Save writes to your Downloads folder (desktop app); the browser build offers a plain download." />
        <Bullet tone="ok" text="The relay sees only ciphertext — no plaintext filename, no content type." />
      </PanelSection>
      <PanelSection kicker="Honest limits">
        <div className={panels.card}>
          <strong className={panels.warn}>Attachments need both sides on 0.1.26 or newer.</strong> 0.1.26 raised the
          sealed-frame size limit (and added chunking for files over 512 KiB), so a pre-0.1.26 receiver silently
          drops any attachment beyond a few KiB — no error on either side, the file just never appears. Only a tiny
          file reliably reaches an older contact; anything meaningful — a photo, a document — needs you both on
          0.1.26+.
          <br />
          <strong className={panels.warn}>Larger files are not supported yet.</strong> 4 MiB covers documents,
          screenshots, and most photos; video and full-size media still need more than the current design. The
          composer rejects oversized picks up front with a clear error rather than silently degrading them.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

export interface Feature {
  title: string;
  detail: string;
  panel?: string;
}

export const FEATURE_LIST: readonly Feature[] = [
  {
    title: "Connect your way",
    detail:
      "Add people by account id, invite link, QR code, one-shot pairing code, or @username (checked against the key-transparency directory).",
  },
  {
    title: "Verify who you're talking to",
    detail:
      "Compare the safety number out-of-band, then mark the conversation verified — the ✓ shows in the thread header.",
    panel: "trust",
  },
  {
    title: "Disappearing messages",
    detail: "Per conversation (1h / 1d / 1w), auto-deleting on both sides. Set it from the conversation's ⋯ menu.",
  },
  {
    title: "Mute, block, delete",
    detail:
      "Silence notifications, refuse + drop a contact's messages, or delete a conversation — for you or for everyone.",
    panel: "notifications",
  },
  {
    title: "Group chats",
    detail:
      "Create a group from your contacts (up to 16) with real MLS encryption, creator-administered. Classical, not-yet-post-quantum — shown honestly in the group panel.",
  },
  {
    title: "Attachments up to 4 MiB",
    detail:
      "Files ride the same end-to-end encryption as text (larger ones are chunked into sealed frames); images preview inline. Both sides need 0.1.26+.",
    panel: "attachments",
  },
  {
    title: "Encrypted backup",
    detail: "Export your whole account as one passphrase-sealed file; restore it on the desktop app.",
    panel: "recovery",
  },
  {
    title: "Auto-update & tray delivery",
    detail:
      "Signed updates install themselves (the shell checks the minisign signature, then replaces the executable); closing the window hides to the tray, which keeps receiving (notifications show sender + count, never text).",
    panel: "updates",
  },
];

export function StartPanel({ mobile, onClose, openPanel }: PanelProps & { openPanel: (kind: string) => void }) {
  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Start"
      title="What Orvalin does today"
      footer={<GhostButton label="Close" onClick={onClose} />}
    >
      <PanelSection kicker="Working now — all end-to-end encrypted">
        <div className={panels.card}>
          {FEATURE_LIST.map((f) => (
            <div key={f.title} className={panels.feature}>
              <span className={panels.dot} style={{ background: toneColor("ok") }} />
              <div className={panels.personText}>
                <div className={panels.personName}>{f.title}</div>
                <div className={panels.personSub}>{f.detail}</div>
              </div>
              {f.panel !== undefined && <PrimaryButton label="Open" onClick={() => openPanel(f.panel as string)} />}
            </div>
          ))}
        </div>
      </PanelSection>
      <PanelSection kicker="Not yet">
        <div className={panels.card}>
          <strong className={panels.warn}>Honestly missing:</strong> true push while the app is fully quit,
          post-quantum protection for groups (1:1 is already hybrid post-quantum), and iOS / Android / macOS builds.
          If a screen here claims otherwise, it carries a preview banner.
        </div>
      </PanelSection>
      <PanelSection kicker="The trust model in one line">
        <div className={panels.card}>
          Keys never leave your device, the relay only ever sees ciphertext, and the one thing that proves
          you&apos;re talking to the real person is comparing the safety number over a channel you trust.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

export interface DecisionThread {
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
}

type Gate = "bootstrap" | "outbound" | "receive";

const GATES = [
  { value: "bootstrap", label: "Start", sub: "client" },
  { value: "outbound", label: "Send", sub: "message" },
  { value: "receive", label: "Receive", sub: "message" },
] as const;

export function DecisionExplanationPanel({ mobile, onClose, thread }: PanelProps & { thread: DecisionThread }) {
  const [gate, setGate] = useState<Gate>("outbound");
  const view =
    gate === "bootstrap" ? thread.bootstrapView : gate === "outbound" ? thread.outboundView : thread.receiveView;
  const explanation = explainDecision(view);
  const record = policyForSource(view.source);
  const components = record ? componentsOf(record.name) : [];

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Policy"
      title="Decision explanation"
      footer={<GhostButton label="Done" onClick={onClose} />}
    >
      <StatusRow
        tone={view.accepted ? "ok" : reasonGloss(view.reason_label).tone}
        label={view.reason_label}
        sub={explanation}
      />
      <PanelSection kicker="Gate">
        <SegmentedControl label="Gate" value={gate} options={GATES} onChange={setGate} />
      </PanelSection>
      <PanelSection kicker="Decision view">
        <div className={panels.card}>
          <div className={panels.summaryHead}>
            <span className={panels.dot} style={{ background: toneColor(view.accepted ? "ok" : "bad") }} />
            <strong>{view.source}</strong>
            <span className={`${panels.summaryCode} mono`}>rc={view.reason_code}</span>
          </div>
          <div className={panels.note}>{explanation}</div>
        </div>
      </PanelSection>
      <PanelSection kicker="Capabilities">
        <div className={panels.grid}>
          {DECISION_FLAG_LABELS.map(({ flag, label }) => {
            const on = view[flag] === true;
            return (
              <div key={flag} className={panels.flag} data-on={on} aria-checked={on} role="checkbox" aria-readonly>
                <span
                  className={panels.dot}
                  style={{ background: on ? toneColor("ok") : "var(--ov-border-strong)" }}
                />
                {label}
              </div>
            );
          })}
        </div>
      </PanelSection>
      {record !== undefined && (
        <PanelSection kicker="Policy provenance">
          <div className={panels.card}>
            <KeyValueRow k="Policy" v={record.displayName} />
            <KeyValueRow k="Role" v={record.role} />
            <KeyValueRow k="Runtime" v={record.productionRuntime} />
            <KeyValueRow k="Source" v={<span className="mono">{record.sourceHashShort}</span>} />
            <KeyValueRow k="Vectors" v={`${record.vectorFileCount} files / ${record.vectorHashShort}`} />
          </div>
          {components.length > 0 && (
            <TileGrid columns={2}>
              {components.map((c) => (
                <ScopeTile key={c.name} label={c.displayName} value={c.sourceHashShort} note={c.role} />
              ))}
            </TileGrid>
          )}
        </PanelSection>
      )}
      <PanelSection kicker="Boundary">
        <div className={panels.card}>
          The policy toolchain owns deterministic policy, validators, state-machine checks and proof artifacts;
          the production code and reviewed libraries own production cryptography, ratchets, key storage and
          platform bindings.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
