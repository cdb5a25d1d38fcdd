// The project workbench against the real server and the C++ fakes (Canvas, OpenRouter, YouTube,
// ratings): a project started from Today, replies that stream for real into the live region,
// Stop, the budget's note, failures with Try again, citations, threads, uploads and a reload. Every
// action goes through the keyboard: a control is reached by focusing it, then keys do the rest.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, fakeEnv, newPage, shutdown, startBrowser, startFakes, startServer, watchErrors } from './harness.js';

const LAB5 = 3301105; // BIO 201's Lab 5: fourteen sources, six of them link only
const BIO = 41021;

/** Waits, with a deadline, until `check` answers something truthy; answers it. */
async function eventually(check, what, deadlineMs = 5000) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Presses a control by keyboard: focus on it, then Enter. */
async function press(locator) {
  await locator.focus();
  await locator.press('Enter');
}

/** Types a message into the composer and sends it with Enter. */
async function say(page, text) {
  const input = page.locator('[data-role=composer-input]');
  await input.focus();
  await input.fill(text);
  await input.press('Enter');
}

/** The reply of the last turn, once it has ended one way or another. */
async function lastReply(page) {
  await page.waitForFunction(() => !document.querySelector('.message.is-streaming'));
  return page.locator('.messages:not(.messages--live) [data-role=reply]').last();
}

/** Pushes a reply, asks the question, and answers the reply's element once its check is drawn. */
async function checkedReply(page, fakes, push, question) {
  await fakes.openrouter.push(push);
  await say(page, question);
  const reply = await lastReply(page);
  assert.equal(await reply.locator('[data-role=check-skipped]').count(), 0, 'the citations were checked');
  return reply;
}

async function openProject(page, url, aid = LAB5, course = BIO) {
  await page.goto(`${url}/projects/${aid}?course=${course}`);
  await page.locator('[data-role=source]').first().waitFor({ state: 'attached' });
  await page.locator('[data-role=composer-input]').waitFor();
  await page.waitForFunction(() => !document.querySelector('.thread [data-role=loading]'));
}

