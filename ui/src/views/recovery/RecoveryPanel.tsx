// Backup export, restore and erasure of the account. They need the desktop host: the
// browser build can neither write files for the user nor replace the account store.

import { useEffect, useRef, useState } from "react";

import { isDesktopHost } from "../../client/bridge";
import { isBackupIncomplete } from "../../client/errors";
import { deleteAccount, readFileAsBase64, restoreBackup, saveToDownloads } from "../../client/files";
import { GhostButton, PanelFrame, PanelSection, PrimaryButton, StatusRow } from "../../presentation";
import type { MessagingStore } from "../../store/store";
import panels from "../panels/Panels.module.css";
import { type ActionResult, ResultLine, failureText } from "../panels/ResultLine";
import { ONE_DEVICE, noteRestored } from "./restored";

export const MIN_PASSPHRASE = 9;
export const RELOAD_AFTER_RESTORE_MS = 900;

export interface RecoveryPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  // Opened to restore: the restore section is scrolled into view.
  focus?: "restore";
  // The demo's stand-in for a finished restore.
  onComplete?: () => void;
}

type Action = "export" | "restore" | "delete";

export function backupFileName(now: Date = new Date()): string {
  return `orvalin-backup-${now.toISOString().slice(0, 10)}.orvlbak`;
}

