// How the user is reached: adding people by code or handle, sharing one's own, and the
// switches of the connection methods.

import { useState } from "react";

import { PanelFrame } from "../../presentation/PanelFrame";
import { PanelSection } from "../../presentation/blocks";
import type { MessagingStore } from "../../store/store";
import { FieldRow } from "../FieldRow";
import forms from "../forms.module.css";
import { type ActionResult, ResultLine, failureText } from "../panels/ResultLine";
import styles from "./ConnectionPanel.module.css";
import { CONNECTION_METHODS, type ConnectionPrefs, readConnectionPrefs, setConnectionPref } from "./prefs";

type Action = "redeem" | "addname" | "mycode" | "claim";

export interface ConnectionPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: MessagingStore;
}

export const TOFU_WARNING =
  "Added — but this trusted the directory's key on first use; verify the safety number to be sure.";
export const USERNAME_RULE = "Usernames are 3–20 chars: a–z, 0–9, _ and must start with a letter.";
export const DIRECTORY_BUSY = "The directory is busy — try again shortly.";

function claimResult(status: string, username: string): ActionResult {
  switch (status) {
    case "created":
      return { tone: "ok", text: `You now own @${username}.` };
    case "already_owned":
      return { tone: "ok", text: `You already own @${username}.` };
    case "taken":
      return { tone: "warn", text: `@${username} is already taken.` };
    case "rejected":
      return { tone: "warn", text: USERNAME_RULE };
    default:
      return { tone: "warn", text: DIRECTORY_BUSY };
  }
}

export function ConnectionPanel({ mobile, onClose, controller }: ConnectionPanelProps) {
  const [prefs, setPrefs] = useState<ConnectionPrefs>(readConnectionPrefs);
  const [code, setCode] = useState("");
  const [addName, setAddName] = useState("");
  const [claimName, setClaimName] = useState("");
  const [myCode, setMyCode] = useState<string | null>(null);
  const [running, setRunning] = useState<Action | null>(null);
  const [result, setResult] = useState<ActionResult>(null);

  const run = async (action: Action, body: () => Promise<ActionResult>) => {
    setRunning(action);
    setResult(null);
    try {
      setResult(await body());
    } catch (error) {
      setResult({ tone: "warn", text: failureText(error) });
    } finally {
      setRunning(null);
    }
  };
  const busy = running !== null;
  const label = (action: Action, idle: string, working: string) => (running === action ? working : idle);
  // A field whose button runs `action`, enabled once something is typed.
  const actionField = (
    action: Action,
    field: { label: string; placeholder: string; value: string; onChange: (text: string) => void },
    button: [idle: string, working: string],
    body: () => Promise<ActionResult>,
  ) => (
    <FieldRow
      {...field}
      action={label(action, ...button)}
      disabled={busy || field.value.trim() === ""}
      onAction={() => void run(action, body)}
    />
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Connecting" title="How you connect">
      {(prefs.pairing || prefs.username) && (
        <PanelSection kicker="Add someone">
          {prefs.pairing &&
            actionField(
              "redeem",
              { label: "Pairing code to redeem", placeholder: "Enter a pairing code", value: code, onChange: setCode },
              ["Add", "Adding…"],
              async () => {
                await controller.addByPairing(code);
                setCode("");
                onClose();
                return null;
              },
            )}
          {prefs.username &&
            actionField(
              "addname",
              { label: "Username to add", placeholder: "Add by username", value: addName, onChange: setAddName },
              ["Add", "Adding…"],
              async () => {
                const answer = await controller.addByUsername(addName);
                setAddName("");
                if (answer.tofu) return { tone: "warn", text: TOFU_WARNING };
                onClose();
                return null;
              },
            )}
        </PanelSection>
      )}
      {(prefs.pairing || prefs.username) && (
        <PanelSection kicker="Share your handle">
          {prefs.pairing && (
            <div className={forms.row}>
              <button
                type="button"
                className={forms.button}
                disabled={busy}
                onClick={() =>
                  void run("mycode", async () => {
                    const answer = await controller.pairingCode();
                    setMyCode(answer.code);
                    return { tone: "ok", text: "Share this code — it works once, for about 10 minutes." };
                  })
                }
              >
                {label("mycode", "Show pairing code", "…")}
              </button>
              {myCode !== null && <span className={`${styles.code} mono`}>{myCode}</span>}
            </div>
          )}
          {prefs.username &&
            actionField(
              "claim",
              { label: "Username to claim", placeholder: "Claim a username", value: claimName, onChange: setClaimName },
              ["Claim", "Claiming…"],
              async () => {
                const answer = await controller.claimUsername(claimName);
                return claimResult(answer.status, answer.username);
              },
            )}
          <ResultLine result={result} />
        </PanelSection>
      )}
      <PanelSection kicker="Methods — hover for the trade-off">
        {CONNECTION_METHODS.map((m) => (
          <div key={m.key} className={styles.method} title={m.drawback}>
            <div className={styles.methodText}>
              <div className={styles.methodName}>{m.name}</div>
              <div className={styles.methodHow}>{m.how}</div>
              <div className={styles.methodWarn}>⚠ {m.drawback}</div>
            </div>
            <button
              type="button"
              className={prefs[m.key] ? `${styles.switch} ${styles.on}` : styles.switch}
              aria-pressed={prefs[m.key]}
              aria-label={`${prefs[m.key] ? "Disable" : "Enable"} ${m.name}`}
              onClick={() => setPrefs(setConnectionPref(m.key, !prefs[m.key]))}
            >
              <span className={styles.knob} />
            </button>
          </div>
        ))}
      </PanelSection>
      <PanelSection kicker="The honest rule">
        <div className={styles.rule}>
          Sharing an id, link, pairing code, or username is convenient, but any of them can be intercepted
          on the way. None of it changes the trust model: the one thing that proves you&apos;re talking to
          the real person is comparing the <strong>safety number</strong> over a channel you trust. Turn
          methods on or off to match how careful you want to be.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
