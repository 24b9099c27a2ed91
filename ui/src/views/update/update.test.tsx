import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installBridge, removeBridge } from "../../test/bridge";
import { UpdateBar } from "./UpdateBar";
import { UpdatesPanel } from "./UpdatesPanel";
import {
  AUTO_UPDATE_KEY,
  UPDATE_CHECK_INTERVAL_MS,
  UPDATE_LOG_KEY,
  UPDATE_RELAUNCH_KEY,
  appendUpdateLog,
  autoUpdateEnabled,
  checkForUpdate,
  explainUpdateError,
  pendingRelaunchVersion,
  probeUpdateManifest,
  readUpdateLog,
  setUpdateEndpointForTests,
} from "./update";

// The shell as the bar sees it: what the check offers, whether the install works, and
// every operation asked for.
interface Shell {
  offer: string | null | Error;
  install: true | Error;
  calls: string[];
}
let shell: Shell;

function installShell() {
  const invoke = vi.fn(async (name: string) => {
    shell.calls.push(name);
    if (name === "updater:check") {
      if (shell.offer instanceof Error) throw shell.offer;
      return shell.offer === null ? null : { version: shell.offer };
    }
    if (name === "updater:download_and_install") {
      if (shell.install instanceof Error) throw shell.install;
      return null;
    }
    return null;
  });
  installBridge(invoke as never);
}

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const kinds = () => readUpdateLog().map((e) => `${e.kind}:${e.state}`);
const installs = () => shell.calls.filter((c) => c === "updater:download_and_install").length;
const restarts = () => shell.calls.filter((c) => c === "process:restart").length;

function setVisible() {
  act(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, value: "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

// The shell names the manifest only for a live channel (a release key built in).
const shellManifest = "https://127.0.0.1:8443/updates/latest.json";
let manifestMeta: HTMLMetaElement;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z") });
  shell = { offer: null, install: true, calls: [] };
  installShell();
  manifestMeta = document.createElement("meta");
  manifestMeta.name = "orvalin-update-manifest";
  manifestMeta.content = shellManifest;
  document.head.append(manifestMeta);
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  manifestMeta.remove();
  setUpdateEndpointForTests(null);
  vi.unstubAllGlobals();
});

