// Today as a plan: the server's dates in the student's zone, what is next with its countdown,
// undoing a mark, filters that say what they hide, the calendar file (read back by Python's
// icalendar), and a list that starts on the first screen of a small or zoomed window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, watchErrors } from './harness.js';

// Debian's python3 is the one with python3-icalendar (scripts/install-deps installs both).
const PYTHON = process.env.TW_PYTHON ?? '/usr/bin/python3';

/** One list row as GET /api/assignments writes it, with only what a case needs set. */
function row(id, fields) {
  return {
    id, course_id: 41022, user_id: 1, title: `Work ${id}`, course: 'ENGL 110: College Writing II', due_at: null, canvas_due_at: null,
    due_override: null, due_conflict: false, due_display: 'No due date', due_time_display: '', due_local_date: null, points: 10,
    html_url: `https://northbrook.instructure.com/courses/41022/assignments/${id}`, manual: false, tag: 'unsubmitted', state: 'undated',
    seconds_until_due: null, countdown: null, canvas_due_display: null, canvas_due_time_display: null, canvas_due_earlier: null,
    marked_done_at: null, marked_done_display: null, ...fields,
  };
}

/** Serves this answer for the page's list read. */
async function serveList(page, assignments, today = '2026-12-18') {
  await page.route('**/api/assignments', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ connected: true, source: 'fixtures', today, assignments }),
  }));
}

const soon = [
  row(11, { title: 'Quiz tonight', due_display: 'Dec 18', due_time_display: '11:59 PM', due_local_date: '2026-12-18', state: 'upcoming', seconds_until_due: 25200, countdown: 'in 7 h' }),
  row(12, { title: 'Reading check', course: 'BIO 201: Cell Biology', course_id: 41021, due_display: 'Dec 18', due_time_display: '5:00 PM', due_local_date: '2026-12-18', state: 'upcoming', seconds_until_due: 1500, countdown: 'in 25 min' }),
  row(13, { title: 'Essay draft', due_display: 'Dec 20', due_time_display: '11:59 PM', due_local_date: '2026-12-20', state: 'upcoming', seconds_until_due: 200000, countdown: 'in 2 days' }),
  row(14, { title: 'Late lab', due_display: 'Dec 10', due_time_display: '11:59 PM', due_local_date: '2026-12-10', state: 'overdue', urgency_rank: 0 }),
  row(15, { title: 'Same minute, later in the list', due_display: 'Dec 18', due_time_display: '5:00 PM', due_local_date: '2026-12-18', state: 'upcoming', seconds_until_due: 1500, countdown: 'in 25 min' }),
];

describe('Today in the student’s zone', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch({ TIMEZONE: 'America/Chicago' })); });
  after(() => shutdown(browser, server));

  test('a date of my own shows Canvas’s date in my zone and says which is earlier', async () => {
    // Canvas has the essay due at 05:59 UTC on Dec 19: 11:59 PM on Friday Dec 18 in Chicago.
    const id = 3302204;
    const page = await newPage(browser);
    const errors = watchErrors(page);
    for (const [mine, words] of [
      ['2030-01-15T09:30:00-06:00', 'Canvas has it earlier: Dec 18, 11:59 PM. Your date is later than Canvas’s.'],
      ['2026-12-17T12:00:00-06:00', 'Canvas has it later: Dec 18, 11:59 PM. Your date is earlier than Canvas’s.'],
    ]) {
      await server.send('POST', '/api/overrides/due', { assignment_id: id, due_at: mine });
      await page.goto(`${server.url}/`);
      const warn = page.locator(`[data-row][data-id="${id}"] [data-role=conflict]`);
      await warn.waitFor();
      assert.equal(await warn.textContent(), `!${words}`);
    }
    const answer = (await server.json('/api/assignments')).assignments.find((r) => r.id === id);
    assert.deepEqual([answer.canvas_due_display, answer.canvas_due_time_display, answer.canvas_due_earlier], ['Dec 18', '11:59 PM', false]);
    await server.send('POST', '/api/overrides/due', { assignment_id: id, due_at: null });
    assert.deepEqual(errors, []);
  });

  test('the calendar file holds every open dated row at its instant, in the student’s zone by name', async () => {
    const api = await server.json('/api/assignments');
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=worklist]').waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Add to calendar' }).click()]);
    assert.equal(download.suggestedFilename(), 'tallyworth-work.ics');
    const file = join(await download.path());
    const read = JSON.parse(execFileSync(PYTHON, [join(import.meta.dirname, 'read_ics.py'), file], { encoding: 'utf8' }));

    const open = api.assignments.filter((r) => (r.state === 'upcoming' || r.state === 'overdue') && r.due_at);
    assert.ok(open.length > 5);
    const utc = (text) => new Date(text).toISOString().replace(/\.\d{3}Z$/, 'Z');
    assert.deepEqual(read.events.map((e) => e.uid).sort(), open.map((r) => `assignment-${r.id}@tallyworth`).sort());
    for (const r of open) {
      const e = read.events.find((x) => x.uid === `assignment-${r.id}@tallyworth`);
      assert.equal(e.start_utc, utc(r.due_at), r.title);
      assert.equal(e.tzid, 'America/Chicago');
      assert.equal(e.summary, `${r.title} (${r.course})`);
      assert.equal(e.url, r.html_url);
      assert.ok(e.has_stamp);
    }
    assert.deepEqual(read.zones, ['America/Chicago']);
    // The essay due Friday 11:59 PM in Chicago (never handed in, so open whatever the date).
    const essay = read.events.find((e) => e.uid === 'assignment-3302204@tallyworth');
    assert.equal(essay.start_utc, '2026-12-19T05:59:00Z');

    const res = await fetch(`${server.url}/api/calendar.ics`);
    assert.equal(res.headers.get('content-type'), 'text/calendar; charset=utf-8');
    assert.equal(res.headers.get('content-disposition'), 'attachment; filename="tallyworth-work.ics"');
  });
});

