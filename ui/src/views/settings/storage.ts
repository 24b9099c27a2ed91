// The colour theme and the local profile, kept in this web view's storage only.

export type ThemeChoice = "light" | "dark" | "auto";

export interface Profile {
  name: string;
  hue: number;
  status: string;
  avatar?: string;
  color?: string;
}

export const THEME_KEY = "orvalin.theme";
export const PROFILE_KEY = "orvalin.profile";
export const DEFAULT_HUE = 265;

export function readTheme(): ThemeChoice {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    return stored === "light" || stored === "dark" ? stored : "auto";
  } catch {
    return "auto";
  }
}

export function storeTheme(choice: ThemeChoice): void {
  try {
    localStorage.setItem(THEME_KEY, choice);
  } catch {
    // The choice holds for this page life.
  }
}

export function readProfile(): Profile {
  const profile: Profile = { name: "", hue: DEFAULT_HUE, status: "" };
  try {
    const text = localStorage.getItem(PROFILE_KEY);
    if (text === null) return profile;
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== "object") return profile;
    const o = stored as Record<string, unknown>;
    if (typeof o.name === "string") profile.name = o.name;
    if (typeof o.hue === "number" && Number.isFinite(o.hue)) profile.hue = o.hue;
    if (typeof o.status === "string") profile.status = o.status;
    if (typeof o.avatar === "string") profile.avatar = o.avatar;
    if (typeof o.color === "string") profile.color = o.color;
    return profile;
  } catch {
    return { name: "", hue: DEFAULT_HUE, status: "" };
  }
}

export function storeProfile(profile: Profile): void {
  try {
    localStorage.setItem(PROFILE_KEY, JSON.stringify(profile));
  } catch {
    // The profile holds for this page life.
  }
}

export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== "");
  const first = words[0];
  const last = words[words.length - 1];
  if (first === undefined || last === undefined) return "You";
  if (words.length === 1) return Array.from(first).slice(0, 2).join("").toUpperCase();
  return ((Array.from(first)[0] ?? "") + (Array.from(last)[0] ?? "")).toUpperCase();
}
