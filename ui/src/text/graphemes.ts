// User-perceived characters of outside text, and the initials cut from them: low enough
// for both the store's display records and the views' avatars.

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
