import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { CHROMIUM, PAGE_CALLS } from '../support/browser';
import { PAGE_DIST } from '../support/static-server';

// The specs drive the built page: `npm test` builds it first.
export default function setup(): void {
  if (!existsSync(join(PAGE_DIST, 'index.html'))) {
    throw new Error(`${PAGE_DIST} holds no page: run \`npm run build\` before the browser specs`);
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps)`);
  }
  // The calls of this run only: the contract test replays what the specs sent now.
  rmSync(PAGE_CALLS, { recursive: true, force: true });
}
