// The app shell: one router, one delegated listener, screens mounted into <main>.
import { getJSON, sendJSON } from './api.js';
import { h } from './render.js';

/** @param {any} course */
const courseCard = (course) =>
  h('li', { className: 'course-card' },
    h('h3', { className: 'course-card__title' }, course.title),
    h('p', { className: 'muted course-card__meta' },
      [course.code, course.term].filter(Boolean).join(' · ')),
    course.instructor ? h('p', { className: 'course-card__meta' }, course.instructor) : null,
    h('p', { className: 'course-card__grade', 'aria-label': 'Current grade' },
      course.grade ? `${course.grade.score}%${course.grade.letter ? ` · ${course.grade.letter}` : ''}` : '—'));

/** @type {Record<string, (root: HTMLElement, params: URLSearchParams) => (() => void) | void>} */
const screens = {
  '/': (root) => {
    let alive = true;
    const render = (/** @type {any} */ state) => {
      const body = state.error
        ? h('p', { className: 'muted' }, 'Your classes could not be loaded. Try again in a moment.')
        : !state.data
          ? h('p', { className: 'muted' }, 'Loading your classes…')
          : !state.data.connected
            ? h('p', { className: 'muted' }, 'Canvas is not connected.')
            : state.data.courses.length === 0
              ? h('p', { className: 'muted' }, 'No current classes.')
              : h('ul', { className: 'course-grid' }, state.data.courses.map(courseCard));
      root.replaceChildren(
        h('section', { 'aria-labelledby': 'classes-title', 'aria-busy': String(!state.data && !state.error) },
          h('h1', { id: 'classes-title', className: 'serif' }, 'Your classes'),
          state.data?.source === 'fixtures'
            ? h('p', { className: 'muted', 'data-role': 'demo-note' }, 'Showing the demo account. Connect Canvas to see your own.')
            : null,
          body));
    };
    render({});
    getJSON('/api/courses')
      .then((data) => alive && render({ data }))
      .catch(() => alive && render({ error: true }));
    return () => { alive = false; };
  },
};

const actions = {
  'toggle-theme': async (el) => {
    const theme = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    window.twPrefs?.remember(theme);
    el.setAttribute('aria-pressed', String(theme === 'dark'));
    // The server keeps the choice too, so a new browser profile (or device) starts with it.
    try {
      const prefs = await getJSON('/api/prefs');
      await sendJSON('/api/prefs', 'PUT', { ...prefs, theme });
    } catch { /* the local choice still holds */ }
  },
};

document.addEventListener('click', (e) => {
  const target = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
  if (target && actions[target.dataset.action]) actions[target.dataset.action](target);
});

let unmount = null;
function route() {
  const root = /** @type {HTMLElement} */ (document.getElementById('main'));
  if (typeof unmount === 'function') unmount();
  const screen = screens[window.location.pathname] ?? screens['/'];
  unmount = screen(root, new URLSearchParams(window.location.search)) ?? null;
}

async function footer() {
  const el = document.querySelector('[data-role="footer"]');
  if (!el) return;
  try {
    const cfg = await getJSON('/api/config');
    el.replaceChildren(h('span', {}, `Tallyworth ${cfg.version}`), ' · ',
      h('a', { href: `mailto:${cfg.contact}` }, cfg.contact));
  } catch { /* the footer is decoration */ }
}

window.addEventListener('popstate', route);
route();
footer();
