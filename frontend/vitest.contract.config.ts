import { defineConfig } from 'vitest/config';

// The calls the browser specs recorded, replayed through the program's command driver:
// run after the browser specs (tests/contract).
export default defineConfig({
  test: {
    include: ['tests/contract/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
  },
});
