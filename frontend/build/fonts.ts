// The page's two typefaces come from Debian's font packages, never from a font service:
// the hospital server may have no internet, and the GUI must look the same offline. The
// build copies the faces it uses and their licences into fonts/; the dev server serves
// the same files from the same paths.
import { readFileSync, existsSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import type { Plugin } from 'vite';

const ROOT = '/usr/share/fonts/truetype';
const DOC = '/usr/share/doc';

export const FONT_FILES: Record<string, string> = {
  'Comfortaa-Regular.ttf': `${ROOT}/comfortaa/Comfortaa-Regular.ttf`,
  'Comfortaa-Bold.ttf': `${ROOT}/comfortaa/Comfortaa-Bold.ttf`,
  'Quicksand-Regular.ttf': `${ROOT}/quicksand/Quicksand-Regular.ttf`,
  'Quicksand-Medium.ttf': `${ROOT}/quicksand/Quicksand-Medium.ttf`,
  'Quicksand-Bold.ttf': `${ROOT}/quicksand/Quicksand-Bold.ttf`,
  // Comfortaa ships the OFL text itself; Quicksand's Debian copyright file carries it.
  'Comfortaa-OFL.txt': `${DOC}/fonts-comfortaa/OFL.txt.gz`,
  'Quicksand-OFL.txt': `${DOC}/fonts-quicksand/copyright`,
};

function readFont(source: string): Buffer {
  if (!existsSync(source)) {
    throw new Error(`${source} is missing: install the Debian packages fonts-comfortaa and fonts-quicksand (scripts/install-deps)`);
  }
  const data = readFileSync(source);
  return source.endsWith('.gz') ? gunzipSync(data) : data;
}

export function debianFonts(): Plugin {
  return {
    name: 'zentrix-debian-fonts',
    generateBundle() {
      for (const [name, source] of Object.entries(FONT_FILES)) {
        this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: readFont(source) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/fonts\/([A-Za-z-]+\.(?:ttf|txt))$/.exec(req.url ?? '');
        const source = match ? FONT_FILES[match[1]] : undefined;
        if (!source) return next();
        res.setHeader('Content-Type', source.endsWith('.ttf') ? 'font/ttf' : 'text/plain; charset=utf-8');
        res.end(readFont(source));
      });
    },
  };
}
