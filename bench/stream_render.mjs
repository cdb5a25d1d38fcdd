// How a streamed reply draws in the project workbench, in headless Chromium against the real
// server and the fake OpenRouter (build/tw_fakes). Reported, never asserted; `make bench` runs it.
//
//  - First token: from the moment the chunk carrying a reply's first token reaches the page (the
//    stream reader's read resolves) to the frame after it is drawn. The fake stamps each token with
//    the microsecond it wrote it, so the way from the fake to the page is reported beside it.
//  - A long reply: 4,000 tokens streamed into the live region while the Long Tasks API records
//    every stretch over 50 ms in which the page's main thread could not answer.
//
//   node bench/stream_render.mjs [TURNS]
import { fakeEnv, newPage, shutdown, startBrowser, startFakes, startServer } from '../tests/e2e/harness.js';

const LAB5 = 3301105;
const BIO = 41021;

/** Watches the page: when each stream chunk arrives, and when the live region's reply is drawn. */
function instrument() {
  const w = /** @type {any} */ (window);
  w.bench = { reads: [], drawn: [], longTasks: [] };
  const decoder = new TextDecoder();
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function readAndNote() {
    return read.call(this).then((r) => {
      if (r.value instanceof Uint8Array) {
        const text = decoder.decode(r.value, { stream: true });
        if (text.includes('"type":"token"')) w.bench.reads.push({ at: performance.now(), text });
      }
      return r;
    });
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.bench.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  // The first change of each reply's text, and the moment the frame that shows it has been
  // painted: a task queued from the next animation frame runs after that frame's paint.
  const watchLive = () => {
    const live = document.querySelector('[data-role=live]');
    if (!live) { requestAnimationFrame(watchLive); return; }
    let waiting = false;
    new MutationObserver(() => {
      const text = live.querySelector('[data-role=reply-text]')?.textContent ?? '';
      if (!text || waiting || w.bench.drawn.some((d) => d.turn === w.bench.turn)) return;
      waiting = true;
      const turn = w.bench.turn;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => { w.bench.drawn.push({ turn, at: performance.now(), text }); waiting = false; };
        channel.port2.postMessage(0);
      });
    }).observe(live, { childList: true, subtree: true, characterData: true });
  };
  document.addEventListener('DOMContentLoaded', watchLive);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

async function sendAndWait(page, text) {
  const input = page.locator('[data-role=composer-input]');
  await input.focus();
  await input.fill(text);
  await input.press('Enter');
  await page.waitForFunction(() => document.querySelector('[data-role=send]') !== null
    && !document.querySelector('.message.is-streaming'), null, { timeout: 120000 });
}

/** A long reply's tokens: words, now and then a citation or a new paragraph. */
function longReply(count) {
  const tokens = [];
  for (let i = 0; i < count; i++) {
    if (i % 97 === 96) tokens.push(` [${(i % 14) + 1}]`);
    else if (i % 211 === 210) tokens.push('.\n\n');
    else tokens.push(` word${i}`);
  }
  return tokens;
}

const turns = Number(process.argv[2] ?? 20);
const fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
const [server, browser] = await Promise.all([startServer(fakeEnv(fakes)), startBrowser()]);
try {
  const page = await newPage(browser);
  await page.context().addInitScript(instrument);
  await page.goto(`${server.url}/projects/${LAB5}?course=${BIO}`);
  await page.locator('[data-role=composer-input]').waitFor();
  await page.locator('[data-role=source]').first().waitFor({ state: 'attached' });
  await page.waitForFunction(() => !document.querySelector('.thread [data-role=loading]'));

  // First tokens: each turn a few stamped tokens, 30 ms apart, as a model writes them.
  const firstDraw = [];
  const fakeToPage = [];
  for (let t = 0; t < turns; t++) {
    await page.evaluate((turn) => { const b = /** @type {any} */ (window).bench; b.turn = turn; b.reads = []; }, t);
    await fakes.openrouter.push({ tokens: [], stamped: 5, gap_ms: 30 });
    await sendAndWait(page, `Turn ${t + 1}`);
    const { read, drawn, origin } = await page.evaluate((turn) => {
      const b = /** @type {any} */ (window).bench;
      return { read: b.reads[0], drawn: b.drawn.find((d) => d.turn === turn), origin: performance.timeOrigin };
    }, t);
    firstDraw.push(drawn.at - read.at);
    const stamp = /@(\d+)/.exec(read.text);
    if (stamp) fakeToPage.push(origin + read.at - Number(stamp[1]) / 1000);
  }

  // A long reply, streamed as fast as the fake can write it.
  const tokens = longReply(4000);
  await page.evaluate(() => { /** @type {any} */ (window).bench.longTasks = []; });
  await fakes.openrouter.push({ tokens });
  const started = Date.now();
  await sendAndWait(page, 'Write it all out');
  const seconds = (Date.now() - started) / 1000;
  const long = await page.evaluate(() => /** @type {any} */ (window).bench.longTasks);
  const drawnChars = await page.locator('.messages [data-role=reply] .message__text').last().evaluate((el) => el.textContent.length);

  console.log(`First token drawn after its chunk reached the page (workbench, headless Chromium, n=${firstDraw.length}): `
    + `median ${ms(median(firstDraw))}, max ${ms(Math.max(...firstDraw))} (goal: within 20 ms)`);
  if (fakeToPage.length) {
    console.log(`The way from the fake's write to the page, through the server: median ${ms(median(fakeToPage))}, max ${ms(Math.max(...fakeToPage))}`);
  }
  console.log(`A ${tokens.length}-token reply (${drawnChars} characters) streamed in ${seconds.toFixed(1)} s: `
    + `${long.length} long task${long.length === 1 ? '' : 's'} over 50 ms${long.length ? `, the longest ${ms(Math.max(...long))}` : ''} (goal: none)`);
} finally {
  await shutdown(browser, server, fakes);
}
