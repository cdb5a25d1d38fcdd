// The work list: assignments grouped the way a student plans (Overdue, Today, the next seven
// days, Later, No due date, Done), one row per assignment with its mark, due date and stakes.
// Today and the class page's Work section both use it; the screen owns loading and reloading.
import * as api from '../api.js';
import { h, hidden } from '../render.js';
import { courseChip, shortCourse } from './course.js';
import { TAG_WORDS, addDays, clock24, num, points, rateText, weekday, zonedInstant } from './format.js';
import { yours } from './states.js';

/**
 * @typedef {Record<string, any>} Row  one assignment as GET /api/assignments gives it
 * @typedef {{ key: string, title: string, rows: Row[], days?: { key: string, title: string, rows: Row[] }[] }} Group
 */

/**
 * Splits rows into the list's groups by their server-given state and civil date; `today` is the
 * answer's own `today`.
 * @param {Row[]} rows
 * @param {string} today
 * @returns {Record<'overdue' | 'today' | 'week' | 'later' | 'undated' | 'done', Row[]>}
 */
export function groupRows(rows, today) {
  const g = { overdue: [], today: [], week: [], later: [], undated: [], done: [] };
  const weekEnd = addDays(today, 7);
  for (const r of rows) {
    if (r.state === 'done') g.done.push(r);
    else if (r.state === 'overdue') g.overdue.push(r);
    else if (r.state === 'undated' || !r.due_local_date) g.undated.push(r);
    else if (r.due_local_date <= today) g.today.push(r);
    else if (r.due_local_date <= weekEnd) g.week.push(r);
    else g.later.push(r);
  }
  const rank = (/** @type {Row} */ r) => (r.urgency_rank == null ? Number.MAX_SAFE_INTEGER : r.urgency_rank);
  g.overdue.sort((a, b) => rank(a) - rank(b));
  // Done work: the latest due first (what was just finished is what a student looks for), undated
  // last. The server lists rows by due date, so within one civil date the later row comes later.
  const at = new Map(rows.map((r, i) => [r, i]));
  g.done.sort((a, b) => {
    if (!a.due_local_date || !b.due_local_date) return (a.due_local_date ? 0 : 1) - (b.due_local_date ? 0 : 1);
    if (a.due_local_date !== b.due_local_date) return a.due_local_date < b.due_local_date ? 1 : -1;
    return (at.get(b) ?? 0) - (at.get(a) ?? 0);
  });
  return g;
}

/** What the overdue group's order weighs, in the order it weighs it. */
export const OVERDUE_ORDER = 'Overdue work is ordered by how soon Canvas stops taking it (within a day, then within a week), '
  + 'then by the weight of its grade category, then whether its class takes a late penalty, and then the longest overdue first.';

/** Rows due within this many seconds show their countdown. */
const COUNTDOWN_SECONDS = 48 * 3600;
/** How long "Marked done · Undo" stays. */
const UNDO_MS = 8000;

/**
 * The open row due next: the smallest non-negative `seconds_until_due`, ties in list order.
 * @param {Row[]} rows
 * @returns {Row | null}
 */
export function nextRow(rows) {
  let best = null;
  for (const r of rows) {
    if (r.state === 'done' || r.seconds_until_due == null || r.seconds_until_due < 0) continue;
    if (best === null || r.seconds_until_due < best.seconds_until_due) best = r;
  }
  return best;
}

/** The next seven days, one sub-group per civil date, in list order. */
function byDay(rows, today) {
  /** @type {Map<string, Row[]>} */
  const days = new Map();
  for (const r of rows) {
    if (!days.has(r.due_local_date)) days.set(r.due_local_date, []);
    days.get(r.due_local_date).push(r);
  }
  const tomorrow = addDays(today, 1);
  return [...days].map(([key, list]) => ({
    key,
    title: `${key === tomorrow ? 'Tomorrow · ' : ''}${weekday(key)} ${list[0].due_display}`,
    rows: list,
  }));
}

