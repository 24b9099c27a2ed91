// One panel of the main view by its kind. Panels of kinds not listed here are drawn by
// the settings and management views as they are added.

import { PreviewContext } from "../../presentation/contexts";
import type { MessagingState, MessagingStore } from "../../store/store";
import type { ComposerModel } from "../../store/useMessaging";
import type { Person } from "../../store/display";
import { ConnectionPanel } from "../connection/ConnectionPanel";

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

export interface PanelRouterProps {
  kind: PanelKind;
  mobile: boolean;
  thread: ComposerModel;
  controller: MessagingStore;
  convState: MessagingState;
  active: { peer: string; person: Person } | null;
  onClose: () => void;
  openPanel: (kind: string) => void;
}

export function PanelRouter({ kind, mobile, controller, convState, active, onClose }: PanelRouterProps) {
  const groupOpen = active !== null && active.peer in convState.groups;
  let panel = null;
  if (kind === "connection") panel = <ConnectionPanel mobile={mobile} onClose={onClose} controller={controller} />;
  return <PreviewContext.Provider value={kind === "group" && !groupOpen}>{panel}</PreviewContext.Provider>;
}
