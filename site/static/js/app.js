// The app shell: the top bar, one router over the history API, the keys that work anywhere and
// their help sheet. Each screen is a module in screens/ whose mount(root, params) returns its
// unmount.
import * as api from './api.js';
import { h, isTyping } from './render.js';
import * as theme from './theme.js';

/**
 * Screens load when first shown, so the first paint of one screen waits for no other's code.
 * The server names the first screen's modules in the page itself, so they load beside the shell's
 * rather than after it.
 * @typedef {{ mount: (root: HTMLElement, params: any) => () => void, title?: string, keys?: string[][] }} Screen
 * @type {{ pattern: RegExp, load: () => Promise<Screen>, nav?: string, params?: (m: RegExpExecArray) => Record<string, any> }[]}
 */
const routes = [
  { pattern: /^\/$/, load: () => import('./screens/today.js'), nav: '/' },
  { pattern: /^\/classes\/?$/, load: () => import('./screens/classes.js'), nav: '/classes' },
  {
    pattern: /^\/classes\/(\d+)(?:\/([a-z-]+))?\/?$/, load: () => import('./screens/class-page.js'), nav: '/classes',
    params: (m) => ({ id: Number(m[1]), section: m[2] ?? 'grade' }),
  },
  {
    pattern: /^\/projects\/(-?\d+)\/?$/, load: () => import('./screens/project.js'),
    params: (m) => ({ id: Number(m[1]) }),
  },
  { pattern: /^\/connect\/?$/, load: () => import('./screens/connect.js') },
  { pattern: /^\/settings\/?$/, load: () => import('./screens/settings.js'), nav: '/settings' },
];
const notFound = () => import('./screens/not-found.js');

const GLOBAL_KEYS = [
  ['g then t', 'Go to Today'],
  ['g then c', 'Go to Classes'],
  ['g then s', 'Go to Settings'],
  ['?', 'Show these keys'],
];

const main = /** @type {HTMLElement} */ (document.getElementById('main'));
/** @type {Screen | null} */
let current = null;
let unmount = () => {};
let routing = 0;

function match(path) {
  for (const r of routes) {
    const m = r.pattern.exec(path);
    if (m) return { route: r, params: r.params ? r.params(m) : {} };
  }
  return { route: null, params: {} };
}

/** Mounts the screen for the current address; `focus` moves the focus to its heading. */
async function route(focus = false) {
  const { route: r, params } = match(window.location.pathname);
  const turn = ++routing;
  const screen = await (r ? r.load() : notFound());
  if (turn !== routing) return; // a newer navigation has overtaken this one
  unmount();
  current = screen;
  document.title = current.title ? `${current.title} — Tallyworth` : 'Tallyworth';
  for (const link of document.querySelectorAll('[data-nav]')) {
    if (r?.nav === link.getAttribute('href')) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  main.setAttribute('aria-busy', 'false');
  unmount = current.mount(main, { ...params, path: window.location.pathname, query: new URLSearchParams(window.location.search) }) ?? (() => {});
  if (focus) {
    const heading = main.querySelector('h1');
    (heading instanceof HTMLElement ? heading : main).focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }
}

/**
 * Whether the screen lets the page leave it: a screen with unsaved work cancels the `tw:leave`
 * event after asking the student.
 */
const mayLeave = () => document.dispatchEvent(new CustomEvent('tw:leave', { cancelable: true }));

/** Goes to an address of the app without reloading the page. */
export function navigate(/** @type {string} */ url, { replace = false } = {}) {
  if (!mayLeave()) return;
  here = url;
  if (replace) window.history.replaceState(null, '', url);
  else window.history.pushState(null, '', url);
  route(true);
}

// Same-origin links to the app's own screens route in place; everything else (Canvas, downloads,
// new tabs, the API) is left to the browser.
document.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = /** @type {HTMLElement} */ (e.target).closest('a[href]');
  if (!(a instanceof HTMLAnchorElement) || a.target || a.hasAttribute('download')) return;
  const url = new URL(a.href);
  if (url.origin !== window.location.origin) return;
  if (/^\/(api|static|login|logout)(\/|$)/.test(url.pathname)) return;
  e.preventDefault();
  if (url.pathname === window.location.pathname && url.search === window.location.search) return;
  navigate(url.pathname + url.search);
});

// The address the screen shows, so that a Back the screen refuses can be put back.
let here = window.location.pathname + window.location.search;
window.addEventListener('popstate', () => {
  if (!mayLeave()) { window.history.pushState(null, '', here); return; }
  here = window.location.pathname + window.location.search;
  route(true);
});
// Screens ask for a new address this way rather than importing the shell.
document.addEventListener('tw:navigate', (e) => navigate(/** @type {CustomEvent} */ (e).detail));

