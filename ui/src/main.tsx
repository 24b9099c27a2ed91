import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import "./theme/fonts";
import "./theme/theme.css";
import { Root } from "./Root";

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
