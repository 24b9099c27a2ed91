// The building blocks every panel is assembled from. Pure presentation: none of them
// sends a command; every action comes from the panel that uses them.

import type { CSSProperties, ReactNode } from "react";

import styles from "./blocks.module.css";
import { toneColor } from "./tones";

const dot = (tone: string | undefined, size: number): CSSProperties => ({
  width: size,
  height: size,
  background: toneColor(tone),
});

export function GhostButton(props: { onClick?: () => void; danger?: boolean; label: ReactNode }) {
  return (
    <button
      type="button"
      className={props.danger ? `${styles.ghost} ${styles.danger}` : styles.ghost}
      onClick={props.onClick}
    >
      {props.label}
    </button>
  );
}

export function PrimaryButton(props: { onClick?: () => void; disabled?: boolean; label: ReactNode }) {
  return (
    <button type="button" className={styles.primary} onClick={props.onClick} disabled={props.disabled}>
      <span className="iris-ring" />
      <span className={styles.primaryLabel}>{props.label}</span>
    </button>
  );
}

export function PanelSection(props: { kicker: ReactNode; children?: ReactNode }) {
  return (
    <section className={styles.section}>
      <h4 className={styles.kicker}>{props.kicker}</h4>
      {props.children}
    </section>
  );
}

export function StatusRow(props: { tone?: string; label: ReactNode; sub: ReactNode }) {
  return (
    <div className={styles.row}>
      <span className={styles.dot} style={dot(props.tone, 8)} />
      <span className={styles.label}>{props.label}</span>
      <span className={styles.sub}>/ {props.sub}</span>
    </div>
  );
}

export function ScopeTile(props: { label: ReactNode; value: ReactNode; note?: ReactNode; tone?: string }) {
  return (
    <div className={styles.tile}>
      <div className={styles.tileLabel}>{props.label}</div>
      <div className={styles.tileValue} style={{ color: toneColor(props.tone) }}>
        {props.value}
      </div>
      {props.note !== undefined && <div className={styles.tileNote}>{props.note}</div>}
    </div>
  );
}

// Tiles in a grid of two or three columns.
export function TileGrid(props: { columns?: 2 | 3; children?: ReactNode }) {
  return (
    <div className={styles.tiles} style={{ gridTemplateColumns: `repeat(${props.columns ?? 2}, 1fr)` }}>
      {props.children}
    </div>
  );
}

export function HistoryRow(props: { when: ReactNode; by: ReactNode; event: ReactNode; tone?: string }) {
  return (
    <div className={styles.row}>
      <span className={styles.dot} style={dot(props.tone ?? "muted", 4)} />
      <span className={styles.sub}>{props.when}</span>
      <span className={styles.label}>{props.by}</span>
      <span className={styles.sub}>{props.event}</span>
    </div>
  );
}

export function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.round(Math.min(100, Math.max(0, value)));
}

export function ProgressBar(props: { value: number; label: ReactNode; tone?: string }) {
  const pct = clampPercent(props.value);
  return (
    <div className={styles.progress}>
      <div className={styles.progressHead}>
        <span>{props.label}</span>
        <span>{pct}%</span>
      </div>
      <div
        className={styles.track}
        role="progressbar"
        aria-valuenow={pct}
        aria-valuemin={0}
        aria-valuemax={100}
      >
        <div className={styles.fill} style={{ width: `${pct}%`, background: toneColor(props.tone ?? "ok") }} />
      </div>
    </div>
  );
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
  sub?: ReactNode;
}

export function SegmentedControl<T extends string>(props: {
  value: T;
  options: readonly SegmentOption<T>[];
  onChange: (value: T) => void;
  label?: string;
}) {
  return (
    <div
      role="radiogroup"
      aria-label={props.label}
      className={styles.segments}
      style={{ gridTemplateColumns: `repeat(${props.options.length}, 1fr)` }}
    >
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === props.value}
          className={o.value === props.value ? `${styles.segment} ${styles.selected}` : styles.segment}
          onClick={() => props.onChange(o.value)}
        >
          <span className={styles.label}>{o.label}</span>
          {o.sub !== undefined && <span className={styles.sub}>{o.sub}</span>}
        </button>
      ))}
    </div>
  );
}

