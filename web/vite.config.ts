import { defineConfig } from "vitest/config";

// One page, one script and one style sheet under the names the native side
// embeds and serves; nothing else is emitted.
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic", importSource: "react" } },
  // The development server of development builds; the logo comes from ../icons.
  server: { host: "127.0.0.1", port: 1420, strictPort: true, fs: { allow: [".", "../icons"] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      onwarn(warning, warn) {
        // lucide-react marks its modules "use client"; meaningless in a plain bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/index-Djaf8huO.js",
        chunkFileNames: "assets/index-Djaf8huO.js",
        assetFileNames: "assets/index-COpf5-cf.css",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
