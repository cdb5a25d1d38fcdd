// Today: the work list on the demo account, its actions round-tripping through the API and
// surviving a reload, keyboard-only use, and its failure states.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, newPage, settled, shutdown, watchErrors } from './harness.js';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const addDays = (key, n) => new Date(Date.parse(`${key}T00:00:00Z`) + n * 86400000).toISOString().slice(0, 10);

/** The group a row belongs in, from the answer's own fields and `today`. */
function groupOf(r, today) {
  if (r.state === 'done') return 'done';
  if (r.state === 'overdue') return 'overdue';
  if (r.state === 'undated' || !r.due_local_date) return 'undated';
  if (r.due_local_date <= today) return 'today';
  return r.due_local_date <= addDays(today, 7) ? 'week' : 'later';
}

const groupOfRow = (page, id) => page.locator(`[data-row][data-id="${id}"]`).evaluate((el) => el.closest('[data-group]')?.getAttribute('data-group') ?? null);

describe('Today on the demo account', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch()); });
  after(() => shutdown(browser, server));

  const open = async (path = '/') => {
    const page = await newPage(browser);
    await page.goto(`${server.url}${path}`);
    await page.locator('[data-role=worklist]').waitFor();
    return page;
  };

  test('the list holds every open assignment in its group, overdue work in rank order', async () => {
    const api = await server.json('/api/assignments');
    const page = await newPage(browser);
    const errors = watchErrors(page);
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=worklist]').waitFor();
    const [y, m, d] = api.today.split('-').map(Number);
    assert.match(await page.locator('[data-role=today]').textContent(), new RegExp(`${MONTHS[m - 1]} ${d}, ${y}$`));
    assert.ok(await page.locator('[data-role=demo-note]').isVisible());

    const open = api.assignments.filter((r) => r.state !== 'done');
    for (const r of open) assert.equal(await groupOfRow(page, r.id), groupOf(r, api.today), r.title);
    const headings = await page.locator('.group__title').allTextContents();
    const order = ['Overdue', 'Today', 'Next 7 days', 'Later', 'No due date'].filter((t) => headings.some((x) => x.startsWith(t)));
    assert.deepEqual(headings.filter((x) => !x.startsWith('Done')).map((x) => x.replace(/\d+$/, '')), order);

    const overdue = open.filter((r) => r.state === 'overdue').sort((a, b) => a.urgency_rank - b.urgency_rank);
    const shown = await page.locator('[data-group=overdue] [data-row]').evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
    assert.deepEqual(shown, overdue.map((r) => r.id));

    // Done work is counted but folded away until asked for.
    const done = api.assignments.filter((r) => r.state === 'done');
    if (done.length) {
      const toggle = page.getByRole('button', { name: /^Done/ });
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.locator('[data-group=done] [data-row]').count(), 0);
      assert.match(await toggle.textContent(), new RegExp(`${done.length}$`));
    }

    // One row in full: its class, due text, tag in words and points.
    const r = open.find((x) => x.course && x.points != null && x.due_local_date) ?? open[0];
    const row = page.locator(`[data-row][data-id="${r.id}"]`);
    const text = await row.textContent();
    for (const part of [r.title, r.due_display, `${r.points} pt`]) assert.ok(text.includes(part), part);
    assert.ok(await row.locator('.badge').count() === 1);
    if (r.course) assert.equal(await row.locator('.chip').getAttribute('aria-label'), `Class: ${r.course}`);
    const staked = overdue.find((x) => x.impact != null);
    if (staked) assert.match(await page.locator(`[data-row][data-id="${staked.id}"] .row__stake`).textContent(), /^At stake: up to [\d.]+% of the final grade in /);
    assert.deepEqual(errors, []);
  });

  test('marking done and back round-trips through the API and survives a reload', async () => {
    const api = await server.json('/api/assignments');
    const target = api.assignments.find((r) => r.state !== 'done');
    const page = await open();
    const box = page.getByRole('checkbox', { name: `Done: ${target.title}` });
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/marks') && r.method() === 'POST');
    // A click, not check(): the row leaves for the folded Done group once the server agrees.
    await box.click();
    assert.deepEqual((await sent).postDataJSON(), { assignment_id: target.id, complete: true });
    await page.waitForFunction((id) => !document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), target.id);

    await page.reload();
    await page.locator('[data-role=worklist]').waitFor();
    await page.getByRole('button', { name: /^Done/ }).click();
    assert.equal(await groupOfRow(page, target.id), 'done');
    assert.ok(await box.isChecked());

    await box.click();
    await page.waitForFunction((id) => document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), target.id);
    await page.reload();
    await page.locator('[data-role=worklist]').waitFor();
    assert.equal(await groupOfRow(page, target.id), groupOf(target, api.today));
    assert.equal((await server.json('/api/assignments')).assignments.find((r) => r.id === target.id).state, target.state);
  });

  test('a mark the server refuses is rolled back with the reason', async () => {
    const api = await server.json('/api/assignments');
    const target = api.assignments.find((r) => r.state !== 'done');
    const page = await open();
    await page.route('**/api/marks', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' }));
    const box = page.getByRole('checkbox', { name: `Done: ${target.title}` });
    await box.click();
    const note = page.locator(`[data-row][data-id="${target.id}"] .row__note`);
    await note.waitFor();
    assert.equal(await note.textContent(), 'Couldn’t save that mark — Something went wrong inside the app. Try again in a moment. It’s back as it was.');
    assert.equal(await box.isChecked(), false);
    assert.equal(await groupOfRow(page, target.id), groupOf(target, api.today));
  });

  test('my own due date is set, shown as mine with Canvas’s date beside it, and cleared', async () => {
    const api = await server.json('/api/assignments');
    const target = api.assignments.find((r) => r.state !== 'done' && r.canvas_due_at && !r.manual);
    const page = await open();
    const row = page.locator(`[data-row][data-id="${target.id}"]`);
    await row.getByRole('button', { name: `More for ${target.title}` }).click();
    await page.getByRole('button', { name: 'Set my due date' }).click();
    const input = row.getByLabel('My due date');
    assert.ok(await input.evaluate((el) => el === document.activeElement), 'the date field takes the focus');
    await input.fill('2030-01-15T09:30');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/overrides/due'));
    await row.getByRole('button', { name: 'Save' }).click();
    assert.equal((await saved).request().postDataJSON().due_at, '2030-01-15T09:30:00+00:00');
    await page.waitForFunction((id) => document.querySelector(`[data-row][data-id="${id}"] .yours`), target.id);

    const check = async () => {
      const text = await row.textContent();
      assert.ok(text.includes('Jan 15, 9:30 AM'), text);
      assert.ok(text.includes('your date'));
      assert.match(await row.locator('.row__warn').textContent(), /^!Canvas has it earlier: \w{3} \d+, \d+:\d\d [AP]M\. Your date is later than Canvas’s\.$/);
      assert.equal(await groupOfRow(page, target.id), 'later');
    };
    await check();
    await page.reload();
    await page.locator('[data-role=worklist]').waitFor();
    await check();

    await row.getByRole('button', { name: `More for ${target.title}` }).click();
    const cleared = page.waitForResponse((r) => r.url().endsWith('/api/overrides/due'));
    await page.getByRole('button', { name: 'Clear my due date' }).click();
    assert.equal((await cleared).request().postDataJSON().due_at, null);
    await page.waitForFunction((id) => !document.querySelector(`[data-row][data-id="${id}"] .yours`), target.id);
    assert.equal(await row.locator('.row__warn').count(), 0);
  });

  test('filters live in the address, so a reload keeps them', async () => {
    const page = await open();
    await page.getByLabel('Filter by title or class').fill('lab');
    await page.waitForURL(/\?q=lab$/);
    const titles = await page.locator('[data-row]').allTextContents();
    assert.ok(titles.length > 0);
    for (const t of titles) assert.match(t, /lab/i);

    const chip = page.locator('[data-action=filter-class]').first();
    const id = await chip.getAttribute('data-id');
    await chip.click();
    await page.waitForURL(new RegExp(`class=${id}`));
    await page.getByLabel('Show done').check();
    await page.waitForURL(/done=1/);

    await page.reload();
    await page.locator('[data-role=worklist]').waitFor();
    assert.equal(await page.getByLabel('Filter by title or class').inputValue(), 'lab');
    assert.equal(await page.locator(`[data-action=filter-class][data-id="${id}"]`).getAttribute('aria-pressed'), 'true');
    assert.ok(await page.getByLabel('Show done').isChecked());
    const api = await server.json('/api/assignments');
    const ids = await page.locator('[data-row]').evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
    for (const rid of ids) assert.equal(api.assignments.find((r) => r.id === rid).course_id, Number(id));
  });

  test('the list works from the keyboard alone', async () => {
    const page = await open();
    const focused = () => page.evaluate(() => document.activeElement?.closest('[data-row]')?.getAttribute('data-id') ?? document.activeElement?.id ?? null);
    const rows = await page.locator('[data-row]').evaluateAll((els) => els.map((e) => e.dataset.id));
    await page.keyboard.press('j');
    assert.equal(await focused(), rows[0]);
    await page.keyboard.press('j');
    assert.equal(await focused(), rows[1]);
    await page.keyboard.press('k');
    assert.equal(await focused(), rows[0]);
    // A visible focus ring on the row.
    assert.notEqual(await page.locator(`[data-row][data-id="${rows[0]}"]`).evaluate((el) => getComputedStyle(el).outlineStyle), 'none');

    // x marks the row; once the list is read again the row has left, and the focus is still in the list.
    const marked = page.waitForResponse((r) => r.url().endsWith('/api/marks'));
    await page.keyboard.press('x');
    assert.equal((await marked).request().postDataJSON().complete, true);
    await page.waitForFunction((id) => !document.querySelector(`[data-group]:not([data-group=done]) [data-row][data-id="${id}"]`), rows[0]);
    await page.waitForFunction(() => document.activeElement?.closest('[data-row]'));

    // m opens the row's actions; a due date can be set and dismissed without the mouse.
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Set my due date');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'datetime-local');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.due-form') && document.activeElement?.hasAttribute('data-row'));

    // / jumps to the filter, Escape returns to the list.
    await page.keyboard.press('/');
    assert.equal(await focused(), 'filter-q');
    await page.keyboard.type('zz-no-such-thing');
    await page.getByText('Nothing open matches these filters.').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.locator('[data-row]').first().waitFor();

    // Undo the mark made above, by keyboard too.
    await page.keyboard.press('j');
    await page.getByLabel('Show done').check();
    const box = page.locator(`[data-group=done] [data-row][data-id="${rows[0]}"] .row__check`);
    await box.focus();
    const unmarked = page.waitForResponse((r) => r.url().endsWith('/api/marks'));
    await page.keyboard.press('Space');
    assert.equal((await unmarked).request().postDataJSON().complete, false);
  });

  test('the list tells a student with no open work so', async () => {
    const page = await newPage(browser);
    await page.route('**/api/assignments', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ connected: true, source: 'live', today: '2026-12-15', assignments: [] }),
    }));
    await page.goto(`${server.url}/`);
    await page.locator('[data-role=nothing-due]').waitFor();
    assert.equal(await page.locator('[data-role=nothing-due]').textContent(), 'No assignments yet. Enjoy the quiet.');
    assert.equal(await page.locator('.filters').count(), 0);
  });

  test('a failed read is said in words, and Try again reads again', async () => {
    const page = await newPage(browser);
    let calls = 0;
    await page.route('**/api/assignments', (route) => {
      calls += 1;
      return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ detail: 'The store is locked.' }) });
    });
    await page.goto(`${server.url}/`);
    const failure = page.locator('[data-role=failure]');
    await failure.waitFor();
    assert.equal(await failure.locator('p').textContent(), 'Your work couldn’t be loaded. The store is locked.');
    await page.unroute('**/api/assignments');
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('[data-role=worklist]').waitFor();
    assert.equal(calls, 1);
  });
});