export function KeyValueRow(props: { k: ReactNode; v: ReactNode }) {
  return (
    <div className={styles.kv}>
      <span className={styles.sub}>{props.k}</span>
      <span className={styles.label}>{props.v}</span>
    </div>
  );
}

export function Bullet(props: { tone?: string; children?: ReactNode; text?: ReactNode }) {
  return (
    <div className={styles.bullet}>
      <span className={styles.dot} style={dot(props.tone ?? "muted", 6)} />
      <span>{props.text ?? props.children}</span>
    </div>
  );
}

export function ToggleRow(props: {
  label: string;
  sub?: ReactNode;
  value: boolean;
  onChange: (value: boolean) => void;
  divider?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.value}
      aria-label={props.label}
      className={props.divider ? `${styles.toggle} ${styles.divider}` : styles.toggle}
      onClick={() => props.onChange(!props.value)}
    >
      <span className={styles.toggleText}>
        <span className={styles.label}>{props.label}</span>
        {props.sub !== undefined && <span className={styles.sub}>{props.sub}</span>}
      </span>
      <span className={props.value ? `${styles.switch} ${styles.on}` : styles.switch} aria-hidden="true">
        <span className={styles.knob} />
      </span>
    </button>
  );
}

export function NavRow(props: { label: ReactNode; sub?: ReactNode; onClick?: () => void; divider?: boolean }) {
  return (
    <button
      type="button"
      className={styles.nav}
      style={props.divider ? { marginTop: 6 } : undefined}
      onClick={props.onClick}
    >
      <span className={styles.toggleText}>
        <span className={styles.label}>{props.label}</span>
        {props.sub !== undefined && <span className={styles.sub}>{props.sub}</span>}
      </span>
      <span className={styles.chevron} aria-hidden="true">
        &gt;
      </span>
    </button>
  );
}

export function DeviceRow(props: {
  name: ReactNode;
  id: ReactNode;
  added: ReactNode;
  tone?: string;
  badge?: ReactNode;
  current?: boolean;
  action?: string;
}) {
  return (
    <div className={styles.device}>
      <span className={styles.dot} style={dot(props.tone ?? "ok", 8)} />
      <div className={styles.toggleText}>
        <div className={styles.deviceName}>
          <span className={styles.label}>{props.name}</span>
          {props.badge !== undefined && <span className={`${styles.tag} ${styles.warnTag}`}>{props.badge}</span>}
          {props.current && <span className={`${styles.tag} ${styles.okTag}`}>current</span>}
        </div>
        <span className={styles.sub}>
          device {props.id} / {props.added}
        </span>
      </div>
      {props.action !== undefined && !props.current && (
        <button type="button" className={styles.small}>
          {props.action}
        </button>
      )}
    </div>
  );
}

export function SharedRoomRow(props: { name: ReactNode; last: ReactNode }) {
  return (
    <div className={styles.kv}>
      <span className={styles.label}>#{props.name}</span>
      <span className={styles.sub}>last / {props.last}</span>
    </div>
  );
}

export interface LockScreenSample {
  kind: string;
  who: ReactNode;
  preview: ReactNode;
  tone?: string;
  when: ReactNode;
}

export function LockScreenPreview(props: { sample: LockScreenSample; previews: boolean }) {
  const { sample } = props;
  const plain = sample.kind === "accepted";
  return (
    <div className={styles.lock}>
      <div className={styles.row}>
        <span className={styles.dot} style={dot(sample.tone, 8)} />
        <span className={styles.label}>Orvalin</span>
        <span className={styles.sub}>/ {sample.who}</span>
        <span className={`${styles.sub} ${styles.push}`}>{sample.when}</span>
      </div>
      <div className={plain ? styles.lockText : `${styles.lockText} ${styles.withheld}`}>
        {props.previews ? sample.preview : "New message"}
      </div>
    </div>
  );
}