describe('the project workbench', () => {
  let fakes;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
    [server, browser] = await Promise.all([startServer(fakeEnv(fakes)), startBrowser()]);
  });
  after(() => shutdown(browser, server, fakes));

  test('starts from Today by keyboard: the snapshot in progress, then the numbered sources, the link-only ones marked, and what could not be read', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await fakes.canvas.stall(`/api/v1/courses/${BIO}/tabs`);
    await page.goto(`${server.url}/`);
    await page.locator('[data-row]').first().waitFor();
    // j down the list to Lab 5's row, then o opens its project.
    for (let i = 0; i < 60 && (await page.evaluate(() => document.activeElement?.getAttribute('data-id'))) !== String(LAB5); i++) {
      await page.keyboard.press('j');
    }
    await page.keyboard.press('o');
    await page.waitForURL(`**/projects/${LAB5}?course=${BIO}`);
    await page.locator('[data-role=starting]').waitFor();
    assert.match(await page.locator('[data-role=starting]').textContent(), /taking a snapshot of this assignment’s materials/);
    await fakes.canvas.release(`/api/v1/courses/${BIO}/tabs`);

    await page.locator('[data-role=source]').first().waitFor();
    assert.equal(await page.locator('h1').textContent(), 'Lab 5: Photosynthetic Pigment Chromatography');
    const entries = await page.locator('[data-role=source]').evaluateAll((els) => els.map((el) => [
      el.querySelector('.source__n').textContent, el.querySelector('.source__title').textContent, el.querySelector('.source__kind').textContent,
      el.querySelector('[data-role=link-only]') !== null,
    ]));
    assert.deepEqual(entries, [
      ['[1]', 'Source 1: Lab 5: Photosynthetic Pigment Chromatography', 'Assignment', false],
      ['[2]', 'Source 2: Syllabus', 'Syllabus', false],
      ['[3]', 'Source 3: Course outline — all units', 'Outline', false],
      ['[4]', 'Source 4: Announcement (Dec 7) — Final exam room and review session', 'Announcement', false],
      ['[5]', 'Source 5: Announcement (Nov 15) — Lab 5 deadline reminder', 'Announcement', false],
      ['[6]', 'Source 6: Announcement (Aug 21) — Welcome to Cell Biology!', 'Announcement', false],
      ['[7]', 'Source 7: BIO201-Syllabus-Fall2026.pdf', 'File', true],
      ['[8]', 'Source 8: Lecture 01 - Cells and Microscopy.pptx', 'File', true],
      ['[9]', 'Source 9: Sample-Lab-Report.pdf', 'File', true],
      ['[10]', 'Source 10: onion-root-tip-400x.png', 'File', true],
      ['[11]', 'Source 11: Final-Review-Questions.pdf', 'File', true],
      ['[12]', 'Source 12: Lab Safety Video.mp4', 'File', true],
      ['[13]', 'Source 13: Lab Report Guide', 'Linked page', false],
      ['[14]', 'Source 14: Final Exam Review', 'Linked page', false],
    ]);
    assert.deepEqual(await page.locator('[data-role=start-errors] li').allTextContents(),
      ['file:BIO201-Syllabus-Fall2026.pdf', 'file:Sample-Lab-Report.pdf', 'file:Final-Review-Questions.pdf']);
    await page.locator('[data-role=needs-picking]').waitFor();
    // A source opens to its text; the text's own [13] is a citation like a reply's.
    await press(page.getByRole('button', { name: 'Show the text of source 1', exact: true }));
    const text = page.locator('#source-text-1');
    assert.match(await text.textContent(), /^Write up Lab 5: Photosynthetic Pigment Chromatography using the Lab Report Guide \[13\]/);
    assert.equal(await text.getByRole('button', { name: 'Source 13: Lab Report Guide' }).count(), 1);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('a reply streams token by token into the live region; the focus stays in the composer and nothing redraws the thread', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    await fakes.openrouter.push({ tokens: ['Hello.'] });
    await say(page, 'Hi there');
    await lastReply(page);
    // Watch the thread while the next reply streams: what the live region holds after each
    // change, where the focus is, and whether anything already drawn is taken away.
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.watch = { texts: [], focus: new Set(), removed: 0 };
      for (const el of document.querySelectorAll('.messages article')) el.dataset.before = '1';
      const live = document.querySelector('[data-role=live]');
      new MutationObserver(() => {
        w.watch.texts.push(live.querySelector('[data-role=reply-text]')?.textContent ?? '');
        w.watch.focus.add(document.activeElement?.getAttribute('data-role'));
      }).observe(live, { childList: true, subtree: true, characterData: true });
      new MutationObserver((records) => {
        for (const r of records) w.watch.removed += r.removedNodes.length;
      }).observe(document.querySelector('[data-role=messages]'), { childList: true, subtree: true, characterData: true });
    });
    await fakes.openrouter.push({ tokens: ['The lab ', 'report is ', 'due ', 'as [', '1', ']', ' says', '.'], gap_ms: 120 });
    await say(page, 'When is the lab report due?');
    await page.locator('[data-role=live] [data-role=reply-text]').filter({ hasText: 'The lab report' }).waitFor();
    assert.equal(await page.locator('[data-role=stop]').textContent(), 'Stop');
    const reply = await lastReply(page);
    const watch = await page.evaluate(() => {
      const w = /** @type {any} */ (window).watch;
      return { texts: w.texts.filter((t, i) => t !== w.texts[i - 1]), focus: [...w.focus], removed: w.removed };
    });
    assert.deepEqual(watch.texts.filter((t) => t !== ''), ['The lab ', 'The lab report is ', 'The lab report is due ', 'The lab report is due as ', 'The lab report is due as [1]', 'The lab report is due as [1] says', 'The lab report is due as [1] says.']);
    assert.deepEqual(watch.focus, ['composer-input']);
    assert.equal(watch.removed, 0);
    assert.equal(await page.locator('.messages article[data-before]').count(), 2);
    assert.equal(await reply.getByRole('button', { name: 'Source 1: Lab 5: Photosynthetic Pigment Chromatogr…' }).count(), 1);
    assert.equal(await reply.locator('[data-role=usage]').textContent(), 'openai/gpt-4o-mini · $0.00042');
    assert.equal(await page.locator('[data-role=send]').textContent(), 'Send');
    await page.context().close();
  });

  test('the composer: Shift+Enter breaks the line, Enter sends it with the model picked, and the pick is kept', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    const input = page.locator('[data-role=composer-input]');
    const before = await page.locator('.messages [data-role=user-message]').count();
    await input.focus();
    await page.keyboard.type('Line one');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('line two');
    assert.equal(await input.inputValue(), 'Line one\nline two');
    assert.equal(await page.locator('.messages [data-role=user-message]').count(), before);
    const model = page.getByLabel('Model');
    await model.focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await model.inputValue(), 'google/gemini-2.0-flash-exp:free');
    await fakes.openrouter.push({ tokens: ['Got both lines.'] });
    await fakes.openrouter.clearRequests();
    await input.focus();
    await page.keyboard.press('Enter');
    await lastReply(page);
    assert.equal(await input.inputValue(), '');
    assert.equal(await page.locator('.messages [data-role=user-message] .message__text').last().textContent(), 'Line one\nline two');
    const sent = (await fakes.openrouter.requests()).map((r) => JSON.parse(r.body)).find((b) => b.stream);
    assert.equal(sent.model, 'google/gemini-2.0-flash-exp:free');
    assert.equal(sent.messages.at(-1).content, 'Line one\nline two');
    await page.reload();
    await page.locator('[data-role=composer-input]').waitFor();
    await page.waitForFunction(() => /** @type {HTMLSelectElement} */ (document.querySelector('[data-role=model]'))?.value !== '');
    assert.equal(await page.getByLabel('Model').inputValue(), 'google/gemini-2.0-flash-exp:free');
    await page.context().close();
  });

  test('Stop ends the stream: the words so far stay, nothing is stored, and the fake sees the connection closed', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    const before = (await fakes.openrouter.streams()).abandoned;
    await fakes.openrouter.push({ tokens: ['First ', 'words ', 'never', ' arrive'], stall_after: 2, stall_ms: 30000, keepalive_every_ms: 100 });
    await say(page, 'Tell me everything');
    await page.locator('[data-role=live]').filter({ hasText: 'First words' }).waitFor();
    await press(page.locator('[data-role=stop]'));
    const reply = await lastReply(page);
    assert.equal(await reply.locator('[data-role=reply-text]').textContent(), 'First words ');
    assert.equal(await reply.locator('[data-role=reply-status]').textContent(), 'Stopped. What came so far stays here; nothing of it was saved.');
    assert.equal(await page.locator('[data-role=send]').textContent(), 'Send');
    await eventually(async () => (await fakes.openrouter.streams()).abandoned > before, 'the fake saw the connection closed');
    const thread = new URL(page.url()).searchParams.get('thread');
    const stored = await server.json(`/api/threads/${thread}/messages`);
    assert.deepEqual(stored.messages.slice(-1).map((m) => [m.role, m.content]), [['user', 'Tell me everything']]);
    await page.context().close();
  });

  test('a failed reply keeps its words and says why; Try again sends the same message as a new turn', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    await fakes.openrouter.push({ tokens: ['Half ', 'a ', 'reply'], error_after: 2, error_message: 'Upstream model overloaded' });
    await say(page, 'Explain the grading');
    await (await lastReply(page)).evaluate((el) => { el.dataset.mark = 'failed'; });
    const failed = page.locator('[data-mark=failed]');
    assert.equal(await failed.locator('[data-role=reply-text]').textContent(), 'Half a ');
    assert.equal(await failed.locator('[data-role=reply-error]').textContent(), 'AI stream failed: Upstream model overloaded.');
    await fakes.openrouter.push({ tokens: ['Second ', 'try.'] });
    await fakes.openrouter.clearRequests();
    await press(failed.getByRole('button', { name: 'Try again' }));
    await page.locator('.messages [data-role=reply]').filter({ hasText: 'Second try.' }).waitFor();
    await lastReply(page);
    assert.deepEqual(await page.locator('.messages [data-role=user-message] .message__text').allTextContents().then((t) => t.slice(-2)),
      ['Explain the grading', 'Explain the grading']);
    assert.equal(await failed.locator('[data-role=reply-text]').textContent(), 'Half a ');
    const sent = (await fakes.openrouter.requests()).map((r) => JSON.parse(r.body)).find((b) => b.stream);
    assert.equal(sent.messages.at(-1).content, 'Explain the grading');
    await page.context().close();
  });

  test('[n] opens source n in the panel and brings it into view; a number that names no source stays plain text', async () => {
    const page = await newPage(browser, { viewport: { width: 1280, height: 700 } });
    await openProject(page, server.url);
    const reply = await checkedReply(page, fakes, { tokens: ['See [14] and [99].'] }, 'Where is the review?');
    // The check's words join the button's name; the text of the reply stays what the model wrote.
    assert.deepEqual(await reply.locator('.cite').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))),
      ['Source 14: Final Exam Review — not supported — the sentence\'s words are in source [13], hardly in source [14]']);
    assert.equal(await reply.locator('[data-role=reply-text]').textContent(), 'See [14] and [99].');
    await press(reply.getByRole('button', { name: 'Source 14: Final Exam Review' }));
    const text = page.locator('#source-text-14');
    await text.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'source-text-14');
    assert.equal(await page.getByRole('button', { name: 'Hide the text of source 14' }).getAttribute('aria-expanded'), 'true');
    const stored = await server.json(`/api/projects/${LAB5}`);
    assert.equal(await text.textContent(), stored.sources.find((s) => s.n === 14).content_text);
    assert.ok(await text.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const panel = el.closest('[data-role=sources]').getBoundingClientRect();
      return box.top < Math.min(window.innerHeight, panel.bottom) && box.bottom > Math.max(0, panel.top);
    }), 'source 14 is scrolled into view');
    await page.context().close();
  });

  test('each citation is marked with its check in words, streamed and after a reload; a citation opens its source at the passage it cites', async () => {
    const page = await newPage(browser, { viewport: { width: 1280, height: 700 } });
    const errors = watchErrors(page);
    await openProject(page, server.url);
    const streamed = await checkedReply(page, fakes, {
      tokens: ['Late lab reports lose 10% of the points ', 'for each day [2]. The final is on Friday Dec 18 in Harlan 318 [4]. ', 'See also [', '99].'],
    }, 'What should I know?');
    const labels = [
      'Source 2: Syllabus — supported',
      'Source 4: Announcement (Dec 7) — Final exam room a… — not supported — “Friday” is not in source [4]',
    ];
    const drawn = async (reply) => ({
      names: await reply.locator('.cite').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))),
      shown: await reply.locator('.is-checked').evaluateAll((els) => els.map((el) => [el.textContent, getComputedStyle(el, '::after').content])),
      text: await reply.locator('.message__text').textContent(),
    });
    const expected = {
      names: labels,
      shown: [['[2]', '" ✓ supported"'], ['[4]', '" ✗ not supported — “Friday” is not in source [4]"'], ['[99]', '" ? no source [99] in this project — source [13] says this"']],
      text: 'Late lab reports lose 10% of the points for each day [2]. The final is on Friday Dec 18 in Harlan 318 [4]. See also [99].',
    };
    assert.deepEqual(await drawn(streamed), expected);
    // Stored with the reply: a reload draws the same marks.
    await page.reload();
    await page.locator('.messages [data-role=reply] .is-checked').first().waitFor();
    const reply = page.locator('.messages [data-role=reply]').last();
    assert.deepEqual(await drawn(reply), expected);

    await press(reply.getByRole('button', { name: labels[0], exact: true }));
    const passage = page.locator('#source-text-2 mark');
    await passage.waitFor();
    assert.equal(await passage.textContent(), 'Late lab reports lose 10% of the points');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'source-text-2');
    assert.ok(await passage.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const panel = el.closest('[data-role=sources]').getBoundingClientRect();
      return box.top >= Math.max(0, panel.top) && box.bottom <= Math.min(window.innerHeight, panel.bottom);
    }), 'the passage is scrolled into view');
    // Another citation moves the mark to its own source.
    await press(reply.getByRole('button', { name: labels[1], exact: true }));
    await page.locator('#source-text-4 mark').waitFor();
    assert.equal(await page.locator('#source-text-4 mark').textContent(), 'the final is');
    assert.equal(await page.locator('#source-text-2 mark').count(), 0);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('threads: New chat switches to it, rename is in place (Enter saves, Escape cancels), and a switch shows the other thread', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    const firstThread = new URL(page.url()).searchParams.get('thread');
    await fakes.openrouter.push({ tokens: ['A first reply.'] });
    await say(page, 'A first question');
    await lastReply(page);
    await press(page.getByRole('button', { name: 'New chat' }));
    await page.locator('[data-role=empty-thread]').waitFor();
    const current = page.locator('.thread-item__name[aria-current=true]');
    assert.equal(await current.textContent(), 'Chat 2');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-role')), 'composer-input');
    assert.notEqual(new URL(page.url()).searchParams.get('thread'), firstThread);

    await press(page.getByRole('button', { name: 'Rename Chat 2' }));
    const field = page.getByLabel('New name for Chat 2');
    assert.equal(await field.inputValue(), 'Chat 2');
    assert.ok(await field.evaluate((el) => el === document.activeElement));
    await field.fill('Lab questions');
    await field.press('Enter');
    await page.locator('.thread-item__name', { hasText: 'Lab questions' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Rename Lab questions');
    assert.deepEqual((await server.json(`/api/projects/${LAB5}`)).threads.map((t) => t.title), ['Chat', 'Lab questions']);

    await press(page.getByRole('button', { name: 'Rename Lab questions' }));
    await page.getByLabel('New name for Lab questions').fill('Not this');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Rename Lab questions' }).waitFor();
    assert.deepEqual((await server.json(`/api/projects/${LAB5}`)).threads.map((t) => t.title), ['Chat', 'Lab questions']);
    await press(page.getByRole('button', { name: 'Rename Lab questions' }));
    await page.getByLabel('New name for Lab questions').fill('   ');
    await page.getByLabel('New name for Lab questions').press('Enter');
    assert.equal(await page.locator('.thread-item__rename [role=alert]').textContent(), 'A chat needs a name.');
    assert.equal(await page.getByLabel('New name for Lab questions').inputValue(), '   ');
    await page.keyboard.press('Escape');

    await press(page.locator('.thread-item__name', { hasText: /^Chat$/ }));
    await page.locator('.messages [data-role=user-message]').first().waitFor();
    assert.equal(await current.textContent(), 'Chat');
    assert.equal(new URL(page.url()).searchParams.get('thread'), firstThread);
    // The first thread's one-line summary, written after its replies, shows under its name once it
    // is a sibling.
    await press(page.locator('.thread-item__name', { hasText: 'Lab questions' }));
    await page.locator('[data-role=empty-thread]').waitFor();
    await page.reload();
    await page.locator('.thread-item__summary').waitFor();
    assert.equal(await page.locator('.thread-item', { hasText: /^Chat/ }).locator('.thread-item__summary').textContent(), 'Hello from the fake model.');
    await page.context().close();
  });

  test('a file dropped on the workbench is numbered after the snapshot; a refused one says why', async () => {
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await openProject(page, server.url);
    const before = (await server.json(`/api/projects/${LAB5}`)).sources.length;
    await page.locator('[data-role=sources]').evaluate((panel) => {
      const data = new DataTransfer();
      data.items.add(new File(['Chlorophyll a runs farther than chlorophyll b.'], 'my-notes.txt', { type: 'text/plain' }));
      for (const type of ['dragenter', 'dragover', 'drop']) panel.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('[data-role=upload-note]').waitFor();
    const n = before + 1;
    assert.equal(await page.locator('[data-role=upload-note]').textContent(), `Added my-notes.txt as source ${n}.`);
    const entry = page.locator(`#source-${n}`);
    assert.equal(await entry.locator('.source__title').textContent(), `Source ${n}: my-notes.txt`);
    assert.equal(await entry.locator('.yours').textContent(), 'yours');
    assert.equal(await page.locator('.sources__sub').textContent(), 'Added after the snapshot');
    const stored = (await server.json(`/api/projects/${LAB5}`)).sources.at(-1);
    assert.deepEqual([stored.n, stored.kind, stored.content_text], [n, 'upload', 'Chlorophyll a runs farther than chlorophyll b.']);

    // The file picker is a field like any other: the keyboard reaches it.
    await page.locator('#source-file').focus();
    await page.locator('#source-file').setInputFiles({ name: 'notes.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') });
    assert.equal(await page.locator('.upload--failed [role=alert]').textContent(),
      'notes.docx wasn’t added — Only .pdf, .txt, .md and .jpeg, .jpg, .png, .webp files for now.');
    assert.deepEqual(errors, []);
    await page.context().close();
  });

  test('a reload shows the most recently active thread with its stored replies and working citations', async () => {
    const essay = 3302204; // ENGL 110's Essay 3
    const started = await server.send('POST', '/api/projects', { assignment_id: essay, course_id: 41022 });
    assert.equal(started.exists, true);
    await server.send('POST', `/api/projects/${essay}/threads`, { title: 'Drafts' });
    const page = await newPage(browser);
    await openProject(page, server.url, essay, 41022);
    assert.equal(await page.locator('.thread-item__name[aria-current=true]').textContent(), 'Drafts');
    await press(page.locator('.thread-item__name', { hasText: /^Chat$/ }));
    await page.locator('[data-role=empty-thread]').waitFor();
    await fakes.openrouter.push({ tokens: ['The syllabus [2] sets the late rule.'] });
    await say(page, 'What is the late rule?');
    await lastReply(page);
    await page.reload();
    await page.locator('.messages [data-role=reply]').waitFor();
    assert.equal(await page.locator('.thread-item__name[aria-current=true]').textContent(), 'Chat');
    const reply = page.locator('.messages [data-role=reply]').last();
    assert.equal(await reply.locator('.message__text').textContent(), 'The syllabus [2] sets the late rule.');
    await press(reply.getByRole('button', { name: 'Source 2: Syllabus (from the course home page)' }));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'source-text-2');

    // Opened again from elsewhere, without a thread in its address, the project shows the thread
    // last used rather than the newest one.
    await page.goto(`${server.url}/`);
    await page.locator('[data-row]').first().waitFor();
    await page.goto(`${server.url}/projects/${essay}?course=41022`);
    await page.locator('.messages [data-role=reply]').filter({ hasText: 'The syllabus' }).waitFor();
    assert.equal(await page.locator('.thread-item__name[aria-current=true]').textContent(), 'Chat');
    await page.context().close();
  });

  for (const theme of /** @type {const} */ (['light', 'dark'])) {
    test(`axe finds nothing mid-stream, nor with a failed reply, an open source and the rename form, in the ${theme} theme`, async () => {
      const page = await newPage(browser, { theme });
      await openProject(page, server.url);
      const found = [];
      await fakes.openrouter.push({ tokens: ['Partial ', 'answer [1]'], stall_after: 2, stall_ms: 30000, keepalive_every_ms: 100 });
      await say(page, 'Start streaming');
      await page.locator('[data-role=live]').filter({ hasText: 'Partial answer' }).waitFor();
      found.push(...(await axeViolations(page)).map((v) => `mid-stream: ${v}`));
      await page.keyboard.press('Escape');
      await lastReply(page);
      await fakes.openrouter.push({ tokens: ['Broken'], error_after: 1 });
      await say(page, 'Break please');
      await lastReply(page);
      await press(page.getByRole('button', { name: 'Show the text of source 2', exact: true }));
      await press(page.getByRole('button', { name: /^Rename / }).first());
      found.push(...(await axeViolations(page)).map((v) => `finished: ${v}`));
      assert.deepEqual(found, []);
      await page.context().close();
    });
  }

  test('at 390 px the sources are a drawer the keyboard opens and Escape closes, with nothing wider than the screen', async () => {
    const page = await newPage(browser, { viewport: { width: 390, height: 844 } });
    await openProject(page, server.url);
    assert.equal(await page.locator('[data-role=sources]').isVisible(), false);
    const toggle = page.locator('.workbench__drawer-toggle');
    await press(toggle);
    await page.locator('[data-role=sources]').waitFor({ state: 'visible' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
    const found = (await axeViolations(page)).map((v) => `drawer: ${v}`);
    await page.keyboard.press('Escape');
    await page.locator('[data-role=sources]').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('workbench__drawer-toggle')), true);
    found.push(...(await axeViolations(page)).map((v) => `closed: ${v}`));
    assert.deepEqual(found, []);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    // A citation opens the drawer at its source.
    await fakes.openrouter.push({ tokens: ['See [3].'] });
    await say(page, 'Outline?');
    const reply = await lastReply(page);
    await press(reply.getByRole('button', { name: 'Source 3: Course outline — all units' }));
    await page.locator('#source-text-3').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'source-text-3');
    await page.context().close();
  });
});

