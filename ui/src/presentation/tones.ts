// Tones name the theme colours that dots, values and labels take.

export type Tone = "ok" | "warn" | "bad" | "ai" | "muted";

const TONES: readonly string[] = ["ok", "warn", "bad", "ai", "muted"];

export function toneVar(tone?: string | null): string {
  return tone != null && TONES.includes(tone) ? `var(--ov-${tone})` : "var(--ov-ink)";
}

// Like toneVar, with "irid" as the AI colour.
export function toneColor(tone?: string | null): string {
  return tone === "irid" ? "var(--ov-ai)" : toneVar(tone);
}
