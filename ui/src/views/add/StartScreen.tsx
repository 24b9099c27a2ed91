// The centre while no conversation is open: the user's own invite link, QR code, pairing
// code and handle, and the connect field.

import { type FormEvent, useEffect, useState } from "react";

import { inviteLink } from "../../links/links";
import type { MessagingStore, Status } from "../../store/store";
import { InviteQrCode } from "../connection/InviteQrCode";
import type { ConnectionPrefs } from "../connection/prefs";
import { DIRECTORY_BUSY, USERNAME_RULE } from "../connection/ConnectionPanel";
import { LOADING_TEXT } from "../main/Rail";
import { FieldRow } from "../FieldRow";
import { useFittingPlaceholder } from "../fittingPlaceholder";
import forms from "../forms.module.css";
import styles from "./StartScreen.module.css";
import { connectFieldPlaceholders } from "./submitAdd";

export interface StartScreenProps {
  accountId: string | null;
  error: string | null;
  busy: boolean;
  status: Status;
  // Another copy of the account took over: this one will not start again by itself.
  replaced?: boolean;
  hasPeers: boolean;
  // Start-up has not read the conversation list yet: nothing says the account is empty.
  loading?: boolean;
  // How many conversations the list holds.
  peerCount: number;
  peerInput: string;
  setPeerInput: (text: string) => void;
  onAdd: (e: FormEvent) => void;
  onCopy: () => void;
  copied: boolean;
  onRestore: () => void;
  controller: MessagingStore;
  connPrefs: ConnectionPrefs;
  myUsername: string | null;
  // The narrow layout's way back to the conversation list.
  onBack?: () => void;
}

export function claimMessage(status: string, username: string): string {
  switch (status) {
    case "created":
    case "already_owned":
      return `You now own @${username} — share it so people can add you by handle.`;
    case "taken":
      return `@${username} is already taken.`;
    case "rejected":
      return USERNAME_RULE;
    default:
      return DIRECTORY_BUSY;
  }
}

const COPY_MS = 1200;
// The relay keeps a pairing code for ten minutes.
const CODE_LIFETIME_MS = 10 * 60 * 1000;
const CLAIM_PLACEHOLDERS = ["claim a username so people can add you by handle", "claim a username", "username"];