/**
 * The warning on a row whose own date differs from Canvas's: Canvas's date in the student's zone,
 * and plainly which of the two comes first.
 */
function conflictText(/** @type {Row} */ r) {
  const canvas = r.canvas_due_display
    ? `${r.canvas_due_display}${r.canvas_due_time_display ? `, ${r.canvas_due_time_display}` : ''}`
    : 'another date';
  if (r.canvas_due_earlier == null) return `Canvas says otherwise: ${canvas}.`;
  return r.canvas_due_earlier
    ? `Canvas has it earlier: ${canvas}. Your date is later than Canvas’s.`
    : `Canvas has it later: ${canvas}. Your date is earlier than Canvas’s.`;
}

/** The address of a row's project workbench; the class goes along for the first open's start. */
export const projectPath = (/** @type {Row} */ r) => `/projects/${r.id}${r.course_id != null ? `?course=${r.course_id}` : ''}`;

export class WorkList {
  /**
   * @param {{ render: () => void, reload: () => Promise<void>, signal: AbortSignal, inClass?: boolean }} opts
   */
  constructor(opts) {
    this.render = opts.render;
    this.reload = opts.reload;
    this.signal = opts.signal;
    this.inClass = opts.inClass ?? false;
    /** @type {Map<number, boolean>} marks sent but not yet confirmed by a reload */
    this.pending = new Map();
    /** @type {Map<number, string>} a sentence per row, such as why a mark was rolled back */
    this.notes = new Map();
    /** @type {number | null} */ this.menu = null;
    /** @type {number | null} */ this.editing = null;
    this.dueError = '';
    this.saving = false;
    /** @type {Map<number, any>} the penalty route's answer per class, for the overdue rows' stakes */
    this.penalties = new Map();
    /** @type {string[]} the row order at the last render, to keep the focus's place */
    this.order = [];
    /** @type {Map<number, Row>} the rows drawn at the last render, by id */
    this.rows = new Map();
    /** @type {{ id: number, title: string } | null} the last row marked done, while it can be undone */
    this.undo = null;
    this.undoTimer = 0;
    /** @type {number | null} the row whose date was just saved, to return the focus to */
    this.saved = null;
    /** @type {HTMLElement | null} where the list is drawn, as its last event found it */
    this.root = null;
    this.signal.addEventListener('abort', () => clearTimeout(this.undoTimer));
  }

  /** Reads the late-penalty rate of every class with overdue work (once per class). */
  loadPenalties(/** @type {Row[]} */ rows) {
    const ids = new Set(rows.filter((r) => r.state === 'overdue' && r.course_id != null && r.course_id > 0).map((r) => r.course_id));
    const asked = [];
    for (const id of ids) {
      if (this.penalties.has(id)) continue;
      this.penalties.set(id, null);
      asked.push(api.penalty(id, { signal: this.signal })
        .then((answer) => { this.penalties.set(id, answer); })
        .catch(() => { /* the stakes line goes without the penalty */ }));
    }
    // One redraw when every class has answered, rather than one per class.
    if (asked.length) Promise.all(asked).then(() => { if (!this.signal.aborted) this.render(); });
  }