describe("the update bar's automatic runs", () => {
  it("installs an update offered at launch, marks the relaunch and restarts", async () => {
    shell.offer = "0.2.0";
    render(<UpdateBar />);
    await flush();
    expect(screen.getByRole("status").textContent).toBe("Updating Orvalin — it will restart to finish…");
    expect(kinds()).toEqual(["launch:available", "launch-install:available", "launch-relaunch:available"]);
    expect(pendingRelaunchVersion()).toBe("0.2.0");
    expect(restarts()).toBe(1);
  });

  it.each([
    ["within 5 minutes refuses to install the same version again", 4 * 60_000, false],
    ["after 5 minutes installs and restarts again", 6 * 60_000, true],
  ])("a launch %s", async (_name, later, again) => {
    localStorage.setItem(UPDATE_RELAUNCH_KEY, JSON.stringify({ version: "0.2.0", at: Date.now() - later }));
    shell.offer = "0.2.0";
    render(<UpdateBar />);
    await flush();
    if (again) {
      expect(installs()).toBe(1);
      expect(restarts()).toBe(1);
    } else {
      expect(screen.getByText("Update couldn't install — try Settings → Updates.")).toBeTruthy();
      expect(kinds()).toEqual(["launch:available", "launch-relaunch-noop:error"]);
      expect(localStorage.getItem(UPDATE_RELAUNCH_KEY)).toBeNull();
      expect(installs()).toBe(0);
    }
  });

  it("offers the update without installing when automatic updating is off; any value but 1 is off", async () => {
    localStorage.setItem(AUTO_UPDATE_KEY, "true");
    shell.offer = "0.2.0";
    render(<UpdateBar />);
    await flush();
    expect(screen.getByRole("status").textContent).toContain("Orvalin v0.2.0 is available.");
    expect(installs()).toBe(0);
    // Installing from the bar does not restart.
    await act(async () => screen.getByRole("button", { name: "Install update" }).click());
    await flush();
    expect(screen.getByRole("status").textContent).toContain("Update installed — fully quit Orvalin");
    expect(restarts()).toBe(0);
  });

  it("a periodic run that installs ends in installed without restarting", async () => {
    render(<UpdateBar />);
    await flush();
    expect(screen.queryByRole("status")).toBeNull();
    shell.offer = "0.3.0";
    await act(async () => void (await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS)));
    expect(screen.getByRole("status").textContent).toContain("Update installed");
    expect(kinds().slice(-2)).toEqual(["periodic:available", "periodic-install:available"]);
    expect(restarts()).toBe(0);
  });

  it("checks on regaining visibility only 10 minutes after the last check", async () => {
    render(<UpdateBar />);
    await flush();
    await act(async () => void (await vi.advanceTimersByTimeAsync(9 * 60_000)));
    setVisible();
    await flush();
    expect(kinds()).toEqual(["launch:current"]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2 * 60_000)));
    setVisible();
    await flush();
    expect(kinds()).toEqual(["launch:current", "focus:current"]);
  });

  it("keeps saying the check failed, with its detail, and still installs on a later run", async () => {
    shell.offer = new Error("HTTP 404 Not Found");
    render(<UpdateBar />);
    await flush();
    expect(
      screen.getByText(
        "Couldn't check for updates — No latest.json is hosted yet, so the app falls back to manual signed downloads.",
      ),
    ).toBeTruthy();
    // A later check that finds an update clears the detail but keeps the phase; with
    // automatic updating on it still installs and restarts.
    shell.offer = "0.2.0";
    await act(async () => void (await vi.advanceTimersByTimeAsync(11 * 60_000)));
    setVisible();
    await flush();
    expect(restarts()).toBe(1);
    expect(screen.getByRole("status").textContent).toBe("Updating Orvalin — it will restart to finish…");
  });

  it("after Dismiss no automatic run does anything", async () => {
    shell.offer = new Error("offline");
    render(<UpdateBar />);
    await flush();
    await act(async () => screen.getByRole("button", { name: "Dismiss" }).click());
    expect(screen.queryByRole("status")).toBeNull();
    shell.offer = "0.2.0";
    await act(async () => void (await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS)));
    setVisible();
    await flush();
    expect(readUpdateLog()).toHaveLength(1);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("waits for the store's running command before restarting", async () => {
    let busy = true;
    const listeners = new Set<() => void>();
    const controller = {
      getState: () => ({ busy }),
      subscribe: (l: () => void) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    };
    shell.offer = "0.2.0";
    render(<UpdateBar controller={controller as never} />);
    await flush();
    expect(restarts()).toBe(0);
    busy = false;
    listeners.forEach((l) => l());
    await flush();
    expect(restarts()).toBe(1);
  });

  it("does nothing outside the desktop host", async () => {
    removeBridge();
    shell.offer = "0.2.0";
    render(<UpdateBar />);
    await flush();
    expect(shell.calls).toEqual([]);
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("update records and texts", () => {
  it("keeps the 8 newest log entries", () => {
    for (let i = 0; i < 11; i++) appendUpdateLog({ at: i, kind: "launch", state: "current", detail: String(i) });
    expect(readUpdateLog().map((e) => e.detail)).toEqual(["3", "4", "5", "6", "7", "8", "9", "10"]);
    localStorage.setItem(UPDATE_LOG_KEY, "{not json");
    expect(readUpdateLog()).toEqual([]);
  });

  it.each([
    [null, true],
    ["1", true],
    ["0", false],
    ["true", false],
  ])("orvalin.autoUpdate %s reads as %s", (stored, on) => {
    if (stored !== null) localStorage.setItem(AUTO_UPDATE_KEY, stored);
    expect(autoUpdateEnabled()).toBe(on);
  });

  it.each([
    ["manifest NOT FOUND", "No latest.json is hosted yet, so the app falls back to manual signed downloads."],
    [new Error("status 404"), "No latest.json is hosted yet, so the app falls back to manual signed downloads."],
    [new TypeError("Failed to fetch"), "The update endpoint could not be reached from this session."],
    ["Network is unreachable", "The update endpoint could not be reached from this session."],
    ["signature mismatch", "signature mismatch"],
    ["", "The update check did not complete."],
  ])("explains %s", (failure, text) => {
    expect(explainUpdateError(failure)).toBe(text);
  });

  it.each([
    [404, "", "dormant", "No update manifest hosted", undefined],
    [500, "", "error", "Manifest check failed", undefined],
    [200, '{"version":"0.2.0"}', "available", "Update manifest is live", "0.2.0"],
    [200, "not json", "error", "Manifest check unavailable", undefined],
  ])("probes a manifest answering %i %s", async (status, body, state, title, version) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(body, { status })));
    const r = await probeUpdateManifest();
    expect([r.state, r.title, r.version]).toEqual([state, title, version]);
  });
});

