// The main view over the command client. This is the spine's minimal frame: the account,
// the conversation list, the open thread and a composer, enough to drive the store in the
// browser mode. The full main view (navigation, panels, inspector) plugs in here.

import { useMemo } from "react";

import { createHttpClient, createNativeClient } from "../client/client";
import { Avatar } from "../presentation/Avatar";
import { Isolated } from "../presentation/Isolated";
import { timestampLabel } from "../presentation/time";
import { useMessaging } from "../store/useMessaging";
import styles from "./MainView.module.css";

export interface MainViewProps {
  backendUrl: string;
  desktop: boolean;
}

export function MainView({ backendUrl, desktop }: MainViewProps) {
  const client = useMemo(
    () => (desktop ? createNativeClient() : createHttpClient(backendUrl)),
    [desktop, backendUrl],
  );
  const { state, controller, peers, active, messages, composer } = useMessaging(client);

  return (
    <div className={`orvalin ${styles.frame}`}>
      <aside className={styles.rail} aria-label="Conversations">
        <div className={styles.me}>
          <span className="display">Orvalin</span>
          <span className={styles.muted} data-testid="account-id">
            {state.accountId ?? state.status}
          </span>
        </div>
        <form
          className={styles.add}
          onSubmit={(e) => {
            e.preventDefault();
            const input = new FormData(e.currentTarget).get("peer");
            void controller.addPeer(typeof input === "string" ? input : "");
            e.currentTarget.reset();
          }}
        >
          <input name="peer" aria-label="Account id or invite link" placeholder="Paste an invite link" />
          <button type="submit" disabled={state.busy}>
            Add
          </button>
        </form>
        <ul className={styles.peers}>
          {peers.map((p) => (
            <li key={p.peer}>
              <button
                type="button"
                className={p.peer === state.activePeer ? styles.activePeer : styles.peer}
                onClick={() => controller.setActive(p.peer)}
              >
                <Avatar person={p.person} size={28} />
                <span className={styles.peerText}>
                  <Isolated text={p.person.name} />
                  <span className={styles.muted}>
                    <Isolated text={p.lastText} />
                  </span>
                </span>
                {p.unread > 0 && <span className={styles.badge}>{p.unread}</span>}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <main className={styles.thread}>
        {state.error !== null && (
          <div role="alert" className={styles.error}>
            {state.error}
          </div>
        )}
        {active ? (
          <>
            <header className={styles.head}>
              <Avatar person={active.person} size={32} />
              <Isolated text={active.person.name} />
            </header>
            <ol className={styles.messages} aria-label="Messages">
              {messages.map((m) => (
                <li key={m.id} className={m.kind === "outgoing" ? styles.out : styles.in}>
                  <Isolated text={m.text} block />
                  <span className={styles.muted}>
                    {timestampLabel(m.ts)}
                    {m.status ? ` · ${m.status}` : ""}
                  </span>
                </li>
              ))}
            </ol>
            <form
              className={styles.composer}
              onSubmit={(e) => {
                e.preventDefault();
                composer.send();
              }}
            >
              <input
                aria-label="Message"
                value={composer.draft}
                onChange={(e) => composer.setDraft(e.target.value)}
                placeholder="Write an encrypted message"
              />
              <button type="submit" disabled={state.busy}>
                Send
              </button>
            </form>
          </>
        ) : (
          <p className={styles.empty}>Add someone by invite link, or open a conversation.</p>
        )}
      </main>
    </div>
  );
}
