import { defineConfig } from 'vitest/config';

// Browser specs drive Debian's Chromium through playwright-core against the built page.
// Each spec file starts its own browser; a few at a time keep an 8-core machine shared
// with the C++ suites responsive.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.spec.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 3,
    globalSetup: ['tests/browser/global-setup.ts'],
  },
});
