// Text helpers for outside text: bidi isolation.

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
