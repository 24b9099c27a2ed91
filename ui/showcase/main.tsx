// A page of the shared presentation pieces in both themes, for looking at them in a real
// browser (showcase/shoot.sh takes the screenshots). Not part of the app's build.

import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

import "../src/theme/fonts";
import "../src/theme/theme.css";
import type { PlatformDecisionView } from "../src/client/types";
import {
  Avatar,
  BootstrapClosedScreen,
  Bullet,
  DEMO_PEOPLE,
  DeviceRow,
  EmbeddedPanelContext,
  GhostButton,
  HistoryRow,
  ICONS,
  Isolated,
  KeyValueRow,
  LockScreenPreview,
  NavRow,
  OrderingGapBanner,
  PanelFrame,
  PanelSection,
  PreviewContext,
  PrimaryButton,
  ProgressBar,
  ScopeTile,
  SegmentedControl,
  SharedRoomRow,
  Spinner,
  StatusRow,
  TileGrid,
  ToggleRow,
  reasonGloss,
  timestampLabel,
  toneVar,
} from "../src/presentation";
import { pendingDecisionView, personFor } from "../src/store/display";

const params = new URLSearchParams(location.search);
const modal = params.get("modal"); // "wide", "mobile" or absent

const recovery: PlatformDecisionView = {
  ...pendingDecisionView,
  source: "client_bootstrap",
  reason_label: "RECOVERY_REQUIRED",
  reason_code: 19,
  requires_recovery: true,
  can_start_sync: true,
};

function People() {
  const id = "3fa9c0d2e4b6a8c0d2e4b6a8c0d2e4b6a8c0d2e4b6a8c0d2e4b6a8c0d2e4b6a8";
  const people = [
    DEMO_PEOPLE.me,
    DEMO_PEOPLE.mira,
    DEMO_PEOPLE.teo,
    DEMO_PEOPLE.ai,
    personFor(id),
    personFor("b1".repeat(32), "zoë"),
    personFor("e7".repeat(32), null, "👨‍👩‍👧 Family"),
    { id: "c", name: "Chosen", short: "CH", hue: 0, color: "#ffd54a" },
    { id: "d", name: "Dark chosen", short: "DC", hue: 0, color: "#243b6b" },
  ].filter((p) => p !== undefined);
  return (
    <div style={{ display: "flex", gap: 10, alignItems: "center", flexWrap: "wrap" }}>
      {people.map((p, i) => (
        <Avatar key={i} person={p} size={[28, 36, 20, 44, 28, 28, 36, 28, 28][i]} />
      ))}
    </div>
  );
}

function Icons() {
  return (
    <div style={{ display: "flex", gap: 12, alignItems: "center", color: "var(--ov-ink2)" }}>
      {Object.entries(ICONS).map(([name, Icon]) => (
        <span key={name} data-tip={name} tabIndex={0}>
          <Icon />
        </span>
      ))}
      <Spinner />
    </div>
  );
}

function Blocks() {
  const [seg, setSeg] = useState("auto");
  const [on, setOn] = useState(true);
  const gloss = reasonGloss("ORDERING_GAP");
  return (
    <>
      <PanelSection kicker="Status">
        <StatusRow tone="ok" label="Session" sub="hybrid ratchet · PQ" />
        <StatusRow tone="warn" label={gloss.gloss} sub="client_receive" />
        <StatusRow tone="bad" label="Key change" sub="unconfirmed - send blocked" />
      </PanelSection>
      <TileGrid columns={3}>
        <ScopeTile label="Scope" value="read-only" note="24h" tone="ai" />
        <ScopeTile label="Members" value="4 / 16" tone="ok" />
        <ScopeTile label="Epoch" value="12" note="rotated" />
      </TileGrid>
      <ProgressBar value={62} label="Sync" />
      <SegmentedControl
        label="Theme"
        value={seg}
        onChange={setSeg}
        options={[
          { value: "light", label: "Light", sub: "always" },
          { value: "dark", label: "Dark", sub: "always" },
          { value: "auto", label: "System", sub: "follows OS" },
        ]}
      />
      <ToggleRow label="Read receipts" sub="tell people when you read" value={on} onChange={setOn} />
      <NavRow label="Trust and verification" sub="safety numbers" divider />
      <KeyValueRow k="backend" v="http://127.0.0.1:8790" />
      <Bullet tone="ok" text="Nothing leaves this device unencrypted." />
      <HistoryRow when={timestampLabel(Date.now() - 3600_000)} by="you" event="verified Mira" tone="ok" />
      <DeviceRow name="This laptop" id="ab12…9f0e" added="today" current badge="new" />
      <DeviceRow name="Phone" id="77c1…02aa" added="Mar 3" tone="warn" action="Remove" />
      <SharedRoomRow name="design-crit" last="Yesterday · 18:20" />
      <LockScreenPreview sample={{ kind: "accepted", who: "Mira", preview: "see you at 6", tone: "ok", when: "now" }} previews />
      <LockScreenPreview sample={{ kind: "withheld", who: "Teo", preview: "secret", tone: "warn", when: "2m" }} previews={false} />
      <p style={{ margin: 0 }}>
        Outside text: <Isolated text={'<b>not bold</b> \u202eevil.exe'} /> · tone{" "}
        <span style={{ color: toneVar("bad") }}>bad</span>
      </p>
    </>
  );
}

