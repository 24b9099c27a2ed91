// Being notified and receiving in the background: the master switch, start at login, read
// receipts and the muted conversations.

import { type ReactNode, useEffect, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { autostartEnabled, setAutostart } from "../../links/autostart";
import { notificationsEnabled, setNotificationsEnabled } from "../../links/notifications";
import {
  DEMO_PEOPLE,
  GhostButton,
  LockScreenPreview,
  PanelFrame,
  PanelSection,
  ScopeTile,
  TileGrid,
  ToggleRow,
  toneColor,
} from "../../presentation";
import { shortId } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "./Panels.module.css";

export interface NotificationsPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  muted?: string[];
  aliases?: Record<string, string>;
  readReceipts?: boolean;
  // Where the demo's background-receive mock-up plugs in.
  demo?: ReactNode;
}

export function NotificationsPanel(props: NotificationsPanelProps) {
  if (props.controller === undefined) return <>{props.demo ?? null}</>;
  return <NotificationSettingsPanel {...props} controller={props.controller} />;
}

function NotificationSettingsPanel({
  mobile,
  onClose,
  controller,
  muted = [],
  aliases = {},
  readReceipts = true,
}: NotificationsPanelProps & { controller: MessagingStore }) {
  const desktop = isDesktopHost();
  const [notify, setNotify] = useState(notificationsEnabled);
  const [autostart, setAutostartState] = useState<boolean | null>(desktop ? null : false);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    if (!desktop) return;
    let open = true;
    void autostartEnabled().then((on) => {
      if (open) setAutostartState(on);
    });
    return () => {
      open = false;
    };
  }, [desktop]);

  const changeAutostart = async (on: boolean) => {
    if (applying || autostart === null) return;
    setApplying(true);
    setAutostartState(await setAutostart(on));
    setApplying(false);
  };

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Notifications"
      title="Notifications & background delivery"
      footer={<GhostButton label="Done" onClick={onClose} />}
    >
      <PanelSection kicker="Settings">
        <div className={panels.card}>
          <ToggleRow
            label="OS notifications"
            sub="Master switch for desktop notifications about new encrypted messages."
            value={notify}
            onChange={(on) => {
              setNotificationsEnabled(on);
              setNotify(on);
            }}
          />
          {desktop ? (
            <ToggleRow
              divider
              label="Start Orvalin at login (receives messages in the tray)"
              sub={
                autostart === null
                  ? "Checking the current login setting…"
                  : applying
                    ? "Applying…"
                    : "The OS launches Orvalin minimized to the tray at sign-in, so messages keep arriving."
              }
              value={autostart === true}
              onChange={(on) => void changeAutostart(on)}
            />
          ) : (
            <div className={panels.note}>
              <strong>Start Orvalin at login</strong> — desktop app only. The browser dev build has no tray and
              cannot register a login launch.
            </div>
          )}
        </div>
      </PanelSection>
      <PanelSection kicker="Privacy">
        <div className={panels.card}>
          <ToggleRow
            label="Send read receipts"
            sub="When on, people you chat with see when you've read their 1:1 messages. Delivery confirmations aren't covered by this toggle — they ride the protocol best-effort and can't be switched off. Read receipts are mutual courtesy — turning this off only stops YOURS."
            value={readReceipts}
            onChange={(on) => void controller.setReadReceipts(on)}
          />
        </div>
      </PanelSection>
      <PanelSection kicker="Muted conversations">
        {muted.length === 0 ? (
          <div className={`${panels.card} ${panels.muted}`}>
            Nothing is muted. Mute a conversation from its ⋯ menu to silence its notifications (delivery is
            unaffected).
          </div>
        ) : (
          <div className={panels.card}>
            {muted.map((id) => (
              <div key={id} className={panels.person}>
                <span className={panels.dot} style={{ background: toneColor("warn") }} />
                <div className={panels.personText}>
                  <div className={panels.personName}>{aliases[id] ? "@" + aliases[id] : shortId(id)}</div>
                  <div className={panels.personSub}>notifications silenced · still receiving</div>
                </div>
                <GhostButton label="Unmute" onClick={() => void controller.unmute(id)} />
              </div>
            ))}
          </div>
        )}
      </PanelSection>
      <PanelSection kicker="What notifications contain">
        <div className={panels.card}>
          A Orvalin notification carries only the (shortened) sender and a count — never message text.
          &ldquo;Delivery while closed&rdquo; means the close button hides the window to the tray, where the app
          keeps running and receiving. True OS push with the app fully quit does not exist yet — if you quit Orvalin
          from the tray, messages wait at the relay until you start it again.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}

// The demo's background-receive mock-up: every switch is local; nothing is stored or sent.
export function BackgroundReceiveMockPanel({ mobile, onClose }: { mobile: boolean; onClose: () => void }) {
  const [background, setBackground] = useState(true);
  const [previews, setPreviews] = useState(true);
  const [sound, setSound] = useState(true);
  const [aiAlerts, setAiAlerts] = useState(false);
  const [quiet, setQuiet] = useState(false);
  const contact = DEMO_PEOPLE["mira"]?.name ?? "Mira";
  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Notifications" title="Background receive" footer={<GhostButton label="Done" onClick={onClose} />}>
      <PanelSection kicker="Settings">
        <ToggleRow label="Background receive" sub="Poll encrypted envelopes and replay checkpoints while the app is minimized." value={background} onChange={setBackground} />
        <ToggleRow label="Show message previews" sub="Off shows only the room name. Sensitive content is always withheld." value={previews} onChange={setPreviews} divider />
        <ToggleRow label="Sound" sub="Audible alert when a new accepted message arrives." value={sound} onChange={setSound} divider />
        <ToggleRow label="AI activity alerts" sub="Notify when Orvalin AI is mentioned, replies, or a grant changes." value={aiAlerts} onChange={setAiAlerts} divider />
        <ToggleRow label="Quiet hours" sub="Suppress sound while still recording encrypted delivery events." value={quiet} onChange={setQuiet} divider />
      </PanelSection>
      <PanelSection kicker="Receive gate">
        <TileGrid columns={2}>
          <ScopeTile label="Accepted" value={previews ? "preview" : "room only"} tone="ok" note="message UI may render" />
          <ScopeTile label="TOFU" value="withheld" tone="warn" note="verification first" />
          <ScopeTile label="Rejected" value="withheld" tone="bad" note="sender trust failed" />
          <ScopeTile label="Plaintext" value="local only" tone="ok" note="never in relay metadata" />
        </TileGrid>
      </PanelSection>
      <PanelSection kicker="Preview samples">
        <LockScreenPreview previews={previews} sample={{ kind: "accepted", who: `${contact} · orvalin-core`, preview: "Pushed the fixtures — ready for review.", tone: "ok", when: "now" }} />
        <LockScreenPreview
          previews={previews}
          sample={{ kind: "tofu", who: `${DEMO_PEOPLE["teo"]?.name ?? "Teo"} · orvalin-core`, preview: "[withheld] first-use verification needed before preview", tone: "warn", when: "2m" }}
        />
        <LockScreenPreview previews={previews} sample={{ kind: "rejected", who: "Unknown · orvalin-core", preview: "[withheld] sender trust rejected", tone: "bad", when: "5m" }} />
        <p className={panels.note}>Accepted, TOFU pending, and sender rejected messages take different notification paths.</p>
      </PanelSection>
      <PanelSection kicker="How this works">
        <p className={panels.muted}>
          Orvalin composes notification text after the gate decision. Plaintext never reaches the OS notification surface for a message that the
          binding has not accepted as displayable.
        </p>
      </PanelSection>
    </PanelFrame>
  );
}
