// The signed update channel: what the manifest says, the last check or install, the log of
// automatic runs and the start-up switches.

import { useEffect, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { autostartEnabled, setAutostart } from "../../links/autostart";
import {
  GhostButton,
  KeyValueRow,
  PanelFrame,
  PanelSection,
  PrimaryButton,
  ScopeTile,
  StatusRow,
  TileGrid,
} from "../../presentation";
import panels from "../panels/Panels.module.css";
import styles from "./Update.module.css";
import {
  type UpdateResult,
  autoUpdateEnabled,
  checkForUpdate,
  downloadUrl,
  installUpdate,
  manifestUrl,
  probeUpdateManifest,
  readUpdateLog,
  setAutoUpdate,
} from "./update";

export interface UpdatesPanelProps {
  mobile: boolean;
  onClose: () => void;
}

function toneOf(state: UpdateResult["state"] | undefined): string {
  if (state === "available" || state === "current") return "ok";
  if (state === "dormant") return "warn";
  return "bad";
}

export function UpdatesPanel({ mobile, onClose }: UpdatesPanelProps) {
  const desktop = isDesktopHost();
  const [probe, setProbe] = useState<UpdateResult | null>(null);
  const [action, setAction] = useState<UpdateResult | null>(null);
  const [busy, setBusy] = useState<"check" | "install" | null>(null);
  const [auto, setAuto] = useState(autoUpdateEnabled);
  const [autostart, setAutostartState] = useState<boolean | null>(null);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    let open = true;
    void probeUpdateManifest().then((r) => {
      if (open) setProbe(r);
    });
    if (desktop)
      void autostartEnabled().then((on) => {
        if (open) setAutostartState(on);
      });
    return () => {
      open = false;
    };
  }, [desktop]);

  const shown = action ?? probe;
  const run = async (which: "check" | "install") => {
    setBusy(which);
    setAction(await (which === "check" ? checkForUpdate() : installUpdate()));
    setBusy(null);
  };
  const toggleAutostart = async () => {
    if (autostart === null || applying) return;
    setApplying(true);
    setAutostartState(await setAutostart(!autostart));
    setApplying(false);
  };
  const log = readUpdateLog().slice().reverse();

  const footer = (
    <>
      <GhostButton label="Close" onClick={onClose} />
      {action?.state === "available" && action.version !== undefined && (
        <PrimaryButton
          label={busy === "install" ? "Installing…" : `Install v${action.version} & restart`}
          disabled={busy !== null}
          onClick={() => void run("install")}
        />
      )}
      <PrimaryButton
        label={busy === "check" ? "Checking…" : "Check now"}
        disabled={busy !== null}
        onClick={() => void run("check")}
      />
    </>
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Updates" title="Signed update channel" footer={footer}>
      <StatusRow
        tone={shown ? toneOf(shown.state) : "muted"}
        label={shown?.title ?? "Checking update channel"}
        sub={shown?.detail ?? "Probing latest.json"}
      />
      {log.length > 0 && (
        <PanelSection kicker="Recent activity">
          {log.map((entry, i) => (
            <div key={i} className={`${styles.logEntry} mono`}>
              <strong>{entry.kind}</strong> → {entry.state}
              {entry.version ? ` (v${entry.version})` : ""}
              {entry.detail ? <div className={styles.logDetail}>{entry.detail}</div> : null}
            </div>
          ))}
        </PanelSection>
      )}
      <PanelSection kicker="Release path">
        <TileGrid columns={2}>
          <ScopeTile label="Package" value="minisign" tone="ok" note="signature checked by the shell before install" />
          <ScopeTile label="Checksum" value="SHA-256" tone="ok" note="published beside the download" />
          <ScopeTile
            label="Updater"
            value={probe?.state === "available" ? "live" : "dormant"}
            tone={probe?.state === "available" ? "ok" : "warn"}
            note="the shell reads the signed latest.json"
          />
          <ScopeTile label="Apply" value="next launch" note="desktop app only" />
        </TileGrid>
      </PanelSection>
      {desktop && (
        <PanelSection kicker="Startup">
          <div className={`${panels.card} ${styles.startup}`}>
            <div className={styles.startupText}>
              <strong>Update automatically at launch</strong>
              <div className={panels.note}>
                Install the latest signed build when Orvalin starts (applies on the next restart). The signature is
                always verified first — this only changes whether you have to click.
              </div>
            </div>
            <GhostButton label={auto ? "On" : "Off"} onClick={() => setAuto(setAutoUpdate(!auto))} />
          </div>
          <div className={`${panels.card} ${styles.startup}`}>
            <div className={styles.startupText}>
              <strong>Launch at login</strong>
              <div className={panels.note}>
                Start Orvalin minimized in the tray at sign-in, so messages arrive without opening it.
              </div>
            </div>
            <GhostButton
              label={autostart === null ? "…" : autostart ? "On" : "Off"}
              onClick={() => void toggleAutostart()}
            />
          </div>
        </PanelSection>
      )}
      <PanelSection kicker="Endpoints">
        <KeyValueRow k="Download" v={<span className="mono">{downloadUrl() ?? "none configured"}</span>} />
        <KeyValueRow k="Manifest" v={<span className="mono">{manifestUrl() ?? "none configured"}</span>} />
        <KeyValueRow k="Version" v={shown?.version ?? "not advertised"} />
      </PanelSection>
      <PanelSection kicker="What Orvalin verifies">
        <div className={`${panels.card} ${styles.verify} mono`}>
          1. The shell checks the package&apos;s minisign signature with the key built into Orvalin before
          anything is written.
        </div>
        <div className={`${panels.card} ${styles.verify} mono`}>
          2. The website publishes a SHA-256 checksum for manual downloads.
        </div>
        <div className={`${panels.card} ${styles.verify} mono`}>
          3. In-app updates replace the running executable in one step (a new file beside it, then a rename); a
          failed install leaves the running program untouched.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
