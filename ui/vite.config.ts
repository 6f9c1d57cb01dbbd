import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const uiDir = fileURLToPath(new URL('.', import.meta.url));
const repoRoot = fileURLToPath(new URL('..', import.meta.url));

export default defineConfig({
  root: uiDir,
  // The host serves the bundle at the root of its own scheme.
  base: '/',
  build: {
    // The host's build passes its own --outDir; this is for standalone builds.
    outDir: `${repoRoot}build/ui`,
    emptyOutDir: true,
    // Fonts stay files: the host serves each asset by path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  // The development build of the host loads exactly this address.
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
  },
  test: {
    include: ['**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    setupFiles: ['./test/setup.ts'],
    // A loaded machine can take seconds to render a page test; the bound is
    // for hangs, not for speed.
    testTimeout: 30_000,
  },
});
