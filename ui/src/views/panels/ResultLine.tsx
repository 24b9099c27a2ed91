// The one line a panel's action leaves behind: what happened, in the accent colour, or
// why it failed, in the warn colour.

import panels from "./Panels.module.css";

export type ActionResult = { tone: "ok" | "warn"; text: string } | null;

export function ResultLine({ result }: { result: ActionResult }) {
  if (result === null) return null;
  return (
    <div role="status" className={result.tone === "ok" ? panels.resultOk : panels.resultWarn}>
      {result.text}
    </div>
  );
}

// The text a failed action shows: the error's own message.
export const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));
