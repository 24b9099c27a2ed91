// Being notified and receiving in the background: the master switch, start at login, read
// receipts and the muted conversations.

import { type ReactNode, useEffect, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { autostartEnabled, setAutostart } from "../../links/autostart";
import { notificationsEnabled, setNotificationsEnabled } from "../../links/notifications";
import { GhostButton, PanelFrame, PanelSection, ToggleRow, toneColor } from "../../presentation";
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
