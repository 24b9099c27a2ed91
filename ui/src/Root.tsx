// The root view: the mode is chosen once, when the page loads.

import { useState } from "react";

import { backendFromLocation } from "./client/backend";
import { IN_PROCESS_BACKEND_LABEL, isDesktopHost } from "./client/bridge";
import { DemoApp } from "./demo/DemoApp";
import { MainView } from "./views/MainView";

export type Mode = { kind: "desktop"; backendUrl: string } | { kind: "browser"; backendUrl: string } | { kind: "demo" };

export function chooseMode(query: string): Mode {
  if (isDesktopHost()) return { kind: "desktop", backendUrl: IN_PROCESS_BACKEND_LABEL };
  const backend = backendFromLocation(query);
  return backend !== null ? { kind: "browser", backendUrl: backend } : { kind: "demo" };
}

export function Root() {
  const [mode] = useState(() => chooseMode(typeof location === "undefined" ? "" : location.search));
  if (mode.kind === "demo") return <DemoApp />;
  return <MainView backendUrl={mode.backendUrl} desktop={mode.kind === "desktop"} />;
}
