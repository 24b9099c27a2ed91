// The demo application runs in a plain browser on its own data and sends no command:
// a simulated room, the decisions behind it and a developer panel that sets the scenario.

import { useCallback, useEffect, useMemo, useState } from "react";

import { DemoInspector } from "../demo/DemoInspector";
import { DemoPanelRouter } from "../demo/DemoPanelRouter";
import { DemoRail } from "../demo/DemoRail";
import { DemoThread } from "../demo/DemoThread";
import styles from "../demo/Demo.module.css";
import { ScenarioControls } from "../demo/ScenarioControls";
import type { DecisionsMode, DemoTheme } from "../demo/ScenarioControls";
import { SideSheet } from "../demo/SideSheet";
import { DEFAULT_SCENARIO, DecisionSimulator, FixtureDecisionSource, loadFixtures } from "../demo/simulator";
import type { Scenario } from "../demo/simulator";
import { useDemoThread } from "../demo/useDemoThread";
import { useTipPlacement } from "../presentation/tips";

export const DEMO_BRIDGE_PATH = "/api/bridge";
export const MOBILE_BELOW_PX = 680;
export const RAIL_FROM_PX = 880;
export const INSPECTOR_FROM_PX = 1100;

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

function useSystemDark(follow: boolean): boolean {
  const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!follow || query === null) return;
    setDark(query.matches);
    const onChange = (e: MediaQueryListEvent) => setDark(e.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [follow, query]);
  return dark;
}

// An open state that follows a width condition whenever it changes; the user's toggles
// stand until then.
function useAutoPane(condition: boolean): [boolean, (open: boolean | ((o: boolean) => boolean)) => void] {
  const [open, setOpen] = useState(condition);
  const [seen, setSeen] = useState(condition);
  if (seen !== condition) {
    setSeen(condition);
    setOpen(condition);
  }
  return [open, setOpen];
}

export function DemoApp() {
  const [scenario, setScenarioState] = useState<Scenario>(DEFAULT_SCENARIO);
  const [theme, setTheme] = useState<DemoTheme>("light");
  const [layout, setLayout] = useState<boolean | null>(null);
  const [panel, setPanel] = useState<string | null>(null);
  const [mode, setMode] = useState<DecisionsMode>("sim");
  const [generation, setGeneration] = useState(0);
  const [fixtureCount, setFixtureCount] = useState(0);
  useTipPlacement();

  const width = useWindowWidth();
  const mobile = layout ?? width < MOBILE_BELOW_PX;
  const systemDark = useSystemDark(theme === "auto");
  const dark = theme === "dark" || (theme === "auto" && systemDark);
  const [railOpen, setRailOpen] = useAutoPane(!mobile && width >= RAIL_FROM_PX);
  const [inspectorOpen, setInspectorOpen] = useAutoPane(!mobile && width >= INSPECTOR_FROM_PX);

  const source = useMemo(
    () => (mode === "core" ? new FixtureDecisionSource() : new DecisionSimulator()),
    // A finished load rebuilds the source so that the views are asked again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [mode, generation],
  );
  const thread = useDemoThread(scenario, source);

  useEffect(() => {
    if (mode !== "core") return;
    let current = true;
    setFixtureCount(0);
    loadFixtures(DEMO_BRIDGE_PATH).then(
      (count) => {
        if (!current) return;
        setFixtureCount(count);
        setGeneration((g) => g + 1);
      },
      () => {
        if (current) setFixtureCount(-1);
      },
    );
    return () => {
      current = false;
    };
  }, [mode]);

  const open = panel !== null;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setPanel(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  const setScenario = useCallback((change: Partial<Scenario>) => setScenarioState((s) => ({ ...s, ...change })), []);
  const closePanel = useCallback(() => setPanel(null), []);
  const openProfile = useCallback((id: string) => setPanel("profile:" + id), []);
  const toggleRail = () => setRailOpen((o) => !o);
  const toggleInspector = () => setInspectorOpen((o) => !o);
  const closeRail = () => setRailOpen(false);
  const closeInspector = () => setInspectorOpen(false);
  // A profile link inside a sheet closes the sheet first.
  const profileFrom = (closeSheet: () => void) => (id: string) => {
    closeSheet();
    openProfile(id);
  };

  const inspector = (onOpenProfile: (id: string) => void, fullWidth = false) => (
    <DemoInspector
      thread={thread}
      ai={scenario.ai}
      onClose={closeInspector}
      fullWidth={fullWidth}
      onOpenProfile={onOpenProfile}
    />
  );

  return (
    <div className={styles.viewport}>
      <div className={mobile ? `orvalin ${styles.app} ${styles.phone}` : `orvalin ${styles.app}`} data-theme={dark ? "dark" : "light"} data-mobile={mobile}>
        <div className="shimmer-bg" aria-hidden="true" />
        {!mobile && railOpen && <DemoRail onClose={closeRail} onOpenProfile={openProfile} />}
        <main className={styles.centre}>
          <DemoThread
            thread={thread}
            mobile={mobile}
            trust={scenario.trust}
            ai={scenario.ai}
            railOpen={railOpen}
            onToggleRail={toggleRail}
            inspectorOpen={inspectorOpen}
            onToggleInspector={toggleInspector}
            onOpenPanel={setPanel}
            onOpenProfile={openProfile}
          />
        </main>
        {!mobile && inspectorOpen && inspector(openProfile)}
        {mobile && (
          <>
            <SideSheet side="left" open={railOpen} onClose={closeRail}>
              <DemoRail onClose={closeRail} onOpenProfile={profileFrom(closeRail)} />
            </SideSheet>
            {/* Stays built while closed, so that its event tail keeps running. */}
            <SideSheet side="right" open={inspectorOpen} onClose={closeInspector} stays>
              {inspector(profileFrom(closeInspector), true)}
            </SideSheet>
          </>
        )}
        <DemoPanelRouter
          panel={panel}
          mobile={mobile}
          onClose={closePanel}
          openPanel={setPanel}
          scenario={scenario}
          setScenario={setScenario}
          thread={thread}
          dark={dark}
          theme={theme}
          setTheme={setTheme}
        />
      </div>
      <ScenarioControls
        scenario={scenario}
        setScenario={setScenario}
        theme={theme}
        setTheme={setTheme}
        mobile={mobile}
        setLayout={setLayout}
        mode={mode}
        setMode={setMode}
        fixtureCount={fixtureCount}
      />
    </div>
  );
}
