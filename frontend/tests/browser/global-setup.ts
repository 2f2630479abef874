import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { CHROMIUM } from '../support/browser';

// The specs drive the built page: `npm test` builds it first.
export default function setup(): void {
  if (!existsSync(resolve(import.meta.dirname, '../../dist/index.html'))) {
    throw new Error('dist/ is missing: run `npm run build` before the browser specs');
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps)`);
  }
}
