// The app shell: one router, one delegated listener, screens mounted into <main>.
import { getJSON, sendJSON } from './api.js';
import { h } from './render.js';

/** @type {Record<string, (root: HTMLElement, params: URLSearchParams) => (() => void) | void>} */
const screens = {
  '/': (root) => {
    root.replaceChildren(
      h('section', { className: 'panel empty-state', 'aria-labelledby': 'welcome-title' },
        h('h1', { id: 'welcome-title', className: 'serif' }, 'Your work, in one place'),
        h('p', { className: 'muted', 'data-role': 'status' },
          'Your assignments, grades and class tools will appear here as each screen is built.')),
    );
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
