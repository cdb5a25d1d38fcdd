// The class page: the class's header and one section at a time (Grade, Work, Syllabus, Outline,
// Materials, Memory, Class chat, Class settings), each at its own address so a reload or a shared
// link keeps it.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { courseSlot, num } from '../parts/format.js';
import { failure, loading } from '../parts/states.js';

export const title = 'Class';

export const keys = [
  ['j / k', 'Next / previous assignment (Work)'],
  ['x', 'Mark the assignment done or not done (Work)'],
  ['m', 'Open the assignment’s actions (Work)'],
  ['o', 'Open the assignment’s project (Work)'],
];

/**
 * Each section is its own module, loaded when it is shown: opening one section fetches no other's
 * code.
 * @typedef {(el: HTMLElement, ctx: any) => () => void} MountSection
 * @type {[string, string, () => Promise<MountSection>][]}
 */
const SECTIONS = [
  ['grade', 'Grade', () => import('../parts/class-grade.js').then((m) => m.mountGrade)],
  ['work', 'Work', () => import('../parts/class-work.js').then((m) => m.mountWork)],
  ['syllabus', 'Syllabus', () => import('../parts/class-syllabus.js').then((m) => m.mountSyllabus)],
  ['outline', 'Outline', () => import('../parts/class-outline.js').then((m) => m.mountOutline)],
  ['materials', 'Materials', () => import('../parts/class-materials.js').then((m) => m.mountMaterials)],
  ['memory', 'Memory', () => import('../parts/class-memory.js').then((m) => m.mountMemory)],
  ['chat', 'Class chat', () => import('../parts/class-chat.js').then((m) => m.mountClassChat)],
  ['settings', 'Class settings', () => import('../parts/class-settings.js').then((m) => m.mountClassSettings)],
];

/**
 * @param {HTMLElement} root
 * @param {{ id: number, section: string, query?: URLSearchParams }} params
 */
export function mount(root, params) {
  const { id } = params;
  const abort = new AbortController();
  const entry = SECTIONS.find(([key]) => key === params.section);
  /** @type {{ course: any, list: any, error: string }} */
  const state = { course: null, list: null, error: '' };

  const head = h('div', { className: 'class-head' });
  const sectionRoot = h('div', { className: 'class-section', id: 'class-section' });
  let stopSection = () => {};

  function headView() {
    const c = state.course;
    const name = c?.title ?? (state.list && !state.error ? `Class ${id}` : '');
    document.title = `${name || 'Class'} — Tallyworth`;
    return h('header', { className: `screen__head class-head__inner card--c${courseSlot(id)}` },
      h('div', { className: 'class-head__text' },
        h('p', { className: 'class-head__crumb' }, h('a', { href: '/classes' }, 'Classes')),
        h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, name || 'Loading class…'),
        c ? h('p', { className: 'muted class-head__meta' }, [c.code, c.term, c.instructor].filter(Boolean).join(' · ')) : null,
        state.error ? h('p', { className: 'form-note form-note--error' }, `The class list couldn’t be loaded. ${state.error}`) : null,
        state.list && !state.list.connected ? h('p', { className: 'muted' }, 'Canvas didn’t answer, so only what Tallyworth keeps is shown.') : null,
        state.list?.connected && !c ? h('p', { className: 'muted', 'data-role': 'unknown-class' }, 'This class isn’t among your current Canvas classes.') : null),
      c?.grade && entry?.[0] !== 'grade' ? h('p', { className: 'class-head__grade num' },
        h('span', { className: 'visually-hidden' }, 'Current grade '),
        c.grade.display ?? `${num(c.grade.score)}%`, c.grade.letter ? h('span', { className: 'class-head__letter' }, c.grade.letter) : null) : null);
  }

  const nav = () => h('nav', { className: 'section-nav', 'aria-label': 'Class sections' },
    h('ul', {}, SECTIONS.map(([key, label]) => h('li', {},
      h('a', { href: `/classes/${id}${key === 'grade' ? '' : `/${key}`}`, className: 'section-nav__link', 'aria-current': entry?.[0] === key ? 'page' : null }, label)))));

  async function loadHead({ fresh = false } = {}) {
    try {
      state.list = await api.courses({ fresh });
      state.course = (state.list.courses ?? []).find((c) => c.id === id) ?? null;
      state.error = '';
    } catch (err) {
      state.error = api.reasonText(err);
    }
    if (!abort.signal.aborted) replaceKeepingFocus(head, headView());
  }

  root.replaceChildren(h('section', { className: 'screen class-page', 'aria-labelledby': 'screen-title' }, head, nav(), sectionRoot));
  replaceKeepingFocus(head, headView());
  loadHead();

  if (entry) {
    sectionRoot.replaceChildren(loading(`Loading ${entry[1].toLowerCase()}…`));
    entry[2]().then((mountSection) => {
      if (abort.signal.aborted) return;
      stopSection = mountSection(sectionRoot, {
        id,
        query: params.query,
        // A renamed class, or a new instructor pick, shows at once in the header and elsewhere.
        classChanged: () => loadHead({ fresh: true }),
      });
    }, () => {
      if (!abort.signal.aborted) sectionRoot.replaceChildren(failure('This section couldn’t be loaded. Is Tallyworth still running?'));
    });
  } else {
    sectionRoot.replaceChildren(failure(`This class has no “${params.section}” section.`));
  }

  return () => {
    abort.abort();
    stopSection();
  };
}