describe('the chats’ stream reader', () => {
  let server;
  let browser;
  before(async () => { [server, browser] = await Promise.all([startServer(), startBrowser()]); });
  after(() => shutdown(browser, server));

  test('hands on every record whole, whatever its type, however the bytes are cut', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/connect`);
    const events = await page.evaluate(async () => {
      const api = await import('/static/js/api.js');
      // The answer arrives in pieces cut anywhere: inside a field name, inside a record, inside a
      // character of two bytes, between a CR and its LF; a comment line, a record of a type this
      // page has never heard of, and a last record whose blank line never comes.
      const bytes = new TextEncoder().encode(': keep-alive\n\ndata: {"type":"token","text":"caf\u00e9 "}\r\n\r\n'
        + 'data: {"type":"check","n":1,"verdict":"supported"}\n\ndata: not json\n\ndata: {"type":"token","text":"[1]"}\n\n'
        + 'data: {"type":"done","message_id":7}');
      const inside = (/** @type {number} */ byte) => bytes.indexOf(byte) + 1; // just after that byte
      const cuts = [3, 9, inside(0x3a /* the first record's ":" */), inside(0xc3 /* é's first byte */), inside(0x0d /* CR */), 120, bytes.length];
      let at = 0;
      const body = new ReadableStream({
        pull(controller) {
          const end = cuts.shift();
          if (end === undefined) { controller.close(); return; }
          controller.enqueue(bytes.slice(at, end));
          at = end;
        },
      });
      window.fetch = async () => new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
      const seen = [];
      await api.streamEvents('/anywhere', {}, { onEvent: (e) => seen.push(e) });
      return seen;
    });
    assert.deepEqual(events, [
      { type: 'token', text: 'café ' },
      { type: 'check', n: 1, verdict: 'supported' },
      { type: 'token', text: '[1]' },
      { type: 'done', message_id: 7 },
    ]);
    await page.context().close();
  });
});

describe('the citations’ checks and passages', () => {
  let server;
  let browser;
  before(async () => { [server, browser] = await Promise.all([startServer(), startBrowser()]); });
  after(() => shutdown(browser, server));

  test('a citation’s passage is its quote, else the longest run of its words, else a lone number; a skipped check leaves one line saying why', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/connect`);
    const seen = await page.evaluate(async () => {
      const chat = await import('/static/js/parts/chat.js');
      const source = 'Reports are due Friday. Late reports lose 10% a day, up to five days. The room is “Harlan 104”.';
      const passage = (/** @type {string} */ reply) => {
        const p = chat.citedParagraph(reply, (n) => (n === 1 ? 'Syllabus' : null));
        document.body.append(p);
        const found = chat.findPassage(chat.citedSentence(/** @type {HTMLElement} */ (p.querySelector('.cite'))), source);
        p.remove();
        return found ? source.slice(found.start, found.end) : null;
      };
      const skipped = chat.markCitations([], { citations: [], skipped: 'not checked — the check took too long' }, () => null);
      return {
        passages: [
          passage('First this. Late reports lose 10% a day [1] as it says. Then that.'),
          passage('It says "the room is Harlan 104" in the syllabus [1].'),
          passage('Penalties reach 10 points [1].'),
          passage('Nothing here matches [1].'),
        ],
        skipped: [skipped?.textContent, skipped?.dataset.role],
      };
    });
    assert.deepEqual(seen, {
      passages: ['Late reports lose 10% a day', 'The room is “Harlan 104', '10', null],
      skipped: ['The citations were not checked — the check took too long.', 'check-skipped'],
    });
    await page.context().close();
  });
});

