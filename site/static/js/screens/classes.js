// Classes: one card per class with its grade, letter and the next thing due.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { courseSlot, num } from '../parts/format.js';
import { demoNote, failure, loading, notConnected } from '../parts/states.js';

export const title = 'Classes';

/**
 * @param {HTMLElement} root
 */
export function mount(root) {
  const abort = new AbortController();
  const signal = abort.signal;
  /** @type {{ courses: any, work: any, workError: string, error: string, connection: any }} */
  const state = { courses: null, work: null, workError: '', error: '', connection: null };

  async function load() {
    state.error = '';
    state.courses = null;
    render();
    // The course list alone makes the cards; the next-due lines follow when the work list comes.
    api.assignments({ signal })
      .then((work) => { state.work = work; })
      .catch((err) => { state.workError = api.reasonText(err); })
      .finally(() => { if (!signal.aborted) render(); });
    try {
      const courses = await api.courses({ fresh: true });
      // Which not-connected state to show depends on the connection: the list waits for it, since
      // the work list's answer may draw the screen in the meantime.
      if (!courses.connected) state.connection = await api.connection().catch(() => null);
      state.courses = courses;
    } catch (err) {
      state.error = api.reasonText(err);
    }
    if (!signal.aborted) render();
  }

  /** The first open assignment of a class in due order, and how many are overdue. */
  function workOf(courseId) {
    const rows = state.work?.connected ? (state.work.assignments ?? []).filter((r) => r.course_id === courseId) : [];
    const next = rows.find((r) => r.state === 'upcoming');
    const overdue = rows.filter((r) => r.state === 'overdue').length;
    return { next, overdue };
  }

  function nextLine(course) {
    if (state.workError) return h('div', { className: 'card__next', 'data-role': 'next-due' }, h('p', { className: 'muted' }, 'What’s due next is unavailable right now.'));
    if (!state.work) return h('div', { className: 'card__next', 'data-role': 'next-due' }, h('p', { className: 'muted' }, 'Looking for what’s next…'));
    const { next, overdue } = workOf(course.id);
    return h('div', { className: 'card__next', 'data-role': 'next-due' },
      h('p', { className: 'card__label' }, 'Next due'),
      next
        ? [h('p', { className: 'card__item' }, next.title),
          h('p', { className: 'card__when muted' }, `${next.due_display}${next.due_time_display ? `, ${next.due_time_display}` : ''}`)]
        : h('p', { className: 'card__item muted' }, 'Nothing upcoming'),
      overdue ? h('p', { className: 'card__overdue' }, `${overdue} overdue`) : null);
  }

  const card = (/** @type {any} */ c) =>
    h('li', { className: `course-card card--c${courseSlot(c.id)}` },
      h('div', { className: 'course-card__top' },
        h('div', {},
          h('h2', { className: 'course-card__title' }, h('a', { href: `/classes/${c.id}`, className: 'course-card__link' }, c.title)),
          h('p', { className: 'muted course-card__meta' }, [c.code, c.term].filter(Boolean).join(' · ')),
          c.instructor ? h('p', { className: 'course-card__meta' }, c.instructor) : null),
        h('p', { className: 'course-card__grade num', 'data-role': 'grade' },
          c.grade ? [h('span', { className: 'visually-hidden' }, 'Current grade '), `${num(c.grade.score)}%`,
            c.grade.letter ? h('span', { className: 'course-card__letter' }, c.grade.letter) : null]
            : h('span', { className: 'muted', title: 'No grade yet' }, h('span', { className: 'visually-hidden' }, 'No grade yet'), h('span', { 'aria-hidden': 'true' }, '—')))),
      nextLine(c));

  function body() {
    if (state.error) return failure(`Your classes couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.courses) return loading('Loading your classes…');
    if (!state.courses.connected) return notConnected(state.connection, 'your classes');
    const list = state.courses.courses ?? [];
    return [
      state.courses.source === 'fixtures' ? demoNote() : null,
      list.length === 0
        ? h('p', { className: 'empty-line' }, 'Canvas lists no current classes for you.')
        : h('ul', { className: 'course-grid' }, list.map(card)),
    ];
  }

  function render() {
    replaceKeepingFocus(root, h('section', { className: 'screen classes', 'aria-labelledby': 'screen-title', 'aria-busy': String(!state.courses && !state.error) },
      h('header', { className: 'screen__head' }, h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, 'Classes')),
      body()));
  }

  const onClick = (/** @type {Event} */ e) => {
    if (/** @type {HTMLElement} */ (e.target).closest('[data-action="retry"]')) load();
  };
  root.addEventListener('click', onClick, { signal: abort.signal });
  load();
  return () => abort.abort();
}
