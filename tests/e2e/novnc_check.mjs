// Opens the console page in headless Chromium against a gateway /ws URL and checks that noVNC
// connects and draws the remote screen.
//
//   node novnc_check.mjs --ws URL --name NAME --width W --height H --out DIR
//
// Serves tests/e2e on 127.0.0.1 (a free port) for the page and noVNC's modules, waits for
// noVNC's "connect" (with the expected desktop name), then for the canvas to have the
// server's size and more than one colour, and writes screen.png to DIR. Exits 0 only then;
// every wait is bounded.
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const { values: args } = parseArgs({
  options: {
    ws: { type: 'string' }, name: { type: 'string' }, width: { type: 'string' },
    height: { type: 'string' }, out: { type: 'string' },
  },
});
for (const k of ['ws', 'name', 'width', 'height', 'out']) {
  if (!args[k]) { console.error(`missing --${k}`); process.exit(2); }
}
const DEADLINE_MS = 60000;
const root = dirname(fileURLToPath(import.meta.url));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };

// Static files under tests/e2e, nothing outside it.
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  const file = join(root, path);
  if (!file.startsWith(root + '/')) { res.writeHead(403).end(); return; }
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${server.address().port}/page/index.html` +
                `?ws=${encodeURIComponent(args.ws)}`;

const profile = await mkdtemp(join(tmpdir(), 'novnc-chromium-'));
let context;
let status = 1;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: DEADLINE_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', m => console.log(`page console ${m.type()}: ${m.text()}`));
  page.on('pageerror', e => console.log(`page error: ${e.message}`));
  await page.goto(pageUrl, { timeout: DEADLINE_MS });

  // connect, or the end of the session; either way noVNC has decided.
  await page.waitForFunction(
      () => window.__events?.some(e => ['connect', 'disconnect', 'securityfailure',
                                        'credentialsrequired'].includes(e.type)),
      null, { timeout: DEADLINE_MS, polling: 100 });
  let events = await page.evaluate(() => window.__events);
  console.log(`events: ${JSON.stringify(events)}`);
  if (!events.some(e => e.type === 'connect')) throw new Error('noVNC did not connect');
  const name = events.find(e => e.type === 'desktopname')?.detail?.name;
  if (name !== args.name) throw new Error(`desktop name ${JSON.stringify(name)}, want ${args.name}`);

  // The first framebuffer update: the canvas has the server's size and shows the screen.
  const want = { width: Number(args.width), height: Number(args.height) };
  const stats = () => {
    const canvas = document.querySelector('#screen canvas');
    const { width, height } = canvas;
    if (!width || !height) return { width, height, colours: 0, nonBlack: 0 };
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    const seen = new Set();
    let nonBlack = 0;
    for (let i = 0; i < data.length; i += 4) {
      const rgb = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      seen.add(rgb);
      if (rgb !== 0) ++nonBlack;
    }
    return { width, height, colours: seen.size, nonBlack };
  };
  let last;
  const until = Date.now() + DEADLINE_MS;
  for (;;) {
    last = await page.evaluate(stats);
    if (last.width === want.width && last.height === want.height && last.colours > 1 &&
        last.nonBlack > 0) break;
    if (Date.now() > until) throw new Error(`canvas never drawn: ${JSON.stringify(last)}`);
    await page.waitForTimeout(200);
  }
  console.log(`canvas: ${JSON.stringify(last)}`);

  await page.screenshot({ path: join(args.out, 'screen.png'), timeout: DEADLINE_MS });
  events = await page.evaluate(() => window.__events);
  if (events.some(e => e.type === 'disconnect')) throw new Error('noVNC disconnected');
  status = 0;
  console.log('ok');
} catch (e) {
  console.log(`FAILED: ${e.message}`);
} finally {
  await context?.close().catch(() => {});
  server.close();
  await rm(profile, { recursive: true, force: true });
}
process.exit(status);
