// The class page's Materials section: the student's own files for the class (notes, old tests,
// handouts), uploaded by picker or by dropping them, listed, downloaded and deleted.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { bytes, count, isoDay } from './format.js';
import { failure, loading } from './states.js';

/**
 * @typedef {{ key: number, batch: number, name: string, sent: number, total: number, status: 'waiting' | 'sending' | 'failed', reason: string }} Upload
 */

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountMaterials(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  /** @type {{ list: any[] | null, error: string, uploads: Upload[], confirm: number | null, deleteError: string, note: string }} */
  const state = { list: null, error: '', uploads: [], confirm: null, deleteError: '', note: '' };
  let nextKey = 1;
  let nextBatch = 1;
  let queue = Promise.resolve();

  async function load(quiet = false) {
    if (!quiet) { state.list = null; state.error = ''; render(); }
    try {
      const answer = await api.materials(ctx.id, { signal });
      state.list = answer.materials ?? [];
      state.error = '';
    } catch (err) {
      if (signal.aborted) return;
      state.error = api.reasonText(err);
    }
    render();
  }

  /** Sends the files one after another, each with its own progress line. */
  function send(/** @type {File[]} */ files) {
    const batch = nextBatch++;
    /** @type {string[]} this batch's files that were added, for one line that names them all */
    const added = [];
    for (const file of files) {
      /** @type {Upload} */
      const item = { key: nextKey++, batch, name: file.name, sent: 0, total: file.size, status: 'waiting', reason: '' };
      state.uploads.push(item);
      queue = queue.then(async () => {
        if (signal.aborted) return;
        item.status = 'sending';
        render();
        try {
          const answer = await api.uploadMaterial(ctx.id, file, {
            signal,
            onProgress: (sent, total) => { item.sent = sent; item.total = total; progress(item); },
          });
          if (answer?.saved === false) {
            item.status = 'failed';
            item.reason = answer.reason ?? 'The file wasn’t saved.';
          } else {
            // A success clears what an earlier attempt left: its failures and a delete's reason.
            state.uploads = state.uploads.filter((u) => u !== item && !(u.status === 'failed' && u.batch !== item.batch));
            state.deleteError = '';
            added.push(answer?.filename ?? file.name);
            state.note = `Added ${listed(added)}.`;
            await load(true);
          }
        } catch (err) {
          if (signal.aborted) return;
          item.status = 'failed';
          item.reason = api.reasonText(err);
        }
        render();
      });
    }
    state.note = '';
    render();
  }

  /** Moves one progress bar without redrawing the section (and without stealing the focus). */
  function progress(/** @type {Upload} */ item) {
    const bar = root.querySelector(`[data-upload="${item.key}"] progress`);
    if (bar instanceof HTMLProgressElement) {
      bar.max = item.total || 1;
      bar.value = item.sent;
    }
    const words = root.querySelector(`[data-upload="${item.key}"] [data-role="percent"]`);
    if (words) words.textContent = percent(item);
  }

  // Once every byte is sent the server reads the file's text, which can take a while for a PDF.
  const listed = (/** @type {string[]} */ names) => (names.length <= 1 ? names.join('')
    : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`);

  const percent = (/** @type {Upload} */ u) => (!u.total ? ''
    : u.sent >= u.total ? 'Reading the file…' : `${Math.round((u.sent / u.total) * 100)}%`);

  const uploadView = (/** @type {Upload} */ u) => h('li', { className: `upload upload--${u.status}`, 'data-upload': u.key },
    u.status === 'failed'
      ? [h('p', { className: 'form-note form-note--error', role: 'alert' }, `${u.name} wasn’t added — ${u.reason}`),
        h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'dismiss', 'data-key': u.key }, 'Dismiss')]
      : [h('span', { className: 'upload__name' }, u.status === 'waiting' ? `Waiting: ${u.name}` : `Sending ${u.name}`),
        h('progress', { max: u.total || 1, value: u.sent, 'aria-label': `Uploading ${u.name}` }),
        h('span', { className: 'upload__pct num', 'data-role': 'percent' }, percent(u))]);

  const itemView = (/** @type {any} */ m) => h('li', { className: 'material', 'data-role': 'material' },
    h('div', { className: 'material__main' },
      h('a', { href: api.materialFileUrl(m.id), download: m.filename, className: 'material__name' }, m.filename),
      h('p', { className: 'muted material__meta num' },
        [bytes(m.size), count(m.chars ?? 0, 'character'), m.created_at ? `added ${isoDay(m.created_at)}` : null].filter(Boolean).join(' · '))),
    state.confirm === m.id
      ? h('div', { className: 'confirm', role: 'group', 'aria-label': `Delete ${m.filename}?` },
        h('span', {}, `Delete ${m.filename}? This can’t be undone.`),
        h('button', { type: 'button', className: 'btn btn--danger', 'data-action': 'delete', 'data-id': m.id, 'data-focus': `delete-${m.id}` }, 'Delete'),
        h('button', { type: 'button', className: 'btn', 'data-action': 'keep', 'data-id': m.id, 'data-focus': `keep-${m.id}` }, 'Cancel'))
      : h('button', { type: 'button', className: 'btn btn--ghost', 'data-action': 'ask-delete', 'data-id': m.id, 'data-focus': `ask-delete-${m.id}`, 'aria-label': `Delete ${m.filename}` }, 'Delete'));

  function listView() {
    if (state.error) return failure(`The materials couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.list) return loading('Loading materials…');
    if (state.list.length === 0) return h('p', { className: 'empty-line', 'data-role': 'no-materials' }, 'No materials yet. Add your notes, handouts or old tests.');
    return h('ul', { className: 'materials' }, state.list.map(itemView));
  }

  function render() {
    replaceKeepingFocus(root, h('div', { 'aria-busy': String(!state.list && !state.error) },
      h('h2', { className: 'section-title' }, 'Materials'),
      h('div', { className: 'dropzone', 'data-drop': '' },
        h('p', { className: 'dropzone__lead' }, 'Drop files here, or'),
        // The input keeps the focus and the keyboard; its label is what the eye sees.
        h('input', {
          type: 'file', id: 'material-file', className: 'visually-hidden dropzone__input', multiple: true, accept: '.pdf,.txt,.md',
          'data-action': 'pick', 'data-focus': 'pick',
        }),
        h('label', { className: 'btn btn--primary dropzone__pick', htmlFor: 'material-file' }, 'Choose files'),
        h('p', { className: 'muted field__hint' }, 'PDF, .txt or .md, up to 15 MB each. Tallyworth keeps the text for study tools.')),
      state.uploads.length ? h('ul', { className: 'uploads', 'aria-live': 'polite' }, state.uploads.map(uploadView)) : null,
      state.note ? h('p', { className: 'form-note form-note--ok', role: 'status' }, state.note) : null,
      state.deleteError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.deleteError) : null,
      listView()));
  }

  async function remove(/** @type {number} */ id) {
    state.deleteError = '';
    try {
      const answer = api.kept(await api.deleteMaterial(id, { signal }));
      if (!answer?.deleted) state.deleteError = 'That file was already gone.';
      state.confirm = null;
      state.note = '';
      await load(true);
    } catch (err) {
      if (signal.aborted) return;
      state.deleteError = `Couldn’t delete it — ${api.reasonText(err)}`;
      render();
    }
    const pick = root.querySelector('[data-focus="pick"]');
    if (pick instanceof HTMLElement && !root.contains(document.activeElement)) pick.focus();
  }

  const onEvent = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    const action = el.dataset.action;
    if (e.type === 'change' && action === 'pick') {
      const input = /** @type {HTMLInputElement} */ (el);
      send([...(input.files ?? [])]);
      return;
    }
    if (e.type !== 'click') return;
    const id = Number(el.dataset.id);
    if (action === 'retry') load();
    // The safe choice has the focus, so Enter pressed by habit deletes nothing.
    else if (action === 'ask-delete') { state.confirm = id; render(); focusKey(`keep-${id}`); }
    else if (action === 'keep') { state.confirm = null; render(); focusKey(`ask-delete-${id}`); }
    else if (action === 'delete') remove(id);
    else if (action === 'dismiss') { state.uploads = state.uploads.filter((u) => u.key !== Number(el.dataset.key)); render(); }
  };
  const focusKey = (/** @type {string} */ key) => {
    const el = root.querySelector(`[data-focus="${key}"]`);
    if (el instanceof HTMLElement) el.focus();
  };

  // Dropping files anywhere on the zone uploads them; the highlight is a class, not a redraw.
  const zone = (/** @type {Event} */ e) => /** @type {HTMLElement} */ (e.target).closest?.('[data-drop]');
  const onDrag = (/** @type {DragEvent} */ e) => {
    const z = zone(e);
    if (!z || !e.dataTransfer?.types.includes('Files')) return;
    e.preventDefault();
    if (e.type === 'dragleave') z.classList.remove('is-over');
    else z.classList.add('is-over');
  };
  const onDrop = (/** @type {DragEvent} */ e) => {
    const z = zone(e);
    if (!z) return;
    e.preventDefault();
    z.classList.remove('is-over');
    send([...(e.dataTransfer?.files ?? [])]);
  };

  root.addEventListener('click', onEvent, { signal: abort.signal });
  root.addEventListener('change', onEvent, { signal: abort.signal });
  root.addEventListener('dragenter', onDrag, { signal: abort.signal });
  root.addEventListener('dragover', onDrag, { signal: abort.signal });
  root.addEventListener('dragleave', onDrag, { signal: abort.signal });
  root.addEventListener('drop', onDrop, { signal: abort.signal });
  load();
  return () => abort.abort();
}
