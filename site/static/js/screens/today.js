// Today: the work list, with filters kept in the address so a reload keeps them.
import * as api from '../api.js';
import { h, isTyping, replaceKeepingFocus } from '../render.js';
import { courseSlot, isoDay, weekday } from '../parts/format.js';
import { courseChip, shortCourse } from '../parts/course.js';
import { WorkList, groupRows, nextRow } from '../parts/worklist.js';
import { demoNote, failure, loading, notConnected } from '../parts/states.js';

export const title = 'Today';

export const keys = [
  ['j / k', 'Next / previous assignment'],
  ['x', 'Mark the assignment done or not done'],
  ['u', 'Undo the last “done”'],
  ['m', 'Open the assignment’s actions'],
  ['o', 'Open the assignment’s project'],
  ['Enter', 'Open the assignment in Canvas'],
  ['/', 'Filter the list'],
  ['Esc', 'Close what is open; leave the filter'],
];

/** @param {URLSearchParams} query */
function readFilters(query) {
  return {
    classes: new Set(query.getAll('class').map(Number).filter(Number.isFinite)),
    q: query.get('q') ?? '',
    done: query.get('done') === '1',
  };
}

/** Writes the filters into the address without a new history entry. */
function writeFilters(f) {
  const q = new URLSearchParams();
  for (const id of f.classes) q.append('class', String(id));
  if (f.q) q.set('q', f.q);
  if (f.done) q.set('done', '1');
  const search = q.toString();
  window.history.replaceState(window.history.state, '', `${window.location.pathname}${search ? `?${search}` : ''}`);
}

/**
 * @param {HTMLElement} root
 * @param {{ query: URLSearchParams }} params
 */
