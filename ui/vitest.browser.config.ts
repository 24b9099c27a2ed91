import { defineConfig } from "vitest/config";

// The main road in Debian's Chromium, headless, against app servers on the real relay.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/browser/**/*.browser.ts"],
    testTimeout: 180_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