// One of the panel's text fields; none of them is remembered or spell-checked.
function Field(props: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (text: string) => void;
  disabled: boolean;
  secret?: boolean;
}) {
  return (
    <input
      type={props.secret ? "password" : "text"}
      className={panels.field}
      placeholder={props.placeholder}
      aria-label={props.label}
      autoComplete="off"
      spellCheck={false}
      disabled={props.disabled}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
}

// Why a form is disabled, where it is: the panel's own status row may be scrolled away.
function DesktopOnly() {
  return <div className={panels.warn}>Desktop app required — the browser build cannot write or replace the account store.</div>;
}

export function RecoveryPanel({ mobile, onClose, controller, focus, onComplete }: RecoveryPanelProps) {
  const active = isDesktopHost() && controller !== undefined;
  const restoreSection = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (focus === "restore") restoreSection.current?.scrollIntoView?.({ block: "start" });
  }, [focus]);
  const [pass, setPass] = useState("");
  const [repeat, setRepeat] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [restorePass, setRestorePass] = useState("");
  const [confirm, setConfirm] = useState("");
  const [everyone, setEveryone] = useState(false);
  const [running, setRunning] = useState<Action | null>(null);
  const [exported, setExported] = useState<ActionResult>(null);
  // The last export was refused because part of the account cannot be read: the user may
  // export without it.
  const [unreadable, setUnreadable] = useState(false);
  const [restored, setRestored] = useState<ActionResult>(null);
  const [erased, setErased] = useState<ActionResult>(null);

  const tooShort = pass !== "" && pass.length < MIN_PASSPHRASE;
  const mismatch = repeat !== "" && repeat !== pass;
  const idle = active && running === null;
  const exportable = idle && pass.length >= MIN_PASSPHRASE && repeat === pass;

  const exportBackup = async (leaveOutUnreadable = false) => {
    if (!exportable || controller === undefined) return;
    setRunning("export");
    setExported(null);
    setUnreadable(false);
    try {
      const made = await controller.backupExport(pass, leaveOutUnreadable);
      const path = await saveToDownloads(backupFileName(), made.data);
      setExported(
        made.leftOut === null
          ? { tone: "ok", text: "Saved: " + path }
          : { tone: "warn", text: "Saved: " + path + ". " + made.leftOut },
      );
      setPass("");
      setRepeat("");
    } catch (error) {
      setUnreadable(isBackupIncomplete(error));
      setExported({ tone: "warn", text: failureText(error) });
    } finally {
      setRunning(null);
    }
  };

  const restore = async () => {
    if (!idle || file === null || restorePass === "") return;
    setRunning("restore");
    setRestored(null);
    try {
      await restoreBackup(await readFileAsBase64(file), restorePass);
      setRestored({ tone: "ok", text: "Backup restored — reloading…" });
      noteRestored();
      setTimeout(() => window.location.reload(), RELOAD_AFTER_RESTORE_MS);
    } catch (error) {
      setRestored({ tone: "warn", text: failureText(error) });
      setRunning(null);
    }
  };

  const erase = async () => {
    if (!idle || confirm !== "DELETE") return;
    setRunning("delete");
    setErased(null);
    try {
      await deleteAccount(everyone ? "everyone" : "local");
      setErased({ tone: "ok", text: "Erased — restarting…" });
    } catch (error) {
      setErased({ tone: "warn", text: failureText(error) });
      setRunning(null);
    }
  };

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Recovery"
      title="Encrypted account backup"
      footer={
        <>
          <GhostButton label="Close" onClick={onClose} />
          {onComplete !== undefined && (
            <PrimaryButton
              label="Complete recovery"
              onClick={() => {
                onComplete();
                onClose();
              }}
            />
          )}
        </>
      }
    >
      {active ? (
        <StatusRow tone="ok" label="Backup & restore available" sub="passphrase-sealed, saved locally" />
      ) : (
        <StatusRow
          tone="warn"
          label="Desktop app required"
          sub="the browser build cannot write or replace the account store"
        />
      )}
      <PanelSection kicker="Export a backup">
        <div className={panels.card}>
          Seals your <strong>entire account</strong> — identity keys, contacts, sessions, and message history —
          into one file encrypted with the passphrase you type here. The passphrase <strong>is</strong> the
          security: it is never stored anywhere, and a lost passphrase makes the file permanently unreadable.
          <div className={panels.fields}>
            {!active && <DesktopOnly />}
            <Field
              secret
              placeholder="Backup passphrase (at least 9 characters)"
              label="Backup passphrase"
              disabled={!active}
              value={pass}
              onChange={setPass}
            />
            <Field
              secret
              placeholder="Repeat the passphrase"
              label="Repeat backup passphrase"
              disabled={!active}
              value={repeat}
              onChange={setRepeat}
            />
            <button
              type="button"
              className={panels.accentButton}
              disabled={!exportable}
              onClick={() => void exportBackup()}
            >
              {running === "export" ? "Exporting…" : "Export encrypted backup"}
            </button>
            {tooShort ? (
              <div className={panels.warn}>The passphrase must be at least 9 characters.</div>
            ) : mismatch ? (
              <div className={panels.warn}>The passphrases don&apos;t match.</div>
            ) : null}
            <ResultLine result={exported} />
            {unreadable && (
              <button
                type="button"
                className={panels.accentButton}
                disabled={!exportable}
                onClick={() => void exportBackup(true)}
              >
                Export without what cannot be read
              </button>
            )}
          </div>
        </div>
      </PanelSection>
      <div ref={restoreSection}>
      <PanelSection kicker="Restore from a backup">
        <div className={panels.card}>
          Replaces what this app currently holds with the backup&apos;s account. A wrong passphrase or a damaged
          file is rejected outright — nothing changes on failure.
          <div className={panels.fields}>
            {!active && <DesktopOnly />}
            <input
              type="file"
              className={panels.field}
              accept=".orvlbak,application/octet-stream"
              aria-label="Backup file to restore"
              disabled={!active}
              onChange={(e) => {
                setFile(e.target.files?.[0] ?? null);
                setRestored(null);
              }}
            />
            <Field
              secret
              placeholder="Backup passphrase"
              label="Passphrase of the backup being restored"
              disabled={!active}
              value={restorePass}
              onChange={setRestorePass}
            />
            <button
              type="button"
              className={panels.accentButton}
              disabled={!idle || file === null || restorePass === ""}
              onClick={() => void restore()}
            >
              {running === "restore" ? "Restoring…" : "Restore backup"}
            </button>
            <ResultLine result={restored} />
            {restored?.tone === "ok" && <div className={panels.warn}>{ONE_DEVICE}</div>}
          </div>
        </div>
      </PanelSection>
      </div>
      <PanelSection kicker="Handle the file like your identity">
        <div className={panels.card}>
          The backup contains <strong>everything</strong>. Anyone holding the file <strong>and</strong> the
          passphrase IS you — they can read your history and message as you. Store it offline (a USB stick in a
          drawer beats a cloud folder), and prefer a long passphrase you don&apos;t use anywhere else.
        </div>
      </PanelSection>
      <PanelSection kicker="Delete everything on this device">
        <div className={panels.card}>
          Permanently erases your Orvalin account from <strong>this device</strong> — identity keys, contacts,
          sessions, and all message history — and removes the device key from your OS keychain.{" "}
          <strong>This cannot be undone.</strong> If you haven&apos;t exported a backup, the account is gone for
          good. Messages already delivered to other people stay on their devices; undelivered messages waiting on
          the relay expire on their own.
          <div className={panels.fields}>
            {!active && <DesktopOnly />}
            <label className={panels.check}>
              <input
                type="checkbox"
                disabled={!active}
                checked={everyone}
                onChange={(e) => setEveryone(e.target.checked)}
              />
              <span>
                Also delete my messages from the people I&apos;ve messaged. Best-effort — it reaches contacts who
                are reachable now; someone offline, or who already kept a copy, is beyond reach.
              </span>
            </label>
            <Field
              placeholder="Type DELETE to confirm"
              label="Type DELETE to confirm erasing this device"
              disabled={!active}
              value={confirm}
              onChange={(text) => {
                setConfirm(text);
                setErased(null);
              }}
            />
            <button
              type="button"
              className={panels.warnButton}
              disabled={!idle || confirm !== "DELETE"}
              onClick={() => void erase()}
            >
              {running === "delete" ? "Erasing…" : "Delete my data"}
            </button>
            <ResultLine result={erased} />
          </div>
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
