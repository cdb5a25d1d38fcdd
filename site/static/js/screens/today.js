// Today: the work list, with filters kept in the address so a reload keeps them.
import { cached, get } from '../api.js';
import { h, isTyping, replaceKeepingFocus } from '../render.js';
import { courseSlot, isoDay, weekday } from '../parts/format.js';
import { WorkList, groupRows, reasonText, shortCourse } from '../parts/worklist.js';
import { demoNote, failure, loading, notConnected } from '../parts/states.js';

export const title = 'Today';

export const keys = [
  ['j / k', 'Next / previous assignment'],
  ['x', 'Mark the assignment done or not done'],
  ['m', 'Open the assignment’s actions'],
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
      const data = await get('/api/assignments', { signal });
      state.data = data;
      state.status = 'ready';
      if (!data.connected) state.connection = await cached('/api/connection').catch(() => null);
      list.loadPenalties(data.assignments ?? []);
    } catch (err) {
      if (signal.aborted) return;
      if (!quiet || !state.data) { state.status = 'error'; state.error = reasonText(err); }
    }
    if (!signal.aborted) render();
  }

  function classesOf(rows) {
    /** @type {Map<number, string>} */
    const seen = new Map();
    for (const r of rows) if (r.course_id != null && r.course && !seen.has(r.course_id)) seen.set(r.course_id, r.course);
    return [...seen].sort((a, b) => a[1].localeCompare(b[1]));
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

  function body() {
    if (state.status === 'loading' && !state.data) return loading('Loading your work…');
    if (state.status === 'error') return failure(`Your work couldn’t be loaded. ${state.error}`, 'retry');
    const data = state.data;
    if (!data.connected) return notConnected(state.connection, 'your work');
    const rows = data.assignments ?? [];
    const shown = filtered(rows);
    const filtering = state.filters.q.trim() !== '' || state.filters.classes.size > 0;
    return [
      data.source === 'fixtures' ? demoNote() : null,
      rows.length ? filtersView(rows) : null,
      rows.length ? h('p', { className: 'summary muted', 'data-role': 'summary' }, summary(shown, data.today)) : null,
      filtering && shown.length === 0
        ? h('p', { className: 'empty-line' }, 'Nothing matches these filters. ',
          h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'clear-filters' }, 'Clear filters'))
        : list.view(shown, data.today, {
          showDone: state.filters.done,
          emptyText: rows.length ? 'Nothing left to do. Enjoy the quiet.' : 'No assignments yet. Enjoy the quiet.',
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

  root.addEventListener('click', onEvent);
  root.addEventListener('change', onEvent);
  root.addEventListener('input', onEvent);
  root.addEventListener('submit', onEvent);
  document.addEventListener('keydown', onKey);
  render();
  load();

  return () => {
    abort.abort();
    root.removeEventListener('click', onEvent);
    root.removeEventListener('change', onEvent);
    root.removeEventListener('input', onEvent);
    root.removeEventListener('submit', onEvent);
    document.removeEventListener('keydown', onKey);
  };
}