describe('Today in the student’s own zone', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch({ TIMEZONE: 'America/Chicago' })); });
  after(() => shutdown(browser, server));

  test('a typed due date is the student’s wall time, sent with their offset', async () => {
    const api = await server.json('/api/assignments');
    const target = api.assignments.find((r) => r.state !== 'done' && r.canvas_due_at && !r.manual);
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    const row = page.locator(`[data-row][data-id="${target.id}"]`);
    await row.getByRole('button', { name: `More for ${target.title}` }).click();
    await page.getByRole('button', { name: 'Set my due date' }).click();
    await row.getByLabel('My due date').fill('2030-07-15T21:30');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/overrides/due'));
    await row.getByRole('button', { name: 'Save' }).click();
    assert.equal((await saved).request().postDataJSON().due_at, '2030-07-15T21:30:00-05:00');
    await page.waitForFunction((id) => document.querySelector(`[data-row][data-id="${id}"] .yours`), target.id);
    assert.ok((await row.textContent()).includes('Jul 15, 9:30 PM'));
    await server.send('POST', '/api/overrides/due', { assignment_id: target.id, due_at: null });

    // Winter and summer offsets, a half-hour zone, and the hour the clocks skip in spring.
    const cases = await page.evaluate(async () => {
      const { zonedInstant } = await import('/static/js/parts/format.js');
      return [
        zonedInstant('2030-01-15T09:30', 'America/Chicago'),
        zonedInstant('2030-07-01T00:00', 'Europe/Berlin'),
        zonedInstant('2030-01-15T09:30', 'Asia/Kolkata'),
        zonedInstant('2030-01-15T09:30', 'UTC'),
        zonedInstant('2030-03-10T02:30', 'America/Chicago'),
        zonedInstant('not a time', 'America/Chicago'),
      ];
    });
    assert.deepEqual(cases, [
      '2030-01-15T09:30:00-06:00', '2030-07-01T00:00:00+02:00', '2030-01-15T09:30:00+05:30',
      '2030-01-15T09:30:00+00:00', '2030-03-10T02:30:00-06:00', 'not a time',
    ]);
  });
});

describe('Today with Canvas not connected', () => {
  let server;
  let browser;
  before(async () => { ({ server, browser } = await launch({ CANVAS_SOURCE: 'live' })); });
  after(() => shutdown(browser, server));

  test('says so and leads to Connect', async () => {
    const page = await newPage(browser);
    await page.goto(`${server.url}/`);
    const state = page.locator('[data-role=not-connected]');
    await state.waitFor();
    assert.match(await state.textContent(), /^Canvas isn’t connected\.Connect your school’s Canvas to see your work\. Connect Canvas$/);
    await state.getByRole('link', { name: 'Connect Canvas' }).click();
    await page.getByRole('heading', { level: 1, name: 'Connect Canvas' }).waitFor();
    await settled(page);
  });
});
