// Saves every screen in both themes at 1280x850, Today and Grade at phone width, Today on a small
// window, at 200% zoom and with its Undo note, for review:
//   node tests/e2e/screenshots.js [folder]      (default: build/screenshots)
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { newPage, settled, startBrowser, startServer } from './harness.js';

const out = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'build', 'screenshots'));
const SCREENS = [
  ['today', '/'],
  ['classes', '/classes'],
  ['class-grade', '/classes/41021'],
  ['class-work', '/classes/41021/work'],
  ['class-syllabus', '/classes/41021/syllabus'],
  ['class-outline', '/classes/41021/outline'],
  ['class-materials', '/classes/41021/materials'],
  ['class-settings', '/classes/41021/settings'],
  ['connect', '/connect'],
  ['settings', '/settings'],
];

mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await startBrowser();
const saved = [];
try {
  const shoot = async (page, name, path) => {
    await page.goto(`${server.url}${path}`);
    await settled(page);
    const file = join(out, `${name}.png`);
    await page.screenshot({ path: file });
    saved.push(file);
  };
  for (const theme of /** @type {const} */ (['light', 'dark'])) {
    const page = await newPage(browser, { theme, viewport: { width: 1280, height: 850 } });
    for (const [name, path] of SCREENS) await shoot(page, `${name}-${theme}`, path);
    // The keys sheet over Today, whose own keys it lists.
    await page.goto(`${server.url}/`);
    await settled(page);
    await page.keyboard.press('?');
    await page.getByRole('dialog').waitFor();
    await page.screenshot({ path: join(out, `keys-${theme}.png`) });
    saved.push(join(out, `keys-${theme}.png`));
    await page.context().close();
  }
  const phone = await newPage(browser, { viewport: { width: 390, height: 844 } });
  await shoot(phone, 'today-phone', '/');
  await shoot(phone, 'class-grade-phone', '/classes/41023');
  // Today on a small laptop window, and at 200% zoom (half the CSS pixels, each drawn twice).
  const laptop = await newPage(browser, { viewport: { width: 1366, height: 657 } });
  await shoot(laptop, 'today-1366x657', '/');
  const zoomed = await browser.newContext({ viewport: { width: 640, height: 425 }, deviceScaleFactor: 2 });
  await shoot(await zoomed.newPage(), 'today-zoom-200', '/');
  // A done mark with its Undo note, and a filter that says what it hides.
  const marked = await newPage(browser, { viewport: { width: 1280, height: 850 } });
  await marked.goto(`${server.url}/?q=lab`);
  await settled(marked);
  await marked.locator('[data-row] .row__check').first().click();
  await marked.locator('[data-role=undo]').waitFor();
  await marked.screenshot({ path: join(out, 'today-undo-filtered.png') });
  saved.push(join(out, 'today-undo-filtered.png'));
} finally {
  await browser.close();
  await server.stop();
}
console.log(`screenshots: ${saved.length} saved in ${out}`);
