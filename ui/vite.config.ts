import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build writes dist/ at the repository root, where the desktop host embeds it and
// orvalin-app-server serves it. Fonts and every other asset are bundled: the page fetches
// nothing from the internet.

// The invite endpoint is a setting of the build (the product's web site).
const inviteEndpoint = process.env.ORVALIN_INVITE_ENDPOINT ?? "https://orvalin.app";
// So is the update endpoint, whose manifest the shell's updater reads; none by default, and
// without one the page asks no update server anything.
const updateEndpoint = process.env.ORVALIN_UPDATE_ENDPOINT ?? "";

export default defineConfig({
  plugins: [react()],
  define: {
    __ORVALIN_INVITE_ENDPOINT__: JSON.stringify(inviteEndpoint),
    __ORVALIN_UPDATE_ENDPOINT__: JSON.stringify(updateEndpoint),
  },
  // Absolute, so that an entry page served for a deeper path still finds its assets.
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    // WebKitGTK under the content-security policy takes no inline script or data: modules.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});
