import { defineConfig, mergeConfig } from "vitest/config";

import viteConfig from "./vite.config";

// Time formats are tested in one pinned zone; the test workers inherit it from here.
process.env.TZ = "Europe/Berlin";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
      setupFiles: ["src/test/setup.ts"],
      css: { modules: { classNameStrategy: "non-scoped" } },
      // Typing through user-event in jsdom takes seconds on a loaded two-core machine, and a
      // test of a few hundred milliseconds took 33 s on one loaded five times beyond its
      // cores; the limit only stops a test that hangs.
      testTimeout: 120_000,
      // Every worker asks the main process for its transformed modules and reports each test
      // to it, and a report left unanswered for 60 s fails the run. On a machine loaded far
      // beyond its cores, a worker for each core starves that process; half the cores keep
      // it answering while the workers still share the machine.
      maxWorkers: "50%",
      minWorkers: 1,
    },
  }),
);