describe('the project workbench with a small prompt budget', () => {
  let fakes;
  let server;
  let browser;
  before(async () => {
    fakes = await startFakes({ openrouter: true, youtube: true, rmp: true });
    [server, browser] = await Promise.all([startServer({ ...fakeEnv(fakes), AI_PROMPT_CHAR_BUDGET: '3000' }), startBrowser()]);
  });
  after(() => shutdown(browser, server, fakes));

  test('a context note says what was cut, before the reply, with its numbers as citations', async () => {
    const page = await newPage(browser);
    await openProject(page, server.url);
    await fakes.openrouter.push({ tokens: ['Short ', 'answer.'] });
    await say(page, 'Summarise the lab');
    const reply = await lastReply(page);
    const note = reply.locator('[data-role=context]');
    assert.equal(await note.textContent(),
      'Some sources were shortened to fit: [2], [3]. Some sources were left out to fit: [8], [9], [10], [11], [12], [13], [14].');
    assert.deepEqual(await note.locator('.cite').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))), [
      'Source 2: Syllabus', 'Source 3: Course outline — all units', 'Source 8: Lecture 01 - Cells and Microscopy.pptx',
      'Source 9: Sample-Lab-Report.pdf', 'Source 10: onion-root-tip-400x.png', 'Source 11: Final-Review-Questions.pdf',
      'Source 12: Lab Safety Video.mp4', 'Source 13: Lab Report Guide', 'Source 14: Final Exam Review',
    ]);
    assert.ok(await reply.evaluate((el) => {
      const n = el.querySelector('[data-role=context]');
      const t = el.querySelector('[data-role=reply-text]');
      return Boolean(n.compareDocumentPosition(t) & Node.DOCUMENT_POSITION_FOLLOWING);
    }), 'the note comes before the reply');
    await page.context().close();
  });
});