describe("the update channel", () => {
  interface ChannelCase {
    name: string;
    desktop: boolean;
    // The manifest the shell names in the page (it names one only for a live channel).
    meta: string | null;
    // The browser build's endpoint.
    endpoint: string;
    // The manifest asked for, or null when the channel is dormant and nothing is asked.
    manifest: string | null;
  }
  it.each<ChannelCase>([
    { name: "desktop host, shell names the manifest", desktop: true, meta: shellManifest, endpoint: "", manifest: shellManifest },
    {
      name: "desktop host, no release key (nothing named) whatever the build's endpoint",
      desktop: true,
      meta: null,
      endpoint: "https://updates.example",
      manifest: null,
    },
    { name: "desktop host, a named manifest that is not https", desktop: true, meta: "http://127.0.0.1:8443/updates/latest.json", endpoint: "", manifest: null },
    {
      name: "browser build with an endpoint",
      desktop: false,
      meta: null,
      endpoint: "https://updates.example/",
      manifest: "https://updates.example/updates/latest.json",
    },
    { name: "browser build without an endpoint", desktop: false, meta: null, endpoint: "", manifest: null },
  ])("$name", async ({ desktop, meta, endpoint, manifest }) => {
    if (!desktop) removeBridge();
    if (meta === null) manifestMeta.remove();
    else manifestMeta.content = meta;
    setUpdateEndpointForTests(endpoint);
    const fetched = vi.fn(async () => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetched);
    render(<UpdateBar />);
      render(<UpdatesPanel mobile={false} onClose={() => {}} />);
      await flush();
      const probe = await probeUpdateManifest();
      const check = await checkForUpdate();
      const updaterCalls = shell.calls.filter((c) => c.startsWith("updater:"));
      if (manifest === null) {
        expect(fetched).not.toHaveBeenCalled();
        expect(updaterCalls).toEqual([]);
        expect(screen.queryByText(/Couldn't check for updates/)).toBeNull();
        expect([probe.state, probe.title, probe.manifestUrl]).toEqual(["dormant", "Update channel dormant", null]);
        expect(check.state).toBe(desktop ? "dormant" : "browser");
        expect(screen.getByText("Update channel dormant")).toBeTruthy();
        expect(screen.getAllByText("none configured").length).toBeGreaterThan(0);
      } else {
        expect(fetched.mock.calls.map((call) => (call as unknown[])[0])).toContain(manifest);
        expect(probe.manifestUrl).toBe(manifest);
        expect(screen.getByText("No update manifest hosted")).toBeTruthy();
        if (desktop) expect(updaterCalls).toContain("updater:check");
      }
  });
});
