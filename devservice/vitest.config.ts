import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.test.ts'],
    environment: 'node',
    // Real servers and real crypto: on a loaded machine a test can take
    // several seconds; the bound is for hangs, not for speed.
    testTimeout: 30_000,
  },
});
