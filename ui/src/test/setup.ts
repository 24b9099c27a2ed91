import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy… and waitFor end as soon as what they wait for shows; their bound only stops a
// test that waits for something that never comes. A render that takes a moment on an idle
// machine takes seconds on one loaded far beyond its cores, so the bound is wide.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
