// Connect: the school's Canvas address and the student's access token, checked by the server
// against Canvas before anything is stored.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { failure, loading } from '../parts/states.js';

export const title = 'Connect Canvas';

/**
 * @param {HTMLElement} root
 */
export function mount(root) {
  const abort = new AbortController();
  /**
   * What was typed stays in the fields whatever the answer: a Canvas token is shown only once.
   * @type {{ conn: any, error: string, busy: '' | 'save' | 'disconnect', reason: string, field: string | null, note: string, address: string, token: string }}
   */
  const state = { conn: null, error: '', busy: '', reason: '', field: null, note: '', address: '', token: '' };
  /** @type {AbortController | null} the check in flight, which Cancel stops */
  let checking = null;

  async function load() {
    state.error = '';
    try {
      state.conn = await api.connection({ fresh: true });
      state.address = state.conn.base_url ?? '';
    } catch (err) {
      if (abort.signal.aborted) return;
      state.error = api.reasonText(err);
    }
    render();
  }

  function statusView() {
    const c = state.conn;
    if (c.configured) {
      return h('p', { className: 'connect-status connect-status--live', 'data-role': 'connection-status' },
        'Connected to ', h('strong', {}, c.base_url), c.name ? [' as ', h('strong', {}, c.name)] : null, '.');
    }
    return h('p', { className: 'connect-status', 'data-role': 'connection-status' },
      c.source === 'fixtures'
        ? 'Not connected: you’re looking at the bundled demo account.'
        : 'Not connected to Canvas.');
  }

  function formView() {
    const c = state.conn;
    return h('form', { className: 'stack', 'data-action': 'save', 'aria-describedby': 'connect-help' },
      h('div', { className: 'field' },
        h('label', { htmlFor: 'canvas-address' }, 'Your school’s Canvas address'),
        h('input', {
          id: 'canvas-address', name: 'base_url', className: 'input', type: 'text', inputMode: 'url', autocomplete: 'url',
          placeholder: 'https://yourschool.instructure.com', value: state.address, 'data-focus': 'canvas-address', spellcheck: false,
          'aria-invalid': state.field === 'base_url' ? 'true' : null, 'aria-describedby': state.field === 'base_url' ? 'address-reason' : null,
        }),
        fieldReason('base_url', 'address-reason'),
        h('p', { className: 'muted field__hint' }, 'The address you use to open Canvas. Any page of it works; Tallyworth keeps just the site.')),
      h('div', { className: 'field' },
        h('label', { htmlFor: 'canvas-token' }, 'Access token'),
        h('input', {
          id: 'canvas-token', name: 'token', className: 'input', type: 'password', autocomplete: 'off', spellcheck: false,
          placeholder: c.configured ? 'Paste a new token to replace the stored one' : '', 'data-focus': 'canvas-token', value: state.token,
          'aria-invalid': state.field === 'token' ? 'true' : null, 'aria-describedby': state.field === 'token' ? 'token-reason' : null,
        }),
        fieldReason('token', 'token-reason')),
      state.reason && !state.field ? h('p', { className: 'form-note form-note--error', role: 'alert', 'data-role': 'connect-reason' }, state.reason) : null,
      state.note ? h('p', { className: 'form-note form-note--ok', role: 'status' }, state.note) : null,
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.busy !== '' },
          state.busy === 'save' ? [h('span', { className: 'spinner', 'aria-hidden': 'true' }), 'Checking with Canvas…'] : 'Save and connect'),
        state.busy === 'save' ? h('button', { type: 'button', className: 'btn', 'data-action': 'cancel-check', 'data-focus': 'cancel-check' }, 'Cancel') : null,
        c.configured ? h('button', { type: 'button', className: 'btn btn--danger-ghost', 'data-action': 'disconnect', disabled: state.busy !== '' },
          state.busy === 'disconnect' ? 'Disconnecting…' : 'Disconnect') : null));
  }

  /** The reason beside the field it concerns. */
  const fieldReason = (/** @type {string} */ field, /** @type {string} */ id) => (state.reason && state.field === field
    ? h('p', { className: 'form-note form-note--error', role: 'alert', id, 'data-role': 'connect-reason' }, state.reason)
    : null);

  const help = () => h('aside', { className: 'panel panel--quiet', id: 'connect-help', 'aria-labelledby': 'help-title' },
    h('h2', { id: 'help-title', className: 'panel__title' }, 'Where to get a token'),
    h('ol', { className: 'steps' },
      h('li', {}, 'Sign in to Canvas in your browser.'),
      h('li', {}, 'Open ', h('strong', {}, 'Account'), ', then ', h('strong', {}, 'Settings'), '.'),
      h('li', {}, 'Under ', h('strong', {}, 'Approved Integrations'), ', choose ', h('strong', {}, '+ New Access Token'), '.'),
      h('li', {}, 'Name it “Tallyworth”, generate it, and paste it here.')),
    h('p', { className: 'muted' }, 'The token stays on this computer, in your system’s keychain. Tallyworth only reads from Canvas.'));

  function render() {
    replaceKeepingFocus(root, h('section', { className: 'screen connect', 'aria-labelledby': 'screen-title' },
      h('header', { className: 'screen__head' },
        h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, 'Connect Canvas')),
      state.error ? failure(`The connection couldn’t be read. ${state.error}`, 'retry')
        : !state.conn ? loading('Loading…')
          : h('div', { className: 'grid-2 grid-2--wide-first' },
            h('div', { className: 'panel' }, statusView(), formView()),
            help())));
  }

  async function save(/** @type {{ base_url: string | null, token: string | null }} */ body, /** @type {'save' | 'disconnect'} */ kind) {
    state.busy = kind;
    state.reason = '';
    state.field = null;
    state.note = '';
    checking = new AbortController();
    const stop = checking;
    abort.signal.addEventListener('abort', () => stop.abort());
    render();
    if (kind === 'save') root.querySelector('[data-focus="cancel-check"]')?.focus?.();
    let answer = null;
    try {
      answer = await api.saveConnection(body, { signal: stop.signal });
    } catch (err) {
      if (abort.signal.aborted) return;
      if (stop.signal.aborted) {
        state.note = 'Stopped. Nothing was saved; your entries are still here.';
      } else {
        state.reason = `Not saved — ${api.reasonText(err)}`;
      }
    }
    checking = null;
    state.busy = '';
    if (answer) {
      if (answer.saved === false) {
        state.reason = answer.reason ?? 'Not saved.';
        state.field = answer.field ?? null;
      } else {
        state.conn = answer;
        state.address = answer.base_url ?? '';
        state.token = '';
        document.dispatchEvent(new CustomEvent('tw:connection'));
        if (kind === 'save') {
          // Connected: straight to the student's own work.
          document.dispatchEvent(new CustomEvent('tw:navigate', { detail: '/' }));
          return;
        }
        state.note = 'Disconnected. Your marks, dates and notes stay on this computer.';
      }
    }
    render();
    if (state.reason || state.note) {
      const field = root.querySelector(`[data-focus="${state.field === 'token' ? 'canvas-token' : 'canvas-address'}"]`);
      if (field instanceof HTMLElement && (state.field || !root.contains(document.activeElement))) field.focus();
    }
  }

  const onEvent = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    if (e.type === 'submit' && el.dataset.action === 'save') {
      e.preventDefault();
      const form = /** @type {HTMLFormElement} */ (el);
      const value = (/** @type {string} */ n) => /** @type {HTMLInputElement} */ (form.elements.namedItem(n)).value;
      state.address = value('base_url');
      state.token = value('token');
      if (!value('base_url').trim() && !value('token').trim()) {
        // Both blank would disconnect; that is the Disconnect button's job, not an empty Save's.
        state.reason = 'Enter your school’s Canvas address and your access token.';
        render();
        return;
      }
      save({ base_url: value('base_url'), token: value('token') }, 'save');
    } else if (e.type === 'click' && el.dataset.action === 'cancel-check') {
      checking?.abort();
    } else if (e.type === 'click' && el.dataset.action === 'disconnect') {
      save({ base_url: null, token: null }, 'disconnect');
    } else if (e.type === 'click' && el.dataset.action === 'retry') {
      load();
    }
  };
  root.addEventListener('submit', onEvent, { signal: abort.signal });
  root.addEventListener('click', onEvent, { signal: abort.signal });
  render();
  load();
  return () => abort.abort();
}
