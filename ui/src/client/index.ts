export * from "./types";
export { MessagingError, REPLACED_TEXT, errorText, isMessagingError, isReplaced } from "./errors";
export {
  createMessagingClient,
  createNativeClient,
  createHttpClient,
  parseConversationFlags,
} from "./client";
export { validateDecisions, validateDecisionView, DECISION_FLAGS } from "./decisions";
export {
  readFileAsBase64,
  saveToDownloads,
  downloadInBrowser,
  restoreBackup,
  deleteAccount,
} from "./files";
export { backendFromLocation } from "./backend";
export { isDesktopHost, IN_PROCESS_BACKEND_LABEL } from "./bridge";
