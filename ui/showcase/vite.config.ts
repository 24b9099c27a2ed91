import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Builds the showcase page into the folder named by SHOWCASE_OUT.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  plugins: [react()],
  base: "./",
  define: { __ORVALIN_INVITE_ENDPOINT__: JSON.stringify("https://orvalin.app") },
  build: { outDir: process.env.SHOWCASE_OUT ?? "/tmp/orvalin-showcase", emptyOutDir: true },
});
