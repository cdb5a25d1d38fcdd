// Starts the real headless server on a free loopback port, Debian's Chromium through
// playwright-core, and the loopback fakes (build/tw_fakes); every test file gets a fresh data
// folder and stops what it started.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '..', '..');
export const SERVER_BIN = process.env.TW_SERVER_BIN ?? join(root, 'build', 'tallyworth-server');
export const FAKES_BIN = process.env.TW_FAKES_BIN ?? join(root, 'build', 'tw_fakes');
export const FIXTURES = join(root, 'fixtures', 'canvas');

/**
 * A release setting (TW_VERSION, TW_CONTACT_EMAIL) as the server under test was built with it: read
 * from the CMake cache of the build folder the server comes from, never restated here.
 * @param {string} name
 */
export function releaseSetting(name) {
  const cache = readFileSync(join(dirname(SERVER_BIN), 'CMakeCache.txt'), 'utf8');
  const found = cache.match(new RegExp(`^${name}:STRING=(.*)$`, 'm'));
  if (!found) throw new Error(`${name} is not in the CMake cache beside ${SERVER_BIN}`);
  return found[1];
}

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

async function waitFor(url, deadlineMs = 10000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    try {
      const res = await fetch(url, { redirect: 'manual' });
      if (res.status > 0) return;
    } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`server did not answer ${url}`);
}

/** @param {Record<string, string>} env */
export async function startServer(env = {}) {
  const port = await freePort();
  const data = mkdtempSync(join(tmpdir(), 'tw-e2e-'));
  const child = spawn(SERVER_BIN, ['--port', String(port)], {
    env: {
      ...process.env, TW_DATA_DIR: data, CANVAS_TOKEN: '', CANVAS_BASE_URL: '', OPENROUTER_API_KEY: '',
      TW_SERVER_URL: '', DBUS_SESSION_BUS_ADDRESS: '', ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(`${url}/api/config`);
  return {
    url,
    stderr: () => stderr,
    /** GET a route's JSON from the test's side, as the page would. */
    async json(path) {
      const res = await fetch(`${url}${path}`);
      return res.json();
    },
    async send(method, path, body) {
      const res = await fetch(`${url}${path}`, {
        method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return res.json();
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(data, { recursive: true, force: true });
    },
  };
}

/** Waits for the first line a child writes on stdout, or fails when it ends or stays silent. */
function firstLine(child, name, stderr, deadlineMs = 10000) {
  return new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`${name} wrote nothing in ${deadlineMs} ms: ${stderr()}`)), deadlineMs);
    const done = (settle) => (value) => { clearTimeout(timer); settle(value); };
    child.once('error', done((e) => fail(new Error(`could not start ${name} (make build builds it): ${e.message}`))));
    child.once('exit', done((code) => fail(new Error(`${name} ended (${code}) before it was ready: ${stderr()}`))));
    child.stdout.on('data', (d) => {
      out += d;
      const end = out.indexOf('\n');
      if (end >= 0) done(ok)(out.slice(0, end));
    });
  });
}

/**
 * The loopback fakes of tests/fakes in a process of their own (build/tw_fakes): the fake Canvas on
 * the bundled account, and on request the fake OpenRouter, account service, YouTube and ratings
 * service. Each fake has its address and its switches, which go through the program's control
 * service.
 * @param {{ openrouter?: boolean, account?: boolean, youtube?: boolean, rmp?: boolean }} [opts]
 */
