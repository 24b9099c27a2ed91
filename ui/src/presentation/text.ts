// Text helpers for outside text: user-perceived characters and bidi isolation.

type SegmenterLike = { segment(text: string): Iterable<{ segment: string }> };

const segmenter: SegmenterLike | null =
  typeof Intl !== "undefined" && "Segmenter" in Intl
    ? new (Intl as unknown as { Segmenter: new (l?: string, o?: object) => SegmenterLike }).Segmenter(
        undefined,
        { granularity: "grapheme" },
      )
    : null;

// The text split into graphemes (an emoji with modifiers or a letter with its accents is
// one), so initials never cut a character in half.
export function graphemes(text: string): string[] {
  if (segmenter) return Array.from(segmenter.segment(text), (s) => s.segment);
  return Array.from(text);
}

export function initials(text: string, count = 2): string {
  return graphemes(text).slice(0, count).join("").toUpperCase();
}

// Bidirectional embedding, override and isolate controls. Outside text that carries them
// could reorder what is drawn around it; views show such text inside an isolating element
// (see <Isolated>), and these are removed from short labels.
const BIDI_CONTROLS = /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/g;

export function stripBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

export function hasBidiControls(text: string): boolean {
  return new RegExp(BIDI_CONTROLS.source).test(text);
}
