// Everything the user can do to one conversation, destructive actions behind a second step.

import { useState } from "react";

import type { GroupView } from "../../client/types";
import { Isolated } from "../../presentation/Isolated";
import type { Person } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import { NotAddedNote, SAFETY_TEXTS, SafetyNumberText } from "../trust/SafetyNumberText";
import { useSafetyNumber } from "../trust/useSafetyNumber";
import { Dialog, DialogSection } from "./Dialog";
import styles from "./Dialogs.module.css";

export const TIMER_CHOICES = [
  { label: "Off", secs: 0 },
  { label: "1h", secs: 3600 },
  { label: "1d", secs: 86400 },
  { label: "1w", secs: 604800 },
] as const;

export interface ConversationSettingsDialogProps {
  controller: MessagingStore;
  peer: string;
  person: Person;
  muted: boolean;
  blocked: boolean;
  pinned: boolean;
  onPin: (on: boolean) => void;
  disappearingSecs: number;
  onClose: () => void;
  group: GroupView | null;
  isCreator: boolean;
  // Whether a contact card is held for the peer.
  contact: boolean;
}

type Step = "none" | "leave" | "me" | "everyone";

function Action(props: { label: string; hint: string; danger?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={props.danger ? `${styles.action} ${styles.danger}` : styles.action}
      onClick={props.onClick}
    >
      {props.label} <span className={styles.hint}>{props.hint}</span>
    </button>
  );
}

function Confirm(props: { label: string; onConfirm: () => void; onCancel: () => void }) {
  return (
    <div className={styles.confirmRow}>
      <button type="button" className={`${styles.action} ${styles.confirm}`} onClick={props.onConfirm}>
        {props.label}
      </button>
      <button type="button" className={styles.action} onClick={props.onCancel}>
        Cancel
      </button>
    </div>
  );
}

export function ConversationSettingsDialog(props: ConversationSettingsDialogProps) {
  const { controller, peer, person, group, onClose } = props;
  const number = useSafetyNumber(controller, group === null ? peer : null, props.contact);
  const [adding, setAdding] = useState(false);
  const addBack = async () => {
    setAdding(true);
    try {
      await controller.addPeer(peer);
    } finally {
      setAdding(false);
    }
  };
  const [step, setStep] = useState<Step>("none");
  const [timer, setTimer] = useState(props.disappearingSecs);
  const andClose = (action: () => unknown) => () => {
    void action();
    onClose();
  };

  const leaveLabels = group?.ended
    ? { label: "Remove group", hint: "· it is already closed; drop it from your list", confirm: "Remove group — confirm" }
    : props.isCreator
      ? {
          label: "Close group",
          hint: "· you created it — closing ends it for everyone",
          confirm: "Close for everyone — confirm",
        }
      : { label: "Leave group", hint: "· stop receiving; others keep the group", confirm: "Leave group — confirm" };

  return (
    <Dialog
      label="Conversation settings"
      title={
        <>
          {group !== null ? "Group" : "Conversation"} · <Isolated text={person.name} />
        </>
      }
      onClose={onClose}
    >
      {group === null && (
        <DialogSection label="Safety number">
          <div className={`${styles.number} mono`}>
            <SafetyNumberText number={number} />
          </div>
          {number?.state === "not-added" ? (
            <>
              <NotAddedNote name={person.name} className={styles.note} />
              <div className={styles.buttons}>
                <button
                  type="button"
                  className={`${styles.button} ${styles.primary}`}
                  disabled={adding}
                  onClick={() => void addBack()}
                >
                  {adding ? "Adding…" : SAFETY_TEXTS.addAction}
                </button>
              </div>
            </>
          ) : (
            <div className={styles.note}>
              Compare these digits with <Isolated text={person.name} /> <strong>in person</strong> or over a call you
              recognize. If they match on both devices, no one is in the middle — this is the backstop that makes any
              way of connecting safe, even if a code was shared over an insecure channel.
            </div>
          )}
        </DialogSection>
      )}
      <DialogSection label={group !== null ? "Disappearing messages · this device only" : "Disappearing messages"}>
        <div className={styles.timers} role="group" aria-label="Disappearing timer">
          {TIMER_CHOICES.map((c) => (
            <button
              key={c.secs}
              type="button"
              className={styles.timer}
              aria-pressed={timer === c.secs}
              onClick={() => {
                setTimer(c.secs);
                void controller.setDisappearing(peer, c.secs);
              }}
            >
              {c.label}
            </button>
          ))}
        </div>
        <div className={styles.note}>
          {group !== null ? (
            <>
              For groups (v1) the timer applies on <strong>this device only</strong> — it is not yet propagated to
              the other members. Timer propagation is a 1:1 feature for now.
            </>
          ) : (
            <>
              When on, messages auto-delete on <strong>both</strong> sides after the chosen time (applies going
              forward). The peer is told the timer over the encrypted channel.
            </>
          )}
        </div>
      </DialogSection>
      <DialogSection label="Manage">
        <Action
          label={props.pinned ? "Unpin conversation" : "Pin conversation"}
          hint={props.pinned ? "· back to normal order" : "· keep it at the top of the list"}
          onClick={andClose(() => props.onPin(!props.pinned))}
        />
        <Action
          label={props.muted ? "Unmute conversation" : "Mute conversation"}
          hint={props.muted ? "· notifications on" : "· silence notifications"}
          onClick={andClose(() => (props.muted ? controller.unmute(peer) : controller.mute(peer)))}
        />
        <Action
          label="Clear chat history"
          hint={group !== null ? "· on this device · keeps the group" : "· keeps the contact"}
          onClick={andClose(() => controller.clearHistory(peer))}
        />
        {group === null && (
          <Action
            label={props.blocked ? "Unblock contact" : "Block contact"}
            hint={props.blocked ? "· restore send + receive" : "· refuse + drop their messages"}
            danger={!props.blocked}
            onClick={andClose(() => (props.blocked ? controller.unblock(peer) : controller.block(peer)))}
          />
        )}
        {group !== null &&
          (step === "none" ? (
            <Action danger label={leaveLabels.label} hint={leaveLabels.hint} onClick={() => setStep("leave")} />
          ) : (
            <Confirm
              label={leaveLabels.confirm}
              onConfirm={andClose(() => controller.leaveGroup(peer))}
              onCancel={() => setStep("none")}
            />
          ))}
        {group === null &&
          (step === "none" ? (
            <>
              <Action danger label="Delete conversation " hint="· for me, on this device" onClick={() => setStep("me")} />
              <Action
                danger
                label="Delete for everyone "
                hint="· wipes it on their device too"
                onClick={() => setStep("everyone")}
              />
            </>
          ) : step === "me" ? (
            <Confirm
              label="Delete for me — confirm"
              onConfirm={andClose(() => controller.deleteConversation(peer))}
              onCancel={() => setStep("none")}
            />
          ) : (
            <Confirm
              label="Delete for everyone — confirm"
              onConfirm={andClose(() => controller.deleteForEveryone(peer))}
              onCancel={() => setStep("none")}
            />
          ))}
      </DialogSection>
    </Dialog>
  );
}
