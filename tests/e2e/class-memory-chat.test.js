// The class page's Memory and Class chat sections against the real server and the C++ fakes
// (Canvas, OpenRouter, YouTube, ratings): the scan's state while the model is slow, the deck by
// kind with the instructor's ratings, every change to a card round-tripping through the API, and a
// class chat that streams, opens its sources and passes its soft cap. The keyboard does it all.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, fakeEnv, newPage, shutdown, startBrowser, startFakes, startServer, watchErrors } from './harness.js';

const ENGL = 41022; // Daniel Reyes, rated by the fake ratings service
const BIO = 41021;
const CS = 41025;

/** Presses a control by keyboard: focus on it, then Enter. */
async function press(locator) {
  await locator.focus();
  await locator.press('Enter');
}

/** A scan's reply, as the model writes it. */
const cards = (/** @type {any[]} */ list) => ({ content: JSON.stringify({ cards: list }) });

const ENGL_DECK = cards([
  { kind: 'rule', title: 'Citation style', content: 'Essays use MLA 9.' },
  { kind: 'rule', title: 'Late work', content: 'Essays lose a third of a letter grade per day late.' },
  { kind: 'descriptor', title: 'First-year writing', content: 'A first-year composition course built on drafts and peer review.' },
  { kind: 'announcement', title: 'Extension for finals week', occurred_at: '2026-12-09', content: 'Essay 3 may come in two days late without penalty.' },
  { kind: 'expectation', title: 'Revise from comments', content: 'Drafts are graded on how they answer the written comments.' },
]);

const BIO_DECK = cards([
  { kind: 'rule', title: 'Citation style', content: 'Lab reports cite in CSE name-year style.' },
  { kind: 'rule', title: 'Late work', content: 'Late lab reports lose 10% a day, up to five days.' },
  { kind: 'descriptor', title: 'Intro cell biology', content: 'A first-year lab course in cell biology.' },
  { kind: 'announcement', title: 'Final exam room', occurred_at: '2026-12-07', content: 'The final is in Hale 210.' },
]);

/** The deck as the server has it. */
const deck = async (server, course) => server.json(`/api/classes/${course}/memory?dismissed=1`);

