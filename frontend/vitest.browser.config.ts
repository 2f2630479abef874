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
    // A page on a loaded machine may take seconds to show what a poll waits for; a poll
    // that is met returns at once, so only a failure waits this long.
    expect: { poll: { timeout: 10_000 } },
    globalSetup: ['tests/browser/global-setup.ts'],
  },
});
