// The log browser while following a busy file: 5000 lines shown, a 100-line event every
// 100 ms for 20 s, with a level filter and a search active. Measures the main-thread time
// of each event (handler, render, style and layout) and, in the same run, the floor:
// appending the same lines as text nodes to a plain <pre>.
//
//   (cd frontend && npm run build) && node bench/frontend_log_follow.mjs [seconds]
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { cpus, loadavg } from 'node:os';

const frontend = resolve(import.meta.dirname, '../frontend');
const { chromium } = createRequire(join(frontend, 'package.json'))('playwright-core');
const dist = join(frontend, 'dist');
const seconds = Number(process.argv[2] ?? 20);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.ttf': 'font/ttf' };

const server = createServer(async (req, res) => {
  const file = normalize(join(dist, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  const isFile = file.startsWith(dist) && (await stat(file).then((s) => s.isFile(), () => false));
  const target = isFile ? file : join(dist, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[extname(target)] ?? 'application/octet-stream' });
  res.end(await readFile(target));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

const line = (n) => `2026-12-15 10:${String(Math.floor(n / 60) % 60).padStart(2, '0')}:${String(n % 60).padStart(2, '0')},123 ${n % 3 ? 'INFO ' : 'WARN '} request ${n} served in ${n % 97} ms by worker-${n % 8}`;
const initial = Array.from({ length: 5000 }, (_, i) => line(i)).join('\n');

// A bridge with just what the shell and the log browser ask for.
function bridge(content) {
  const listeners = new Map();
  const answers = {
    get_config: { hospital_code: 'BENCH', setup_completed: true, production_mode: false, deployment_mode: 'docker', daemon: { port: 9090, api_key: '' } },
    is_elevated: true,
    check_system_clock: { checked: true, ok: true, skew_seconds: 0, tolerance_seconds: 120, timezone_offset: '+00:00', message: 'Clock OK' },
    get_unread_count: 0,
    get_command_activity: [],
    get_log_sources: [{ name: 'Zentrix', path: '/logs', source_type: 'zentrix', kind: 'directory' }],
    list_log_files: [{ name: 'busy.log', path: '/logs/busy.log', size_bytes: 1, modified_at: '' }],
    read_log_file: { path: '/logs/busy.log', content, total_lines: 5000, offset: 0, lines_returned: 5000 },
    tail_log_start: 'bench',
  };
  window.__ZENTRIX__ = {
    invoke: (name) => Promise.resolve(name in answers ? answers[name] : null),
    listen: (event, fn) => {
      listeners.set(event, fn);
      return () => listeners.delete(event);
    },
  };
  let id = 0;
  window.__emit = (event, payload) => listeners.get(event)?.({ event, id: ++id, payload });
}

const browser = await chromium.launch({
  executablePath: process.env.ZENTRIX_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
await page.addInitScript(bridge, initial);
await page.goto(`${base}/logs`);
await page.getByRole('button', { name: /busy\.log/ }).click();
await page.locator('zx-logs-screen .row').first().waitFor();
await page.getByRole('combobox', { name: 'Level' }).selectOption('INFO');
await page.getByRole('searchbox', { name: 'Search in file' }).fill('worker-3');
await page.getByRole('button', { name: 'Follow tail' }).click();
await page.getByText('Live').waitFor();
await page.evaluate(() => {
  const pre = document.createElement('pre');
  pre.id = 'floor';
  pre.style.cssText = 'position:fixed;left:0;bottom:0;width:400px;height:200px;overflow:auto;margin:0;font:12px monospace';
  document.body.append(pre);
});

const screen = [];
const floor = [];
let next = 5000;
const deadline = Date.now() + seconds * 1000;
while (Date.now() < deadline) {
  const started = Date.now();
  const lines = Array.from({ length: 100 }, () => line(next++));
  const [s, f] = await page.evaluate(async (lines) => {
    const el = document.querySelector('app-root').shadowRoot.querySelector('zx-logs-screen');
    let t = performance.now();
    window.__emit('log-tail-bench', { stream_id: 'bench', lines, ended: false });
    await el.updateComplete;
    await el.updateComplete; // the scroll to the end re-renders the visible rows
    el.shadowRoot.querySelector('.view')?.getBoundingClientRect();
    document.body.offsetHeight;
    const screenMs = performance.now() - t;
    const pre = document.getElementById('floor');
    t = performance.now();
    for (const text of lines) pre.append(document.createTextNode(text + '\n'));
    pre.scrollTop = pre.scrollHeight;
    document.body.offsetHeight;
    return [screenMs, performance.now() - t];
  }, lines);
  screen.push(s);
  floor.push(f);
  await new Promise((ok) => setTimeout(ok, Math.max(0, 100 - (Date.now() - started))));
}
const shown = await page.locator('zx-logs-screen').evaluate((el) => el.shadowRoot.textContent.match(/(\d+) of (\d+) lines shown/)?.[0]);
await browser.close();
server.close();

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const row = (name, xs) => `| ${name.padEnd(28)} | ${xs.length.toString().padStart(6)} | ${pct(xs, 50).toFixed(2).padStart(7)} | ${pct(xs, 95).toFixed(2).padStart(7)} | ${Math.max(...xs).toFixed(2).padStart(7)} |`;
console.log(`log follow, ${seconds} s, 100 lines / 100 ms, buffer 5000, level INFO + search active (${shown})`);
console.log('| case                         | events | p50 ms  | p95 ms  | max ms  |');
console.log('|------------------------------|--------|---------|---------|---------|');
console.log(row('log browser (follow)', screen));
console.log(row('floor: text nodes into <pre>', floor));
const ratio = pct(screen, 95) / Math.max(pct(floor, 95), 0.01);
console.log(`p95 ratio to floor: ${ratio.toFixed(2)}x; goal p95 <= 16 ms and <= 3x the floor: ${pct(screen, 95) <= 16 && ratio <= 3 ? 'met' : 'NOT met'}`);
console.log(`cores: ${cpus().length}; load average: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
