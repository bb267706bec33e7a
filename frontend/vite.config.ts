import { defineConfig } from "vite";

// The backend serves dist/ at "/" and gives files under /assets/ a one-year cache, so every asset name carries its
// content hash. The development server sends API and stream requests on to a running backend.
const backend = `http://localhost:${process.env.QUELZO_HTTP_PORT ?? 5001}`;

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { target: "es2020", outDir: process.env.QUELZO_DIST_DIR ?? "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  server: { host: true, port: 5173, proxy: { "/api": backend, "/video_feed": backend } },
});
