// The demo rail: fixed rooms, inert search and the user's own profile link.

import { Avatar } from "../presentation/Avatar";
import { MagnifierIcon } from "../presentation/icons";
import { toneVar } from "../presentation/tones";
import styles from "./Demo.module.css";
import { demoPerson } from "./DemoThread";

export const DEMO_ROOMS = [
  { number: "01", name: "orvalin-core", sub: "4 · just now", tone: "ok" },
  { number: "02", name: "security-review", sub: "6 · 12m", tone: "ok" },
  { number: "03", name: "eng-leads", sub: "11 · 1h", tone: "warn" },
  { number: "04", name: "ai-policy", sub: "3 · 2h", tone: "ok" },
  { number: "05", name: "You · notes", sub: "yesterday", tone: "ok" },
] as const;

export function DemoRail({ onClose, onOpenProfile }: { onClose?: () => void; onOpenProfile: (id: string) => void }) {
  return (
    <nav className={styles.rail} aria-label="Rooms">
      <div className={styles.railHead}>
        <span className={`${styles.wordmark} display iris-text`}>Orvalin</span>
        <span className={`${styles.version} mono`}>v0.1.12</span>
        {onClose !== undefined && (
          <button type="button" className={styles.iconButton} data-tip="Hide rooms" aria-label="Hide rooms" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      <div className={styles.search} aria-hidden="true">
        <MagnifierIcon />
        <span>Search</span>
        {/* Linux spells the modifier out; the box is inert, so no key is bound to it. */}
        <span className="mono">Ctrl K</span>
      </div>
      <div className={`${styles.kicker} mono`}>rooms</div>
      <div className={styles.rooms}>
        {DEMO_ROOMS.map((room, i) => (
          <div key={room.number} className={i === 0 ? `${styles.room} ${styles.roomActive}` : styles.room}>
            <span className={`${styles.roomNumber} mono`}>{room.number}</span>
            <span className={styles.dot} style={{ background: toneVar(room.tone) }} />
            <span>{room.name}</span>
            <span className={`${styles.roomSub} mono`}>{room.sub}</span>
          </div>
        ))}
      </div>
      <button type="button" className={styles.me} data-tip="Your profile" onClick={() => onOpenProfile("me")}>
        <Avatar person={demoPerson("me")} size={26} />
        <span className={styles.meText}>
          You
          <span className={`${styles.meSub} mono`}>device a1f3 · trusted</span>
        </span>
        <span aria-hidden="true">›</span>
      </button>
    </nav>
  );
}
