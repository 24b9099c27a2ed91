// One group conversation: state, members and invitees, what protects it, and the one
// group action the user has (leave, close for everyone, or remove a closed group).

import { type ReactNode, useState } from "react";

import type { GroupView } from "../../client/types";
import {
  Avatar,
  Bullet,
  GhostButton,
  PanelFrame,
  PanelSection,
  ScopeTile,
  StatusRow,
  TileGrid,
  toneColor,
} from "../../presentation";
import { senderPerson } from "../../store/display";
import type { MessagingStore } from "../../store/store";
import panels from "./Panels.module.css";

export const GROUP_CAP = 16;

export interface GroupPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller?: MessagingStore;
  group?: GroupView;
  groupId?: string;
  aliases?: Record<string, string>;
  accountId?: string | null;
  // Where the demo's room-safety mock-up plugs in.
  demo?: ReactNode;
}

export function GroupPanel(props: GroupPanelProps) {
  const { controller, group, groupId } = props;
  if (controller === undefined || group === undefined || groupId === undefined) return <>{props.demo ?? null}</>;
  return (
    <GroupDetailsPanel
      mobile={props.mobile}
      onClose={props.onClose}
      controller={controller}
      group={group}
      groupId={groupId}
      aliases={props.aliases ?? {}}
      accountId={props.accountId ?? null}
    />
  );
}

interface GroupDetailsPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: MessagingStore;
  group: GroupView;
  groupId: string;
  aliases: Record<string, string>;
  accountId: string | null;
}

function GroupDetailsPanel({ mobile, onClose, controller, group, groupId, aliases, accountId }: GroupDetailsPanelProps) {
  const [confirming, setConfirming] = useState(false);
  const [working, setWorking] = useState(false);
  const isCreator = accountId !== null && accountId === group.creator;

  const leave = async () => {
    if (working) return;
    setWorking(true);
    await controller.leaveGroup(groupId);
    onClose();
  };

  const footer = confirming ? (
    <>
      <GhostButton label="Cancel" onClick={() => setConfirming(false)} />
      <GhostButton
        danger
        label={
          working
            ? "Working…"
            : group.ended
              ? "Remove — confirm"
              : isCreator
                ? "Close for everyone — confirm"
                : "Leave — confirm"
        }
        onClick={() => void leave()}
      />
    </>
  ) : (
    <>
      <GhostButton label="Done" onClick={onClose} />
      <GhostButton
        danger
        label={group.ended ? "Remove group" : isCreator ? "Close group for everyone" : "Leave group"}
        onClick={() => setConfirming(true)}
      />
    </>
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Group" title={group.name} footer={footer}>
      {group.ended ? (
        <StatusRow tone="bad" label="Group closed" sub="closed by its creator — no new messages" />
      ) : (
        <StatusRow tone="ok" label="Group active" sub="real MLS group · creator-administered" />
      )}
      <PanelSection kicker="At a glance">
        <TileGrid columns={3}>
          <ScopeTile label="Members" value={`${group.members.length}/${GROUP_CAP}`} tone="ok" note="cap incl. you" />
          <ScopeTile
            label="Invited"
            value={String(group.pending.length)}
            tone={group.pending.length > 0 ? "warn" : undefined}
            note={group.pending.length > 0 ? "waiting to join" : "none waiting"}
          />
          <ScopeTile
            label="Status"
            value={group.ended ? "closed" : "open"}
            tone={group.ended ? "bad" : "ok"}
            note={isCreator ? "you administer it" : "creator administers"}
          />
        </TileGrid>
      </PanelSection>
      <PanelSection kicker="Members">
        <div className={panels.card}>
          {group.members.map((id) => {
            const person = senderPerson(id, aliases);
            const creator = id === group.creator;
            return (
              <div key={id} className={panels.person}>
                <Avatar person={person} size={26} />
                <div className={panels.personText}>
                  <div className={panels.personName}>
                    {creator && (
                      <span data-tip="Group creator" aria-label="Group creator" role="img">
                        👑{" "}
                      </span>
                    )}
                    {person.name}
                    {accountId !== null && id === accountId && <span className={panels.youTag}>you</span>}
                  </div>
                  <div className={panels.personSub}>
                    {creator ? "creator · admits joins, processes leaves, can close" : "member"}
                  </div>
                </div>
                <span className={panels.right} style={{ color: toneColor("ok") }}>
                  in
                </span>
              </div>
            );
          })}
          {group.pending.map((id) => {
            const person = senderPerson(id, aliases);
            return (
              <div key={"p" + id} className={`${panels.person} ${panels.dimmed}`}>
                <Avatar person={person} size={26} />
                <div className={panels.personText}>
                  <div className={panels.personName}>{person.name}</div>
                  <div className={panels.personSub}>
                    invited — waiting for their app to respond (they may be offline)
                  </div>
                </div>
                <span className={panels.right} style={{ color: toneColor("warn") }}>
                  invited
                </span>
              </div>
            );
          })}
        </div>
      </PanelSection>
      <PanelSection kicker="What protects this group">
        <Bullet tone="ok">
          Real MLS encryption (orvalin-mls, RFC 9420). Membership changes rotate the group key, so someone who leaves
          loses access to everything sent afterwards.
        </Bullet>
        <Bullet tone="warn">
          Classical, not post-quantum (v1): the published PQ-MLS provider currently pins dependencies with open
          security advisories, so Orvalin ships audited classical MLS instead of claiming fake PQ. Details:
          docs/GROUPS.md.
        </Bullet>
        <Bullet tone="ok">
          Invitations and messages travel inside the existing sealed 1:1 channels — the relay sees only ciphertext
          and gains no new surface.
        </Bullet>
        <Bullet tone="muted">
          Creator-administered (v1): the creator admits joins, processes leaves, and is the only one who can close
          the group. If the creator is offline, joins and leaves queue.
        </Bullet>
        <Bullet tone="muted">
          16-member cap: one group message is one ciphertext fanned out per member, so the relay (which reads
          nothing) can still observe the fan-out timing pattern. The cap keeps that honest.
        </Bullet>
      </PanelSection>
    </PanelFrame>
  );
}
