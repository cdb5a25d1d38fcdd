import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, releaseSetting, shutdown, watchErrors } from './harness.js';

describe('sign-in behind the password gate', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch({ APP_PASSWORD: 'correct horse' })); });
  after(() => shutdown(browser, server));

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
    const about = page.locator('[data-role=footer-about]');
    await about.getByText(`Tallyworth ${releaseSetting('TW_VERSION')}`, { exact: true }).waitFor();
    assert.equal(await about.getByRole('link').getAttribute('href'), `mailto:${releaseSetting('TW_CONTACT_EMAIL')}`);
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === 'session');
    assert.ok(session?.httpOnly);
    assert.equal(session.sameSite, 'Lax');
    assert.deepEqual(errors, []);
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
