// Serves the built page from 127.0.0.1 (the only http origin the daemon answers), with
// the SPA fallback the desktop shell's scheme handler has: a path that is no file gets
// /index.html, so deep links work.
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

// The page's build: dist/ (`npm run build`), or the folder ZENTRIX_PAGE_DIST names (the
// program's build makes one of its own, which scripts/test reuses rather than build again).
export const PAGE_DIST = resolve(process.env.ZENTRIX_PAGE_DIST || resolve(import.meta.dirname, '../../dist'));

export async function serveDist(root = PAGE_DIST): Promise<StaticServer> {
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(root, path));
    let target = join(root, 'index.html');
    if (file.startsWith(root) && (await stat(file).then((s) => s.isFile(), () => false))) target = file;
    const body = await readFile(target);
    res.writeHead(200, { 'Content-Type': TYPES[extname(target)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}
