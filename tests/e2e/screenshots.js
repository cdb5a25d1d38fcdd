// Saves every screen in both themes at 1280x850, Today and Grade at phone width, Today on a small
// window, at 200% zoom and with its Undo note, and the AI screens (the project workbench mid-stream
// and finished, the class memory deck, the class chat) in both themes, for review:
//   node tests/e2e/screenshots.js [folder]      (default: build/screenshots)
// The demo account is the data; the AI, YouTube and the ratings service are the loopback fakes.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { newPage, settled, startBrowser, startFakes, startServer } from './harness.js';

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
const LAB5 = 3301105;
const ENGL = 41022;
const BIO = 41021;

mkdirSync(out, { recursive: true });
const fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
const server = await startServer({
  TW_OPENROUTER_URL: fakes.openrouter.url, OPENROUTER_API_KEY: fakes.openrouter.key, TW_YOUTUBE_URL: fakes.youtube.url, TW_RMP_URL: fakes.rmp.url,
});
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

  // The AI screens. The deck of ENGL 110 is read once: a summary of the instructor's ratings, then
  // the scan's cards.
  await server.send('PUT', '/api/settings', { school: 'Ridgefield Community College' });
  await fakes.openrouter.push({ content: 'Students say his written comments on drafts are detailed and worth revising from; peer review days count toward the grade.' });
  await fakes.openrouter.push({
    content: JSON.stringify({
      cards: [
        { kind: 'rule', title: 'Citation style', content: 'Essays use MLA 9, with a works-cited page.' },
        { kind: 'rule', title: 'Late work', content: 'Essays lose a third of a letter grade per day late.' },
        { kind: 'descriptor', title: 'First-year writing', content: 'A first-year composition course built on drafts and peer review.' },
        { kind: 'announcement', title: 'Extension for finals week', occurred_at: '2026-12-09', content: 'Essay 3 may come in two days late without penalty.' },
        { kind: 'expectation', title: 'Revise from comments', content: 'Drafts are graded on how they answer the written comments.' },
      ],
    }),
  });
  await server.json(`/api/classes/${ENGL}/memory`);
  for (let i = 0; i < 200 && (await server.json(`/api/classes/${ENGL}/memory`)).scan?.status === 'running'; i++) await new Promise((r) => setTimeout(r, 50));
  const started = await server.send('POST', '/api/projects', { assignment_id: LAB5, course_id: BIO });
  const say = async (page, text) => {
    const input = page.locator('[data-role=composer-input]');
    await input.fill(text);
    await input.press('Enter');
  };
  const shot = async (page, name, fullPage = false) => {
    const file = join(out, `${name}.png`);
    await page.screenshot({ path: file, fullPage });
    saved.push(file);
  };
  for (const theme of /** @type {const} */ (['light', 'dark'])) {
    const page = await newPage(browser, { theme, viewport: { width: 1280, height: 850 } });
    // Each theme has a chat of its own, so both pictures show the same moment.
    const thread = theme === 'light' ? started.threads[0].id : (await server.send('POST', `/api/projects/${LAB5}/threads`, { title: 'Lab report' })).id;
    await page.goto(`${server.url}/projects/${LAB5}?course=${BIO}&thread=${thread}`);
    await page.locator('[data-role=composer-input]').waitFor();
    await settled(page);
    await fakes.openrouter.push({
      tokens: ['Lab 5 is due Nov 14 at 11:59 PM [1]. ', 'The write-up follows the Lab Report Guide [13]: ', 'an abstract, your methods, ', 'the Rf values you measured', ' and a discussion of what they show.'],
      stall_after: 4, stall_ms: 30000, keepalive_every_ms: 200,
    });
    await say(page, 'When is Lab 5 due, and what goes in the report?');
    await page.locator('[data-role=live]').filter({ hasText: 'the Rf values' }).waitFor();
    await shot(page, `workbench-streaming-${theme}`);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
    await fakes.openrouter.push({ tokens: ['Late lab reports lose 10% of the points for each day, up to five days [1]. ', 'The syllabus [2] says the same for every lab.'] });
    await say(page, 'What if I hand it in late?');
    await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
    await page.locator('.messages [data-role=reply]').last().locator('.cite').first().click();
    await shot(page, `workbench-${theme}`);

    await page.goto(`${server.url}/classes/${ENGL}/memory`);
    await page.locator('[data-role=card]').first().waitFor();
    await settled(page);
    await shot(page, `class-memory-${theme}`, true);

    await server.send('DELETE', `/api/classes/${BIO}/chat`);
    await page.goto(`${server.url}/classes/${BIO}/chat`);
    await page.locator('[data-role=exchanges]').waitFor();
    await fakes.openrouter.push({ tokens: ['You have an 84% so far. The final is in Hale 210 [3], ', 'and the syllabus [1] weights it at 25% of the grade.'] });
    await say(page, 'Where is the final, and how much does it count?');
    await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
    await page.locator('.messages .cite').first().click();
    await shot(page, `class-chat-${theme}`);
    await page.context().close();
  }
} finally {
  await browser.close();
  await server.stop();
  await fakes.stop();
}
console.log(`screenshots: ${saved.length} saved in ${out}`);
