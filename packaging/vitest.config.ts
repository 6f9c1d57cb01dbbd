import { defineConfig } from 'vitest/config';

// The package's own end-to-end check, run by packaging/test-package once the
// package is built and unpacked; the same display and harness as e2e/.
export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    // The metainfo screenshots (packaging/screenshots.ts) and the clean
    // system's try (packaging/try-clean-debian) only when asked for.
    include: process.env.VELMORA_SCREENSHOTS ? ['screenshots.ts'] : process.env.VELMORA_CLEAN_DEBIAN ? ['clean-debian.ts'] : ['*.e2e.ts'],
    environment: 'node',
    globalSetup: ['../e2e/display.ts'],
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