/** Reads a class once so that its scan runs, and waits until the scan has closed. */
async function scanned(server, course) {
  await server.json(`/api/classes/${course}/memory`);
  const until = Date.now() + 15000;
  for (;;) {
    const { scan } = await deck(server, course);
    if (scan?.status === 'ok') return;
    if (Date.now() > until) throw new Error(`the scan of ${course} did not finish: ${JSON.stringify(scan)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('the class memory deck', () => {
  let fakes;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
    [server, browser] = await Promise.all([startServer(fakeEnv(fakes)), startBrowser()]);
    await server.send('PUT', '/api/settings', { school: 'Ridgefield Community College' });
    // BIO 201's instructor has no ratings to summarise: the scan's one call is for its cards.
    await fakes.openrouter.push(BIO_DECK);
    await scanned(server, BIO);
  });
  after(() => shutdown(browser, server, fakes));

  test('shows the scan reading the class while the model is slow, then the deck by kind and the instructor’s ratings in words', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    // The instructor step asks for a summary of the ratings first, then the scan asks for cards.
    await fakes.openrouter.push({ content: 'Students say his comments on drafts are worth revising from.' });
    await fakes.openrouter.push(ENGL_DECK);
    await fakes.openrouter.stall('/api/v1/chat/completions');
    const reads = [];
    page.on('request', (r) => { if (r.url().includes(`/api/classes/${ENGL}/memory`)) reads.push(r.url()); });
    await page.goto(`${server.url}/classes/${ENGL}/memory`);
    const scan = page.locator('[data-role=scan]');
    await scan.filter({ hasText: 'Reading this class…' }).waitFor();
    assert.equal(await scan.locator('.spinner').count(), 1);
    // The page asks again while the scan runs, and still says so.
    await page.waitForRequest((r) => r.url().includes(`/api/classes/${ENGL}/memory`) && reads.length >= 2);
    await page.waitForResponse((r) => r.url().includes(`/api/classes/${ENGL}/memory`));
    assert.equal(await scan.textContent(), 'Reading this class…');
    await fakes.openrouter.release('/api/v1/chat/completions');

    await page.locator('.scan--ok').waitFor({ timeout: 15000 });
    const stored = await deck(server, ENGL);
    assert.match(stored.last_read_display, /^[A-Z][a-z]{2} \d{1,2}, \d{1,2}:\d{2} [AP]M$/);
    assert.equal(await scan.textContent(), `Read this class ${stored.last_read_display}.Read it again`);
    const groups = await page.locator('.memgroup').evaluateAll((els) => els.map((g) => [
      g.querySelector('.memgroup__title').firstChild.textContent,
      [...g.querySelectorAll('[data-role=card] .memcard__title')].map((t) => t.firstChild.textContent),
    ]));
    assert.deepEqual(groups, [
      ['Rules', ['Late work', 'Citation style']],
      ['What the class is', ['First-year writing']],
      ['The instructor', ['Daniel Reyes']],
      ['Announcements', ['Extension for finals week']],
      ['Expectations', ['Revise from comments']],
    ]);
    assert.equal(await page.locator('[data-kind=announcement] .memcard__date').textContent(), 'Dec 9');
    const teacher = page.locator('[data-role=instructor]');
    assert.equal(await teacher.locator('[data-role=ratings]').textContent(), '3.9 out of 5 from 17 ratings · difficulty 3.3 out of 5 · 74% would take again');
    assert.equal(await teacher.locator('.teacher__summary').textContent(), 'Students say his comments on drafts are worth revising from.');
    const link = teacher.getByRole('link', { name: 'Daniel Reyes on RateMyProfessors' });
    assert.equal(await link.getAttribute('href'), (await server.json(`/api/classes/${ENGL}/instructor`)).rmp_url);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('pin, dismiss with Undo, restore after a reload, edit and add all round-trip, by keyboard', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes/${BIO}/memory`);
    await page.locator('[data-role=card]').first().waitFor();
    const cardOf = async (title) => (await deck(server, BIO)).cards.concat((await deck(server, BIO)).dismissed).find((c) => c.title === title);
    const rules = () => page.locator('[data-kind=rule] [data-role=card] .memcard__title').evaluateAll((els) => els.map((t) => t.firstChild.textContent));

    // Pin: the card leads its kind, says so in words, and the server keeps it.
    await press(page.getByRole('button', { name: 'Pin Citation style' }));
    await page.locator('.memcard.is-pinned').waitFor();
    assert.deepEqual(await rules(), ['Citation style', 'Late work']);
    assert.equal(await page.getByRole('button', { name: 'Pin Citation style' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('.memcard.is-pinned .memcard__pin').textContent(), 'Pinned');
    assert.equal((await cardOf('Citation style')).pinned, 1);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Pin Citation style');

    // Dismiss, then Undo from the note that takes the focus.
    await press(page.getByRole('button', { name: 'Dismiss Late work' }));
    await page.locator('[data-role=undo]').waitFor();
    assert.deepEqual(await rules(), ['Citation style']);
    assert.equal((await cardOf('Late work')).dismissed, 1);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Undo');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('[data-role=undo]'));
    assert.deepEqual(await rules(), ['Citation style', 'Late work']);
    assert.equal((await cardOf('Late work')).dismissed, 0);

    // Dismissed for good: after a reload it waits under the closed disclosure, and Restore brings it back.
    await press(page.getByRole('button', { name: 'Dismiss Late work' }));
    await page.locator('[data-role=undo]').waitFor();
    await page.reload();
    const gone = page.locator('[data-role=dismissed]');
    await gone.waitFor();
    assert.equal(await gone.evaluate((el) => el.hasAttribute('open')), false);
    assert.equal(await gone.locator('summary').textContent(), 'Dismissed (1)');
    await press(gone.locator('summary'));
    await press(page.getByRole('button', { name: 'Restore Late work' }));
    await page.waitForFunction(() => !document.querySelector('[data-role=dismissed]'));
    assert.deepEqual(await rules(), ['Citation style', 'Late work']);
    assert.equal((await cardOf('Late work')).dismissed, 0);

    // Edit: the card becomes the student's and stays in its kind; a name its kind has is refused.
    await press(page.getByRole('button', { name: 'Edit Late work' }));
    const name = page.getByLabel('Name', { exact: true });
    assert.equal(await name.inputValue(), 'Late work');
    assert.ok(await name.evaluate((el) => el === document.activeElement));
    await name.fill('Citation style');
    await press(page.getByRole('button', { name: 'Save' }));
    assert.equal(await page.locator('.memcard__form [role=alert]').textContent(), 'This class already has a card with that name.');
    await name.fill('Late work');
    await page.getByLabel('Note', { exact: true }).fill('Ten points off per day, says the syllabus.');
    await press(page.getByRole('button', { name: 'Save' }));
    await page.locator('[data-kind=rule] [data-role=card]', { hasText: 'Ten points off' }).waitFor();
    assert.equal(await page.locator('[data-kind=rule] [data-role=card]', { hasText: 'Ten points off' }).locator('.yours').textContent(), 'yours');
    const edited = await cardOf('Late work');
    assert.deepEqual([edited.kind, edited.content, edited.origin], ['rule', 'Ten points off per day, says the syllabus.', 'student']);

    // Add: a card of the student's own, in the kind they chose.
    await press(page.getByRole('button', { name: 'Add a card' }));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-kind');
    await page.keyboard.press('End'); // the last kind, Outcome
    await page.getByLabel('Name', { exact: true }).fill('Essay 2 grade');
    await press(page.getByRole('button', { name: 'Add card' }));
    assert.equal(await page.locator('.memadd [role=alert]').textContent(), 'A card needs a name and a note.');
    await page.getByLabel('Note', { exact: true }).fill('B+: the thesis was praised, the citations were not.');
    await press(page.getByRole('button', { name: 'Add card' }));
    await page.locator('[data-kind=outcome] [data-role=card]').waitFor();
    assert.equal(await page.locator('[data-kind=outcome] .memcard__title').textContent(), 'Essay 2 gradeyours');
    const added = await cardOf('Essay 2 grade');
    assert.deepEqual([added.kind, added.origin], ['outcome', 'student']);
    await page.context().close();
  });

  test('a failed scan says why, and Try again reads the class again', async () => {
    const page = await newPage(browser);
    await fakes.openrouter.push({ status: 503, message: 'No provider is available for this model', stream: false });
    await page.goto(`${server.url}/classes/${CS}/memory`);
    const scan = page.locator('.scan--error');
    await scan.waitFor({ timeout: 15000 });
    const failed = (await deck(server, CS)).scan;
    assert.equal(failed.status, 'error');
    assert.equal(await scan.locator('.scan__reason').textContent(), `Tallyworth couldn’t read this class: ${failed.error}${/[.!?]$/.test(failed.error) ? '' : '.'}`);
    await fakes.openrouter.push(cards([{ kind: 'rule', title: 'Autograder', content: 'Projects are graded by the autograder.' }]));
    await press(scan.getByRole('button', { name: 'Try again' }));
    await page.locator('.scan--ok').waitFor({ timeout: 15000 });
    assert.deepEqual(await page.locator('[data-role=card] .memcard__title').allTextContents(), ['Autograder']);
    await page.context().close();
  });

  for (const theme of /** @type {const} */ (['light', 'dark'])) {
    test(`axe finds nothing on the deck with its forms and disclosure open, in the ${theme} theme`, async () => {
      const page = await newPage(browser, { theme });
      await page.goto(`${server.url}/classes/${BIO}/memory`);
      await page.locator('[data-role=card]').first().waitFor();
      await press(page.getByRole('button', { name: 'Dismiss Citation style' }));
      await page.locator('[data-role=undo]').waitFor();
      await press(page.locator('[data-role=dismissed] summary'));
      await press(page.getByRole('button', { name: 'Edit Late work' }));
      await press(page.getByRole('button', { name: 'Add a card' }));
      const found = await axeViolations(page);
      await press(page.getByRole('button', { name: 'Restore Citation style' }));
      assert.deepEqual(found, []);
      await page.context().close();
    });
  }

  test('at 390 px the deck fits the screen and axe finds nothing', async () => {
    const page = await newPage(browser, { viewport: { width: 390, height: 844 } });
    await page.goto(`${server.url}/classes/${BIO}/memory`);
    await page.locator('[data-role=card]').first().waitFor();
    assert.deepEqual(await axeViolations(page), []);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    await page.context().close();
  });
});

