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
