import { describe, expect, it } from "vitest";

import { pendingDecisionView } from "../store/display";
import {
  DECISION_EXPLANATIONS,
  DERIVED_LABELS,
  REASON_GLOSSES,
  componentsOf,
  derivedGloss,
  explainDecision,
  policyForSource,
  raisedFlagTone,
  reasonGloss,
  toneVar,
} from "./glossary";

const view = (source: string, reason_label: string, accepted: boolean) => ({ source, reason_label, accepted });

describe("reason glosses", () => {
  it("holds 59 labels, 27 of them in the derived form", () => {
    expect(Object.keys(REASON_GLOSSES)).toHaveLength(59);
    for (const label of DERIVED_LABELS) expect(REASON_GLOSSES[label]).toEqual(derivedGloss(label));
    expect(reasonGloss("MISSING_ACCOUNT_ID")).toEqual({ gloss: "Missing account id", tone: "bad" });
  });

  it.each([
    ["KEY_STALE", "Recipient key stale", "bad"],
    ["REPLAY_CHECKPOINT_STALE", "Replay checkpoint stale", "warn"],
    ["RELAY_DELIVERY_NOT_DELIVERED", "Relay delivery pending", "warn"],
    ["ORDERING_GAP", "Ordering gap — fetching missing", "warn"],
    ["ACCEPTED", "Accepted", "ok"],
    ["DECISION_PENDING", "Decision pending", "warn"],
    ["NEEDS_RETRY_SOON", "Needs retry soon", "warn"],
    ["SOMETHING_ELSE", "Something else", "bad"],
    ["constructor", "Constructor", "bad"],
  ])("%s reads %j in the %s tone", (label, gloss, tone) => {
    expect(reasonGloss(label)).toEqual({ gloss, tone });
  });
});

describe("explanations", () => {
  it("has 36 rows", () => {
    expect(Object.values(DECISION_EXPLANATIONS).reduce((n, t) => n + Object.keys(t).length, 0)).toBe(36);
  });

  it.each([
    [view("outbound_send", "MISSING_ACCOUNT_ID", false), undefined, "Decision rejected by the gate."],
    [view("client_bootstrap", "MISSING_ACCOUNT_ID", false), undefined, "Decision rejected by the gate."],
    [view("client_receive", "ORDERING_GAP", false), undefined, "Out-of-order message - retrying to fill the gap."],
    [view("client_receive", "ORDERING_GAP", false), "outbound_send", "Decision rejected by the gate."],
    [view("client_bootstrap", "ACCEPTED", true), undefined, "Client is ready. Message UI may open."],
    [view("nowhere", "WHATEVER", true), undefined, "Decision accepted."],
    [view("outbound_send", "toString", true), undefined, "Decision accepted."],
    [pendingDecisionView, undefined, "Decision rejected by the gate."],
  ])("explainDecision(%j, %j)", (v, source, text) => {
    expect(explainDecision(v, source)).toBe(text);
  });
});

describe("policies and tones", () => {
  it("client_policy is the pipeline with its four components in order", () => {
    expect(policyForSource("client_policy")?.displayName).toBe("Policy pipeline");
    expect(componentsOf("policy_pipeline").map((p) => p.displayName)).toEqual([
      "Envelope",
      "Room epoch",
      "AI grant",
      "AI grant lifecycle",
    ]);
    expect(policyForSource("elsewhere")).toBeUndefined();
    expect(componentsOf("envelope")).toEqual([]);
  });

  it.each([
    ["ok", "var(--ov-ok)"],
    ["muted", "var(--ov-muted)"],
    ["irid", "var(--ov-ink)"],
    [undefined, "var(--ov-ink)"],
  ])("toneVar(%j) is %s", (tone, colour) => {
    expect(toneVar(tone)).toBe(colour);
  });

  it("raised requirements warn, raised permissions are ok", () => {
    expect(raisedFlagTone("requires_sync")).toBe("warn");
    expect(raisedFlagTone("can_send")).toBe("ok");
  });
});
