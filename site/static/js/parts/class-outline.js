// The class page's Outline section: the class's modules and their items, in Canvas's order.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { count } from './format.js';
import { failure, loading } from './states.js';

/** An outline item's kind in words, so it is never told by an icon alone. */
const KIND_WORDS = { page: 'Page', file: 'File', assignment: 'Assignment', link: 'Link' };

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountOutline(root, ctx) {
  const abort = new AbortController();
  /** @type {{ data: any, error: string }} */
  const state = { data: null, error: '' };

  async function load() {
    state.data = null;
    state.error = '';
    render();
    try {
      state.data = await api.outline(ctx.id, { signal: abort.signal });
    } catch (err) {
      if (abort.signal.aborted) return;
      state.error = api.reasonText(err);
    }
    render();
  }

  const canvasLink = (/** @type {string} */ url, /** @type {string} */ text) =>
    url ? h('a', { href: url, target: '_blank', rel: 'noopener', 'data-role': 'modules-link' }, text) : null;

  /** One item: a header names a part of the unit; everything else says what it is and opens in Canvas. */
  const entryView = (/** @type {{ title: string, kind: string, html_url: string | null }} */ e) => {
    if (e.kind === 'header') return h('li', { className: 'unit__header', 'data-kind': 'header' }, e.title);
    return h('li', { 'data-kind': e.kind },
      h('span', { className: 'outline-kind' }, KIND_WORDS[e.kind] ?? e.kind),
      e.html_url ? h('a', { href: e.html_url, target: '_blank', rel: 'noopener' }, e.title) : e.title);
  };

  function body() {
    if (state.error) return failure(`The outline couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.data) return loading('Loading the outline…');
    const d = state.data;
    if (!d.connected) {
      return h('div', { className: 'state state--offline', role: 'status', 'data-role': 'outline-failed' },
        h('p', { className: 'state__title' }, 'Canvas didn’t give this class’s modules.'),
        h('p', {}, 'The Modules page may be hidden by the instructor, or Canvas didn’t answer. ',
          canvasLink(d.modules_url, 'Try the Modules page in Canvas')));
    }
    const units = d.units ?? [];
    if (units.length === 0) {
      return h('p', { className: 'empty-line' }, 'This class has no modules in Canvas. ', canvasLink(d.modules_url, 'Open Modules in Canvas'));
    }
    return [
      h('p', { className: 'muted' }, `${count(units.length, 'module')} · `, canvasLink(d.modules_url, 'Open Modules in Canvas')),
      h('ol', { className: 'outline', 'data-role': 'outline' }, units.map((u) => h('li', { className: 'unit' },
        h('h3', { className: 'unit__title' }, u.title),
        (u.entries ?? u.items ?? []).length
          ? h('ul', { className: 'unit__items' }, (u.entries ?? u.items.map((title) => ({ title, kind: 'page', html_url: null }))).map(entryView))
          : h('p', { className: 'muted' }, 'No items yet.')))),
    ];
  }

  function render() {
    replaceKeepingFocus(root, h('div', { 'aria-busy': String(!state.data && !state.error) },
      h('h2', { className: 'section-title' }, 'Outline'), body()));
  }

  const onClick = (/** @type {Event} */ e) => {
    if (/** @type {HTMLElement} */ (e.target).closest('[data-action="retry"]')) load();
  };
  root.addEventListener('click', onClick, { signal: abort.signal });
  load();
  return () => abort.abort();
}