export async function startFakes({ openrouter = false, account = false, youtube = false, rmp = false } = {}) {
  const args = ['--fixtures', FIXTURES];
  if (openrouter) args.push('--openrouter');
  if (account) args.push('--account');
  if (youtube) args.push('--youtube');
  if (rmp) args.push('--rmp');
  // Its stdin is its lifeline: the program ends when this process lets go of it, however it ends.
  const child = spawn(FAKES_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => { /* it has ended already: nothing left to tell it */ });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const where = JSON.parse(await firstLine(child, FAKES_BIN, () => stderr));

  const switches = (name) => {
    const call = async (method, what, body) => {
      const res = await fetch(`${where.control}/${name}/${what}`, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
      });
      const answer = await res.json();
      if (!res.ok) throw new Error(`${name}/${what}: ${answer.error}`);
      return answer;
    };
    return {
      call,
      /** What the fake was sent, oldest first. @returns {Promise<{ method: string, path: string, query: string, body: string }[]>} */
      requests: () => call('GET', 'requests'),
      clearRequests: () => call('DELETE', 'requests'),
      /** Answers this at the exact path ("*" for every path) until cleared. */
      answer: (path, status, body = '', contentType = 'application/json') =>
        call('POST', 'answer', { path, status, body, content_type: contentType }),
      delay: (path, ms) => call('POST', 'delay', { path, ms }),
      /** Holds answers at the path until released (or the fakes stop). */
      stall: (path) => call('POST', 'stall', { path }),
      release: (path) => call('POST', 'release', { path }),
      /** How many answers are being held now. */
      held: async () => (await call('GET', 'held')).held,
      clear: () => call('POST', 'clear'),
    };
  };
  const chat = (s) => ({
    /**
     * The next chat answer of its kind: { content } (a completion, for the next request that does
     * not stream), { tokens } (a stream, for the next that does; it may add gap_ms, stall_after,
     * error_after, error_message, cut_after, keepalive_every_ms, stall_ms, model and stamped) or
     * { status, message, stream? } (an error, for a streamed request unless stream is false).
     */
    push: (answer) => s.call('POST', 'push', answer),
    /** Streams the client hung up on, and streams whose writing is over. @returns {Promise<{ abandoned: number, finished: number }>} */
    streams: () => s.call('GET', 'streams'),
  });

  const canvas = switches('canvas');
  const fakes = {
    canvas: {
      ...where.canvas,
      ...canvas,
      /** Canvas's own error answer at the exact path ("*" for every path) until cleared. */
      fail: (path, status) => canvas.call('POST', 'fail', { path, status }),
      /** The Bearer token it accepts; null accepts none. */
      setToken: (token) => canvas.call('POST', 'token', { token }),
      setPageSize: (items) => canvas.call('POST', 'page_size', { items }),
    },
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    },
  };
  if (where.openrouter) {
    const s = switches('openrouter');
    fakes.openrouter = { ...where.openrouter, ...s, ...chat(s) };
  }
  if (where.account) {
    const s = switches('account');
    fakes.account = {
      ...where.account,
      ...s,
      ...chat(s),
      /** A signed-in account; resolves to its device token. */
      addAccount: async (email, password) => (await s.call('POST', 'accounts', { email, password })).token,
    };
  }
  if (where.youtube) fakes.youtube = { ...where.youtube, ...switches('youtube') };
  if (where.rmp) fakes.rmp = { ...where.rmp, ...switches('rmp') };
  return fakes;
}

/**
 * The server's settings that point it at started fakes: the fake Canvas with its token (live
 * data), and each other fake that runs.
 * @param {any} fakes
 */
export function fakeEnv(fakes) {
  /** @type {Record<string, string>} */
  const env = { CANVAS_BASE_URL: fakes.canvas.url, CANVAS_TOKEN: fakes.canvas.token };
  // The citation check is given time enough on a busy machine; its own limit is tested beside the server.
  if (fakes.openrouter) Object.assign(env, { TW_OPENROUTER_URL: fakes.openrouter.url, OPENROUTER_API_KEY: fakes.openrouter.key, AI_CITATION_CHECK_MS: '10000' });
  if (fakes.youtube) env.TW_YOUTUBE_URL = fakes.youtube.url;
  if (fakes.rmp) env.TW_RMP_URL = fakes.rmp.url;
  return env;
}

export async function startBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/**
 * The real server (with `env`) and a browser for a suite, started together.
 * @param {Record<string, string>} [env]
 */
export async function launch(env = {}) {
  const [server, browser] = await Promise.allSettled([startServer(env), startBrowser()]);
  if (server.status === 'fulfilled' && browser.status === 'fulfilled') return { server: server.value, browser: browser.value };
  // One of the two failed: stop the other rather than leave it running behind the failure.
  await shutdown(browser.status === 'fulfilled' ? browser.value : null, server.status === 'fulfilled' ? server.value : null);
  throw server.status === 'rejected' ? server.reason : /** @type {PromiseRejectedResult} */ (browser).reason;
}

/** Stops what a suite started, in the order given; what never started is passed over. */
export async function shutdown(/** @type {any[]} */ ...started) {
  for (const thing of started) {
    if (thing) await (typeof thing.stop === 'function' ? thing.stop() : thing.close());
  }
}

/**
 * A page in a fresh context, optionally in a stored theme (as if chosen on an earlier visit).
 * @param {import('playwright-core').Browser} browser
 * @param {{ theme?: 'light' | 'dark', viewport?: { width: number, height: number }, colorScheme?: 'light' | 'dark' }} [opts]
 */
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 850 },
    colorScheme: opts.colorScheme ?? 'light',
    acceptDownloads: true,
  });
  if (opts.theme) await context.addInitScript((t) => window.localStorage.setItem('tw.theme', t), opts.theme);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  return page;
}

/**
 * Collects console errors, failed loads and CSP violations of a page. Every one counts: a page that
 * asks for a route the server lacks (a 404) has a fault like any other.
 */
export function watchErrors(page) {
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(err.message));
  return errors;
}

/** axe-core's violations on the page as it stands, as short lines for an assertion message. */
export async function axeViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
}

/** Waits until the screen has settled: nothing marked busy and no loading line left. */
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"], [data-role="loading"]'));
}
