// The floating developer panel that sets what the decision simulator answers.

import { useState } from "react";

import styles from "./Demo.module.css";
import type { Scenario } from "./simulator";

export type DemoTheme = "light" | "dark" | "auto";
export type DecisionsMode = "sim" | "core";

// How a developer starts the bridge that serves the core's own decision views: the demo
// then runs from that server's own page (no backend parameter), where it finds the bridge.
export const BRIDGE_COMMAND =
  "build/release/tools/orvalin-app-server/orvalin-app-server --bridge --relay https://127.0.0.1:8443 " +
  "--state /tmp/orvalin-demo --dist dist --port 8790";

type Option<T extends string> = readonly [label: string, value: T];

export function ScenarioChoice<T extends string>(props: {
  label: string;
  value: T | null;
  options: readonly Option<T>[];
  onChange: (value: T) => void;
}) {
  return (
    <div className={styles.choice}>
      <div className={styles.choiceLabel}>{props.label}</div>
      <div className={styles.choiceRow} role="radiogroup" aria-label={props.label}>
        {props.options.map(([label, value]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={props.value === value}
            className={props.value === value ? `${styles.choiceButton} ${styles.choiceOn}` : styles.choiceButton}
            onClick={() => props.onChange(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

const same = <T extends string>(...values: T[]) => values.map((v) => [v, v] as const);

// The groups that set one field of the scenario each, in the panel's order.
type ScenarioGroup = { [K in keyof Scenario]: { label: string; field: K; options: readonly Option<Scenario[K]>[] } }[keyof Scenario];
const SCENARIO_GROUPS: readonly ScenarioGroup[] = [
  {
    label: "bootstrap",
    field: "bootstrap",
    options: [
      ["accepted", "accepted"],
      ["sync", "sync_incomplete"],
      ["recovery", "recovery_required"],
    ],
  },
  {
    label: "trust",
    field: "trust",
    options: [
      ["trusted", "trusted"],
      ["sendable", "sendable_not_full"],
      ["new", "unverified"],
      ["stale", "stale"],
      ["rejected", "rejected"],
    ],
  },
  { label: "ai grant", field: "ai", options: same("granted", "absent", "revoked", "expired") },
  {
    label: "receive mode",
    field: "receiveMode",
    options: [
      ["accepted", "accepted"],
      ["ordering gap", "ordering_gap"],
    ],
  },
  { label: "sender trust", field: "senderTrust", options: same("trusted", "rejected") },
  {
    label: "force send",
    field: "forceSendOutcome",
    options: [
      ["auto", "auto"],
      ["accept", "accepted"],
      ["tofu", "tofu"],
      ["reject", "rejected"],
      ["stale", "stale"],
    ],
  },
];

export interface ScenarioControlsProps {
  scenario: Scenario;
  setScenario: (change: Partial<Scenario>) => void;
  theme: DemoTheme;
  setTheme: (theme: DemoTheme) => void;
  mobile: boolean;
  setLayout: (mobile: boolean) => void;
  mode: DecisionsMode;
  setMode: (mode: DecisionsMode) => void;
  fixtureCount: number;
}

export function fixtureNote(count: number): string {
  if (count > 0) return `orvalin-core · ${count} fixtures`;
  if (count === 0) return "loading…";
  return `bridge offline — run: ${BRIDGE_COMMAND}`;
}

export function ScenarioControls(props: ScenarioControlsProps) {
  const [open, setOpen] = useState(false);
  const { scenario, setScenario } = props;
  if (!open)
    return (
      <div className={styles.controls}>
        <button type="button" className={styles.controlsButton} aria-label="Open dev scenario controls" onClick={() => setOpen(true)}>
          scenario
        </button>
      </div>
    );
  return (
    <div className={styles.controls}>
      <div className={styles.controlsPanel} role="region" aria-label="scenario">
        <div className={styles.controlsHead}>
          <div>
            <div className={styles.controlsTitle}>scenario</div>
            <div className={styles.controlsSub}>dev simulation knobs</div>
          </div>
          <button type="button" className={styles.controlsButton} aria-label="Hide scenario controls" onClick={() => setOpen(false)}>
            ✕
          </button>
        </div>
        <ScenarioChoice
          label="decisions"
          value={props.mode}
          options={[
            ["simulator", "sim"],
            ["core (live)", "core"],
          ]}
          onChange={props.setMode}
        />
        {props.mode === "core" && (
          <div className={styles.note} role="status">
            {fixtureNote(props.fixtureCount)}
          </div>
        )}
        <div className={styles.divider} />
        {SCENARIO_GROUPS.map((group) => (
          <ScenarioChoice<string>
            key={group.field}
            label={group.label}
            value={scenario[group.field]}
            options={group.options}
            onChange={(value) => setScenario({ [group.field]: value } as Partial<Scenario>)}
          />
        ))}
        <div className={styles.divider} />
        <ScenarioChoice label="theme" value={props.theme} options={same<DemoTheme>("light", "dark", "auto")} onChange={props.setTheme} />
        <ScenarioChoice
          label="layout"
          value={props.mobile ? "mobile" : "desktop"}
          options={same("desktop", "mobile")}
          onChange={(v) => props.setLayout(v === "mobile")}
        />
      </div>
    </div>
  );
}
