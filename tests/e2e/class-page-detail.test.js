// The class page in detail: links that open Canvas, a syllabus a person can read, an unsaved edit
// that is asked about, one section's code per section, the header in step with the sections, the
// student's marks in Missing, materials that report every file, and the projection on a phone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, watchErrors } from './harness.js';

const BIO = 41021;
const ENGL = 41022;
const MATH = 41023;
const DEMO_CANVAS = 'https://northbrook.instructure.com';

describe('the class page, in detail', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  const open = async (id, section = '', opts = {}) => {
    const page = await newPage(browser, opts);
    await page.goto(`${server.url}/classes/${id}${section ? `/${section}` : ''}`);
    await settled(page);
    return page;
  };

  test('every Canvas link the API answers is absolute, and the page’s links open Canvas', async () => {
    const courses = await server.json('/api/courses');
    for (const c of courses.courses) assert.equal(c.html_url, `${DEMO_CANVAS}/courses/${c.id}`);
    const syllabus = await server.json(`/api/classes/${BIO}/syllabus`);
    assert.equal(syllabus.canvas_url, `${DEMO_CANVAS}/courses/${BIO}/assignments/syllabus`);
    const outline = await server.json(`/api/classes/${BIO}/outline`);
    assert.equal(outline.modules_url, `${DEMO_CANVAS}/courses/${BIO}/modules`);
    const linked = outline.units.flatMap((u) => u.entries).filter((e) => e.kind !== 'header');
    assert.ok(linked.length > 5);
    for (const e of linked) assert.match(e.html_url, /^https:\/\/northbrook\.instructure\.com\/courses\/41021\/modules\/items\/\d+$/);

    const page = await open(BIO, 'syllabus');
    assert.equal(await page.getByRole('link', { name: 'Open it in Canvas' }).getAttribute('href'), syllabus.canvas_url);
    await page.getByRole('link', { name: 'Outline' }).click();
    await page.locator('[data-role=outline]').waitFor();
    // Items link to Canvas and say their kind; a header is not a link.
    const first = outline.units[0].entries;
    assert.deepEqual(await page.locator('.unit').first().locator('li a').evaluateAll((as) => as.map((a) => a.href)),
      first.filter((e) => e.html_url).map((e) => e.html_url));
    assert.equal(await page.locator('.unit').first().locator('li[data-kind=header] a').count(), 0);
    assert.deepEqual(await page.locator('.unit').first().locator('li').evaluateAll((els) => els.map((e) => e.dataset.kind)), first.map((e) => e.kind));
  });

  test('the syllabus keeps its paragraphs and list items, and its web addresses are links', async () => {
    const api = await server.json(`/api/classes/${ENGL}/syllabus`);
    // The one-line text stays for prompts; the display form has lines.
    assert.equal(api.text.includes('\n'), false);
    assert.ok(api.display_text.split('\n').length > 15);
    const page = await open(ENGL, 'syllabus');
    const text = page.locator('[data-role=syllabus-text]');
    assert.equal(await text.locator('p').first().textContent(), 'ENGL 110: College Writing II — Fall 2026');
    assert.ok((await text.locator('li').allTextContents()).includes('They Say / I Say, 5th ed.'));
    const essay = `${DEMO_CANVAS}/courses/${ENGL}/pages/essay-1-literacy-narrative`;
    assert.equal(await text.locator(`a[href="${essay}"]`).textContent(), essay);
  });

  test('leaving an unsaved syllabus edit asks first', async () => {
    const page = await open(BIO, 'syllabus');
    await page.getByRole('button', { name: 'Edit or paste' }).click();
    await page.getByLabel('Syllabus text').fill('Half-written notes');
    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await page.getByRole('link', { name: 'Outline' }).click();
    assert.deepEqual(asked, ['Leave without saving your syllabus changes?']);
    assert.equal(new URL(page.url()).pathname, `/classes/${BIO}/syllabus`);
    assert.equal(await page.getByLabel('Syllabus text').inputValue(), 'Half-written notes');

    page.once('dialog', (d) => d.accept());
    await page.getByRole('link', { name: 'Outline' }).click();
    await page.locator('[data-role=outline]').waitFor();
    assert.equal((await server.json(`/api/classes/${BIO}/syllabus`)).record_source, 'canvas');
  });

  test('a section loads its own code and none of the others’ or Today’s', async () => {
    const page = await newPage(browser);
    const scripts = [];
    page.on('request', (r) => { if (r.url().includes('/static/js/')) scripts.push(new URL(r.url()).pathname.replace('/static/js/', '')); });
    await page.goto(`${server.url}/classes/${BIO}/outline`);
    await page.locator('[data-role=outline]').waitFor();
    await settled(page);
    assert.ok(scripts.includes('screens/class-page.js'));
    assert.ok(scripts.includes('parts/class-outline.js'));
    const others = ['class-grade', 'class-work', 'class-syllabus', 'class-materials', 'class-settings'].map((p) => `parts/${p}.js`);
    for (const name of [...others, 'screens/today.js', 'parts/worklist.js']) assert.ok(!scripts.includes(name), `${name} was loaded`);
  });

  test('the header shows the Grade section’s rounding and follows a new instructor pick at once', async () => {
    const { grade } = await server.json(`/api/grades?course_id=${BIO}`);
    const page = await open(BIO, 'settings');
    assert.equal(await page.locator('.class-head__grade').textContent(), `Current grade ${grade.overall}${grade.letter}`);

    const math = await open(MATH, 'settings');
    const meta = math.locator('.class-head__meta');
    assert.equal(await meta.textContent(), 'MATH-221-03 · Fall 2026 · Priya Raman');
    await math.getByLabel('Who teaches it').selectOption('Thomas Becker');
    await math.getByRole('button', { name: 'Save instructor' }).click();
    await math.waitForFunction(() => document.querySelector('.class-head__meta')?.textContent === 'MATH-221-03 · Fall 2026 · Thomas Becker');
    await server.send('PUT', `/api/classes/${MATH}/instructor-setting`, { name: null });
  });

  test('a refusal is a sentence, never a status code', async () => {
    const page = await open(MATH, 'settings');
    await page.route('**/instructor-setting', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ detail: [{ loc: ['body', 'name'], msg: 'Input should be a valid string', type: 'string_type' }] }) })
      : route.continue()));
    await page.getByLabel('Who teaches it').selectOption('Thomas Becker');
    await page.getByRole('button', { name: 'Save instructor' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.textContent(), 'Not saved — That wasn’t accepted (name): input should be a valid string.');
  });

  test('Missing says when I marked a missing row done', async () => {
    const lab = 3301105; // Lab 5, missing in Canvas
    await server.send('POST', '/api/marks', { assignment_id: lab, complete: true });
    const row = (await server.json(`/api/assignments?course_id=${BIO}`)).assignments.find((r) => r.id === lab);
    const page = await open(BIO);
    const item = page.locator('[data-role=missing] li').filter({ hasText: 'Lab 5' });
    await item.locator('.yours').waitFor();
    assert.equal(await item.locator('.yours').textContent(), `you marked it done ${row.marked_done_display}`);
    await server.send('POST', '/api/marks', { assignment_id: lab, complete: false });
  });

  test('Work shows every open row of the class, those handed in on paper included', async () => {
    for (const id of [BIO, MATH]) {
      const open_ = (await server.json('/api/assignments')).assignments.filter((r) => r.course_id === id && r.state !== 'done');
      assert.ok(open_.some((r) => r.tag === 'offline'), `${id} has work handed in on paper`);
      const page = await open(id, 'work');
      const shown = await page.locator('[data-row]').evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
      assert.deepEqual(shown.sort(), open_.map((r) => r.id).sort());
      await page.context().close();
    }
  });

  test('the focus returns to the row after its due date is saved', async () => {
    const page = await open(BIO, 'work');
    const target = (await server.json(`/api/assignments?course_id=${BIO}`)).assignments.find((r) => r.state === 'upcoming' || r.state === 'overdue');
    const row = page.locator(`[data-row][data-id="${target.id}"]`);
    await row.getByRole('button', { name: `More for ${target.title}` }).click();
    await page.getByRole('button', { name: 'Set my due date' }).click();
    await row.getByLabel('My due date').fill('2031-03-03T10:00');
    await row.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction((id) => document.activeElement?.matches(`[data-row][data-id="${id}"]`), target.id);
    await server.send('POST', '/api/overrides/due', { assignment_id: target.id, due_at: null });
  });

  test('materials: two files report both, a success clears an old error, reading follows sending, Cancel has the focus', async () => {
    const page = await open(ENGL, 'materials');
    const errors = watchErrors(page);
    await page.locator('#material-file').setInputFiles({ name: 'slides.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') });
    await page.getByText(/^slides\.docx wasn’t added/).waitFor();
    await page.locator('#material-file').setInputFiles([
      { name: 'notes-a.txt', mimeType: 'text/plain', buffer: Buffer.from('Thesis statements.\n') },
      { name: 'notes-b.md', mimeType: 'text/markdown', buffer: Buffer.from('# Sources\n') },
    ]);
    await page.getByText('Added notes-a.txt and notes-b.md.').waitFor();
    assert.equal(await page.getByText(/^slides\.docx wasn’t added/).count(), 0);

    // Every byte sent, the server still reading: the line says so rather than sitting at 100%.
    await page.evaluate(() => {
      /** @type {any} */ (window).seen = [];
      new MutationObserver(() => {
        const words = document.querySelector('[data-role=percent]')?.textContent;
        if (words) /** @type {any} */ (window).seen.push(words);
      }).observe(document.getElementById('class-section'), { subtree: true, childList: true, characterData: true });
    });
    await page.locator('#material-file').setInputFiles({ name: 'notes-c.txt', mimeType: 'text/plain', buffer: Buffer.from('Cells. '.repeat(300000)) });
    await page.getByText('Added notes-c.txt.').waitFor();
    const seen = await page.evaluate(() => /** @type {any} */ (window).seen);
    assert.equal(seen.at(-1), 'Reading the file…', seen.join(' | '));

    await page.getByRole('button', { name: 'Delete notes-a.txt' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('[data-role=material]').count(), 3);
    assert.deepEqual(errors, []);
  });
});

describe('the class page on a phone', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  test('at 390 px the projection’s labels are at least 12 px', async () => {
    const page = await newPage(browser, { viewport: { width: 390, height: 844 } });
    await page.goto(`${server.url}/classes/${MATH}`);
    await page.locator('[data-role=projection] svg').waitFor();
    const sizes = await page.locator('.projection text').evaluateAll((els) => els
      .filter((el) => getComputedStyle(el).display !== 'none')
      .map((el) => parseFloat(getComputedStyle(el).fontSize) * el.ownerSVGElement.getScreenCTM().a));
    assert.ok(sizes.length >= 4, `${sizes.length} labels shown`);
    for (const px of sizes) assert.ok(px >= 12, `a label drawn at ${px.toFixed(1)} px`);
  });
});
