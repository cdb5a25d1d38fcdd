import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser, startServer, watchErrors } from './harness.js';

describe('sign-in behind the password gate', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ APP_PASSWORD: 'correct horse' });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a wrong password shows the note, the right one opens the app', async () => {
    const page = await browser.newPage();
    const errors = watchErrors(page);
    await page.goto(`${server.url}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Sign in — Tallyworth');
    // The password field has focus on load, so typing goes straight in.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'password');

    await page.keyboard.type('wrong');
    await page.keyboard.press('Enter');
    await page.waitForLoadState();
    assert.equal(await page.locator('.soon-note').textContent(), 'Wrong password.');

    await page.fill('input[name=password]', 'correct horse');
    await page.click('button.btn--primary');
    await page.waitForURL(`${server.url}/`);
    await page.locator('[data-role=footer]').getByText('v0.1.0-beta.2').waitFor();
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === 'session');
    assert.ok(session?.httpOnly);
    assert.equal(session.sameSite, 'Lax');
    // /api/prefs does not exist yet; the page must cope without it. Nothing else may fail.
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  });

  test('the login panel is centred and no wider than 360 px', async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(`${server.url}/login`);
    const box = await page.locator('form.panel').boundingBox();
    assert.ok(box);
    assert.equal(Math.round(box.width), 360);
    assert.ok(Math.abs(box.x + box.width / 2 - 600) <= 1, 'centred horizontally');
    assert.ok(Math.abs(box.y + box.height / 2 - 400) <= 1, 'centred vertically');
  });
});

describe('the app shell with the gate off', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the theme toggle switches to dark and survives a reload', async () => {
    const page = await browser.newPage();
    await page.goto(`${server.url}/`);
    await page.getByRole('button', { name: 'Theme' }).click();
    await page.waitForResponse((r) => r.url().endsWith('/api/prefs') && r.request().method() === 'PUT');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(20, 22, 26)');
    // The choice reaches the server's preferences, and a fresh profile picks it up from there.
    const prefs = await (await fetch(`${server.url}/api/prefs`)).json();
    assert.equal(prefs.theme, 'dark');
    const fresh = await browser.newContext();
    const other = await fresh.newPage();
    await other.goto(`${server.url}/`);
    await other.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await fresh.close();
  });

  test('the home screen lists the demo account\'s classes', async () => {
    const page = await browser.newPage();
    const errors = watchErrors(page);
    await page.goto(`${server.url}/`);
    const cards = page.locator('.course-card');
    await cards.first().waitFor();
    // The demo account has five usable classes; the locked and the nameless ones are not shown.
    assert.equal(await cards.count(), 5);
    assert.equal(await cards.first().locator('h3').textContent(), 'BIO 201: Cell Biology');
    assert.match(await cards.first().locator('.course-card__grade').textContent(), /^84.62% · B$/);
    assert.ok(await page.locator('[data-role=demo-note]').isVisible());
    assert.deepEqual(errors, []);
  });

  test('keyboard users can skip to the content', async () => {
    const page = await browser.newPage();
    await page.goto(`${server.url}/`);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Skip to content');
  });
});
