// Connect against a loopback Canvas (refused tokens, a good pair, disconnecting) and Settings
// (school, AI status), with the API's reasons shown where they apply.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, startFakes, watchErrors } from './harness.js';

describe('Connect', () => {
  let fakes;
  let canvas;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes();
    ({ canvas } = fakes);
    ({ server, browser } = await launch());
  });
  after(() => shutdown(browser, server, fakes));

  test('refusals show the server’s reason by the form and store nothing', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/connect`);
    await settled(page);
    assert.equal(await page.locator('[data-role=connection-status]').textContent(), 'Not connected: you’re looking at the bundled demo account.');
    const reason = page.locator('[data-role=connect-reason]');
    const cases = [
      ['', '', 'Enter your school’s Canvas address and your access token.'],
      [canvas.url, '', 'Paste your access token too.'],
      [canvas.url, 'not-the-token', 'Canvas rejected the token (HTTP 401) — Invalid access token.'],
    ];
    for (const [address, token, words] of cases) {
      await page.getByLabel('Your school’s Canvas address').fill(address);
      await page.getByLabel('Access token').fill(token);
      await page.getByRole('button', { name: 'Save and connect' }).click();
      await page.waitForFunction((w) => document.querySelector('[data-role=connect-reason]')?.textContent === w, words);
      assert.equal(await reason.getAttribute('role'), 'alert');
    }
    // The address the student typed stays in the field to be corrected.
    assert.equal(await page.getByLabel('Your school’s Canvas address').inputValue(), canvas.url);
    assert.equal((await server.json('/api/connection')).configured, false);
  });

  test('a good pair connects, shows the live account everywhere, and Disconnect returns to the demo', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await page.goto(`${server.url}/connect`);
    await settled(page);
    await page.getByLabel('Your school’s Canvas address').fill(`${canvas.url}/courses/41021/assignments`);
    await page.getByLabel('Access token').fill(canvas.token);
    await page.getByRole('button', { name: 'Save and connect' }).click();
    // Straight to Today, now on the student's own Canvas.
    await page.waitForURL(`${server.url}/`);
    await page.waitForFunction(() => document.querySelector('[data-role=source-badge]')?.textContent === 'Live Canvas');
    const conn = await server.json('/api/connection');
    assert.deepEqual([conn.configured, conn.base_url, conn.name, conn.source], [true, canvas.url, 'Alex Rivera', 'live']);

    await page.getByRole('link', { name: 'Classes' }).click();
    await page.locator('.course-card').first().waitFor();
    assert.equal(await page.locator('[data-role=demo-note]').count(), 0);
    assert.ok((await canvas.requests()).some((r) => r.path === '/api/v1/courses'));

    await page.goto(`${server.url}/connect`);
    await settled(page);
    assert.equal(await page.locator('[data-role=connection-status]').textContent(), `Connected to ${canvas.url} as Alex Rivera.`);
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await page.getByText('Disconnected. Your marks, dates and notes stay on this computer.').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-role=source-badge]')?.textContent === 'Demo account');
    assert.equal((await server.json('/api/connection')).configured, false);
    assert.deepEqual(errors, []);
  });
});

describe('Settings', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  test('the school is saved, kept over a reload, and cleared back to detection', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/settings`);
    await settled(page);
    const school = page.getByLabel('Your school');
    await school.fill('  Northbrook University  ');
    await page.getByRole('button', { name: 'Save school' }).click();
    await page.getByText('Saved.').waitFor();
    await page.reload();
    await settled(page);
    assert.equal(await school.inputValue(), 'Northbrook University');
    assert.equal((await server.json('/api/settings')).school, 'Northbrook University');
    await school.fill('');
    await page.getByRole('button', { name: 'Save school' }).click();
    await page.getByText('Cleared: Tallyworth works it out from your Canvas address.').waitFor();
    assert.equal((await server.json('/api/settings')).school, '');
  });

  test('a school the server could not keep says why and stays unsaved', async () => {
    const page = await newPage(browser);
    // A store that fails answers 200 with `saved` false and the cause in words.
    await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ json: { saved: false, reason: 'Couldn’t save — the disk is full.' } })
      : route.continue()));
    await page.goto(`${server.url}/settings`);
    await settled(page);
    await page.getByLabel('Your school').fill('Hillcrest');
    await page.getByRole('button', { name: 'Save school' }).click();
    await page.getByRole('alert').filter({ hasText: 'Couldn’t save — the disk is full.' }).waitFor();
    assert.equal(await page.getByText('Saved.').count(), 0);
  });

  test('the AI status is the server’s', async () => {
    const config = await server.json('/api/config');
    const page = await newPage(browser);
    await page.goto(`${server.url}/settings`);
    await settled(page);
    const status = page.locator('[data-role=ai-status]');
    // No key and no account in the test's environment: not ready, with the way to turn it on.
    assert.equal(config.ai.ready, false);
    assert.equal(await status.textContent(), 'Not set up.');
    // What stays off without AI, and the field that turns it on.
    assert.match(await page.locator('[data-role=ai-off]').textContent(), /everything about your work, dates, grades and materials works\. What stays off: project chats, class chat, study tools/);
    await page.getByLabel('OpenRouter key').waitFor();
  });

  test('a ready AI names its route and default model', async () => {
    const page = await newPage(browser);
    await page.route('**/api/config', async (route) => {
      const body = await (await route.fetch()).json();
      await route.fulfill({ json: { ...body, ai: { ready: true, route: 'OpenRouter', default_model: 'test/model-1', vision_models: ['test/a', 'test/b'] } } });
    });
    await page.goto(`${server.url}/settings`);
    await settled(page);
    assert.equal(await page.locator('[data-role=ai-status]').textContent(), 'Ready, through OpenRouter.');
    assert.equal(await page.locator('.facts').textContent(), 'Default modeltest/model-1Models that read imagestest/a, test/b');
  });
});
