// Time from navigation to the Today list rendered on the demo account, in headless Chromium,
// beside a bare page that fetches and lists the same answer on this machine (the floor under the
// figure), the two loaded in turn. Reported, never asserted; `make bench` runs it after the benchmark programs.
//
//   node bench/today_render.mjs [RUNS]
import { createServer } from 'node:http';
import { launch, newPage, shutdown } from '../tests/e2e/harness.js';

/**
 * One cold load (a fresh context) and one warm reload of a page, from navigation to the list
 * rendered as the page itself marks it.
 * @returns {Promise<[number, number]>}
 */
async function loadOnce(browser, url) {
  const read = (page) => page.evaluate(() => performance.getEntriesByName('tw:today-rendered')[0]?.startTime ?? null);
  const page = await newPage(browser);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName('tw:today-rendered').length > 0);
  const cold = await read(page);
  await page.reload();
  await page.waitForFunction(() => performance.getEntriesByName('tw:today-rendered').length > 0);
  const warm = await read(page);
  await page.context().close();
  return [cold, warm];
}

/**
 * Today and the bare page, load by load in turn, so that whatever else the machine is doing
 * weighs on both alike. Reported, never asserted.
 * @returns {Promise<{ ours: { cold: number[], warm: number[] }, bare: { cold: number[], warm: number[] } }>}
 */
async function measureSideBySide(browser, ourUrl, bareUrl, runs = 15) {
  const ours = { cold: [], warm: [] };
  const bare = { cold: [], warm: [] };
  for (let i = 0; i < runs; i++) {
    for (const [url, into] of [[ourUrl, ours], [bareUrl, bare]]) {
      const [cold, warm] = await loadOnce(browser, url);
      into.cold.push(cold);
      into.warm.push(warm);
    }
  }
  return { ours, bare };
}

/**
 * The floor under that figure on this machine: a bare page (one stylesheet, one module, one fetch
 * of the same answer, one list item per row) served from loopback and marked the same way.
 * @param {string} answer  the JSON text of the list's answer
 */
async function barePage(answer) {
  const files = {
    '/': ['text/html', '<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/bare.css">'
      + '<script type="module" src="/bare.js"></script></head><body><main id="main"></main></body></html>'],
    '/bare.css': ['text/css', 'body { font: 16px system-ui; } li { padding: 4px; }'],
    '/bare.js': ['text/javascript', `const data = await (await fetch('/data.json')).json();
const ul = document.createElement('ul');
for (const r of data.assignments ?? []) { const li = document.createElement('li'); li.textContent = r.title; ul.append(li); }
document.getElementById('main').append(ul);
performance.mark('tw:today-rendered');`],
    '/data.json': ['application/json', answer],
  };
  const srv = createServer((req, res) => {
    const file = files[new URL(req.url ?? '/', 'http://x').pathname];
    res.writeHead(file ? 200 : 404, { 'Content-Type': file ? file[0] : 'text/plain' });
    res.end(file ? file[1] : '');
  });
  await new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (srv.address());
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => srv.close(() => ok(undefined))) };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const runs = Number(process.argv[2] ?? 15);
const { server, browser } = await launch();
try {
  const bareSite = await barePage(await (await fetch(`${server.url}/api/assignments`)).text());
  const { ours, bare } = await measureSideBySide(browser, `${server.url}/`, bareSite.url, runs).finally(() => bareSite.close());
  const { cold, warm } = ours;
  console.log(`Today list rendered after navigation (demo account, headless Chromium): median ${median(cold).toFixed(0)} ms cold `
    + `(${Math.min(...cold).toFixed(0)}–${Math.max(...cold).toFixed(0)}), ${median(warm).toFixed(0)} ms warm reload, n=${cold.length}`);
  console.log(`A bare page with the same answer on this machine, loaded in turn: median ${median(bare.cold).toFixed(0)} ms cold, `
    + `${median(bare.warm).toFixed(0)} ms warm reload`);
  console.log(`Today against the bare page: ${(median(cold) / median(bare.cold)).toFixed(2)}× cold, ${(median(warm) / median(bare.warm)).toFixed(2)}× warm`);
} finally {
  await shutdown(browser, server);
}
