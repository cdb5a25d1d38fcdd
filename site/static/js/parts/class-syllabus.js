// The class page's Syllabus section: the text of record with where it came from; the student can
// edit or paste their own copy, give a link to fetch, or go back to Canvas's copy.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { isoDay } from './format.js';
import { failure, loading, yours } from './states.js';

const PROVENANCE = {
  canvas: 'From Canvas',
  pasted: 'Your copy, pasted or edited by you',
  url: 'Fetched from the link you gave',
};

const WEB_ADDRESS = /https?:\/\/[^\s<>()"]+[^\s<>()".,;:!?'’”]/g;

/** A line's text with its web addresses as links. */
function linked(/** @type {string} */ line) {
  const out = [];
  let at = 0;
  for (const m of line.matchAll(WEB_ADDRESS)) {
    out.push(line.slice(at, m.index));
    out.push(h('a', { href: m[0], target: '_blank', rel: 'noopener' }, m[0]));
    at = (m.index ?? 0) + m[0].length;
  }
  out.push(line.slice(at));
  return out;
}

/** The display text as a person reads it: a paragraph per line, runs of "• " lines as lists. */
function readable(/** @type {string} */ text) {
  const blocks = [];
  /** @type {HTMLElement | null} */
  let list = null;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) { list = null; continue; }
    if (line.startsWith('• ')) {
      if (!list) { list = h('ul', {}); blocks.push(list); }
      list.append(h('li', {}, linked(line.slice(2))));
    } else {
      list = null;
      blocks.push(h('p', {}, linked(line)));
    }
  }
  return blocks;
}

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountSyllabus(root, ctx) {
  const abort = new AbortController();
  /** @type {{ data: any, error: string, mode: 'view' | 'edit' | 'link', busy: boolean, formError: string, note: string }} */
  const state = { data: null, error: '', mode: 'view', busy: false, formError: '', note: '' };

  async function load() {
    state.data = null;
    state.error = '';
    render();
    try {
      state.data = await api.syllabus(ctx.id, { signal: abort.signal });
    } catch (err) {
      if (abort.signal.aborted) return;
      state.error = api.reasonText(err);
    }
    render();
  }

  /** @param {{ text?: string, url?: string }} body */
  async function save(body, doneNote) {
    state.busy = true;
    state.formError = '';
    state.note = '';
    render();
    try {
      const answer = await api.saveSyllabus(ctx.id, body, { signal: abort.signal });
      state.data = answer;
      if (answer.saved === false) {
        state.formError = answer.reason ?? 'The syllabus wasn’t saved.';
      } else {
        state.mode = 'view';
        state.note = doneNote;
      }
    } catch (err) {
      if (abort.signal.aborted) return;
      state.formError = `Couldn’t save — ${api.reasonText(err)}`;
    }
    state.busy = false;
    render();
    const focus = root.querySelector(state.formError ? `[data-focus="field-${state.mode}"]` : '[data-role="syllabus-note"]');
    if (focus instanceof HTMLElement) focus.focus();
  }

  const textForm = (/** @type {string} */ text) => h('form', { className: 'stack', 'data-action': 'save-text' },
    h('label', { htmlFor: 'syllabus-text', className: 'field__label' }, 'Syllabus text'),
    h('textarea', { id: 'syllabus-text', name: 'text', className: 'input textarea', rows: 14, defaultValue: text, value: text, 'data-focus': 'field-edit' }),
    h('p', { className: 'muted field__hint' }, 'Your copy replaces Canvas’s for this class until you go back to Canvas’s copy. Saving it empty goes back.'),
    state.mode === 'edit' && state.formError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.formError) : null,
    h('div', { className: 'actions' },
      h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.busy }, state.busy ? 'Saving…' : 'Save my copy'),
      state.data?.found ? h('button', { type: 'button', className: 'btn', 'data-action': 'cancel' }, 'Cancel') : null));

  const linkForm = () => h('form', { className: 'stack', 'data-action': 'save-link' },
    h('label', { htmlFor: 'syllabus-url', className: 'field__label' }, 'Link to the syllabus'),
    h('input', { id: 'syllabus-url', name: 'url', type: 'url', className: 'input', placeholder: 'https://…', required: true, 'data-focus': 'field-link' }),
    h('p', { className: 'muted field__hint' }, 'A public page or PDF. Tallyworth fetches it once and keeps the text.'),
    state.mode === 'link' && state.formError ? h('p', { className: 'form-note form-note--error', role: 'alert', 'data-role': 'link-reason' }, state.formError) : null,
    h('div', { className: 'actions' },
      h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.busy }, state.busy ? 'Fetching…' : 'Fetch the syllabus'),
      state.data?.found ? h('button', { type: 'button', className: 'btn', 'data-action': 'cancel' }, 'Cancel') : null));

  function body() {
    if (state.error) return failure(`The syllabus couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.data) return loading('Loading the syllabus…');
    const d = state.data;
    const note = state.note ? h('p', { className: 'form-note form-note--ok', role: 'status', 'data-role': 'syllabus-note', tabIndex: -1 }, state.note) : null;
    if (!d.found) {
      return [
        note,
        h('div', { className: 'state', 'data-role': 'no-syllabus' },
          h('p', { className: 'state__title' }, 'Canvas has no syllabus text for this class.'),
          h('p', {}, 'Paste it below or give a link. ',
            d.canvas_url ? h('a', { href: d.canvas_url, target: '_blank', rel: 'noopener' }, 'Look for it in Canvas') : null)),
        h('div', { className: 'grid-2' },
          h('div', { className: 'panel' }, textForm('')),
          h('div', { className: 'panel' }, linkForm())),
      ];
    }
    const source = d.record_source ?? 'canvas';
    return [
      h('p', { className: 'provenance', 'data-role': 'provenance' },
        source === 'canvas' ? null : yours(),
        PROVENANCE[source] ?? source,
        d.updated_at ? h('span', { className: 'muted' }, ` · updated ${isoDay(d.updated_at)}`) : null,
        d.canvas_url ? [' · ', h('a', { href: d.canvas_url, target: '_blank', rel: 'noopener' }, 'Open it in Canvas')] : null),
      note,
      state.mode === 'edit' ? h('div', { className: 'panel' }, textForm(d.text ?? ''))
        : state.mode === 'link' ? h('div', { className: 'panel' }, linkForm())
          : [
            h('div', { className: 'actions' },
              h('button', { type: 'button', className: 'btn', 'data-action': 'edit', 'data-focus': 'edit' }, 'Edit or paste'),
              h('button', { type: 'button', className: 'btn', 'data-action': 'link', 'data-focus': 'link' }, 'Give a link'),
              source !== 'canvas' ? h('button', { type: 'button', className: 'btn', 'data-action': 'use-canvas', 'data-focus': 'use-canvas', disabled: state.busy }, 'Use Canvas’s copy again') : null),
            state.formError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.formError) : null,
            h('div', { className: 'syllabus-text syllabus-lines', tabIndex: 0, role: 'region', 'aria-label': 'Syllabus text', 'data-role': 'syllabus-text' },
              readable(d.display_text ?? d.text ?? '')),
          ],
    ];
  }

  function render() {
    replaceKeepingFocus(root, h('div', { 'aria-busy': String(!state.data && !state.error) },
      h('h2', { className: 'section-title' }, 'Syllabus'), body()));
  }

  const onEvent = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    const action = el.dataset.action;
    if (e.type === 'submit') {
      e.preventDefault();
      const form = /** @type {HTMLFormElement} */ (el);
      if (action === 'save-text') {
        state.mode = 'edit';
        const text = /** @type {HTMLTextAreaElement} */ (form.elements.namedItem('text')).value;
        save({ text }, text.trim() ? 'Saved. This is now the syllabus of record for this class.' : 'Back to Canvas’s copy.');
      } else if (action === 'save-link') {
        state.mode = 'link';
        save({ url: /** @type {HTMLInputElement} */ (form.elements.namedItem('url')).value }, 'Fetched and saved.');
      }
      return;
    }
    if (e.type !== 'click') return;
    if (action === 'retry') load();
    else if (action === 'edit' || action === 'link') {
      state.mode = action;
      state.formError = '';
      state.note = '';
      render();
      const field = root.querySelector(`[data-focus="field-${action}"]`);
      if (field instanceof HTMLElement) field.focus();
    } else if (action === 'cancel') {
      state.mode = 'view';
      state.formError = '';
      render();
    } else if (action === 'use-canvas') {
      state.mode = 'view';
      save({ text: '' }, 'Back to Canvas’s copy.');
    }
  };
  // An edit not yet saved is asked about before the page leaves it.
  const dirty = () => {
    const field = root.querySelector('#syllabus-text, #syllabus-url');
    if (!(field instanceof HTMLTextAreaElement || field instanceof HTMLInputElement) || state.busy) return false;
    return field.value !== field.defaultValue;
  };
  const onLeave = (/** @type {Event} */ e) => {
    if (dirty() && !window.confirm('Leave without saving your syllabus changes?')) e.preventDefault();
  };
  const onUnload = (/** @type {BeforeUnloadEvent} */ e) => {
    if (dirty()) { e.preventDefault(); e.returnValue = ''; }
  };
  document.addEventListener('tw:leave', onLeave, { signal: abort.signal });
  window.addEventListener('beforeunload', onUnload, { signal: abort.signal });
  root.addEventListener('click', onEvent, { signal: abort.signal });
  root.addEventListener('submit', onEvent, { signal: abort.signal });
  load();
  return () => abort.abort();
}
