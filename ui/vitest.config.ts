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
      // Typing through user-event in jsdom takes seconds on a loaded two-core machine; the
      // limit only stops a test that hangs.
      testTimeout: 30_000,
    },
  }),
);
