// The worker that reads "history" for the page: over the HTTP transport, or from the text
// the desktop host's bridge gave the page (see ./history.ts).

import { type FromWorker, type ToWorker, historyServer } from "./history";
import { nativeResult, postHttpCommand } from "./transports";

// The dedicated worker's global, as far as it is used here.
const scope = self as unknown as {
  postMessage(message: FromWorker): void;
  onmessage: ((event: MessageEvent<ToWorker>) => void) | null;
};

const serve = historyServer(postHttpCommand, (message) => scope.postMessage(message), nativeResult);
scope.onmessage = (event) => void serve(event.data);
