// The message entry bar at the foot of a conversation. It holds no message state: the
// draft, the send and the outbound decision come from the model it is given.

import { type ChangeEvent, useEffect, useLayoutEffect, useRef, useState } from "react";

import { readFileAsBase64 } from "../../client/files";
import { reasonGloss } from "../../presentation/glossary";
import { useEscapeToClose } from "../../presentation/escape";
import { ArrowUpIcon, PaperclipIcon, SmallPadlockIcon, SmileyIcon } from "../../presentation/icons";
import { toneVar } from "../../presentation/tones";
import type { ComposerModel } from "../../store/useMessaging";
import styles from "./Composer.module.css";

export const MAX_ATTACHMENT_BYTES = 4 * 1024 * 1024;

export const COMPOSER_EMOJI = [
  "👍", "❤️", "😂", "🎉", "🔥", "🙏", "👀", "✅", "💯", "😊", "🤔", "😍",
  "😎", "🚀", "💪", "✨", "👏", "🙌", "😢", "😮", "🥳", "🤝", "😅", "🤙",
] as const;

export interface OutgoingAttachment {
  name: string;
  mime: string;
  dataB64: string;
}

export interface ComposerProps {
  thread: Pick<ComposerModel, "draft" | "setDraft" | "send" | "outboundView"> &
    Partial<Pick<ComposerModel, "refusal" | "outcome">> & {
    draftMentionsAi: boolean;
    // Only the ids and kinds are read: a new outgoing message is a successful send.
    messages?: readonly { id: number; kind: string }[];
  };
  mobile: boolean;
  onOpenPanel: (kind: string) => void;
  onAttach?: (attachment: OutgoingAttachment) => Promise<void>;
}

export function oversizeMessage(name: string, bytes: number): string {
  return `"${name}" is ${(bytes / 1048576).toFixed(1)} MiB — files up to 4 MiB are supported for now.`;
}

export function composerPlaceholder(view: ComposerProps["thread"]["outboundView"], mentionsAi: boolean): string {
  if (!view.can_send) return "Withheld / " + reasonGloss(view.reason_label).gloss;
  if (view.requires_user_action) return "Message / verification will be requested";
  if (mentionsAi) return "Message / @ai will receive scoped context";
  return "Message";
}

// The strip's first item: the last send's outcome while it is not plainly sent, else
// whether this conversation can send at all.
function outcomeLine(thread: ComposerProps["thread"]): string {
  if (thread.refusal) return "outbound_send / REFUSED / not sent, still in the composer";
  if (thread.outcome === "failed") return "outbound_send / NOT_SENT / see the message";
  if (thread.outcome === "sending") return "outbound_send / SENDING / queued in order";
  return `outbound_send / ${thread.outboundView.reason_label} / rc=${thread.outboundView.reason_code}`;
}

function stripTone(thread: ComposerProps["thread"], mentionsAi: boolean): string {
  const view = thread.outboundView;
  if (thread.refusal || thread.outcome === "failed") return "bad";
  if (!view.can_send) return "bad";
  if (view.requires_user_action) return "warn";
  return mentionsAi ? "ai" : "muted";
}

const MAX_INPUT_PX = 120;

// A failed attachment, shown until it is dismissed: a later message going out does not
// say that this one did.
interface AttachFailure {
  id: number;
  text: string;
}

