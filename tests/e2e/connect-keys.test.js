// Connect keeps what was typed and puts each reason by its field, can be stopped while it checks,
// and says when an address stays silent; Settings takes the student's own OpenRouter key, checked
// against a loopback OpenRouter, kept and never shown back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, startFakes } from './harness.js';

describe('Connect keeps what was typed', () => {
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

  const form = async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/connect`);
    await settled(page);
    return page;
  };

  test('a refused token or address keeps both fields and says why beside the field concerned', async () => {
    const page = await form();
    const address = page.getByLabel('Your school’s Canvas address');
    const token = page.getByLabel('Access token');
    await address.fill(canvas.url);
    await token.fill('not-the-token');
    await page.getByRole('button', { name: 'Save and connect' }).click();
    await page.locator('#token-reason').waitFor();
    assert.equal(await page.locator('#token-reason').textContent(), 'Canvas rejected the token (HTTP 401) — Invalid access token.');
    assert.equal(await token.getAttribute('aria-describedby'), 'token-reason');
    assert.deepEqual([await address.inputValue(), await token.inputValue()], [canvas.url, 'not-the-token']);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'canvas-token');

    // An address that is no Canvas at all: the reason moves to the address, the token stays.
    await address.fill(`${server.url}/nothing-here`);
    await token.fill(canvas.token);
    await page.getByRole('button', { name: 'Save and connect' }).click();
    await page.locator('#address-reason').waitFor();
    assert.equal(await page.locator('#address-reason').textContent(), "That doesn't look like a Canvas address — check the URL.");
    assert.equal(await page.locator('#token-reason').count(), 0);
    assert.equal(await token.inputValue(), canvas.token);
    assert.equal((await server.json('/api/connection')).configured, false);
  });

  test('Cancel stops a check that is taking long, keeping both fields', async () => {
    await canvas.stall('/api/v1/users/self');
    try {
      const page = await form();
      await page.getByLabel('Your school’s Canvas address').fill(canvas.url);
      await page.getByLabel('Access token').fill(canvas.token);
      await page.getByRole('button', { name: 'Save and connect' }).click();
      await page.getByText('Checking with Canvas…').waitFor();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByText('Stopped. Nothing was saved; your entries are still here.').waitFor();
      assert.equal(await page.getByLabel('Access token').inputValue(), canvas.token);
      assert.equal(await page.getByRole('button', { name: 'Save and connect' }).isEnabled(), true);
    } finally {
      await canvas.release('/api/v1/users/self');
    }
  });

  test('an address that does not answer says it timed out, within the 20 seconds', { timeout: 40000 }, async () => {
    await canvas.stall('/api/v1/users/self');
    try {
      const page = await form();
      page.setDefaultTimeout(30000);
      await page.getByLabel('Your school’s Canvas address').fill(canvas.url);
      await page.getByLabel('Access token').fill(canvas.token);
      await page.getByRole('button', { name: 'Save and connect' }).click();
      await page.locator('#address-reason').waitFor();
      assert.equal(await page.locator('#address-reason').textContent(),
        "That address didn't answer within 20 seconds — check the URL, or try again if your connection is slow.");
      assert.equal(await page.getByLabel('Access token').inputValue(), canvas.token);
    } finally {
      await canvas.release('/api/v1/users/self');
    }
  });
});

describe('Settings: my own OpenRouter key', () => {
  let fakes;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes({ openrouter: true });
    ({ server, browser } = await launch({ TW_OPENROUTER_URL: fakes.openrouter.url }));
  });
  after(() => shutdown(browser, server, fakes));

  test('a wrong key is refused beside the field; a right one turns AI on and is never shown back', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/settings`);
    await settled(page);
    const status = page.locator('[data-role=ai-status]');
    assert.equal(await status.textContent(), 'Not set up.');
    const field = page.getByLabel('OpenRouter key');

    await field.fill('sk-or-not-a-key');
    await page.getByRole('button', { name: 'Save key' }).click();
    const reason = page.locator('[data-role=key-reason]');
    await reason.waitFor();
    assert.equal(await reason.textContent(), "OpenRouter doesn't accept this key — check that you copied all of it.");
    assert.equal(await field.inputValue(), 'sk-or-not-a-key');
    assert.equal((await server.json('/api/config')).ai.ready, false);

    await field.fill(fakes.openrouter.key);
    await page.getByRole('button', { name: 'Save key' }).click();
    await page.getByText('Saved. AI features are on.').waitFor();
    assert.equal(await status.textContent(), 'Ready, through OpenRouter.');
    assert.equal(await field.inputValue(), '');

    // Never in an answer, the page or the log; a reload still knows a key is stored.
    const config = await (await fetch(`${server.url}/api/config`)).text();
    assert.ok(!config.includes(fakes.openrouter.key));
    assert.equal(JSON.parse(config).ai.key_origin, 'keychain');
    await page.reload();
    await settled(page);
    assert.equal(await page.getByLabel('OpenRouter key').inputValue(), '');
    assert.ok(!(await page.content()).includes(fakes.openrouter.key));
    assert.ok(!server.stderr().includes(fakes.openrouter.key));
    assert.ok((await fakes.openrouter.requests()).some((r) => r.path === '/api/v1/key'));

    await page.getByRole('button', { name: 'Forget my key' }).click();
    await page.getByText('Your key is forgotten.').waitFor();
    assert.equal(await page.locator('[data-role=ai-status]').textContent(), 'Not set up.');
  });
});
