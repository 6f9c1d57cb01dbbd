import { defineConfig } from 'vitest/config';

// The package's own end-to-end check, run by packaging/test-package once the
// package is built and unpacked; the same display and harness as e2e/.
export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    // The metainfo screenshots only when asked for (packaging/screenshots.ts).
    include: process.env.VELMORA_SCREENSHOTS ? ['screenshots.ts'] : ['*.e2e.ts'],
    environment: 'node',
    globalSetup: ['../e2e/display.ts'],
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
