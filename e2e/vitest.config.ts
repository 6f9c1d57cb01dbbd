import { defineConfig } from 'vitest/config';

// End-to-end tests drive the real executable; one display, one app at a time.
export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['./display.ts'],
    fileParallelism: false,
    // Bounds for hangs: a test that starts the app twice on a loaded machine
    // can take minutes; tests wait on conditions within them.
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
