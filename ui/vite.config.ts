import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { svelteTesting } from "@testing-library/svelte/vite";
import { loadRoom } from "./src/test/room.ts";

export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  resolve: {
    alias: { $lib: fileURLToPath(new URL("./src/lib", import.meta.url)) },
  },
  // The native development build loads the interface from here instead of the embedded files.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    // The web view supports module preloading; the polyfill would only add code.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // The framework's run time and the shared modules change less often than the pages.
        codeSplitting: {
          groups: [
            { name: "runtime", test: /node_modules[\\/]svelte[\\/]/ },
            { name: "lib", test: /src[\\/]lib[\\/]/ },
          ],
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    restoreMocks: true,
    unstubGlobals: true,
    // A test's first import of its modules is transformed then, which on a loaded machine takes
    // longer than the default five seconds.
    testTimeout: loadRoom,
    hookTimeout: loadRoom,
  },
});
