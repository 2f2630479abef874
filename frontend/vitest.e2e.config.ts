import { defineConfig } from 'vitest/config';

// The program's own window driven by WebDriver (tests/e2e): one window at a time, in the
// network namespace that private-netns.sh gives the run.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 180_000,
    maxWorkers: 1,
  },
});
