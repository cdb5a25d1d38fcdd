// Classes: a card per class with its grade, letter and next item due; and what the screen says
// when Canvas is not connected or refuses the stored token.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, shutdown, startBrowser, startFakes, startServer, watchErrors } from './harness.js';

describe('Classes on the demo account', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  test('one card per usable class, with grade, letter and what is due next', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await page.goto(`${server.url}/classes`);
    const cards = page.locator('.course-card');
    await cards.first().waitFor();
    // The demo account has five usable classes; the locked and the nameless ones are not shown.
    assert.equal(await cards.count(), 5);
    const first = cards.first();
    assert.equal(await first.locator('h2').textContent(), 'BIO 201: Cell Biology');
    assert.equal(await first.locator('.course-card__meta').first().textContent(), 'BIO-201-02 · Fall 2026');
    assert.equal(await first.locator('[data-role=grade]').textContent(), 'Current grade 84.48%B');
    // A class without a grade says so to a screen reader and shows a dash to the eye.
    const cs = cards.filter({ hasText: 'CS 150' });
    assert.equal(await cs.locator('[data-role=grade]').textContent(), 'No grade yet—');
    assert.ok(await page.locator('[data-role=demo-note]').isVisible());

    // What is due next comes from the work list.
    await page.waitForFunction(() => ![...document.querySelectorAll('[data-role=next-due]')].some((e) => e.textContent.includes('Looking')));
    const api = await server.json('/api/assignments');
    const next = api.assignments.find((r) => r.course_id === 41021 && r.state === 'upcoming');
    const line = await first.locator('[data-role=next-due]').textContent();
    assert.ok(line.includes(next ? next.title : 'Nothing upcoming'), line);
    const overdue = api.assignments.filter((r) => r.course_id === 41021 && r.state === 'overdue').length;
    if (overdue) assert.ok(line.includes(`${overdue} overdue`), line);
    assert.deepEqual(errors, []);

    await first.getByRole('link', { name: 'BIO 201: Cell Biology' }).click();
    await page.waitForURL(`${server.url}/classes/41021`);
  });

  test('a class renamed by the student shows the new name here', async () => {
    await server.send('POST', '/api/overrides/class-name', { course_id: 41022, name: 'Writing' });
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes`);
    await page.locator('.course-card').first().waitFor();
    assert.deepEqual((await page.locator('.course-card h2').allTextContents()).slice(1, 2), ['Writing']);
    await server.send('POST', '/api/overrides/class-name', { course_id: 41022, name: null });
  });

  test('a failed read is said in words with a way to try again', async () => {
    const page = await newPage(browser);
    await page.route('**/api/courses', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'busy' }));
    await page.goto(`${server.url}/classes`);
    const failure = page.locator('[data-role=failure]');
    await failure.waitFor();
    assert.equal(await failure.locator('p').textContent(), 'Your classes couldn’t be loaded. Something went wrong inside the app. Try again in a moment.');
    await page.unroute('**/api/courses');
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.course-card').first().waitFor();
  });
});

describe('Classes without Canvas', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.close(); });

  test('not connected: the screen says so and leads to Connect', async () => {
    const server = await startServer({ CANVAS_SOURCE: 'live' });
    try {
      const page = await newPage(browser);
      await page.goto(`${server.url}/classes`);
      const state = page.locator('[data-role=not-connected]');
      await state.waitFor();
      assert.equal(await state.locator('.state__title').textContent(), 'Canvas isn’t connected.');
      await page.waitForFunction(() => document.querySelector('[data-role=source-badge]')?.textContent === 'Not connected');
      await state.getByRole('link', { name: 'Connect Canvas' }).click();
      await page.getByRole('heading', { level: 1, name: 'Connect Canvas' }).waitFor();
    } finally {
      await server.stop();
    }
  });

  test('a stored token Canvas refuses: the screen says Canvas did not answer', async () => {
    const fakes = await startFakes();
    const { canvas } = fakes;
    let server;
    try {
      server = await startServer({ CANVAS_BASE_URL: canvas.url, CANVAS_TOKEN: 'revoked-token' });
      const page = await newPage(browser);
      // The work list answers while the connection is still being asked, and draws the screen
      // first: even then the screen must not claim Canvas was never connected. Every title the
      // screen shows is recorded, however briefly.
      await page.addInitScript(() => {
        const seen = /** @type {string[]} */ ([]);
        Object.assign(window, { twTitlesSeen: seen });
        new MutationObserver(() => {
          const title = document.querySelector('[data-role=not-connected] .state__title')?.textContent;
          if (title && seen.at(-1) !== title) seen.push(title);
        }).observe(document, { childList: true, subtree: true, characterData: true });
      });
      const coursesAnswered = page.waitForResponse((r) => r.url().endsWith('/api/courses'));
      const connectionAsked = page.waitForRequest((r) => r.url().endsWith('/api/connection'));
      const workAnswered = page.waitForResponse((r) => r.url().endsWith('/api/assignments'));
      await page.route('**/api/assignments', async (route) => {
        await Promise.all([coursesAnswered, connectionAsked]);
        await route.continue();
      });
      await page.route('**/api/connection', async (route) => { await workAnswered; await route.continue(); });
      await page.goto(`${server.url}/classes`);
      const state = page.locator('[data-role=not-connected]');
      await state.waitFor();
      assert.equal(await state.locator('.state__title').textContent(), 'Canvas didn’t answer.');
      assert.match(await state.textContent(), new RegExp(`couldn’t reach ${canvas.url.replaceAll('.', '\\.')} to show your classes`));
      await page.waitForFunction(() => document.querySelector('[data-role=source-badge]')?.textContent === 'Live Canvas');
      assert.ok((await canvas.requests()).some((r) => r.path === '/api/v1/courses'));
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).twTitlesSeen), ['Canvas didn’t answer.']);
    } finally {
      await shutdown(server, fakes);
    }
  });
});