export function Composer({ thread, mobile, onOpenPanel, onAttach }: ComposerProps) {
  const [attaching, setAttaching] = useState(0);
  const [failures, setFailures] = useState<AttachFailure[]>([]);
  const failureIds = useRef(0);
  // Picks go out one after another, each to the conversation it was picked in.
  const picks = useRef<Promise<void>>(Promise.resolve());
  const [emojiOpen, setEmojiOpen] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const emojiArea = useRef<HTMLDivElement>(null);
  const view = thread.outboundView;
  const canSend = view.can_send;
  const gloss = reasonGloss(view.reason_label).gloss;
  const mentionsAi = thread.draftMentionsAi;
  const fail = (text: string) => setFailures((now) => [...now, { id: ++failureIds.current, text }]);
  const dismiss = (id: number) => setFailures((now) => now.filter((f) => f.id !== id));

  // One row high, growing with its text up to the limit.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_INPUT_PX)}px`;
  }, [thread.draft]);

  useEscapeToClose(() => setEmojiOpen(false), emojiOpen);
  useEffect(() => {
    if (!emojiOpen) return;
    const close = (e: MouseEvent) => {
      if (emojiArea.current && !emojiArea.current.contains(e.target as Node)) setEmojiOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [emojiOpen]);

  const pick = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Cleared at once, so that picking the same file again counts as a new pick.
    e.target.value = "";
    const send = onAttach;
    if (!file || !send) return;
    if (file.size > MAX_ATTACHMENT_BYTES) {
      fail(oversizeMessage(file.name, file.size));
      return;
    }
    setAttaching((n) => n + 1);
    picks.current = picks.current.then(async () => {
      try {
        const dataB64 = await readFileAsBase64(file);
        await send({ name: file.name, mime: file.type || "application/octet-stream", dataB64 });
      } catch (error) {
        fail(error instanceof Error ? error.message : String(error));
      } finally {
        setAttaching((n) => n - 1);
      }
    });
  };

  return (
    <div className={mobile ? `${styles.bar} ${styles.mobile}` : styles.bar}>
      <div className={canSend ? styles.inputRow : `${styles.inputRow} ${styles.blocked}`}>
        <span className={`${styles.prompt} mono`} aria-hidden="true">
          ~/orvalin-core<span className={styles.caret}>&gt;</span>
        </span>
        <div className={styles.inputWrap}>
          <textarea
            ref={input}
            rows={1}
            className={styles.input}
            aria-label="Message"
            placeholder={composerPlaceholder(view, mentionsAi)}
            value={thread.draft}
            onChange={(e) => thread.setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                thread.send();
              }
            }}
          />
          {thread.draft === "" && canSend && <span className={`${styles.cursor} blink`} aria-hidden="true" />}
        </div>
        <div className={styles.emojiArea} ref={emojiArea}>
          <button
            type="button"
            className={styles.tool}
            data-tip="Emoji"
            aria-label="Insert emoji"
            aria-expanded={emojiOpen}
            disabled={!canSend}
            onClick={() => setEmojiOpen((open) => !open)}
          >
            <SmileyIcon />
          </button>
          {emojiOpen && (
            <div className={styles.emojiMenu} role="menu" aria-label="Emoji">
              {COMPOSER_EMOJI.map((emoji) => (
                <button
                  key={emoji}
                  type="button"
                  role="menuitem"
                  className={styles.emoji}
                  onClick={() => {
                    thread.setDraft(thread.draft + emoji);
                    setEmojiOpen(false);
                    input.current?.focus();
                  }}
                >
                  {emoji}
                </button>
              ))}
            </div>
          )}
        </div>
        {onAttach ? (
          <>
            <button
              type="button"
              className={styles.tool}
              data-tip="Attach a file (≤4 MiB, end-to-end encrypted)"
              aria-label="Attach a file (up to 4 MiB, end-to-end encrypted)"
              disabled={!canSend}
              onClick={() => picker.current?.click()}
            >
              <PaperclipIcon />
            </button>
            <input
              ref={picker}
              type="file"
              hidden
              data-testid="attach-input"
              onChange={pick}
            />
          </>
        ) : (
          <button
            type="button"
            className={styles.tool}
            data-tip="Encrypted attachments"
            aria-label="Open encrypted attachments"
            onClick={() => onOpenPanel("attachments")}
          >
            <PaperclipIcon />
          </button>
        )}
        <button
          type="button"
          className={styles.send}
          disabled={!canSend}
          title={canSend ? "Send (Enter)" : gloss}
          aria-label={canSend ? "Send message" : "Sending blocked"}
          onClick={() => thread.send()}
        >
          {canSend ? (
            <>
              <span className="iris-ring" />
              <ArrowUpIcon />
            </>
          ) : (
            <SmallPadlockIcon />
          )}
        </button>
      </div>
      <div className={`${styles.strip} mono`} style={{ color: toneVar(stripTone(thread, mentionsAi)) }}>
        <span>{outcomeLine(thread)}</span>
        {view.requires_user_action && <span style={{ color: toneVar("warn") }}>requires_user_action</span>}
        {!view.can_persist_ciphertext && !view.accepted && (
          <span style={{ color: toneVar("bad") }}>no persistence</span>
        )}
        {mentionsAi && <span style={{ color: toneVar("ai") }}>@ai to scoped context</span>}
        {attaching > 0 && <span>{attaching > 1 ? `attaching… (${attaching})` : "attaching…"}</span>}
        {thread.refusal && (
          <span className={styles.failure} style={{ color: toneVar("bad") }}>
            <span role="alert">{thread.refusal}</span>
          </span>
        )}
        {failures.map((f) => (
          <span key={f.id} className={styles.failure} style={{ color: toneVar("bad") }}>
            <span role="alert">{f.text}</span>
            <button
              type="button"
              className={styles.dismiss}
              aria-label="Dismiss attachment error"
              onClick={() => dismiss(f.id)}
            >
              ✕
            </button>
          </span>
        ))}
        <span className={styles.hint} style={{ color: toneVar("muted") }}>
          Enter send
        </span>
      </div>
    </div>
  );
}
