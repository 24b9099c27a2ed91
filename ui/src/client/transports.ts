// The two ways a request reaches the controller: the desktop host's native command
// `command`, and HTTP POSTs to orvalin-app-server in the browser mode.

import { BRIDGE_NAME, loadBridge } from "./bridge";
import { MessagingError, failureText } from "./errors";
import type { Request } from "./types";

// Steps shared by both transports once the reply text is JSON.
function resultOf(reply: unknown): unknown {
  const r = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  if (r.ok !== true) {
    const error = r.error;
    throw new MessagingError(
      typeof error === "string" ? error : error == null ? "command failed" : failureText(error),
    );
  }
  return r.result;
}

export async function sendNativeCommand(request: Request): Promise<unknown> {
  return nativeResult(await nativeCommandText(request));
}

// The host's answer to `request` as it came, not yet read: what the history worker reads.
export async function nativeCommandText(request: Request): Promise<unknown> {
  try {
    const bridge = await loadBridge();
    return await bridge.invoke("command", { body: JSON.stringify(request) });
  } catch (error) {
    throw new MessagingError(`${BRIDGE_NAME} command failed: ${failureText(error)}`);
  }
}

// The result of an answer of the host's, or its error.
export function nativeResult(answer: unknown): unknown {
  let reply: unknown;
  try {
    if (typeof answer !== "string") throw new Error("not text");
    reply = JSON.parse(answer);
  } catch {
    throw new MessagingError(`${BRIDGE_NAME} command returned a non-JSON response`);
  }
  return resultOf(reply);
}

export async function nativeWaitForDelivery(): Promise<boolean> {
  try {
    const bridge = await loadBridge();
    return (await bridge.invoke("wait_for_delivery")) === true;
  } catch {
    return false;
  }
}

export async function postHttpCommand(base: string, request: Request): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(base + "/command", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(request),
    });
  } catch (error) {
    throw new MessagingError(`cannot reach orvalin-app-server: ${failureText(error)}`);
  }
  if (response.status < 200 || response.status > 299)
    throw new MessagingError(`orvalin-app-server returned HTTP ${response.status}`);
  let reply: unknown;
  try {
    reply = JSON.parse(await response.text());
  } catch {
    throw new MessagingError("orvalin-app-server returned a non-JSON response");
  }
  return resultOf(reply);
}
