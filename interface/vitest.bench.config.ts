// The library benchmark (bench/library-sync), not part of the tests.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { environment: "jsdom", include: ["bench/**/*.bench.ts"], testTimeout: 3_600_000, hookTimeout: 120_000 },
});
