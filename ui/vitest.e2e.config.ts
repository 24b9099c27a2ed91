import { defineConfig } from "vitest/config";

// The end-to-end test drives real app servers on a real relay: Node only, one file at a
// time, with time-outs long enough for the relay's round trips.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
