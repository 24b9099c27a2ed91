import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import "./theme/fonts";
import { keepMotionToUse } from "./theme/motion";
import "./theme/theme.css";
import { Root } from "./Root";

keepMotionToUse();

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