  /**
   * @param {Row[]} rows  the rows to show, already filtered
   * @param {string} today
   * @param {{ showDone: boolean, emptyText: string }} opts
   */
  view(rows, today, opts) {
    const g = groupRows(rows, today);
    /** @type {Group[]} */
    const groups = [
      { key: 'overdue', title: 'Overdue', rows: g.overdue },
      { key: 'today', title: 'Today', rows: g.today },
      { key: 'week', title: 'Next 7 days', rows: g.week, days: byDay(g.week, today) },
      { key: 'later', title: 'Later', rows: g.later },
      { key: 'undated', title: 'No due date', rows: g.undated },
    ];
    const open = groups.filter((x) => x.rows.length > 0);
    this.order = [];
    this.rows = new Map(rows.map((r) => [r.id, r]));
    const sections = open.map((group) => this.groupView(group));
    const nothing = open.length === 0 && opts.emptyText
      ? h('p', { className: 'empty-line', 'data-role': 'nothing-due' }, opts.emptyText)
      : null;
    const doneId = this.inClass ? 'class-done' : 'done';
    const done = g.done.length === 0 ? null : h('section', { className: 'group group--done', 'aria-labelledby': `${doneId}-title`, 'data-group': 'done' },
      h('h2', { className: 'group__title', id: `${doneId}-title` },
        h('button', {
          type: 'button', className: 'group__toggle', 'data-action': 'toggle-done', 'data-focus': 'toggle-done',
          'aria-expanded': String(opts.showDone), 'aria-controls': `${doneId}-list`,
        }, h('span', { className: 'group__chevron', 'aria-hidden': 'true' }), 'Done',
        h('span', { className: 'group__count' }, String(g.done.length)))),
      opts.showDone ? this.rowsView(g.done, `${doneId}-list`) : null);
    const undo = this.undo ? h('p', { className: 'undo-bar', role: 'status', 'data-role': 'undo' },
      h('span', {}, `Marked done: ${this.undo.title}`), ' · ',
      h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'undo-mark', 'data-id': this.undo.id, 'data-focus': 'undo', 'aria-keyshortcuts': 'u' }, 'Undo'),
      h('kbd', { className: 'undo-bar__key', 'aria-hidden': 'true' }, 'u')) : null;
    return h('div', { className: 'worklist', 'data-role': 'worklist' }, undo, nothing, sections, done);
  }

  /** @param {Group} group */
  groupView(group) {
    const id = `group-${group.key}`;
    return h('section', { className: `group group--${group.key}`, 'aria-labelledby': id, 'data-group': group.key },
      h('h2', { className: 'group__title', id }, group.title, h('span', { className: 'group__count' }, String(group.rows.length))),
      group.key === 'overdue' && group.rows.length > 1
        ? h('details', { className: 'why' }, h('summary', {}, 'Why this order'), h('p', { className: 'muted' }, OVERDUE_ORDER))
        : null,
      group.days
        ? group.days.map((day) => h('div', { className: 'day' },
          h('h3', { className: 'day__title' }, day.title),
          this.rowsView(day.rows)))
        : this.rowsView(group.rows));
  }

  rowsView(/** @type {Row[]} */ rows, id = null) {
    return h('ul', { className: 'rows', id }, rows.map((r) => this.rowView(r)));
  }

  /** @param {Row} r */
  rowView(r) {
    this.order.push(`row-${r.id}`);
    const pending = this.pending.get(r.id);
    const done = pending ?? r.state === 'done';
    const titleId = `title-${r.id}`;
    const title = r.html_url
      ? h('a', { href: r.html_url, id: titleId, target: '_blank', rel: 'noopener', className: 'row__link' }, r.title)
      : h('span', { id: titleId }, r.title);

    const due = r.due_local_date
      ? `${r.due_display}${r.due_time_display ? `, ${r.due_time_display}` : ''}`
      : 'No due date';
    const soon = r.state !== 'done' && r.countdown && r.seconds_until_due != null && r.seconds_until_due < COUNTDOWN_SECONDS;
    const meta = h('p', { className: 'row__meta' },
      !this.inClass && r.course ? courseChip(r.course_id ?? null, r.course) : null,
      h('span', { className: 'row__due' }, hidden('Due '), due),
      soon ? h('span', { className: 'countdown', 'data-role': 'countdown' }, r.countdown) : null,
      r.due_override ? yours('your date') : null,
      done && r.marked_done_at ? yours(r.marked_done_display ? `you marked it done ${r.marked_done_display}` : 'you marked it done') : null,
      r.tag ? h('span', { className: `badge badge--${r.tag}` }, TAG_WORDS[r.tag] ?? r.tag) : null,
      r.points != null ? h('span', { className: 'row__points num' }, points(r.points)) : null);

    const stake = r.state === 'overdue' ? this.stakeText(r) : '';
    const note = this.notes.get(r.id);
    return h('li', {
      className: `row row--${r.state}${done ? ' is-done' : ''}${pending !== undefined ? ' is-pending' : ''}`,
      tabIndex: -1, 'data-row': '', 'data-id': r.id, 'data-focus': `row-${r.id}`, 'aria-labelledby': titleId,
    },
    h('input', {
      type: 'checkbox', className: 'row__check', checked: done, 'data-action': 'mark', 'data-id': r.id,
      'data-focus': `mark-${r.id}`, 'aria-label': `Done: ${r.title}`,
    }),
    h('div', { className: 'row__main' },
      h('p', { className: 'row__title' }, title, r.manual ? yours('your assignment') : null),
      meta,
      stake ? h('p', { className: 'row__stake' }, stake) : null,
      r.due_conflict ? h('p', { className: 'row__warn', 'data-role': 'conflict' },
        h('span', { className: 'warn-icon', 'aria-hidden': 'true' }, '!'), conflictText(r)) : null,
      note ? h('p', { className: 'row__note', role: 'alert' }, note) : null,
      this.editing === r.id ? this.dueForm(r) : null),
    h('div', { className: 'row__actions' },
      h('button', {
        type: 'button', className: 'btn btn--ghost btn--icon', 'data-action': 'menu', 'data-id': r.id,
        'data-focus': `menu-${r.id}`, 'aria-expanded': String(this.menu === r.id), 'aria-controls': `menu-${r.id}`,
        'aria-label': `More for ${r.title}`,
      }, h('span', { className: 'dots', 'aria-hidden': 'true' }, '⋯')),
      this.menu === r.id ? this.menuView(r) : null));
  }

  /** What an overdue row puts at stake: its grade impact and its class's late penalty. */
  stakeText(/** @type {Row} */ r) {
    const parts = [];
    if (r.impact != null) parts.push(`up to ${num(r.impact)}% of the final grade${r.course ? ` in ${shortCourse(r.course)}` : ''}`);
    const penalty = r.course_id != null ? this.penalties.get(r.course_id) : null;
    if (penalty && penalty.rate != null && penalty.source != null) {
      parts.push(penalty.rate > 0 ? `loses ${rateText(penalty.rate)} late` : 'no late penalty');
    }
    return parts.length ? `At stake: ${parts.join(' · ')}` : '';
  }

  menuView(/** @type {Row} */ r) {
    return h('div', { className: 'menu', id: `menu-${r.id}`, role: 'group', 'aria-label': `Actions for ${r.title}` },
      h('button', { type: 'button', className: 'menu__item', 'data-action': 'edit-due', 'data-id': r.id, 'data-focus': `edit-due-${r.id}` },
        r.due_override ? 'Change my due date' : 'Set my due date'),
      r.due_override ? h('button', { type: 'button', className: 'menu__item', 'data-action': 'clear-due', 'data-id': r.id, 'data-focus': `clear-due-${r.id}` },
        'Clear my due date') : null,
      h('a', { className: 'menu__item', href: projectPath(r), 'data-focus': `project-${r.id}`, 'aria-keyshortcuts': 'o' }, 'Open project'),
      !this.inClass && r.course_id != null && r.course_id > 0
        ? h('a', { className: 'menu__item', href: `/classes/${r.course_id}` }, 'Open class') : null);
  }

  dueForm(/** @type {Row} */ r) {
    const value = r.due_local_date ? `${r.due_local_date}T${clock24(r.due_time_display) || '23:59'}` : '';
    return h('form', { className: 'due-form', 'data-action': 'save-due', 'data-id': r.id },
      h('label', { htmlFor: `due-${r.id}` }, 'My due date'),
      h('div', { className: 'due-form__line' },
        h('input', { type: 'datetime-local', id: `due-${r.id}`, name: 'due', className: 'input', value, required: true, 'data-focus': `due-${r.id}` }),
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: this.saving }, this.saving ? 'Saving…' : 'Save'),
        h('button', { type: 'button', className: 'btn', 'data-action': 'cancel-due', 'data-id': r.id }, 'Cancel')),
      this.dueError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, this.dueError) : null);
  }

  /** Takes the last "done" back: the mark is sent as not done, and the focus returns to the row. */
  async undoMark(/** @type {HTMLElement} */ root) {
    const last = this.undo;
    if (!last) return;
    clearTimeout(this.undoTimer);
    this.undo = null;
    await this.mark(root, last.id, false);
    this.focusAfterRender(root, `row-${last.id}`);
  }

  /** Focuses a row's element after the next render, falling back to its place in the list. */
  focusAfterRender(/** @type {HTMLElement} */ root, /** @type {string} */ key, index = -1) {
    const el = root.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (el instanceof HTMLElement) { el.focus(); return; }
    const rows = [...root.querySelectorAll('[data-row]')];
    const at = rows[Math.min(Math.max(index, 0), rows.length - 1)];
    if (at instanceof HTMLElement) at.focus();
  }

  /**
   * Marks a row done or not: shown at once, sent, then confirmed by a reload or rolled back with
   * the reason.
   */
  async mark(/** @type {HTMLElement} */ root, /** @type {number} */ id, /** @type {boolean} */ complete) {
    const rowKey = `row-${id}`;
    const active = document.activeElement;
    const wasOnRow = active instanceof HTMLElement && active.closest('[data-row]')?.getAttribute('data-id') === String(id);
    const index = this.order.indexOf(rowKey);
    this.pending.set(id, complete);
    this.notes.delete(id);
    this.render();
    clearTimeout(this.undoTimer);
    this.undo = null;
    try {
      api.kept(await api.setMark(id, complete, { signal: this.signal }));
      if (complete) {
        const title = root.querySelector(`[data-row][data-id="${id}"] .row__title`)?.textContent ?? '';
        this.undo = { id, title };
        this.undoTimer = window.setTimeout(() => { this.undo = null; if (!this.signal.aborted) this.render(); }, UNDO_MS);
      }
    } catch (err) {
      if (this.signal.aborted) return;
      this.pending.delete(id);
      this.notes.set(id, `Couldn’t save that mark — ${api.reasonText(err)} It’s back as it was.`);
      this.render();
      return;
    }
    try {
      await this.reload();
    } finally {
      this.pending.delete(id);
      if (!this.signal.aborted) {
        this.render();
        // The row may have moved to the folded Done group: keep the focus at its place in the list,
        // unless the student has moved on meanwhile.
        const lost = !root.contains(document.activeElement);
        if (wasOnRow && lost) this.focusAfterRender(root, active?.dataset.focus === `mark-${id}` ? `mark-${id}` : rowKey, index);
      }
    }
  }

  async saveDue(/** @type {number} */ id, /** @type {string | null} */ value) {
    this.saving = true;
    this.dueError = '';
    this.render();
    try {
      // The typed time is the student's wall time: it is sent as an instant in their zone.
      const dueAt = value == null ? null : zonedInstant(value, (await api.configShared().catch(() => null))?.timezone);
      api.kept(await api.setDue(id, dueAt, { signal: this.signal }));
      this.editing = null;
      this.menu = null;
      await this.reload();
      this.saved = id;
    } catch (err) {
      if (this.signal.aborted) return;
      const sentence = `Couldn’t save the date — ${api.reasonText(err)}`;
      if (this.editing === id) this.dueError = sentence;
      else this.notes.set(id, sentence);
    } finally {
      this.saving = false;
      if (!this.signal.aborted) {
        this.render();
        // Back on the row whose date was saved, wherever the list has moved it.
        if (this.saved === id && this.root) this.focusAfterRender(this.root, `row-${id}`);
        this.saved = null;
      }
    }
  }

  /**
   * The list's clicks and submits, by `data-action`. Returns true when it handled one.
   * @param {HTMLElement} root
   * @param {Event} e
   */
  handle(root, e) {
    this.root = root;
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    // A click anywhere else closes an open row menu, as menus do; a click on another control
    // leaves the redraw to that control, so its own event still finds it in the page.
    if (e.type === 'click' && this.menu !== null && !/** @type {HTMLElement} */ (e.target).closest('.row__actions')) {
      this.menu = null;
      if (!el) this.render();
    }
    if (!el || !root.contains(el)) return false;
    const id = Number(el.dataset.id);
    const action = el.dataset.action;
    if (e.type === 'change' && action === 'mark') {
      this.mark(root, id, /** @type {HTMLInputElement} */ (el).checked);
      return true;
    }
    if (e.type === 'submit' && action === 'save-due') {
      e.preventDefault();
      const value = /** @type {HTMLInputElement} */ (/** @type {HTMLFormElement} */ (el).elements.namedItem('due')).value;
      if (value) this.saveDue(id, value);
      return true;
    }
    if (e.type !== 'click') return false;
    switch (action) {
      case 'menu':
        this.menu = this.menu === id ? null : id;
        this.render();
        if (this.menu === id) this.focusAfterRender(root, `edit-due-${id}`);
        return true;
      case 'edit-due':
        this.editing = id;
        this.menu = null;
        this.dueError = '';
        this.render();
        this.focusAfterRender(root, `due-${id}`);
        return true;
      case 'clear-due':
        this.menu = null;
        this.saveDue(id, null).then(() => this.focusAfterRender(root, `row-${id}`));
        return true;
      case 'undo-mark':
        this.undoMark(root);
        return true;
      case 'cancel-due':
        this.editing = null;
        this.dueError = '';
        this.render();
        this.focusAfterRender(root, `row-${id}`);
        return true;
      default:
        return false;
    }
  }

  /**
   * The list's keys: j and k move between rows, x marks the row, m opens its actions, o opens its
   * project, Enter opens its Canvas page, Escape closes what is open. Returns true when it handled
   * the key.
   * @param {HTMLElement} root
   * @param {KeyboardEvent} e
   * @param {boolean} typing  whether the key went to a text field
   */
  keydown(root, e, typing) {
    const row = /** @type {HTMLElement | null} */ (document.activeElement?.closest('[data-row]') ?? null);
    const inList = row !== null && root.contains(row);
    if (e.key === 'Escape' && (this.menu !== null || this.editing !== null)) {
      const id = this.editing ?? this.menu;
      this.menu = null;
      this.editing = null;
      this.dueError = '';
      this.render();
      this.focusAfterRender(root, `row-${id}`);
      return true;
    }
    if (typing || e.altKey || e.ctrlKey || e.metaKey) return false;
    if (e.key === 'u' && this.undo) {
      this.undoMark(root);
      return true;
    }
    const rows = /** @type {HTMLElement[]} */ ([...root.querySelectorAll('[data-row]')]);
    if (e.key === 'j' || e.key === 'k') {
      if (rows.length === 0) return true;
      const at = inList ? rows.indexOf(row) : -1;
      const next = e.key === 'j' ? Math.min(at + 1, rows.length - 1) : Math.max(at - 1, 0);
      rows[at === -1 ? 0 : next].focus();
      rows[at === -1 ? 0 : next].scrollIntoView({ block: 'nearest' });
      return true;
    }
    if (!inList) return false;
    const id = Number(row.dataset.id);
    if (e.key === 'x') {
      const box = /** @type {HTMLInputElement | null} */ (row.querySelector('[data-action="mark"]'));
      if (box) this.mark(root, id, !box.checked);
      return true;
    }
    if (e.key === 'o') {
      const r = this.rows.get(id);
      if (r) document.dispatchEvent(new CustomEvent('tw:navigate', { detail: projectPath(r) }));
      return true;
    }
    if (e.key === 'm') {
      this.menu = this.menu === id ? null : id;
      this.render();
      this.focusAfterRender(root, this.menu === id ? `edit-due-${id}` : `row-${id}`);
      return true;
    }
    if (e.key === 'Enter' && e.target === row) {
      /** @type {HTMLElement | null} */ (row.querySelector('a.row__link'))?.click();
      return true;
    }
    return false;
  }
}
