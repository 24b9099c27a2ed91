// One panel of the main view by its kind.

import { PreviewContext } from "../../presentation/contexts";
import type { MessagingState, MessagingStore } from "../../store/store";
import type { ComposerModel } from "../../store/useMessaging";
import type { Person } from "../../store/display";
import { ConnectionPanel } from "../connection/ConnectionPanel";
import { AiAccessPanel } from "../panels/AiAccessPanel";
import { AttachmentsPanel, DecisionExplanationPanel, StartPanel } from "../panels/ExplanatoryPanels";
import { GroupPanel, RoomSafetyMockPanel } from "../panels/GroupPanel";
import { NotificationsPanel } from "../panels/NotificationsPanel";
import { RecoveryPanel } from "../recovery/RecoveryPanel";
import { TrustPanel } from "../trust/TrustPanel";
import { UpdatesPanel } from "../update/UpdatesPanel";

export const PANEL_KINDS = [
  "trust",
  "ai",
  "updates",
  "attachments",
  "notifications",
  "recovery",
  "group",
  "policy",
  "onboarding",
  "connection",
] as const;
export type PanelKind = (typeof PANEL_KINDS)[number];

export function isPanelKind(kind: string): kind is PanelKind {
  return (PANEL_KINDS as readonly string[]).includes(kind);
}

export interface PreviewStates {
  trust: string;
  setTrust: (state: string) => void;
  ai: string;
  setAi: (state: string) => void;
}

export interface PanelRouterProps {
  kind: PanelKind;
  mobile: boolean;
  thread: ComposerModel;
  controller: MessagingStore;
  convState: MessagingState;
  active: { peer: string; person: Person } | null;
  // The room-safety preview's own scenario, shown while no group conversation is open
  // (the settings hub shows no group panel and passes none).
  preview?: PreviewStates;
  // Opened to restore a backup: the recovery panel starts at its restore section.
  recoveryFocus?: "restore";
  onClose: () => void;
  openPanel: (kind: string) => void;
}

export function PanelRouter(props: PanelRouterProps) {
  const { kind, convState, active } = props;
  const groupOpen = active !== null && active.peer in convState.groups;
  return <PreviewContext.Provider value={kind === "group" && !groupOpen}>{panelOf(props)}</PreviewContext.Provider>;
}

// The real form of every panel; the demo forms plug into the same components later.
function panelOf(props: PanelRouterProps) {
  const { kind, mobile, thread, controller, convState, active, preview, onClose, openPanel } = props;
  const common = { mobile, onClose };
  const peer = active?.peer ?? null;
  switch (kind) {
    case "connection":
      return <ConnectionPanel {...common} controller={controller} />;
    case "trust":
      return (
        <TrustPanel
          {...common}
          controller={controller}
          activePeer={active}
          verified={peer !== null && convState.verified.includes(peer)}
          contact={peer !== null && convState.contacts.includes(peer)}
          group={peer !== null && peer in convState.groups}
        />
      );
    case "ai":
      return (
        <AiAccessPanel
          {...common}
          controller={controller}
          activePeer={active}
          blocked={peer !== null && convState.blocked.includes(peer)}
        />
      );
    case "updates":
      return <UpdatesPanel {...common} />;
    case "attachments":
      return <AttachmentsPanel {...common} />;
    case "notifications":
      return (
        <NotificationsPanel
          {...common}
          controller={controller}
          muted={convState.muted}
          aliases={convState.aliases}
          readReceipts={convState.readReceipts}
        />
      );
    case "recovery":
      return <RecoveryPanel {...common} controller={controller} focus={props.recoveryFocus} />;
    case "group":
      return (
        <GroupPanel
          {...common}
          controller={controller}
          group={peer !== null ? convState.groups[peer] : undefined}
          groupId={peer ?? undefined}
          aliases={convState.aliases}
          accountId={convState.accountId}
          demo={
            preview && (
              <RoomSafetyMockPanel
                {...common}
                trust={preview.trust}
                ai={preview.ai}
                onOpenTrust={() => openPanel("trust")}
                onRotateEpoch={() => {
                  preview.setTrust("trusted");
                  if (preview.ai === "revoked") preview.setAi("absent");
                }}
              />
            )
          }
        />
      );
    case "policy":
      return <DecisionExplanationPanel {...common} thread={thread} />;
    case "onboarding":
      return <StartPanel {...common} openPanel={openPanel} />;
  }
}
