import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy… and waitFor end as soon as what they wait for shows; their bound only stops a
// test that waits for something that never comes. A render that takes a moment on an idle
// machine takes seconds on one loaded far beyond its cores, so the bound is wide.
configure({ asyncUtilTimeout: 20_000 });

// The worker reads vitest's answers to its reports only when its event loop turns, and a
// report unanswered for 60 s fails the run. Tests under fake timers or inside act() can go
// on in microtasks alone from one test to the next, so on a loaded machine a whole file
// could pass without a turn: each test ends with one. The real setImmediate is taken here,
// before any test fakes it.
const turn = globalThis.setImmediate;

afterEach(async () => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
  await new Promise<void>((resolve) => turn(() => resolve()));
});
