// The app shell: addresses, links, the keys that work anywhere, the help sheet, the data-source
// badge and the theme, on the demo account.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, shutdown, watchErrors } from './harness.js';

describe('the app shell', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  test('every screen has its own address, which a reload or a typed link opens', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    const cases = [
      ['/', 'Today', 'Today'],
      ['/classes', 'Classes', 'Classes'],
      ['/classes/41021', 'BIO 201: Cell Biology', 'Classes'],
      ['/classes/41021/syllabus', 'BIO 201: Cell Biology', 'Classes'],
      ['/connect', 'Connect Canvas', null],
      ['/settings', 'Settings', 'Settings'],
      ['/no/such/screen', 'Nothing here', null],
    ];
    for (const [path, heading, nav] of cases) {
      await page.goto(`${server.url}${path}`);
      await page.getByRole('heading', { level: 1, name: heading }).waitFor();
      const current = await page.locator('.app-header__nav [aria-current=page]').allTextContents();
      assert.deepEqual(current, nav ? [nav] : [], path);
    }
    assert.match(await page.title(), /— Tallyworth$/);
    assert.deepEqual(errors, []);
  });

  test('links route in place, and Back returns to the previous screen', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes`);
    // A marker on the window survives only if the page never reloads.
    await page.evaluate(() => { window.stayed = true; });
    await page.getByRole('link', { name: 'BIO 201: Cell Biology' }).click();
    await page.waitForURL(`${server.url}/classes/41021`);
    await page.getByRole('heading', { level: 1, name: 'BIO 201: Cell Biology' }).waitFor();
    await page.getByRole('link', { name: 'Class settings' }).click();
    await page.waitForURL(`${server.url}/classes/41021/settings`);
    assert.equal(await page.getByRole('link', { name: 'Class settings' }).getAttribute('aria-current'), 'page');
    await page.goBack();
    await page.waitForURL(`${server.url}/classes/41021`);
    await page.goBack();
    await page.getByRole('heading', { level: 1, name: 'Classes' }).waitFor();
    assert.equal(await page.evaluate(() => window.stayed), true);
    // The new screen's heading takes the focus, so a screen reader announces where it went.
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.waitForFunction(() => document.activeElement?.textContent === 'Settings' && document.activeElement.tagName === 'H1');
  });

  test('g then t, c or s goes to Today, Classes or Settings; ? lists the keys', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/settings`);
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    for (const [key, path, heading] of [['c', '/classes', 'Classes'], ['t', '/', 'Today'], ['s', '/settings', 'Settings']]) {
      await page.keyboard.press('g');
      await page.keyboard.press(key);
      await page.waitForURL(`${server.url}${path}`);
      await page.getByRole('heading', { level: 1, name: heading }).waitFor();
    }
    // Keys typed into a field are text, not shortcuts.
    await page.getByLabel('Your school').focus();
    await page.keyboard.type('gc?');
    assert.equal(new URL(page.url()).pathname, '/settings');
    assert.equal(await page.getByLabel('Your school').inputValue(), 'gc?');

    await page.goto(`${server.url}/`);
    await page.getByRole('heading', { level: 1, name: 'Today' }).waitFor();
    await page.keyboard.press('?');
    const sheet = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await sheet.waitFor();
    const text = await sheet.textContent();
    for (const words of ['Go to Classes', 'Next / previous assignment', 'Mark the assignment done', 'Filter the list']) assert.ok(text.includes(words), words);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    // The footer's button opens the same sheet for those who do not know the key.
    await page.getByRole('button', { name: /Keyboard shortcuts/ }).click();
    await sheet.waitFor();
    await sheet.getByRole('button', { name: 'Close' }).click();
    await sheet.waitFor({ state: 'detached' });
  });

  test('the badge names the demo account and leads to Connect', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    const badge = page.locator('[data-role=source-badge]');
    await page.waitForFunction(() => !document.querySelector('[data-role=source-badge]').hidden);
    assert.equal(await badge.textContent(), 'Demo account');
    await badge.click();
    await page.getByRole('heading', { level: 1, name: 'Connect Canvas' }).waitFor();
  });

  test('keyboard users can skip to the content', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes`);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Skip to content');
  });
});

describe('the theme', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  const pressed = (page) => page.locator('[data-action=toggle-theme]').getAttribute('aria-pressed');
  const applied = (page) => page.evaluate(() => document.documentElement.dataset.theme);

  test('the switch shows a stored theme from the first paint', async () => {
    for (const [stored, scheme, want] of [['dark', 'light', 'true'], ['light', 'dark', 'false'], ['system', 'dark', 'true'], ['system', 'light', 'false']]) {
      const page = await newPage(browser, { theme: /** @type {any} */ (stored), colorScheme: /** @type {any} */ (scheme) });
      await page.goto(`${server.url}/settings`);
      assert.equal(await pressed(page), want, `${stored} under a ${scheme} system`);
      assert.equal(await applied(page), want === 'true' ? 'dark' : 'light');
      await page.getByRole('radio', { name: { light: 'Light', dark: 'Dark', system: 'Same as the system' }[stored] }).waitFor();
      assert.ok(await page.getByRole('radio', { name: { light: 'Light', dark: 'Dark', system: 'Same as the system' }[stored] }).isChecked());
      await page.context().close();
    }
  });

  test('the switch goes dark, survives a reload and reaches a fresh profile through the server', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    assert.equal(await pressed(page), 'false');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/prefs') && r.request().method() === 'PUT');
    await page.getByRole('button', { name: 'Dark theme' }).click();
    await saved;
    assert.equal(await applied(page), 'dark');
    assert.equal(await pressed(page), 'true');
    await page.reload();
    assert.equal(await applied(page), 'dark');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(20, 22, 26)');
    assert.equal((await server.json('/api/prefs')).theme, 'dark');
    const other = await newPage(browser);
    await other.goto(`${server.url}/`);
    await other.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await other.waitForFunction(() => document.querySelector('[data-action=toggle-theme]').getAttribute('aria-pressed') === 'true');
    await other.context().close();
  });

  test('Settings offers light, dark and the system’s, and the page follows the system when asked', async () => {
    const page = await newPage(browser, { colorScheme: 'dark' });
    await page.goto(`${server.url}/settings`);
    const saved = () => page.waitForResponse((r) => r.url().endsWith('/api/prefs') && r.request().method() === 'PUT');
    let put = saved();
    await page.getByRole('radio', { name: 'Light' }).check();
    await put;
    assert.equal(await applied(page), 'light');
    put = saved();
    await page.getByRole('radio', { name: 'Same as the system' }).check();
    await put;
    assert.equal(await applied(page), 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal(await pressed(page), 'false');
    assert.equal((await server.json('/api/prefs')).theme, 'system');
    await page.reload();
    assert.ok(await page.getByRole('radio', { name: 'Same as the system' }).isChecked());
  });
});
