// Outside text drawn as text, never as markup, inside its own bidi isolate so that
// direction controls in it cannot reorder what stands around it.

import { stripBidiControls } from "./text";

export interface IsolatedProps {
  text: string;
  // A block of message text keeps its controls, isolated; a short label drops them.
  block?: boolean;
}

export function Isolated({ text, block = false }: IsolatedProps) {
  if (block)
    return (
      <span dir="auto" style={{ unicodeBidi: "isolate" }}>
        {text}
      </span>
    );
  return <bdi>{stripBidiControls(text)}</bdi>;
}
