// The class page's Work section: this class's rows of the work list, with the same row.
import * as api from '../api.js';
import { h, isTyping, replaceKeepingFocus } from '../render.js';
import { WorkList } from './worklist.js';
import { failure, loading, notConnected } from './states.js';

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountWork(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  /** @type {{ data: any, error: string, connection: any, showDone: boolean }} */
  const state = { data: null, error: '', connection: null, showDone: false };
  const list = new WorkList({ render, reload: () => load(true), signal, inClass: true });

  async function load(quiet = false) {
    if (!quiet) { state.data = null; state.error = ''; render(); }
    try {
      const data = await api.assignments({ courseId: ctx.id, signal });
      state.data = data;
      if (!data.connected) state.connection = await api.connection().catch(() => null);
      list.loadPenalties(data.assignments ?? []);
    } catch (err) {
      if (signal.aborted) return;
      if (!quiet || !state.data) state.error = api.reasonText(err);
    }
    if (!signal.aborted) render();
  }

  function body() {
    if (state.error) return failure(`This class’s work couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.data) return loading('Loading this class’s work…');
    if (!state.data.connected) return notConnected(state.connection, 'this class’s work');
    return list.view(state.data.assignments ?? [], state.data.today, {
      showDone: state.showDone,
      emptyText: (state.data.assignments ?? []).length ? 'Nothing left to do in this class.' : 'This class has no assignments yet.',
    });
  }

  function render() {
    replaceKeepingFocus(root, h('div', { 'aria-busy': String(!state.data && !state.error) },
      h('h2', { className: 'visually-hidden' }, 'Work'), body()));
  }

  const onEvent = (/** @type {Event} */ e) => {
    if (list.handle(root, e)) return;
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (e.type !== 'click' || !el) return;
    if (el.dataset.action === 'toggle-done') { state.showDone = !state.showDone; render(); }
    if (el.dataset.action === 'retry') load();
  };
  const onKey = (/** @type {KeyboardEvent} */ e) => {
    if (e.defaultPrevented || document.querySelector('dialog[open]')) return;
    if (list.keydown(root, e, isTyping(e.target))) e.preventDefault();
  };
  for (const type of ['click', 'change', 'submit']) root.addEventListener(type, onEvent, { signal: abort.signal });
  document.addEventListener('keydown', onKey, { signal: abort.signal });
  load();
  return () => abort.abort();
}
