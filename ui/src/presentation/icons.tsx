// The line icons: drawn on a 24-unit canvas, no fill, outlined in the icon's colour, and
// hidden from assistive technology (the control that holds one carries the label).

import type { ReactNode } from "react";

import styles from "./icons.module.css";

export interface IconProps {
  size?: number;
  color?: string;
  className?: string;
}

interface Spec {
  size: number;
  line: number;
  cap?: "round" | "butt";
  join?: "round" | "miter";
  noShrink?: boolean;
  body: ReactNode;
}

function icon(spec: Spec) {
  function Icon({ size = spec.size, color = "currentColor", className }: IconProps) {
    const classes = [spec.noShrink ? styles.noShrink : "", className ?? ""].filter(Boolean).join(" ");
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke={color}
        strokeWidth={spec.line}
        strokeLinecap={spec.cap ?? "round"}
        strokeLinejoin={spec.join ?? "round"}
        aria-hidden="true"
        focusable="false"
        className={classes || undefined}
      >
        {spec.body}
      </svg>
    );
  }
  return Icon;
}

const flat = { cap: "butt", join: "miter" } as const;

export const BraidIcon = icon({
  size: 14,
  line: 1.6,
  noShrink: true,
  body: (
    <>
      <path d="M7 2c0 5 10 5 10 10S7 17 7 22" />
      <path d="M17 2c0 5-10 5-10 10s10 5 10 10" />
      <path d="M8.5 7h7M8.5 17h7M10.5 12h3M10.5 2.5h3" />
    </>
  ),
});

export const CogIcon = icon({
  size: 13,
  line: 1.7,
  noShrink: true,
  body: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </>
  ),
});

export const SidePanelIcon = icon({
  size: 12,
  line: 1.7,
  noShrink: true,
  body: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="3" />
      <path d="M9 4v16" />
    </>
  ),
});

export const MagnifierIcon = icon({
  size: 12,
  line: 2,
  ...flat,
  body: (
    <>
      <circle cx="10.5" cy="10.5" r="7" />
      <path d="M15.5 15.5L21 21" />
    </>
  ),
});

export const ArrowUpIcon = icon({
  size: 15,
  line: 2.4,
  body: <path d="M12 20V5M6 11l6-6 6 6" />,
});

export const PaperclipIcon = icon({
  size: 15,
  line: 2,
  body: (
    <path d="M21 11.5l-8.6 8.6a5.5 5.5 0 0 1-7.8-7.8l8.6-8.6a3.7 3.7 0 0 1 5.2 5.2l-8.6 8.6a1.8 1.8 0 0 1-2.6-2.6l7.9-7.9" />
  ),
});

export const SmileyIcon = icon({
  size: 16,
  line: 2,
  body: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M8 14.5s1.5 2 4 2 4-2 4-2" />
      <path d="M9 9.5h.01M15 9.5h.01" />
    </>
  ),
});

export const SmallPadlockIcon = icon({
  size: 14,
  line: 2.2,
  cap: "round",
  join: "miter",
  body: (
    <>
      <rect x="5" y="11" width="14" height="9" />
      <path d="M8 11V7.5a4 4 0 0 1 8 0V11" />
    </>
  ),
});

export const LargePadlockIcon = icon({
  size: 24,
  line: 2,
  ...flat,
  body: (
    <>
      <rect x="4" y="10" width="16" height="11" />
      <path d="M7.5 10V7a4.5 4.5 0 0 1 9 0v3" />
    </>
  ),
});

const shieldPath = "M12 2.5l8 3v6c0 5-3.4 8.6-8 10-4.6-1.4-8-5-8-10v-6z";

export const ShieldIcon = icon({ size: 13, line: 2, ...flat, body: <path d={shieldPath} /> });

export const ShieldCheckIcon = icon({
  size: 18,
  line: 2,
  ...flat,
  body: (
    <>
      <path d={shieldPath} />
      <path d="M8.5 12l2.5 2.5 4.5-5" />
    </>
  ),
});

export const NoEntryIcon = icon({
  size: 14,
  line: 2.2,
  ...flat,
  body: (
    <>
      <circle cx="12" cy="12" r="10" />
      <path d="M4.9 4.9l14.2 14.2" />
    </>
  ),
});

export const CircularArrowIcon = icon({
  size: 22,
  line: 1.6,
  body: (
    <>
      <path d="M18.9 7.4A8 8 0 1 0 20 12" />
      <path d="M19.5 3v4.8h-4.8" />
    </>
  ),
});

export const ICONS = {
  braid: BraidIcon,
  cog: CogIcon,
  sidePanel: SidePanelIcon,
  magnifier: MagnifierIcon,
  arrowUp: ArrowUpIcon,
  paperclip: PaperclipIcon,
  smiley: SmileyIcon,
  smallPadlock: SmallPadlockIcon,
  largePadlock: LargePadlockIcon,
  shield: ShieldIcon,
  shieldCheck: ShieldCheckIcon,
  noEntry: NoEntryIcon,
  circularArrow: CircularArrowIcon,
} as const;

export interface SpinnerProps {
  color?: string;
}

// A 12-pixel ring turning once every 0.9 s; its top quarter in the full colour.
export function Spinner({ color = "var(--ov-warn)" }: SpinnerProps) {
  return (
    <span
      className={styles.spinner}
      aria-hidden="true"
      style={{
        borderColor: `color-mix(in srgb, ${color} 20%, transparent)`,
        borderTopColor: color,
        animation: "ov-spin 0.9s linear infinite",
      }}
    />
  );
}