export function mount(root, params) {
  const abort = new AbortController();
  const signal = abort.signal;
  /** @type {{ status: 'loading' | 'ready' | 'error', data: any, error: string, connection: any, filters: ReturnType<typeof readFilters> }} */
  const state = { status: 'loading', data: null, error: '', connection: null, filters: readFilters(params.query) };
  const list = new WorkList({ render, reload: () => load(true), signal });
  let rendered = false;

  async function load(quiet = false) {
    if (!quiet) { state.status = 'loading'; render(); }
    try {
      // The server names this read in the page's own answer, so the browser has started it already.
      const data = await api.assignments({ signal });
      // The top bar's badge shows with the list rather than after it.
      document.dispatchEvent(new CustomEvent('tw:source', { detail: data.source }));
      state.data = data;
      state.status = 'ready';
      if (!data.connected) state.connection = await api.connection().catch(() => null);
      list.loadPenalties(data.assignments ?? []);
    } catch (err) {
      if (signal.aborted) return;
      if (!quiet || !state.data) { state.status = 'error'; state.error = api.reasonText(err); }
    }
    if (!signal.aborted) render();
  }

  function classesOf(rows) {
    /** @type {Map<number, string>} */
    const seen = new Map();
    for (const r of rows) if (r.course_id != null && r.course && !seen.has(r.course_id)) seen.set(r.course_id, r.course);
    // A plain comparison: the first localeCompare of a page loads the collator, a cost the first
    // paint of the list need not pay for names like "BIO 201".
    return [...seen].sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  }

  function filtered(rows) {
    const f = state.filters;
    const needle = f.q.trim().toLowerCase();
    return rows.filter((r) => (f.classes.size === 0 || f.classes.has(r.course_id))
      && (!needle || `${r.title} ${r.course ?? ''}`.toLowerCase().includes(needle)));
  }

  function filtersView(rows) {
    const f = state.filters;
    return h('div', { className: 'filters', role: 'search', 'aria-label': 'Filter the work list' },
      h('div', { className: 'filters__text' },
        h('label', { htmlFor: 'filter-q', className: 'visually-hidden' }, 'Filter by title or class'),
        h('input', {
          type: 'search', id: 'filter-q', className: 'input', placeholder: 'Filter by title or class', value: f.q,
          autocomplete: 'off', 'data-action': 'filter-text', 'data-focus': 'filter-q', 'aria-keyshortcuts': '/',
        }),
        h('kbd', { className: 'filters__key', 'aria-hidden': 'true' }, '/')),
      h('div', { className: 'filters__chips', role: 'group', 'aria-label': 'Classes' },
        classesOf(rows).map(([id, name]) => h('button', {
          type: 'button', className: `chip chip--toggle chip--c${courseSlot(id)}`, 'data-action': 'filter-class', 'data-id': id,
          'data-focus': `filter-class-${id}`, 'aria-pressed': String(f.classes.has(id)), title: name,
        }, shortCourse(name)))),
      h('label', { className: 'check' },
        h('input', { type: 'checkbox', checked: f.done, 'data-action': 'filter-done', 'data-focus': 'filter-done' }),
        'Show done'));
  }

  function summary(rows, today) {
    const g = groupRows(rows, today);
    const bits = [];
    if (g.overdue.length) bits.push(`${g.overdue.length} overdue`);
    if (g.today.length) bits.push(`${g.today.length} due today`);
    if (g.week.length) bits.push(`${g.week.length} in the next 7 days`);
    return bits.length ? bits.join(' · ') : 'Nothing overdue or due this week.';
  }

  /** The rows the list draws: the open ones, and the done ones when they are shown. */
  const listed = (/** @type {any[]} */ rows) => rows.filter((r) => r.state !== 'done' || state.filters.done);

  /** "Next": the open row due soonest, with its class, due text and countdown. */
  function nextView(/** @type {any[]} */ rows) {
    const r = nextRow(rows);
    if (!r) return null;
    return h('p', { className: 'next', 'data-role': 'next' },
      h('span', { className: 'next__label' }, 'Next'),
      r.html_url ? h('a', { href: r.html_url, target: '_blank', rel: 'noopener', className: 'next__title' }, r.title) : h('span', { className: 'next__title' }, r.title),
      r.course ? courseChip(r.course_id ?? null, r.course, 'next-class') : null,
      h('span', { className: 'next__due' }, `${r.due_display}${r.due_time_display ? `, ${r.due_time_display}` : ''}`),
      r.countdown ? h('span', { className: 'countdown' }, r.countdown) : null);
  }

  function body() {
    if (state.status === 'loading' && !state.data) return loading('Loading your work…');
    if (state.status === 'error') return failure(`Your work couldn’t be loaded. ${state.error}`, 'retry');
    const data = state.data;
    if (!data.connected) return notConnected(state.connection, 'your work');
    const rows = data.assignments ?? [];
    const shown = filtered(rows);
    const filtering = state.filters.q.trim() !== '' || state.filters.classes.size > 0;
    const all = listed(rows).length;
    const visible = listed(shown).length;
    const emptyFiltered = filtering && !shown.some((r) => r.state !== 'done');
    return [
      data.source === 'fixtures' ? demoNote() : null,
      rows.length ? filtersView(rows) : null,
      filtering ? h('p', { className: 'filtered', role: 'status', 'data-role': 'filtered' },
        `Filtered: ${visible} of ${all}`, ' · ',
        h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'clear-filters' }, 'Clear filters')) : null,
      rows.length ? h('div', { className: 'today-bar' },
        h('p', { className: 'summary muted', 'data-role': 'summary' }, summary(shown, data.today)),
        h('a', { className: 'btn btn--ghost btn--small', href: api.CALENDAR_URL, download: 'tallyworth-work.ics', 'data-role': 'calendar' }, 'Add to calendar')) : null,
      nextView(shown),
      // Filters that hide every open row say so; never "Nothing left to do" over hidden work.
      emptyFiltered ? h('p', { className: 'empty-line', 'data-role': 'nothing-matches' }, 'Nothing open matches these filters.') : null,
      emptyFiltered && visible === 0 ? null : list.view(shown, data.today, {
        showDone: state.filters.done,
        emptyText: emptyFiltered ? '' : rows.length ? 'Nothing left to do. Enjoy the quiet.' : 'No assignments yet. Enjoy the quiet.',
      }),
    ];
  }

  function render() {
    const today = state.data?.today;
    replaceKeepingFocus(root, h('section', { className: 'screen today', 'aria-labelledby': 'screen-title', 'aria-busy': String(state.status === 'loading') },
      h('header', { className: 'screen__head' },
        h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, 'Today'),
        today ? h('p', { className: 'screen__sub muted', 'data-role': 'today' }, `${weekday(today)}, ${isoDay(today)}`) : null),
      body()));
    if (!rendered && state.status === 'ready') {
      rendered = true;
      // The harness reads this to time navigation-to-list.
      performance.mark('tw:today-rendered');
    }
  }

  const onEvent = (/** @type {Event} */ e) => {
    if (list.handle(root, e)) return;
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    const f = state.filters;
    const action = el.dataset.action;
    if (e.type === 'input' && action === 'filter-text') {
      f.q = /** @type {HTMLInputElement} */ (el).value;
    } else if (e.type === 'change' && action === 'filter-done') {
      f.done = /** @type {HTMLInputElement} */ (el).checked;
    } else if (e.type === 'click' && action === 'filter-class') {
      const id = Number(el.dataset.id);
      if (f.classes.has(id)) f.classes.delete(id); else f.classes.add(id);
    } else if (e.type === 'click' && action === 'toggle-done') {
      f.done = !f.done;
    } else if (e.type === 'click' && action === 'clear-filters') {
      f.q = '';
      f.classes.clear();
    } else if (e.type === 'click' && action === 'retry') {
      load();
      return;
    } else {
      return;
    }
    writeFilters(f);
    render();
  };

  const onKey = (/** @type {KeyboardEvent} */ e) => {
    if (e.defaultPrevented || document.querySelector('dialog[open]')) return;
    const typing = isTyping(e.target);
    if (e.key === '/' && !typing && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const input = root.querySelector('#filter-q');
      if (input instanceof HTMLInputElement) { e.preventDefault(); input.focus(); input.select(); }
      return;
    }
    if (e.key === 'Escape' && e.target instanceof HTMLElement && e.target.id === 'filter-q') {
      e.preventDefault();
      const first = root.querySelector('[data-row]');
      if (first instanceof HTMLElement) first.focus(); else e.target.blur();
      return;
    }
    if (list.keydown(root, e, typing)) e.preventDefault();
  };

  root.addEventListener('click', onEvent, { signal: abort.signal });
  root.addEventListener('change', onEvent, { signal: abort.signal });
  root.addEventListener('input', onEvent, { signal: abort.signal });
  root.addEventListener('submit', onEvent, { signal: abort.signal });
  document.addEventListener('keydown', onKey, { signal: abort.signal });
  // The list's answer is usually here already (the page asked for it with its own files): the
  // screen is drawn once, with the list, and shows its loading line only if the answer is slow.
  const slow = window.setTimeout(() => { if (!state.data && state.status === 'loading') render(); }, 150);
  load(true).finally(() => window.clearTimeout(slow));

  return () => {
    window.clearTimeout(slow);
    abort.abort();
  };
}
