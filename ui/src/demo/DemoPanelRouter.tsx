// Opens every panel of the product on the demo's own data; no panel sends a command.

import { PreviewContext } from "../presentation/contexts";
import { AiAccessPanel, AiGrantMockPanel } from "../views/panels/AiAccessPanel";
import {
  AttachmentsPanel,
  BootstrapGatePanel,
  DecisionExplanationPanel,
  EncryptionPanel,
  StartPanel,
} from "../views/panels/ExplanatoryPanels";
import { GroupPanel, RoomSafetyMockPanel } from "../views/panels/GroupPanel";
import { BackgroundReceiveMockPanel, NotificationsPanel } from "../views/panels/NotificationsPanel";
import { RecoveryPanel } from "../views/recovery/RecoveryPanel";
import { RoomTrustMockPanel, TrustPanel } from "../views/trust/TrustPanel";
import { UpdatesPanel } from "../views/update/UpdatesPanel";
import { DemoSettingsPanel, PeoplePanel, ProfilePanel, SyncProgressMockPanel } from "./DemoPanels";
import type { DemoTheme } from "./ScenarioControls";
import type { AiMode, Scenario } from "./simulator";
import type { DemoThreadModel } from "./useDemoThread";

export interface DemoPanelRouterProps {
  panel: string | null;
  mobile: boolean;
  onClose: () => void;
  openPanel: (kind: string) => void;
  scenario: Scenario;
  setScenario: (change: Partial<Scenario>) => void;
  thread: DemoThreadModel;
  dark: boolean;
  theme: DemoTheme;
  setTheme: (theme: DemoTheme) => void;
}

const PROFILE = "profile:";

export function DemoPanelRouter(props: DemoPanelRouterProps) {
  if (props.panel === null) return null;
  // Demo panels show demo data; they are not previews of something unbuilt.
  return <PreviewContext.Provider value={false}>{panelOf(props, props.panel)}</PreviewContext.Provider>;
}

function panelOf(props: DemoPanelRouterProps, kind: string) {
  const { mobile, onClose, openPanel, scenario, setScenario, thread } = props;
  const common = { mobile, onClose };
  const { trust, ai } = scenario;
  const open = (k: string) => () => openPanel(k);
  if (kind.startsWith(PROFILE))
    return (
      <ProfilePanel
        {...common}
        who={kind.slice(PROFILE.length)}
        trust={trust}
        ai={ai}
        onOpenTrust={open("trust")}
        onOpenAi={open("ai")}
        onOpenNotifications={open("notifications")}
      />
    );
  switch (kind) {
    case "trust":
      return (
        <TrustPanel
          {...common}
          demo={
            <RoomTrustMockPanel
              {...common}
              trust={trust}
              onMarkVerified={() => {
                setScenario({ trust: "trusted" });
                onClose();
              }}
            />
          }
        />
      );
    case "ai":
      return <AiAccessPanel {...common} demo={<AiGrantMockPanel {...common} ai={ai} onChangeAi={(next) => setScenario({ ai: next as AiMode })} />} />;
    case "peers":
      return <PeoplePanel {...common} trust={trust} ai={ai} onOpenTrust={open("trust")} onOpenProfile={(id) => openPanel(PROFILE + id)} />;
    case "encryption":
      return <EncryptionPanel {...common} />;
    case "attachments":
      return <AttachmentsPanel {...common} />;
    case "group":
      return (
        <GroupPanel
          {...common}
          demo={
            <RoomSafetyMockPanel
              {...common}
              trust={trust}
              ai={ai}
              onOpenTrust={open("trust")}
              onRotateEpoch={() => setScenario({ trust: "trusted", ...(ai === "revoked" ? { ai: "absent" } : {}) })}
            />
          }
        />
      );
    case "policy":
      return <DecisionExplanationPanel {...common} thread={thread} />;
    case "bootstrap":
      return <BootstrapGatePanel {...common} view={thread.bootstrapView} />;
    case "recovery":
      return <RecoveryPanel {...common} onComplete={() => setScenario({ bootstrap: "accepted" })} />;
    case "sync":
      return <SyncProgressMockPanel {...common} onComplete={() => setScenario({ bootstrap: "accepted" })} />;
    case "notifications":
      return <NotificationsPanel {...common} demo={<BackgroundReceiveMockPanel {...common} />} />;
    case "updates":
      return <UpdatesPanel {...common} />;
    case "onboarding":
      return <StartPanel {...common} openPanel={openPanel} />;
    case "settings":
      return (
        <DemoSettingsPanel
          {...common}
          dark={props.dark}
          theme={props.theme}
          setTheme={props.setTheme}
          onOpenProfile={(id) => openPanel(PROFILE + id)}
          onOpenNotifications={open("notifications")}
          onOpenRecovery={open("recovery")}
          onOpenTrust={open("trust")}
          onOpenEncryption={open("encryption")}
          onOpenAttachments={open("attachments")}
          onOpenGroup={open("group")}
          onOpenPolicy={open("policy")}
          onOpenUpdates={open("updates")}
          onOpenOnboarding={open("onboarding")}
        />
      );
    default:
      return null;
  }
}