// A long id on one line where it fits, else in two equal halves: never one stray
// character on a line of its own.
function IdHalves({ id }: { id: string }) {
  const half = Math.ceil(id.length / 2);
  return (
    <>
      <span className={styles.idHalf}>{id.slice(0, half)}</span>
      <wbr />
      <span className={styles.idHalf}>{id.slice(half)}</span>
    </>
  );
}
const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function StartScreen(props: StartScreenProps) {
  const { accountId, connPrefs: prefs, controller } = props;
  const [qrShown, setQrShown] = useState(false);
  const [linkCopied, setLinkCopied] = useState(false);
  const [shownCode, setCode] = useState<{ code: string; peers: number } | null>(null);
  // A code is single use and short-lived: it goes once someone new is in the list, and
  // when it has expired.
  const code = shownCode !== null && props.peerCount <= shownCode.peers ? shownCode.code : null;
  useEffect(() => {
    if (shownCode === null) return;
    const timer = setTimeout(() => setCode(null), CODE_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [shownCode]);
  const [claim, setClaim] = useState("");
  const [running, setRunning] = useState<"pair" | "claim" | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const link = accountId ? inviteLink(accountId) : null;
  const [connectField, connectPlaceholder] = useFittingPlaceholder(connectFieldPlaceholders(prefs));

  const copyLink = async () => {
    if (link === null) return;
    try {
      await navigator.clipboard.writeText(link);
      setLinkCopied(true);
      setTimeout(() => setLinkCopied(false), COPY_MS);
    } catch {
      // A failed copy shows nothing.
    }
  };

  const showCode = async () => {
    setRunning("pair");
    setMessage(null);
    try {
      const { code: fresh } = await controller.pairingCode();
      setCode({ code: fresh, peers: props.peerCount });
    } catch (error) {
      setMessage(errorMessage(error));
    } finally {
      setRunning(null);
    }
  };

  const claimName = async () => {
    const text = claim.trim();
    if (text === "") return;
    setRunning("claim");
    setMessage(null);
    try {
      const answer = await controller.claimUsername(text);
      setMessage(claimMessage(answer.status, answer.username));
      if (answer.status === "created" || answer.status === "already_owned") setClaim("");
    } catch (error) {
      setMessage(errorMessage(error));
    } finally {
      setRunning(null);
    }
  };

  const unready = props.busy || props.status !== "ready" || props.loading === true;
  return (
    <div className={styles.screen}>
      {props.onBack && (
        <button type="button" className={styles.back} aria-label="Back to conversations" onClick={props.onBack}>
          ‹ Conversations
        </button>
      )}
      <form className={`${styles.card} card-in`} onSubmit={props.onAdd}>
        <h2 className={`${styles.title} display`}>
          {props.hasPeers ? "Select a conversation" : props.loading ? LOADING_TEXT : "Start a conversation"}
        </h2>
        <p className={styles.lead}>
          Share your invite link or QR so the other person can add you in one tap — or paste theirs below.
          Each side runs its own keys; this screen only ever sees plaintext.
        </p>
        <div className={styles.buttons}>
          {prefs.link && (
            <button
              type="button"
              className={forms.button}
              data-tip="Copy a link they can click to add you"
              disabled={accountId === null}
              onClick={() => void copyLink()}
            >
              {linkCopied ? "invite link copied ✓" : "Copy invite link"}
            </button>
          )}
          {prefs.qr && (
            <button
              type="button"
              className={forms.button}
              aria-expanded={qrShown}
              disabled={accountId === null}
              onClick={() => setQrShown((shown) => !shown)}
            >
              {qrShown ? "Hide QR" : "Show QR"}
            </button>
          )}
          {prefs.pairing && (
            <button
              type="button"
              className={forms.button}
              data-tip="A short, single-use code (~10 min) they can type to add you"
              disabled={accountId === null || running !== null}
              onClick={() => void showCode()}
            >
              {running === "pair" ? "…" : "Show pairing code"}
            </button>
          )}
        </div>
        {prefs.qr && qrShown && link !== null && (
          <figure className={styles.qr}>
            <InviteQrCode value={link} size={188} />
            <figcaption className={styles.caption}>Scan to add you on Orvalin</figcaption>
          </figure>
        )}
        {code !== null && (
          <div className={styles.code}>
            <div className={styles.kicker}>your pairing code · one-time · ~10 min</div>
            <div className={`${styles.codeValue} mono`} data-testid="pairing-code">
              {code}
            </div>
          </div>
        )}
        {prefs.username &&
          (props.myUsername ? (
            <p className={styles.handle}>
              Your handle: <strong>@{props.myUsername}</strong> — share it so people can add you by username.
            </p>
          ) : (
            <FieldRow
              label="Claim a username"
              placeholder={CLAIM_PLACEHOLDERS}
              value={claim}
              onChange={setClaim}
              action={running === "claim" ? "…" : "Claim"}
              disabled={running !== null || claim.trim() === ""}
              onAction={() => void claimName()}
              enterRuns
            />
          ))}
        {message !== null && (
          <p className={styles.message} role="status">
            {message}
          </p>
        )}
        <button
          type="button"
          className={styles.ownId}
          data-tip="Copy your raw account id"
          onClick={props.onCopy}
        >
          <span className={styles.kicker}>
            your id
            {props.copied && <span className={styles.copied}> · copied ✓</span>}
          </span>
          <span className={`${styles.idValue} mono`} data-testid="own-id">
            {accountId === null ? "loading…" : <IdHalves id={accountId} />}
          </span>
        </button>
        <div className={forms.row}>
          <input
            ref={connectField}
            className={forms.field}
            placeholder={connectPlaceholder}
            aria-label="Add someone by any enabled connection method"
            autoComplete="off"
            spellCheck={false}
            value={props.peerInput}
            onChange={(e) => props.setPeerInput(e.target.value)}
          />
          <button type="submit" className={`${forms.button} ${forms.accent}`} disabled={unready}>
            {props.busy ? "Connecting…" : props.status === "ready" || props.replaced ? "Connect" : "Starting…"}
          </button>
        </div>
        {props.error !== null && (
          <p className={styles.error} role="alert">
            {props.error}
          </p>
        )}
      </form>
      {!props.hasPeers && !props.loading && (
        <button
          type="button"
          className={styles.restore}
          data-tip="Reinstalled, or on a new machine? Restore your account from an encrypted backup."
          onClick={props.onRestore}
        >
          Already have an account? Restore from a backup
        </button>
      )}
    </div>
  );
}
