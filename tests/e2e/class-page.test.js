// The class page: each section shows the route's answer, each change round-trips through the API
// and survives a reload, and each failure is said in words.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, watchErrors } from './harness.js';

const BIO = 41021;

describe('the class page on the demo account', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  const open = async (section = '') => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes/${BIO}${section ? `/${section}` : ''}`);
    await page.getByRole('heading', { level: 1, name: 'BIO 201: Cell Biology' }).waitFor();
    await settled(page);
    return page;
  };

  test('the header names the class and its sections, each at its own address', async () => {
    const page = await open('outline');
    assert.equal(await page.locator('.class-head__meta').textContent(), 'BIO-201-02 · Fall 2026 · Maya Okafor');
    assert.deepEqual(await page.locator('.section-nav a').allTextContents(), ['Grade', 'Work', 'Syllabus', 'Outline', 'Materials', 'Memory', 'Class chat', 'Class settings']);
    assert.equal(await page.locator('.section-nav [aria-current=page]').textContent(), 'Outline');
    assert.equal(await page.title(), 'BIO 201: Cell Biology — Tallyworth');
    await page.goto(`${server.url}/classes/999999`);
    await page.locator('[data-role=unknown-class]').waitFor();
  });

  test('Grade: overall, categories with their numbers in words, missing work, impacts and the projection', async () => {
    const { grade, projection } = await server.json(`/api/grades?course_id=${BIO}`);
    const page = await open();
    assert.equal(await page.locator('[data-role=overall]').textContent(), `Overall grade ${grade.overall}${grade.letter}`);
    const cats = page.locator('[data-role=category]');
    assert.equal(await cats.count(), grade.breakdown.length);
    for (const [i, c] of grade.breakdown.entries()) {
      const text = await cats.nth(i).textContent();
      assert.ok(text.startsWith(c.cat), text);
      assert.ok(text.includes(c.score == null ? 'not graded yet' : `${c.score}%`), text);
      // The bar is a picture; its numbers are in its label too.
      assert.match(await cats.nth(i).locator('svg').getAttribute('aria-label'), new RegExp(`^${c.cat}: `));
    }
    // The demo BIO 201 has a missing lab and open work that weighs on the grade.
    assert.deepEqual(grade.missing.map((m) => m.title), ['Lab 5: Photosynthetic Pigment Chromatography']);
    assert.equal(await page.locator('[data-role=missing] li').count(), 1);
    assert.ok((await page.locator('[data-role=missing] li').textContent()).includes('Lab 5: Photosynthetic Pigment Chromatography'));
    // Where the points are: the largest shares of what is left, in the projection's own figures and
    // unit, so it never contradicts What's left (the final exam included).
    const top = projection.remaining.slice(0, 3);
    assert.ok(top.length > 0);
    const impacts = await page.locator('[data-role=impact] li').allTextContents();
    assert.deepEqual(impacts, top.map((r) => `${r.title} — ${r.share}% of the final grade${r.due_display ? `, due ${r.due_display}` : ''}`));
    assert.deepEqual(top.map((r) => r.share), [...top.map((r) => r.share)].sort((a, b) => b - a));
    await page.getByText(/^What’s left/).click();
    const left = await page.locator('.remaining li').first().textContent();
    assert.ok(left.startsWith(top[0].title) && left.includes(` — ${top[0].share}% of the final grade`), left);
    // BIO 201 has graded and open work: what each letter needs is drawn and said.
    assert.ok(projection);
    await page.locator('[data-role=projection] svg').waitFor();
    assert.equal(await page.locator('[data-role=need]').count(), projection.targets.length);
    // BIO 201 keeps its own letter scale in Canvas, whose A starts at 93.
    assert.match(await page.locator('[data-role=need]').first().textContent(), /^A \(93%\+\) /);
    assert.ok((await page.locator('[data-role=assumptions]').textContent()).includes(projection.assumptions[0]));
  });

  test('Grade: what-if scores, worked out by the server and kept as a scenario across a reload', async () => {
    const QUIZ_2 = '#whatif-3301202';  // 7 of 10: the quiz Canvas drops
    const FINAL = '#whatif-3301302';   // the final exam, 150 points, not graded yet
    const page = await open();
    const row = (/** @type {string} */ field) => page.locator('[data-role=whatif-row]', { has: page.locator(field) });
    await page.locator(QUIZ_2).waitFor();
    assert.equal(await row(QUIZ_2).locator('[data-role=dropped]').textContent(), 'dropped');
    assert.equal(await page.locator('[data-role=whatif-overall]').count(), 0);  // nothing typed: the real grade

    await page.locator(QUIZ_2).fill('10');
    await page.locator(FINAL).fill('150');
    const overall = page.locator('[data-role=whatif-overall]');
    await page.waitForFunction(() => document.querySelector('[data-role=whatif-overall]')?.textContent === 'With these scores 91%A-');
    // Quiz 4 (8 of 10) is now the lowest, so it is the one dropped.
    assert.equal(await row('#whatif-3301204').locator('[data-role=dropped]').count(), 1);
    assert.equal(await row(QUIZ_2).locator('[data-role=dropped]').count(), 0);
    assert.ok((await page.locator('[data-role=whatif-categories]').textContent()).includes('Quizzes: 95%'));

    // What was typed is kept at once, under a name the student can change, and named in the address.
    await page.waitForFunction(() => new URLSearchParams(window.location.search).has('scenario'));
    await page.waitForFunction(async () => {
      const res = await window.fetch('/api/classes/41021/scenarios');
      const { scenarios } = await res.json();
      return scenarios.length === 1 && Object.keys(scenarios[0].scores).length === 2;
    });
    const [kept] = (await server.json(`/api/classes/${BIO}/scenarios`)).scenarios;
    assert.equal(kept.name, 'Scenario 1');
    assert.deepEqual(kept.scores, { 3301202: 10, 3301302: 150 });
    await page.getByLabel('Its name').fill('Ace the final');
    await page.getByRole('button', { name: 'Rename' }).click();
    await page.getByText('Saved.').waitFor();

    await page.reload();
    await page.waitForFunction(() => document.querySelector('[data-role=whatif-overall]')?.textContent === 'With these scores 91%A-');
    assert.equal(await page.locator(QUIZ_2).inputValue(), '10');
    assert.equal(await page.locator(FINAL).inputValue(), '150');
    assert.equal(await page.getByLabel('Scenario').locator('option:checked').textContent(), 'Ace the final');

    // Back to the real grade, then the scenario again from the list.
    await page.getByRole('button', { name: 'Back to the real grade' }).click();
    await overall.waitFor({ state: 'detached' });
    assert.equal(await page.locator(QUIZ_2).inputValue(), '');
    assert.equal(new URL(page.url()).search, '');
    await page.getByLabel('Scenario').selectOption({ label: 'Ace the final' });
    await page.waitForFunction(() => document.querySelector('[data-role=whatif-overall]')?.textContent === 'With these scores 91%A-');

    await page.getByRole('button', { name: 'Delete scenario' }).click();
    await page.getByText('Scenario deleted.').waitFor();
    assert.deepEqual((await server.json(`/api/classes/${BIO}/scenarios`)).scenarios, []);
    assert.equal(await overall.count(), 0);
  });

  test('Grade: a score that is not a number is marked and not counted', async () => {
    const page = await open();
    const field = page.locator('#whatif-3301302');
    await field.fill('lots');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    await field.fill('75');
    assert.equal(await field.getAttribute('aria-invalid'), 'false');
    await page.waitForFunction(() => /^With these scores /.test(document.querySelector('[data-role=whatif-overall]')?.textContent ?? ''));
    await page.getByRole('button', { name: 'Delete scenario' }).click();
    await page.getByText('Scenario deleted.').waitFor();
  });

  test('Work: this class’s rows of the work list', async () => {
    const api = await server.json(`/api/assignments?course_id=${BIO}`);
    const page = await open('work');
    await page.locator('[data-role=worklist]').waitFor();
    const open_ = api.assignments.filter((r) => r.state !== 'done').map((r) => r.id).sort();
    const shown = (await page.locator('[data-row]').evaluateAll((els) => els.map((e) => Number(e.dataset.id)))).sort();
    assert.deepEqual(shown, open_);
    // Inside the class its chip would only repeat the header.
    assert.equal(await page.locator('[data-row] .chip').count(), 0);
  });

  test('Syllabus: Canvas’s copy, my pasted copy kept over reloads, a refused link, and back to Canvas’s', async () => {
    const page = await open('syllabus');
    const provenance = page.locator('[data-role=provenance]');
    const before_ = await server.json(`/api/classes/${BIO}/syllabus`);
    assert.deepEqual([before_.found, before_.record_source], [true, 'canvas']);
    assert.ok((await provenance.textContent()).startsWith('From Canvas'));

    await page.getByRole('button', { name: 'Edit or paste' }).click();
    await page.getByLabel('Syllabus text').fill('My own syllabus notes.\nLate work: 5% a day.');
    await page.getByRole('button', { name: 'Save my copy' }).click();
    await page.getByText('Saved. This is now the syllabus of record for this class.').waitFor();
    const check = async () => {
      assert.match(await provenance.textContent(), /^yoursYour copy, pasted or edited by you/);
      // My copy as I wrote it: one paragraph per line.
      assert.deepEqual(await page.locator('[data-role=syllabus-text] p').allTextContents(), ['My own syllabus notes.', 'Late work: 5% a day.']);
    };
    await check();
    await page.reload();
    await settled(page);
    await check();

    // A link the server will not fetch: its reason shows by the field, and nothing changes.
    await page.getByRole('button', { name: 'Give a link' }).click();
    await page.getByLabel('Link to the syllabus').fill('http://127.0.0.1/syllabus.pdf');
    await page.getByRole('button', { name: 'Fetch the syllabus' }).click();
    const reason = page.locator('[data-role=link-reason]');
    await reason.waitFor();
    assert.equal(await reason.textContent(), 'That link points to a private or internal address.');
    assert.equal((await server.json(`/api/classes/${BIO}/syllabus`)).record_source, 'pasted');
    await page.getByRole('button', { name: 'Cancel' }).click();

    await page.getByRole('button', { name: 'Use Canvas’s copy again' }).click();
    await page.getByText('Back to Canvas’s copy.').waitFor();
    const after_ = await server.json(`/api/classes/${BIO}/syllabus`);
    assert.equal(after_.record_source, before_.record_source);
  });

  test('Outline: the modules and their items, with the link to Canvas’s Modules page', async () => {
    const api = await server.json(`/api/classes/${BIO}/outline`);
    const page = await open('outline');
    assert.equal(api.connected, true);
    assert.deepEqual(await page.locator('.unit__title').allTextContents(), api.units.map((u) => u.title));
    // Each item says what it is; a header stands alone.
    const words = { page: 'Page', file: 'File', assignment: 'Assignment', link: 'Link' };
    assert.deepEqual(await page.locator('.unit').first().locator('li').allTextContents(),
      api.units[0].entries.map((e) => (e.kind === 'header' ? e.title : `${words[e.kind]}${e.title}`)));
    assert.equal(await page.locator('[data-role=modules-link]').first().getAttribute('href'), api.modules_url);
  });

  test('Materials: upload by picker and by dropping, refused types, download and delete', async () => {
    const page = await open('materials');
    const errors = watchErrors(page);
    await page.locator('#material-file').setInputFiles({ name: 'week1-notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Cells are small.\nMembranes are selective.\n') });
    await page.getByText('Added week1-notes.txt.').waitFor();
    const item = page.locator('[data-role=material]').filter({ hasText: 'week1-notes.txt' });
    assert.match(await item.locator('.material__meta').textContent(), /^\d+ bytes · \d+ characters · added \w{3} \d+, \d{4}$/);

    // Dropping a file on the zone sends it the same way.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['# Old test\nQ1. What is osmosis?\n'], 'old-test.md', { type: 'text/markdown' }));
      const zone = document.querySelector('[data-drop]');
      zone.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
      zone.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    });
    await page.getByText('Added old-test.md.').waitFor();

    await page.locator('#material-file').setInputFiles({ name: 'slides.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') });
    await page.getByText('slides.docx wasn’t added — Only .pdf, .txt, .md files for now — images and OCR come later.').waitFor();

    await page.reload();
    await settled(page);
    assert.deepEqual(await page.locator('.material__name').allTextContents(), ['old-test.md', 'week1-notes.txt']);
    const href = await page.locator('.material__name').last().getAttribute('href');
    const download = await page.request.get(`${server.url}${href}`);
    assert.equal(download.status(), 200);
    assert.equal(await download.text(), 'Cells are small.\nMembranes are selective.\n');

    await page.getByRole('button', { name: 'Delete old-test.md' }).click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('[data-role=material]').count(), 2);
    await page.getByRole('button', { name: 'Delete old-test.md' }).click();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-role=material]').length === 1);
    await page.reload();
    await settled(page);
    assert.deepEqual(await page.locator('.material__name').allTextContents(), ['week1-notes.txt']);
    assert.deepEqual(errors, []);
  });

  test('Class settings: the class’s name, kept over reloads and handed back to Canvas', async () => {
    const page = await open('settings');
    const field = page.getByLabel('What to call it');
    assert.equal(await field.inputValue(), 'BIO 201: Cell Biology');
    await field.fill('Cell Bio');
    await page.getByRole('button', { name: 'Save name' }).click();
    await page.getByRole('heading', { level: 1, name: 'Cell Bio' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { level: 1, name: 'Cell Bio' }).waitFor();
    await settled(page);
    assert.equal(await page.locator('[for=class-name] .yours').textContent(), 'yours');
    assert.equal((await server.json(`/api/classes/${BIO}/name`)).title, 'Cell Bio');

    await page.getByRole('button', { name: 'Use Canvas’s name' }).click();
    await page.getByRole('heading', { level: 1, name: 'BIO 201: Cell Biology' }).waitFor();
    assert.equal((await server.json(`/api/classes/${BIO}/name`)).overridden, false);
  });

  test('Class settings: the instructor pick, from the roster, kept over reloads', async () => {
    const roster = await server.json(`/api/classes/${BIO}/instructor-setting`);
    const page = await open('settings');
    const select = page.getByLabel('Who teaches it');
    const options = await select.locator('option').allTextContents();
    assert.deepEqual(options.slice(1), roster.teachers);
    const pick = roster.teachers.at(-1);
    await select.selectOption(pick);
    await page.getByRole('button', { name: 'Save instructor' }).click();
    await page.getByText('Saved.').waitFor();
    await page.reload();
    await settled(page);
    assert.equal(await select.inputValue(), pick);
    assert.equal(await page.locator('[for=class-teacher] .yours').count(), 1);
    await select.selectOption('');
    await page.getByRole('button', { name: 'Save instructor' }).click();
    await page.getByText('Tallyworth will decide.').waitFor();
    assert.equal((await server.json(`/api/classes/${BIO}/instructor-setting`)).overridden, false);
  });

  test('Class settings: a refused instructor shows the server’s reason', async () => {
    const page = await open('settings');
    await page.route('**/instructor-setting', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ detail: 'that name is not on this class\'s teacher roster' }) })
      : route.fallback()));
    const select = page.getByLabel('Who teaches it');
    await select.selectOption({ index: 1 });
    await page.getByRole('button', { name: 'Save instructor' }).click();
    await page.getByText('Not saved — that name is not on this class\'s teacher roster.').waitFor();
  });

  test('Class settings: my late-penalty rate, with the tier the penalty route reports', async () => {
    const page = await open('settings');
    const rate = page.getByLabel(/Your rate, percent per day late/);
    await rate.fill('150');
    await page.getByRole('button', { name: 'Save rate' }).click();
    await page.getByText('Enter a rate from 0 to 100, such as 10 for 10% a day.').waitFor();

    await rate.fill('12.5');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/overrides/penalty'));
    await page.getByRole('button', { name: 'Save rate' }).click();
    assert.deepEqual((await sent).postDataJSON(), { course_id: BIO, penalty_rate: 0.125 });
    await page.getByText('Saved.').waitFor();
    await page.reload();
    await settled(page);
    assert.equal(await page.locator('[data-role=penalty-now]').textContent(), '12.5% a day applies — your rate.');
    assert.equal(await rate.inputValue(), '12.5');
    await page.getByRole('button', { name: 'Clear my rate' }).click();
    await page.getByText('Your rate is cleared.').waitFor();
    assert.equal((await server.json(`/api/classes/${BIO}/penalty`)).user, null);
  });

  test('Class settings: my letter scale gives the letter and the needs, until handed back', async () => {
    const MATH = 41023;  // its syllabus grades on 93/83/73/63, which its Canvas does not hold
    const page = await newPage(browser);
    await page.goto(`${server.url}/classes/${MATH}/settings`);
    await settled(page);
    assert.equal(await page.locator('[data-role=scale-now]').textContent(), 'Canvas holds no scale for this class, so the usual 90/80/70/60 cut-offs apply.');
    const field = page.getByLabel('Your scale');
    await field.fill('A ninety');
    await page.getByRole('button', { name: 'Save scale' }).click();
    await page.getByText('Write each letter and its lowest percentage, such as A 93, B 83, C 73.').waitFor();
    await field.fill('A 93, B 83, C 73, D 63, F 120');
    await page.getByRole('button', { name: 'Save scale' }).click();
    await page.getByText('Not saved — Each letter’s lowest percentage is a number from 0 to 100.').waitFor();

    await field.fill('A 93, B 83, C 73, D 63, F 0');
    await page.getByRole('button', { name: 'Save scale' }).click();
    await page.getByText('Saved.').waitFor();
    assert.equal(await page.locator('[data-role=scale-now]').textContent(), 'Your scale applies.');
    // Canvas's 79.12 is a C+ on Canvas's letters and a C on this scale, in the header too.
    await page.waitForFunction(() => document.querySelector('.class-head__letter')?.textContent === 'C');
    await page.reload();
    await settled(page);
    assert.equal(await field.inputValue(), 'A 93, B 83, C 73, D 63, F 0');

    await page.goto(`${server.url}/classes/${MATH}`);
    await settled(page);
    assert.equal(await page.locator('[data-role=overall]').textContent(), 'Overall grade 79%C');
    assert.match(await page.locator('[data-role=need]').first().textContent(), /^A \(93%\+\) /);
    assert.ok((await page.locator('[data-role=assumptions]').textContent()).includes('the letter scale you set for this class (A 93, B 83, C 73, D 63, F 0)'));

    await page.goto(`${server.url}/classes/${MATH}/settings`);
    await settled(page);
    await page.getByRole('button', { name: 'Use the usual cut-offs' }).click();
    await page.getByText('Your scale is cleared.').waitFor();
    assert.equal((await server.json(`/api/classes/${MATH}/letter-scale`)).yours, null);
  });

  test('each section says in words when its read fails', async () => {
    const cases = [
      ['', /\/api\/grades/, 'The grade couldn’t be loaded. Something went wrong inside the app. Try again in a moment.'],
      ['work', /\/api\/assignments/, 'This class’s work couldn’t be loaded. Something went wrong inside the app. Try again in a moment.'],
      ['syllabus', /\/api\/classes\/\d+\/syllabus$/, 'The syllabus couldn’t be loaded. Something went wrong inside the app. Try again in a moment.'],
      ['outline', /\/api\/classes\/\d+\/outline$/, 'The outline couldn’t be loaded. Something went wrong inside the app. Try again in a moment.'],
      ['materials', /\/api\/classes\/\d+\/materials$/, 'The materials couldn’t be loaded. Something went wrong inside the app. Try again in a moment.'],
    ];
    for (const [section, pattern, words] of cases) {
      const page = await newPage(browser);
      await page.route(pattern, (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'no' }));
      await page.goto(`${server.url}/classes/${BIO}${section ? `/${section}` : ''}`);
      const failure = page.locator('#class-section [data-role=failure]');
      await failure.waitFor();
      assert.equal(await failure.locator('p').textContent(), words, section || 'grade');
      await page.context().close();
    }
  });
});
