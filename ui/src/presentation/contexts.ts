import { createContext } from "react";

// True: the panel frame shows the preview banner first in its body.
export const PreviewContext = createContext(false);
// True: the panel frame renders inline (inside the settings hub).
export const EmbeddedPanelContext = createContext(false);