function Column({ theme }: { theme: "light" | "dark" }) {
  return (
    <div className="orvalin" data-theme={theme} style={{ padding: 20, display: "flex", flexDirection: "column", gap: 16, overflow: "auto" }}>
      <div className="display" style={{ fontSize: 20, fontWeight: 600 }}>
        <span className="iris-text">Orvalin</span> · {theme}
      </div>
      <People />
      <Icons />
      <OrderingGapBanner />
      <div style={{ border: "1px solid var(--ov-border)", borderRadius: 14, padding: 16, background: "var(--ov-surface)" }}>
        <EmbeddedPanelContext.Provider value={true}>
          <PreviewContext.Provider value={theme === "dark"}>
            <PanelFrame
              mobile={false}
              onClose={() => {}}
              eyebrow="Settings"
              title="Panel building blocks"
              footer={
                <>
                  <GhostButton label="Cancel" />
                  <GhostButton danger label="Delete — confirm" />
                  <PrimaryButton label="Save" />
                </>
              }
            >
              <Blocks />
            </PanelFrame>
          </PreviewContext.Provider>
        </EmbeddedPanelContext.Provider>
      </div>
      <div style={{ position: "relative", height: 300, display: "flex" }}>
        <BootstrapClosedScreen view={recovery} onOpenPanel={() => {}} />
      </div>
    </div>
  );
}

function Tokens() {
  const [text, setText] = useState("");
  useEffect(() => {
    const read = (el: Element | null) => (el ? getComputedStyle(el).getPropertyValue("--ov-bg").trim() : "");
    const cells = ["light", "dark", "other", "none"].map((k) => `${k}=${read(document.querySelector(`[data-probe=${k}]`))}`);
    cells.push(`outside=${read(document.querySelector("[data-probe=outside]")) || "(none)"}`);
    setText(cells.join(" "));
  }, []);
  return (
    <div style={{ display: "none" }}>
      <div className="orvalin" data-probe="light" data-theme="light" />
      <div className="orvalin" data-probe="dark" data-theme="dark" />
      <div className="orvalin" data-probe="other" data-theme="sepia" />
      <div className="orvalin" data-probe="none" />
      <div data-probe="outside" />
      <pre id="tokens">{text}</pre>
    </div>
  );
}

function Modal() {
  return (
    <div className="orvalin" data-theme={params.get("theme") === "dark" ? "dark" : "light"} style={{ padding: 24 }}>
      <p>The page behind the panel.</p>
      <PanelFrame
        mobile={modal === "mobile"}
        onClose={() => {}}
        eyebrow="Recovery"
        title="Back up this device"
        footer={
          <>
            <GhostButton label="Close" />
            <PrimaryButton label="Export backup" />
          </>
        }
      >
        <Bullet tone="warn" text="The passphrase is the only way back in: write it down." />
        <ProgressBar value={140} label="Strength" />
        <ToggleRow label="Include attachments" value={false} onChange={() => {}} divider />
      </PanelFrame>
    </div>
  );
}

function Showcase() {
  useEffect(() => {
    // Shows one tip and the focus ring in the screenshot.
    document.querySelector<HTMLElement>("[data-tip=paperclip]")?.focus();
  }, []);
  if (modal) return <Modal />;
  return (
    <>
      <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", height: "100%" }}>
        <Column theme="light" />
        <Column theme="dark" />
      </div>
      <Tokens />
    </>
  );
}

const element = document.getElementById("root");
if (element) createRoot(element).render(<StrictMode><Showcase /></StrictMode>);
