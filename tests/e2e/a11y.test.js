// axe-core finds nothing on any screen, in either theme, nor on the open help sheet and row menu.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, launch, newPage, settled, shutdown } from './harness.js';

const SCREENS = [
  '/',
  '/classes',
  '/classes/41021',
  '/classes/41021/work',
  '/classes/41021/syllabus',
  '/classes/41021/outline',
  '/classes/41021/materials',
  '/classes/41021/memory',
  '/classes/41021/chat',
  '/classes/41021/settings',
  '/connect',
  '/settings',
  '/nowhere',
];

describe('accessibility', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  for (const theme of /** @type {const} */ (['light', 'dark'])) {
    test(`every screen in the ${theme} theme`, async () => {
      const page = await newPage(browser, { theme });
      const found = [];
      for (const path of SCREENS) {
        await page.goto(`${server.url}${path}`);
        await settled(page);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        for (const v of await axeViolations(page)) found.push(`${path}: ${v}`);
      }
      await page.keyboard.press('?');
      await page.getByRole('dialog').waitFor();
      for (const v of await axeViolations(page)) found.push(`help sheet: ${v}`);
      assert.deepEqual(found, []);
    });

    test(`Today’s open row menu and date form in the ${theme} theme`, async () => {
      const page = await newPage(browser, { theme });
      await page.goto(`${server.url}/?done=1`);
      await page.locator('[data-row]').first().waitFor();
      await page.keyboard.press('j');
      await page.keyboard.press('m');
      const found = (await axeViolations(page)).map((v) => `menu: ${v}`);
      await page.keyboard.press('Enter');
      await page.locator('.due-form').waitFor();
      found.push(...(await axeViolations(page)).map((v) => `date form: ${v}`));
      assert.deepEqual(found, []);
    });

    test(`Today’s undo note, filter count and open order note, and Connect’s and Settings’ reasons, in the ${theme} theme`, async () => {
      const page = await newPage(browser, { theme });
      await page.goto(`${server.url}/`);
      await page.locator('[data-row]').first().waitFor();
      await page.getByText('Why this order').click();
      await page.locator('[data-row] .row__check').first().click();
      await page.locator('[data-role=undo]').waitFor();
      await page.getByLabel('Filter by title or class').fill('a');
      await page.locator('[data-role=filtered]').waitFor();
      const found = (await axeViolations(page)).map((v) => `today: ${v}`);
      await page.locator('[data-role=undo] button').click();
      await page.waitForFunction(() => !document.querySelector('[data-role=undo]'));

      await page.goto(`${server.url}/connect`);
      await settled(page);
      await page.getByLabel('Your school’s Canvas address').fill('not an address');
      await page.getByLabel('Access token').fill('x');
      await page.getByRole('button', { name: 'Save and connect' }).click();
      await page.locator('#address-reason').waitFor();
      found.push(...(await axeViolations(page)).map((v) => `connect: ${v}`));

      await page.goto(`${server.url}/settings`);
      await settled(page);
      await page.getByRole('button', { name: 'Save key' }).click();
      await page.locator('[data-role=key-reason]').waitFor();
      found.push(...(await axeViolations(page)).map((v) => `settings: ${v}`));
      assert.deepEqual(found, []);
    });
  }

  test('the phone width shows every screen without sideways scrolling', async () => {
    const page = await newPage(browser, { viewport: { width: 360, height: 780 } });
    const wide = [];
    for (const path of SCREENS) {
      await page.goto(`${server.url}${path}`);
      await settled(page);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (overflow > 0) wide.push(`${path}: ${overflow}px too wide`);
    }
    assert.deepEqual(wide, []);
  });
});
