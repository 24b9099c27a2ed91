// The one round avatar of every participant: contacts, groups, the user, demo people and
// the AI participant.

import type { CSSProperties } from "react";

import type { Person } from "../store/display";
import { initials } from "../text/graphemes";
import styles from "./Avatar.module.css";
import { stripBidiControls } from "./text";

export interface AvatarProps {
  person: Person;
  size?: number;
  onClick?: () => void;
}

// Dark ink on light colours, white on dark ones.
export function contrastText(color: string): string {
  const hex = color.replace("#", "");
  if (hex.length < 6) return "#ffffff";
  const pair = (i: number) => {
    const part = hex.slice(i, i + 2);
    return /^[0-9a-fA-F]{2}$/.test(part) ? parseInt(part, 16) : NaN;
  };
  const [r, g, b] = [pair(0), pair(2), pair(4)];
  if (Number.isNaN(r) || Number.isNaN(g) || Number.isNaN(b)) return "#ffffff";
  // (0.299 r + 0.587 g + 0.114 b) / 255 > 0.62, in whole numbers so that a colour of
  // exactly 0.62 is not tipped over by rounding.
  return 299 * r + 587 * g + 114 * b > 158_100 ? "#0b0e16" : "#ffffff";
}

export function letterSize(size: number): number {
  return Math.max(9, Math.round(size * 0.36));
}

const OWN_COLOR = /^#[0-9a-fA-F]{6}$/;

export function Avatar({ person, size = 28, onClick }: AvatarProps) {
  const picture = Boolean(person.avatar);
  const ai = person.isAi === true;
  const color =
    !picture && !ai && person.color !== undefined && OWN_COLOR.test(person.color) ? person.color : null;
  // Letters sliced by grapheme, so an emoji or an accented letter is never cut.
  const letters = initials(stripBidiControls(person.short), 3);

  const style: CSSProperties & Record<string, string | number> = {
    width: size,
    height: size,
    fontSize: letterSize(size),
  };
  let className = styles.avatar;
  let content = <span className={styles.letters}>{letters}</span>;
  if (ai && !picture) {
    className += " " + styles.ai;
    content = (
      <>
        <span className="iris-ring" />
        <span className={`${styles.letters} iris-text`}>{letters}</span>
      </>
    );
  } else {
    className += " " + styles.tinted;
    if (color !== null) {
      style.background = color;
      style.borderColor = color;
      style.color = contrastText(color);
    } else {
      style["--hue"] = person.hue;
    }
    if (picture) {
      style.backgroundImage = `url(${JSON.stringify(person.avatar)})`;
      content = <></>;
    }
    if (picture) className += " " + styles.picture;
  }

  if (onClick)
    return (
      <button
        type="button"
        className={`${className} ${styles.button}`}
        style={style}
        onClick={onClick}
        data-tip={"Open " + person.name}
        aria-label={"Open " + person.name}
      >
        {content}
      </button>
    );
  return (
    <span className={className} style={style} role="img" aria-label={person.name}>
      {content}
    </span>
  );
}
