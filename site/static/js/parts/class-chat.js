// The class page's Chat section: one continuing conversation about the class as a whole, with the
// workbench's thread and composer. Its [n] open the class's sources (the syllabus, the outline, the
// announcements) in a small panel with the Canvas link; a counter shows the exchanges against the
// soft cap, which never blocks a message; Start over clears the conversation after a confirm.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { Chat } from './chat.js';
import { failure, loading } from './states.js';

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountClassChat(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  const id = ctx.id;
  const state = {
    loaded: false,
    error: '',
    /** @type {{ n: number, kind: string, title: string | null, canvas_url: string | null }[]} */
    sources: [],
    exchanges: 0,
    cap: 0,
    confirming: false,
    clearError: '',
    /** @type {number | null} the source shown in the panel */
    shown: null,
    /** @type {HTMLElement | null} the citation that opened it, for the focus to go back to */
    opener: null,
  };

  const titleOf = (/** @type {number} */ n) => {
    const s = state.sources.find((x) => x.n === n);
    return s ? (s.title || s.kind) : null;
  };
  const chat = new Chat({
    name: 'Class chat',
    modelKey: `class-${id}`,
    placeholder: 'Ask about this class: how it’s going, what’s next, what a policy says…',
    empty: 'No messages yet. Ask how the class is going, what you need on what is left, or what comes next.',
    signal,
    titleOf,
    send: (body, opts) => api.sendClassChat(id, body, opts),
    onDone: (e) => {
      if (typeof e.exchanges === 'number') state.exchanges = e.exchanges;
      if (typeof e.cap === 'number') state.cap = e.cap;
      renderBar();
    },
    onStreaming: () => renderBar(),
  });

  const barRoot = h('div', { className: 'classchat__bar' });
  const panelRoot = h('div', { className: 'classchat__panel' });
  const stateRoot = h('div', {});
  root.replaceChildren(h('div', { className: 'classchat' },
    h('h2', { className: 'section-title' }, 'Class chat'),
    barRoot, stateRoot, chat.thread, panelRoot, chat.composer));

  function barView() {
    const over = state.cap > 0 && state.exchanges > state.cap;
    return h('div', { className: 'classchat__head' },
      state.loaded ? h('p', { className: `exchanges${over ? ' exchanges--over' : ''}`, 'data-role': 'exchanges' },
        `${state.exchanges} of ${state.cap} exchanges`,
        over ? h('span', { className: 'exchanges__note' }, ' — a long chat forgets its oldest messages first; Start over for a fresh one.') : null) : null,
      state.confirming
        ? h('div', { className: 'confirm', role: 'group', 'aria-label': 'Start over?' },
          h('span', {}, 'Start over? The whole conversation is deleted.'),
          h('button', { type: 'button', className: 'btn btn--danger btn--small', 'data-action': 'clear', 'data-focus': 'clear' }, 'Start over'),
          h('button', { type: 'button', className: 'btn btn--small', 'data-action': 'keep', 'data-focus': 'keep' }, 'Cancel'))
        : h('button', {
          type: 'button', className: 'btn btn--small', 'data-action': 'ask-clear', 'data-focus': 'ask-clear', disabled: chat.streaming || !state.loaded,
        }, 'Start over'),
      state.clearError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.clearError) : null);
  }

  function panelView() {
    const s = state.sources.find((x) => x.n === state.shown);
    if (!s) return null;
    return h('aside', { className: 'source-pop', 'aria-labelledby': 'source-pop-title', 'data-role': 'source-panel' },
      h('h3', { id: 'source-pop-title', className: 'source-pop__title', tabIndex: -1, 'data-focus': 'source-pop-title' }, `Source ${s.n}: ${s.title || s.kind}`),
      s.canvas_url ? h('p', {}, h('a', { href: s.canvas_url, target: '_blank', rel: 'noopener' }, 'Open it in Canvas')) : h('p', { className: 'muted' }, 'Canvas gives no link for it.'),
      h('button', { type: 'button', className: 'btn btn--small', 'data-action': 'close-source', 'data-focus': 'close-source' }, 'Close'));
  }

  const renderBar = () => replaceKeepingFocus(barRoot, barView());
  const renderPanel = () => { const v = panelView(); if (v) replaceKeepingFocus(panelRoot, v); else panelRoot.replaceChildren(); };

  async function load() {
    stateRoot.replaceChildren(loading('Loading the class chat…'));
    try {
      const answer = await api.classChat(id, { signal });
      state.sources = answer.sources ?? [];
      state.exchanges = answer.exchanges ?? 0;
      state.cap = answer.cap ?? 0;
      state.loaded = true;
      stateRoot.replaceChildren();
      chat.show(answer.messages ?? []);
    } catch (err) {
      if (signal.aborted) return;
      stateRoot.replaceChildren(failure(`The class chat couldn’t be loaded. ${api.reasonText(err)}`, 'retry'));
    }
    if (!signal.aborted) renderBar();
  }

  async function clear() {
    state.clearError = '';
    try {
      api.kept(await api.clearClassChat(id, { signal }));
      state.confirming = false;
      state.exchanges = 0;
      state.shown = null;
      chat.show([]);
      renderPanel();
      renderBar();
      chat.input.focus();
    } catch (err) {
      if (signal.aborted) return;
      state.clearError = `Couldn’t start over — ${api.reasonText(err)}`;
      renderBar();
    }
  }

  const focusIn = (/** @type {HTMLElement} */ within, /** @type {string} */ key) => {
    const el = within.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (el instanceof HTMLElement) el.focus();
  };

  const onClick = (/** @type {MouseEvent} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el || !root.contains(el)) return;
    switch (el.dataset.action) {
      case 'cite':
        state.shown = Number(el.dataset.n);
        state.opener = el;
        renderPanel();
        focusIn(panelRoot, 'source-pop-title');
        break;
      case 'close-source':
        state.shown = null;
        renderPanel();
        if (state.opener?.isConnected) state.opener.focus();
        break;
      case 'ask-clear':
        state.confirming = true;
        renderBar();
        focusIn(barRoot, 'keep'); // the safe choice has the focus
        break;
      case 'keep':
        state.confirming = false;
        renderBar();
        focusIn(barRoot, 'ask-clear');
        break;
      case 'clear': clear(); break;
      case 'retry': load(); break;
      default:
    }
  };
  const onKey = (/** @type {KeyboardEvent} */ e) => {
    if (e.key === 'Escape' && state.shown != null && panelRoot.contains(/** @type {Node} */ (e.target))) {
      e.preventDefault();
      state.shown = null;
      renderPanel();
      if (state.opener?.isConnected) state.opener.focus();
    }
  };

  root.addEventListener('click', onClick, { signal });
  root.addEventListener('keydown', onKey, { signal });
  renderBar();
  load();
  return () => abort.abort();
}