describe('the class chat', () => {
  let fakes;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
    [server, browser] = await Promise.all([startServer({ ...fakeEnv(fakes), AI_CLASS_CHAT_SOFT_CAP: '2' }), startBrowser()]);
  });
  after(() => shutdown(browser, server, fakes));

  const say = async (page, text) => {
    const input = page.locator('[data-role=composer-input]');
    await input.focus();
    await input.fill(text);
    await input.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
  };

  test('streams a reply whose [n] open the class’s sources in a small panel with the Canvas link', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await page.goto(`${server.url}/classes/${BIO}/chat`);
    await page.locator('[data-role=exchanges]').waitFor();
    assert.equal(await page.locator('[data-role=exchanges]').textContent(), '0 of 2 exchanges');
    await fakes.openrouter.push({ tokens: ['The final is in Hale 210 [', '3', ']; the syllabus [1] ', 'has the weights; [9] is nothing.'], gap_ms: 80 });
    const input = page.locator('[data-role=composer-input]');
    await input.focus();
    await input.fill('Where is the final?');
    await input.press('Enter');
    await page.locator('[data-role=live] [data-role=reply-text]').filter({ hasText: 'Hale 210' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'composer-input');
    await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
    const reply = page.locator('.messages [data-role=reply]').last();
    assert.deepEqual(await reply.locator('.cite').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))),
      ['Source 3: Announcement: Final exam room and review…', 'Source 1: Syllabus']);
    assert.match(await reply.locator('[data-role=reply-text]').textContent(), /\[9\] is nothing\.$/);
    assert.equal(await page.locator('[data-role=exchanges]').textContent(), '1 of 2 exchanges');

    const cite = reply.getByRole('button', { name: 'Source 1: Syllabus' });
    await press(cite);
    const panel = page.locator('[data-role=source-panel]');
    await panel.waitFor();
    assert.equal(await panel.locator('h3').textContent(), 'Source 1: Syllabus');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'source-pop-title');
    const sources = (await server.json(`/api/classes/${BIO}/chat`)).sources;
    assert.equal(await panel.getByRole('link', { name: 'Open it in Canvas' }).getAttribute('href'), sources[0].canvas_url);
    await press(panel.getByRole('button', { name: 'Close' }));
    assert.equal(await panel.count(), 0);
    assert.equal(await cite.evaluate((el) => el === document.activeElement), true);

    // A reload shows the stored conversation, its citations still open their sources.
    await page.reload();
    await page.locator('.messages [data-role=reply]').waitFor();
    await press(page.locator('.messages [data-role=reply]').getByRole('button', { name: 'Source 3: Announcement: Final exam room and review…' }));
    assert.equal(await page.locator('[data-role=source-panel] h3').textContent(), 'Source 3: Announcement: Final exam room and review session (Dec 7)');
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('the counter passes the soft cap without ever blocking a message, and Start over asks first', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes/${ENGL}/chat`);
    await page.locator('[data-role=exchanges]').waitFor();
    for (const [i, words] of ['One.', 'Two.', 'Three.'].entries()) {
      await fakes.openrouter.push({ tokens: [`Answer ${words}`] });
      await say(page, `Question ${i + 1}`);
    }
    assert.deepEqual(await page.locator('.messages [data-role=reply] .message__text').allTextContents(), ['Answer One.', 'Answer Two.', 'Answer Three.']);
    assert.equal(await page.locator('[data-role=exchanges]').textContent(),
      '3 of 2 exchanges — a long chat forgets its oldest messages first; Start over for a fresh one.');

    await press(page.getByRole('button', { name: 'Start over' }));
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.keyboard.press('Enter');
    assert.equal((await server.json(`/api/classes/${ENGL}/chat`)).messages.length, 6);
    await press(page.getByRole('button', { name: 'Start over' }));
    await press(page.locator('.confirm').getByRole('button', { name: 'Start over' }));
    await page.locator('[data-role=empty-thread]').waitFor();
    assert.equal(await page.locator('[data-role=exchanges]').textContent(), '0 of 2 exchanges');
    assert.deepEqual((await server.json(`/api/classes/${ENGL}/chat`)).messages, []);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'composer-input');
    await page.context().close();
  });

  for (const [theme, viewport] of /** @type {const} */ ([['light', { width: 1280, height: 850 }], ['dark', { width: 1280, height: 850 }], ['light', { width: 390, height: 844 }]])) {
    test(`axe finds nothing mid-stream and with a source open, in the ${theme} theme at ${viewport.width} px`, async () => {
      const page = await newPage(browser, { theme, viewport });
      await page.goto(`${server.url}/classes/${CS}/chat`);
      await page.locator('[data-role=exchanges]').waitFor();
      await fakes.openrouter.push({ tokens: ['See [1] ', 'now'], stall_after: 1, stall_ms: 30000, keepalive_every_ms: 100 });
      const input = page.locator('[data-role=composer-input]');
      await input.focus();
      await input.fill('Stream please');
      await input.press('Enter');
      await page.locator('[data-role=live] .cite').waitFor();
      const found = (await axeViolations(page)).map((v) => `mid-stream: ${v}`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
      await press(page.locator('.messages .cite').last());
      await page.locator('[data-role=source-panel]').waitFor();
      found.push(...(await axeViolations(page)).map((v) => `source open: ${v}`));
      assert.deepEqual(found, []);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
      await page.context().close();
    });
  }
});
