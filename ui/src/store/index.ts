export * from "./store";
export * from "./display";
export { useMessaging, peerItems } from "./useMessaging";
export type { PeerItem, ComposerModel, Messaging } from "./useMessaging";
export { startDesktopLoop, startBrowserLoop, MIN_CYCLE_MS, BROWSER_POLL_MS } from "./receiveLoop";