describe('Today: what next, marks, filters', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  test('Next names the open row due soonest; rows due within two days show their countdown', async () => {
    const page = await newPage(browser);
    await serveList(page, soon);
    await page.goto(`${server.url}/`);
    const next = page.locator('[data-role=next]');
    await next.waitFor();
    // The smallest countdown; of two equal ones, the first in the list.
    assert.equal(await next.textContent(), 'NextReading checkBIO 201Dec 18, 5:00 PMin 25 min');
    const countdown = (id) => page.locator(`[data-row][data-id="${id}"] [data-role=countdown]`);
    assert.equal(await countdown(11).textContent(), 'in 7 h');
    assert.equal(await countdown(12).textContent(), 'in 25 min');
    assert.equal(await countdown(13).count(), 0, 'two days or more: no countdown');
    assert.equal(await countdown(14).count(), 0, 'overdue: no countdown');
    // What the overdue order weighs, in words.
    const why = page.locator('[data-group=overdue] .why');
    assert.equal(await why.count(), 0, 'a single overdue row needs no order');
  });

  test('Why this order says what the overdue rank weighs', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    await page.getByText('Why this order').click();
    assert.match(await page.locator('[data-group=overdue] .why p').textContent(),
      /^Overdue work is ordered by how soon Canvas stops taking it .* then by the weight of its grade category, then whether its class takes a late penalty, and then the longest overdue first\.$/);
  });

  test('a done mark can be undone from the note or with u, and my mark shows as mine in Done, latest first', async () => {
    const api = await server.json('/api/assignments');
    const target = api.assignments.find((r) => r.state === 'upcoming' && !r.manual);
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=worklist]').waitFor();

    await page.getByRole('checkbox', { name: `Done: ${target.title}` }).click();
    const undo = page.locator('[data-role=undo]');
    await undo.waitFor();
    assert.equal(await undo.textContent(), `Marked done: ${target.title} · Undou`);
    const back = page.waitForRequest((r) => r.url().endsWith('/api/marks') && r.postDataJSON().complete === false);
    await undo.getByRole('button', { name: 'Undo' }).click();
    assert.deepEqual((await back).postDataJSON(), { assignment_id: target.id, complete: false });
    await page.waitForFunction((id) => document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), target.id);
    assert.equal(await undo.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-row]')?.getAttribute('data-id')), String(target.id));

    // By keyboard: x marks, u takes it back.
    await page.keyboard.press('x');
    await undo.waitFor();
    const keyBack = page.waitForRequest((r) => r.url().endsWith('/api/marks') && r.postDataJSON().complete === false);
    await page.keyboard.press('u');
    await keyBack;
    await page.waitForFunction((id) => document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), target.id);

    // A mark left in place: the row sits in Done with "yours" and the day it was marked.
    await page.getByRole('checkbox', { name: `Done: ${target.title}` }).click();
    await page.waitForFunction((id) => !document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), target.id);
    const marked = (await server.json('/api/assignments')).assignments.find((r) => r.id === target.id);
    assert.match(marked.marked_done_at, /^\d{4}-\d\d-\d\dT/);
    await page.getByRole('button', { name: /^Done/ }).click();
    const row = page.locator(`[data-group=done] [data-row][data-id="${target.id}"]`);
    assert.equal(await row.locator('.yours').textContent(), `you marked it done ${marked.marked_done_display}`);
    // A row done by Canvas alone carries no such marker.
    const canvasDone = api.assignments.find((r) => r.state === 'done');
    assert.equal(await page.locator(`[data-group=done] [data-row][data-id="${canvasDone.id}"] .yours`).count(), 0);
    // Done lists the latest due date first.
    const days = await page.locator('[data-group=done] [data-row]').evaluateAll((els) => els.map((e) => e.dataset.id));
    const dueOf = new Map(api.assignments.map((r) => [String(r.id), r.due_local_date ?? '']));
    const dated = days.map((id) => dueOf.get(id)).filter(Boolean);
    assert.deepEqual(dated, [...dated].sort().reverse());
    await server.send('POST', '/api/marks', { assignment_id: target.id, complete: false });
  });

  test('filters say how many rows they show of how many, and never claim there is nothing to do', async () => {
    const page = await newPage(browser);
    await serveList(page, [...soon, row(16, { title: 'Old quiz', state: 'done', due_local_date: '2026-12-01', due_display: 'Dec 1' })]);
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=worklist]').waitFor();
    assert.equal(await page.locator('[data-role=filtered]').count(), 0);

    await page.getByLabel('Filter by title or class').fill('bio 201');
    const filtered = page.locator('[data-role=filtered]');
    await filtered.waitFor();
    // The class name matches as well as the title: one BIO row of the five open ones.
    assert.equal(await filtered.textContent(), 'Filtered: 1 of 5 · Clear filters');
    await page.getByLabel('Show done').check();
    await page.waitForFunction(() => document.querySelector('[data-role=filtered]')?.textContent === 'Filtered: 1 of 6 · Clear filters');

    await page.getByLabel('Filter by title or class').fill('old quiz');
    await page.waitForFunction(() => document.querySelector('[data-role=filtered]')?.textContent === 'Filtered: 1 of 6 · Clear filters');
    assert.equal(await page.locator('[data-role=nothing-matches]').textContent(), 'Nothing open matches these filters.');
    assert.equal(await page.getByText('Nothing left to do').count(), 0);
    await page.getByLabel('Show done').uncheck();
    await page.waitForFunction(() => document.querySelector('[data-role=filtered]')?.textContent === 'Filtered: 0 of 5 · Clear filters');
    assert.equal(await page.getByText('Nothing left to do').count(), 0);

    await filtered.getByRole('button', { name: 'Clear filters' }).click();
    await page.waitForFunction(() => !document.querySelector('[data-role=filtered]'));
    assert.equal(await page.locator('[data-row]').count(), 5);
  });

  test('the demo badge shows with the list, and nothing the page asks for is missing', async () => {
    const page = await newPage(browser);
    const missing = [];
    page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=worklist]').waitFor();
    assert.ok(await page.locator('[data-role=source-badge]').isVisible(), 'the badge is there when the list is');
    assert.equal(await page.locator('[data-role=source-badge]').textContent(), 'Demo account');
    await settled(page);
    assert.deepEqual(missing, []);
    // Asked for by browsers and the desktop window whatever the page names.
    const icon = await fetch(`${server.url}/favicon.ico`);
    assert.deepEqual([icon.status, icon.headers.get('content-type')], [200, 'image/svg+xml']);
  });
});

describe('Today on a small or zoomed window', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch({ TIMEZONE: 'America/Chicago' })); });
  after(() => shutdown(browser, server));

  const onFirstScreen = (page, selector) => page.locator(selector).first().evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });

  test('on a 1366×657 window what is due next is on the first screen', async () => {
    const page = await newPage(browser, { viewport: { width: 1366, height: 657 } });
    await serveList(page, soon);
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=next]').waitFor();
    // Measured once every answer has arrived, so nothing drawn later can push the line down.
    await page.waitForLoadState('networkidle');
    assert.ok(await onFirstScreen(page, '[data-role=next]'));
    assert.match(await page.locator('[data-role=next]').textContent(), /Reading check/);
  });

  test('at 200% zoom the first row of the list is on the first screen', async () => {
    // 200% of a 1280×850 window: half as many CSS pixels each way, each drawn twice as large.
    const context = await browser.newContext({ viewport: { width: 640, height: 425 }, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(`${server.url}/`);
    await page.locator('[data-row]').first().waitFor();
    await page.waitForLoadState('networkidle');
    assert.ok(await onFirstScreen(page, '[data-row] .row__title'));
    await context.close();
  });
});