// The top bar's theme switch shows the theme in force, whichever way it was chosen.
const themeButton = document.querySelector('[data-action="toggle-theme"]');
theme.watch(({ theme: t }) => themeButton?.setAttribute('aria-pressed', String(t === 'dark')));
themeButton?.addEventListener('click', () => { theme.setChoice(theme.theme() === 'dark' ? 'light' : 'dark'); });

/** The data-source badge: the demo account, or the student's own Canvas. */
async function badge({ fresh = false } = {}) {
  const el = document.querySelector('[data-role="source-badge"]');
  if (!(el instanceof HTMLElement)) return;
  try {
    const conn = await api.connection({ fresh });
    const demo = conn.source === 'fixtures';
    el.textContent = demo ? 'Demo account' : conn.configured ? 'Live Canvas' : 'Not connected';
    el.className = `source-badge source-badge--${demo ? 'demo' : conn.configured ? 'live' : 'off'}`;
    el.title = demo ? 'Showing the bundled demo account — connect Canvas to see your own'
      : conn.configured ? `Connected to ${conn.base_url}${conn.name ? ` as ${conn.name}` : ''}` : 'Connect Canvas';
    el.hidden = false;
  } catch {
    el.hidden = true;
  }
}

// Today knows the data source as soon as its list arrives: the badge follows at once.
document.addEventListener('tw:source', (e) => {
  const el = document.querySelector('[data-role="source-badge"]');
  if (/** @type {CustomEvent} */ (e).detail === 'fixtures' && el instanceof HTMLElement && el.hidden) {
    el.textContent = 'Demo account';
    el.className = 'source-badge source-badge--demo';
    el.title = 'Showing the bundled demo account — connect Canvas to see your own';
    el.hidden = false;
  }
});

// Screens announce a new connection (connect, disconnect) so the shell's copies follow.
document.addEventListener('tw:connection', () => {
  api.forgetConnection();
  badge({ fresh: true });
});

// The help sheet of keys: the ones that work anywhere, then the screen's own.
function helpSheet() {
  const old = document.getElementById('keys-sheet');
  if (old instanceof HTMLDialogElement) { old.close(); old.remove(); }
  const table = (/** @type {string[][]} */ rows) => h('dl', { className: 'keys' },
    rows.map(([k, what]) => [h('dt', {}, k.split(' ').map((part) => (['then', '/'].includes(part) && k !== '/' ? ` ${part} ` : h('kbd', {}, part)))), h('dd', {}, what)]));
  const dialog = h('dialog', { id: 'keys-sheet', className: 'sheet', 'aria-labelledby': 'keys-title' },
    h('div', { className: 'sheet__head' },
      h('h2', { id: 'keys-title', className: 'serif' }, 'Keyboard shortcuts'),
      h('button', { type: 'button', className: 'btn btn--ghost', 'data-close': '', autofocus: true }, 'Close')),
    h('h3', { className: 'sheet__sub' }, 'Anywhere'),
    table(GLOBAL_KEYS),
    current?.keys?.length ? [h('h3', { className: 'sheet__sub' }, `On ${current.title ?? 'this screen'}`), table(current.keys)] : null);
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog || /** @type {HTMLElement} */ (e.target).closest('[data-close]')) dialog.close();
  });
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  /** @type {HTMLDialogElement} */ (dialog).showModal();
}
document.querySelector('[data-action="show-keys"]')?.addEventListener('click', helpSheet);

let pendingG = false;
document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || isTyping(e.target)) { pendingG = false; return; }
  if (document.querySelector('dialog[open]')) return;
  if (e.key === '?') { e.preventDefault(); pendingG = false; helpSheet(); return; }
  if (pendingG) {
    pendingG = false;
    const to = { t: '/', c: '/classes', s: '/settings' }[e.key];
    if (to) { e.preventDefault(); navigate(to); }
    return;
  }
  if (e.key === 'g' && !e.shiftKey) { pendingG = true; e.preventDefault(); }
});

async function footer() {
  const el = document.querySelector('[data-role="footer-about"]');
  if (!el) return;
  try {
    const cfg = await api.config();
    el.replaceChildren(h('span', {}, `Tallyworth ${cfg.version}`), ' · ', h('a', { href: `mailto:${cfg.contact}` }, cfg.contact));
  } catch { /* the footer is decoration */ }
}

route();
// The badge, the footer and the server's theme wait until the browser is idle, which is after
// the first screen has drawn its data: they must not compete with it.
const whenIdle = (/** @type {() => void} */ fn) => ('requestIdleCallback' in window ? window.requestIdleCallback(fn, { timeout: 1000 }) : setTimeout(fn, 0));
whenIdle(() => { badge(); footer(); theme.syncFromServer(); });
