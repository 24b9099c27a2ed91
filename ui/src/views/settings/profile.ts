// The avatar colours and picture of the local profile, and the settings sections with
// their search.

export const HUE_PALETTE = [265, 222, 192, 158, 128, 92, 38, 12, 322] as const;
export const AVATAR_SIZE = 128;

// hsl(hue, 68%, 55%) as "#rrggbb", matching the swatches drawn in that colour.
export function hueToHex(hue: number): string {
  const s = 0.68;
  const l = 0.55;
  const k = (n: number) => (n + hue / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const channel = (n: number) => {
    const value = l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
    return Math.round(value * 255)
      .toString(16)
      .padStart(2, "0");
  };
  return "#" + channel(0) + channel(8) + channel(4);
}

// The picture cropped to cover a 128-pixel square around its middle, as a JPEG data URL;
// null when the file cannot be decoded or drawn.
export async function resizeAvatar(file: Blob): Promise<string | null> {
  let bitmap: ImageBitmap | null = null;
  try {
    bitmap = await createImageBitmap(file);
    const canvas = document.createElement("canvas");
    canvas.width = AVATAR_SIZE;
    canvas.height = AVATAR_SIZE;
    const context = canvas.getContext("2d");
    if (context === null) return null;
    const scale = Math.max(AVATAR_SIZE / bitmap.width, AVATAR_SIZE / bitmap.height);
    const w = bitmap.width * scale;
    const h = bitmap.height * scale;
    context.drawImage(bitmap, (AVATAR_SIZE - w) / 2, (AVATAR_SIZE - h) / 2, w, h);
    return canvas.toDataURL("image/jpeg", 0.85);
  } catch {
    return null;
  } finally {
    bitmap?.close();
  }
}

export type SectionId =
  | "profile"
  | "appearance"
  | "privacy"
  | "notifications"
  | "ai"
  | "account"
  | "connections"
  | "updates"
  | "about";

export interface SettingsSection {
  id: SectionId;
  label: string;
  keywords: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: "profile", label: "Profile", keywords: "name color avatar id account display picture handle" },
  { id: "appearance", label: "Appearance", keywords: "theme dark light mode colour color" },
  {
    id: "privacy",
    label: "Privacy & trust",
    keywords: "encryption security trust safety number block verify policy keys ratchet",
  },
  { id: "notifications", label: "Notifications", keywords: "alerts sound mute push badge ping" },
  { id: "ai", label: "AI access", keywords: "assistant ai automation agent model" },
  {
    id: "account",
    label: "Account & backup",
    keywords: "backup restore recovery delete data device passphrase export erase wipe",
  },
  { id: "connections", label: "Connections", keywords: "connect qr link username pairing invite relay add contact" },
  {
    id: "updates",
    label: "Updates",
    keywords: "update version auto-update download install check signed upgrade release",
  },
  { id: "about", label: "About", keywords: "build version onboarding help license info" },
];

export function matchSections(search: string): SettingsSection[] {
  const query = search.trim().toLowerCase();
  if (query === "") return [...SETTINGS_SECTIONS];
  return SETTINGS_SECTIONS.filter((s) => s.label.toLowerCase().includes(query) || s.keywords.includes(query));
}

// The section to show after the search changed: the first match when the current one no
// longer matches, else the current one (also when nothing matches).
export function sectionAfterSearch(current: SectionId, search: string): SectionId {
  if (search.trim() === "") return current;
  const matches = matchSections(search);
  const first = matches[0];
  if (first === undefined || matches.some((s) => s.id === current)) return current;
  return first.id;
}
