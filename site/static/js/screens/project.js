// The project workbench of one assignment: its numbered sources, its chat threads and the chat.
// The first open starts the project (the snapshot of the assignment's materials); a reload opens
// the thread the student was last in. Each region draws itself into its own place, so a reply that
// streams is never redrawn by anything else on the screen.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { Chat, CitedText, citedParagraph, citedSentence, findPassage } from '../parts/chat.js';
import { courseChip } from '../parts/course.js';
import { failure, loading, notConnected, yours } from '../parts/states.js';

export const title = 'Project';

export const keys = [
  ['Enter', 'Send the message (in the message box)'],
  ['Shift Enter', 'Start a new line (in the message box)'],
  ['Esc', 'Stop the reply; close the sources'],
];

/** A source's kind in words. */
const KIND_WORDS = {
  description: 'Assignment',
  syllabus: 'Syllabus',
  outline: 'Outline',
  announcement: 'Announcement',
  module_item: 'Course page',
  file: 'File',
  video: 'Video',
  linked: 'Linked page',
  upload: 'Your upload',
};

/** Side by side from this width; below it the sources open as a drawer. */
const WIDE = '(min-width: 1024px)';

/**
 * @typedef {{ id: number, n: number, kind: string, title: string | null, canvas_url: string | null, content_text: string | null, media_path: string | null }} Source
 * @typedef {{ id: number, title: string, summary: string | null }} Thread
 * @typedef {{ key: number, name: string, sent: number, total: number, status: 'sending' | 'failed', reason: string }} Upload
 */

/**
 * @param {HTMLElement} root
 * @param {{ id: number, query: URLSearchParams }} params
 */
export function mount(root, params) {
  const abort = new AbortController();
  const signal = abort.signal;
  const aid = params.id;
  const queryCourse = Number(params.query.get('course'));
  const state = {
    /** @type {'opening' | 'starting' | 'ready' | 'failed'} */
    phase: 'opening',
    /** @type {any} the assignment's row of the work list, when it is found */
    row: null,
    courseId: Number.isInteger(queryCourse) && queryCourse !== 0 ? queryCourse : null,
    /** @type {Source[]} */
    sources: [],
    /** @type {Thread[]} */
    threads: [],
    /** @type {string[]} */
    errors: [],
    needsPicking: false,
    /** @type {any} the start answer or read that failed, for its words */
    failed: null,
    connection: null,
    /** @type {number | null} */
    threadId: null,
    threadLoading: false,
    threadError: '',
    /** @type {number | null} the thread whose name is being edited */
    renaming: null,
    renameError: '',
    /** the name as typed so far, kept across redraws */
    renameDraft: '',
    /** @type {Set<number>} sources whose text is open */
    open: new Set(),
    drawer: false,
    /** @type {Upload[]} */
    uploads: [],
    uploadNote: '',
    /** @type {{ n: number, start: number, end: number } | null} the passage a citation points at */
    passage: null,
  };
  let nextUpload = 1;
  const wide = window.matchMedia(WIDE);

  const titleOf = (/** @type {number} */ n) => {
    const s = state.sources.find((x) => x.n === n);
    return s ? (s.title || KIND_WORDS[s.kind] || s.kind) : null;
  };
  const chat = new Chat({
    name: 'Conversation',
    modelKey: `project-${aid}`,
    placeholder: 'Ask about this assignment…',
    empty: 'No messages yet. Ask about the assignment: what it asks, where to start, what a source says.',
    signal,
    titleOf,
    send: (body, opts) => api.sendThreadMessage(/** @type {number} */ (state.threadId), body, opts),
    onStreaming: () => renderThreads(),
  });

  const headRoot = h('div', { className: 'workbench__head' });
  const startRoot = h('div', { className: 'workbench__start' });
  const sourcesRoot = h('div', { className: 'sources__inner' });
  const threadsRoot = h('div', { className: 'threads' });
  const sourcesPanel = h('aside', { className: 'workbench__sources', id: 'sources', 'aria-labelledby': 'sources-title', 'data-role': 'sources' }, sourcesRoot);
  root.replaceChildren(h('section', { className: 'screen workbench', 'aria-labelledby': 'screen-title', 'data-drop': '' },
    headRoot, startRoot,
    h('div', { className: 'workbench__grid' },
      sourcesPanel,
      h('section', { className: 'workbench__thread', 'aria-labelledby': 'threads-title' }, threadsRoot, chat.thread),
      h('section', { className: 'workbench__compose', 'aria-label': 'Composer' }, chat.composer))));

  // ---- the regions, each drawn into its own place ------------------------------------------

  function headView() {
    const r = state.row;
    const name = r?.title ?? `Assignment ${aid}`;
    document.title = `${name} — Tallyworth`;
    const due = r ? (r.due_local_date ? `Due ${r.due_display}${r.due_time_display ? `, ${r.due_time_display}` : ''}` : 'No due date') : '';
    return h('header', { className: 'screen__head workbench__header' },
      h('p', { className: 'class-head__crumb' }, h('a', { href: '/' }, 'Today'),
        state.courseId ? [' · ', h('a', { href: `/classes/${state.courseId}/work` }, 'Class work')] : null),
      h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, name),
      h('p', { className: 'workbench__meta muted' },
        r?.course ? courseChip(r.course_id ?? null, r.course) : null,
        due ? h('span', {}, due) : null,
        r?.html_url ? h('a', { href: r.html_url, target: '_blank', rel: 'noopener' }, 'Open in Canvas') : null,
        h('button', {
          type: 'button', className: 'btn btn--small workbench__drawer-toggle', 'data-action': 'toggle-sources', 'data-focus': 'toggle-sources',
          'aria-expanded': String(state.drawer), 'aria-controls': 'sources',
        }, `Sources${state.sources.length ? ` (${state.sources.length})` : ''}`)));
  }

  function startView() {
    if (state.phase === 'opening') return loading('Opening the project…');
    if (state.phase === 'starting') {
      return h('p', { className: 'state state--loading', role: 'status', 'data-role': 'starting' },
        h('span', { className: 'spinner', 'aria-hidden': 'true' }),
        'Starting the project: taking a snapshot of this assignment’s materials from Canvas…');
    }
    if (state.phase === 'failed') {
      const f = state.failed;
      if (f?.connected === false) {
        return h('div', {}, notConnected(state.connection, 'this assignment’s materials'),
          h('p', { className: 'actions' }, h('button', { type: 'button', className: 'btn', 'data-action': 'retry-start' }, 'Try again')));
      }
      const words = f?.errors?.length ? f.errors.join(' ') : (f?.reason ?? 'The project couldn’t be started.');
      return failure(`The project couldn’t be started. ${words}`, 'retry-start');
    }
    return state.needsPicking
      ? h('p', { className: 'demo-note', 'data-role': 'needs-picking' },
        'This class’s pages don’t link this assignment, so the project reads the class’s main documents only. You’ll be able to pick more of its material here soon.')
      : null;
  }

  function sourceView(/** @type {Source} */ s) {
    const open = state.open.has(s.n);
    const name = s.title || KIND_WORDS[s.kind] || s.kind;
    const image = !s.content_text && s.media_path;
    const linkOnly = !s.content_text && !s.media_path;
    return h('li', { className: `source${open ? ' is-open' : ''}`, id: `source-${s.n}`, 'data-n': s.n, 'data-role': 'source' },
      h('div', { className: 'source__head' },
        h('span', { className: 'source__n num', 'aria-hidden': 'true' }, `[${s.n}]`),
        h('div', { className: 'source__main' },
          h('p', { className: 'source__title' }, h('span', { className: 'visually-hidden' }, `Source ${s.n}: `),
            s.canvas_url ? h('a', { href: s.canvas_url, target: '_blank', rel: 'noopener' }, name) : name),
          h('p', { className: 'source__meta' },
            h('span', { className: 'source__kind' }, KIND_WORDS[s.kind] ?? s.kind),
            linkOnly ? h('span', { className: 'badge badge--link', 'data-role': 'link-only' }, 'Link only') : null,
            image ? h('span', { className: 'badge badge--link' }, 'Image') : null,
            s.kind === 'upload' ? yours('yours') : null)),
        h('button', {
          type: 'button', className: 'btn btn--link source__toggle', 'data-action': 'toggle-source', 'data-n': s.n,
          'data-focus': `toggle-source-${s.n}`, 'aria-expanded': String(open), 'aria-controls': `source-text-${s.n}`,
          'aria-label': `${open ? 'Hide' : 'Show'} the text of source ${s.n}`,
        }, open ? 'Hide' : 'Show')),
      h('div', { className: 'source__text', id: `source-text-${s.n}`, hidden: !open, tabIndex: 0, 'data-role': 'source-text', 'aria-label': `Source ${s.n}: ${name}` },
        s.content_text ? sourceBody(s)
          : image ? 'An image you uploaded. A model that reads images sees it with your next message.'
            : h('span', {}, 'Only the link is kept for this source. ',
              s.canvas_url ? h('a', { href: s.canvas_url, target: '_blank', rel: 'noopener' }, 'Open it in Canvas') : null, '.')));
  }

  /** A source's text, the passage a citation points at marked. */
  function sourceBody(/** @type {Source} */ s) {
    const text = /** @type {string} */ (s.content_text);
    const at = state.passage?.n === s.n ? state.passage : null;
    if (!at) return citedParagraph(text, titleOf, 'source__body');
    const p = h('p', { className: 'source__body' });
    const mark = h('mark', { 'data-role': 'passage' });
    const draw = (/** @type {HTMLElement} */ el, /** @type {string} */ part) => {
      const cited = new CitedText(el, titleOf);
      cited.push(part);
      cited.end();
    };
    draw(p, text.slice(0, at.start));
    p.append(mark);
    draw(mark, text.slice(at.start, at.end));
    draw(p, text.slice(at.end));
    return p;
  }

  function uploadView(/** @type {Upload} */ u) {
    return h('li', { className: `upload upload--${u.status}`, 'data-upload': u.key },
      u.status === 'failed'
        ? [h('p', { className: 'form-note form-note--error', role: 'alert' }, `${u.name} wasn’t added — ${u.reason}`),
          h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'dismiss-upload', 'data-key': u.key }, 'Dismiss')]
        : [h('span', { className: 'upload__name' }, `Adding ${u.name}`),
          h('progress', { max: u.total || 1, value: u.sent, 'aria-label': `Uploading ${u.name}` })]);
  }

  function sourcesView() {
    const snapshot = state.sources.filter((s) => s.kind !== 'upload');
    const added = state.sources.filter((s) => s.kind === 'upload');
    const ready = state.phase === 'ready';
    return h('div', {},
      h('div', { className: 'sources__head' },
        h('h2', { id: 'sources-title', className: 'sources__title' }, 'Sources',
          state.sources.length ? h('span', { className: 'group__count' }, String(state.sources.length)) : null),
        h('button', { type: 'button', className: 'btn btn--ghost btn--small sources__close', 'data-action': 'toggle-sources', 'data-focus': 'close-sources' }, 'Close')),
      ready ? null : h('p', { className: 'muted' }, state.phase === 'failed' ? 'No sources yet.' : 'The sources appear when the project has started.'),
      snapshot.length ? h('ol', { className: 'sources' }, snapshot.map(sourceView)) : null,
      ready && !state.sources.length ? h('p', { className: 'muted', 'data-role': 'no-sources' }, 'Canvas had no material for this assignment. Add your own below.') : null,
      state.errors.length ? h('div', { className: 'source-errors', 'data-role': 'start-errors' },
        h('p', { className: 'source-errors__title' }, 'Some material couldn’t be read:'),
        h('ul', { className: 'plain-list' }, state.errors.map((e) => h('li', {}, e)))) : null,
      added.length ? [h('h3', { className: 'sources__sub' }, 'Added after the snapshot'), h('ol', { className: 'sources' }, added.map(sourceView))] : null,
      ready ? h('div', { className: 'dropzone dropzone--small' },
        h('input', {
          type: 'file', id: 'source-file', className: 'visually-hidden dropzone__input', multiple: true,
          accept: '.pdf,.txt,.md,.png,.jpg,.jpeg,.webp', 'data-action': 'pick-source', 'data-focus': 'pick-source',
        }),
        h('label', { className: 'btn dropzone__pick', htmlFor: 'source-file' }, 'Add a file'),
        h('p', { className: 'muted field__hint' }, 'Or drop it here. PDF, .txt, .md or an image; it gets the next number.')) : null,
      state.uploads.length ? h('ul', { className: 'uploads', 'aria-live': 'polite' }, state.uploads.map(uploadView)) : null,
      state.uploadNote ? h('p', { className: 'form-note form-note--ok', role: 'status', 'data-role': 'upload-note' }, state.uploadNote) : null);
  }

  function threadsView() {
    const busy = chat.streaming;
    return h('div', {},
      h('div', { className: 'threads__head' },
        h('h2', { id: 'threads-title', className: 'threads__title' }, 'Chats'),
        state.phase === 'ready' ? h('button', {
          type: 'button', className: 'btn btn--small', 'data-action': 'new-thread', 'data-focus': 'new-thread', disabled: busy,
        }, 'New chat') : null),
      h('ul', { className: 'thread-list', 'data-role': 'threads' }, state.threads.map((t) => {
        const current = t.id === state.threadId;
        const renaming = state.renaming === t.id;
        return h('li', { className: `thread-item${current ? ' is-current' : ''}`, 'data-thread': t.id },
          renaming
            ? h('form', { className: 'thread-item__rename', 'data-action': 'save-rename', 'data-id': t.id },
              h('label', { className: 'visually-hidden', htmlFor: `rename-${t.id}` }, `New name for ${t.title}`),
              h('input', { id: `rename-${t.id}`, className: 'input', name: 'title', value: state.renameDraft, maxLength: 120, 'data-focus': `rename-${t.id}`, autocomplete: 'off' }),
              state.renameError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.renameError) : null,
              h('p', { className: 'muted field__hint' }, h('kbd', {}, 'Enter'), ' saves · ', h('kbd', {}, 'Esc'), ' cancels'))
            : h('button', {
              type: 'button', className: 'thread-item__name', 'data-action': 'switch-thread', 'data-id': t.id, 'data-focus': `thread-${t.id}`,
              'aria-current': current ? 'true' : null, disabled: busy && !current,
            }, t.title),
          !renaming && !current && t.summary ? h('p', { className: 'thread-item__summary muted' }, t.summary) : null,
          renaming ? null : h('button', {
            type: 'button', className: 'btn btn--link thread-item__rename-btn', 'data-action': 'rename-thread', 'data-id': t.id,
            'data-focus': `rename-btn-${t.id}`, 'aria-label': `Rename ${t.title}`,
          }, 'Rename'));
      })),
      state.threadError ? h('p', { className: 'form-note form-note--error', role: 'alert', 'data-role': 'thread-error' }, state.threadError) : null);
  }

  const renderHead = () => replaceKeepingFocus(headRoot, headView());
  const renderStart = () => { const v = startView(); if (v) replaceKeepingFocus(startRoot, v); else startRoot.replaceChildren(); };
  const renderSources = () => replaceKeepingFocus(sourcesRoot, sourcesView());
  function renderThreads() { replaceKeepingFocus(threadsRoot, threadsView()); }
  const renderAll = () => { renderHead(); renderStart(); renderSources(); renderThreads(); };

  const focusKey = (/** @type {HTMLElement} */ within, /** @type {string} */ key) => {
    const el = within.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (el instanceof HTMLElement) el.focus();
  };

  // ---- opening and starting --------------------------------------------------------------------

  /** The payload of a project read or start. */
  function take(/** @type {any} */ answer) {
    state.sources = answer.sources ?? [];
    state.threads = answer.threads ?? [];
    state.phase = 'ready';
  }

  async function findRow() {
    try {
      const list = await api.assignments({ courseId: state.courseId ?? undefined, signal });
      state.row = (list.assignments ?? []).find((r) => r.id === aid) ?? null;
      if (state.row && state.courseId == null) state.courseId = state.row.course_id ?? null;
    } catch { /* the header goes without the assignment's words */ }
  }

  async function open() {
    state.phase = 'opening';
    renderAll();
    const row = findRow();
    try {
      const stored = await api.project(aid, { signal });
      if (stored.exists) {
        take(stored);
        row.then(() => { if (!signal.aborted) renderHead(); });
        renderAll();
        await openThread(pickThread());
        return;
      }
      await row;
      if (signal.aborted) return;
      await start();
    } catch (err) {
      if (signal.aborted) return;
      state.phase = 'failed';
      state.failed = { reason: api.reasonText(err) };
      renderAll();
    }
  }

  /** Start project: the snapshot of the assignment's materials, taken once. */
  async function start() {
    if (state.courseId == null) await findRow();
    if (state.courseId == null) {
      state.phase = 'failed';
      state.failed = { reason: 'This assignment isn’t among your classes’ work, so there is nothing to snapshot.' };
      renderAll();
      return;
    }
    state.phase = 'starting';
    renderAll();
    try {
      const answer = await api.startProject(aid, state.courseId, { signal });
      if (!answer.exists) {
        state.phase = 'failed';
        state.failed = answer;
        if (answer.connected === false) state.connection = await api.connection().catch(() => null);
      } else {
        take(answer);
        state.errors = answer.errors ?? [];
        state.needsPicking = answer.needs_picking === true;
      }
    } catch (err) {
      if (signal.aborted) return;
      state.phase = 'failed';
      state.failed = { reason: api.reasonText(err) };
    }
    if (signal.aborted) return;
    renderAll();
    if (state.phase === 'ready') await openThread(pickThread());
  }

  // ---- threads ---------------------------------------------------------------------------------

  const threadKey = `tw.thread.${aid}`;
  /** The thread to open: the address's, else the one last used here, else the newest. */
  function pickThread() {
    const ids = state.threads.map((t) => t.id);
    const asked = Number(new URLSearchParams(window.location.search).get('thread'));
    if (ids.includes(asked)) return asked;
    let kept = NaN;
    try { kept = Number(window.localStorage.getItem(threadKey)); } catch { /* none kept */ }
    if (ids.includes(kept)) return kept;
    return ids.length ? ids[ids.length - 1] : null;
  }

  /** Remembers the thread in use, in the address (a reload keeps it) and in this browser. */
  function remember(/** @type {number} */ id) {
    try { window.localStorage.setItem(threadKey, String(id)); } catch { /* the address keeps it */ }
    const q = new URLSearchParams(window.location.search);
    q.set('thread', String(id));
    if (state.courseId != null) q.set('course', String(state.courseId));
    window.history.replaceState(window.history.state, '', `${window.location.pathname}?${q}`);
  }

  async function openThread(/** @type {number | null} */ id) {
    if (id == null || chat.streaming) return;
    state.threadId = id;
    state.threadError = '';
    remember(id);
    renderThreads();
    chat.messages.replaceChildren(loading('Loading the chat…'));
    try {
      const answer = await api.threadMessages(id, { signal });
      if (signal.aborted || state.threadId !== id) return;
      chat.show(answer.messages ?? []);
    } catch (err) {
      if (signal.aborted || state.threadId !== id) return;
      chat.messages.replaceChildren(failure(`This chat couldn’t be loaded. ${api.reasonText(err)}`));
    }
  }

  async function newThread() {
    state.threadError = '';
    try {
      const answer = api.kept(await api.addThread(aid, null, { signal }));
      if (!answer.created) throw new api.ApiError(answer.reason ?? 'The chat wasn’t created.', 200, answer);
      state.threads.push({ id: answer.id, title: answer.title, summary: answer.summary ?? null });
      await openThread(answer.id);
      chat.input.focus();
    } catch (err) {
      if (signal.aborted) return;
      state.threadError = `Couldn’t start a new chat — ${api.reasonText(err)}`;
      renderThreads();
    }
  }

  async function rename(/** @type {number} */ id, /** @type {string} */ value) {
    try {
      const answer = api.kept(await api.renameThread(id, value, { signal }));
      if (answer.found === false) throw new api.ApiError('This chat is gone.', 200, answer);
      const t = state.threads.find((x) => x.id === id);
      if (t) t.title = answer.title;
      state.renaming = null;
      state.renameError = '';
      renderThreads();
      focusKey(threadsRoot, `rename-btn-${id}`);
    } catch (err) {
      if (signal.aborted) return;
      state.renameError = api.reasonText(err);
      renderThreads();
    }
  }

  // ---- sources -----------------------------------------------------------------------------------

  function setDrawer(/** @type {boolean} */ openIt) {
    state.drawer = openIt;
    sourcesPanel.classList.toggle('is-open', openIt);
    renderHead();
  }

  /**
   * Opens source n's text in its entry of the panel and brings it into view; with the citation
   * that asked, the passage of the text that its sentence matches best is marked and shown.
   */
  function openSource(/** @type {number} */ n, /** @type {HTMLElement | null} */ chip = null) {
    const source = state.sources.find((s) => s.n === n);
    if (!source) return;
    const found = chip && source.content_text ? findPassage(citedSentence(chip), source.content_text) : null;
    state.passage = found ? { n, ...found } : null;
    state.open.add(n);
    if (!wide.matches) setDrawer(true);
    renderSources();
    const text = sourcesRoot.querySelector(`#source-text-${n}`);
    if (text instanceof HTMLElement) {
      text.closest('[data-role="source"]')?.scrollIntoView({ block: 'nearest' });
      text.querySelector('[data-role="passage"]')?.scrollIntoView({ block: 'nearest' });
      text.focus({ preventScroll: true });
    }
  }

  /** Uploads files one after another; each becomes the next numbered source. */
  async function upload(/** @type {File[]} */ files) {
    if (state.phase !== 'ready') return;
    state.uploadNote = '';
    const items = files.map((f) => /** @type {Upload} */ ({ key: nextUpload++, name: f.name, sent: 0, total: f.size, status: 'sending', reason: '' }));
    state.uploads.push(...items);
    renderSources();
    for (const [i, file] of files.entries()) {
      const item = items[i];
      try {
        const answer = await api.uploadSource(aid, file, {
          signal,
          onProgress: (sent, total) => {
            const bar = sourcesRoot.querySelector(`[data-upload="${item.key}"] progress`);
            if (bar instanceof HTMLProgressElement) { bar.max = total || 1; bar.value = sent; }
          },
        });
        if (!answer?.saved) throw new api.ApiError(answer?.reason ?? 'The file wasn’t saved.', 200, answer);
        state.sources.push(answer.source);
        state.uploads = state.uploads.filter((u) => u !== item);
        state.uploadNote = `Added ${file.name} as source ${answer.source.n}.`;
      } catch (err) {
        if (signal.aborted) return;
        item.status = 'failed';
        item.reason = api.reasonText(err);
      }
      renderSources();
      renderHead();
    }
  }

  // ---- events ------------------------------------------------------------------------------------

  const onClick = (/** @type {MouseEvent} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el || !root.contains(el)) return;
    const id = Number(el.dataset.id);
    switch (el.dataset.action) {
      case 'cite': openSource(Number(el.dataset.n), el); break;
      case 'toggle-source': {
        const n = Number(el.dataset.n);
        if (state.open.has(n)) state.open.delete(n); else state.open.add(n);
        renderSources();
        break;
      }
      case 'toggle-sources': {
        const opening = !state.drawer;
        setDrawer(opening);
        focusKey(opening ? sourcesRoot : headRoot, opening ? 'close-sources' : 'toggle-sources');
        break;
      }
      case 'new-thread': if (!chat.streaming) newThread(); break;
      case 'switch-thread': if (id !== state.threadId) openThread(id); break;
      case 'rename-thread':
        state.renaming = id;
        state.renameDraft = state.threads.find((t) => t.id === id)?.title ?? '';
        state.renameError = '';
        renderThreads();
        focusKey(threadsRoot, `rename-${id}`);
        /** @type {HTMLInputElement | null} */ (threadsRoot.querySelector(`#rename-${id}`))?.select();
        break;
      case 'retry-start': start(); break;
      case 'dismiss-upload':
        state.uploads = state.uploads.filter((u) => u.key !== Number(el.dataset.key));
        renderSources();
        break;
      default:
    }
  };

  const onSubmit = (/** @type {SubmitEvent} */ e) => {
    const form = /** @type {HTMLElement} */ (e.target).closest('[data-action="save-rename"]');
    if (!(form instanceof HTMLFormElement)) return;
    e.preventDefault();
    const value = /** @type {HTMLInputElement} */ (form.elements.namedItem('title')).value;
    rename(Number(form.dataset.id), value);
  };

  const onInput = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target);
    if (el instanceof HTMLInputElement && el.closest('.thread-item__rename')) state.renameDraft = el.value;
  };

  const onChange = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target);
    if (el instanceof HTMLInputElement && el.dataset.action === 'pick-source') {
      const files = [...(el.files ?? [])];
      el.value = '';
      upload(files);
    }
  };

  const onKey = (/** @type {KeyboardEvent} */ e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('dialog[open]')) return;
    const target = /** @type {HTMLElement} */ (e.target);
    if (state.renaming != null && target.closest?.('.thread-item__rename')) {
      e.preventDefault();
      const id = state.renaming;
      state.renaming = null;
      state.renameError = '';
      renderThreads();
      focusKey(threadsRoot, `rename-btn-${id}`);
    } else if (state.drawer && !wide.matches) {
      e.preventDefault();
      setDrawer(false);
      focusKey(headRoot, 'toggle-sources');
    }
  };

  // Files dropped anywhere on the workbench become sources; the highlight is a class, not a redraw.
  const onDrag = (/** @type {DragEvent} */ e) => {
    if (!e.dataTransfer?.types.includes('Files') || state.phase !== 'ready') return;
    e.preventDefault();
    sourcesPanel.classList.toggle('is-over', e.type !== 'dragleave');
  };
  const onDrop = (/** @type {DragEvent} */ e) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    sourcesPanel.classList.remove('is-over');
    upload([...e.dataTransfer.files]);
  };

  root.addEventListener('click', onClick, { signal });
  root.addEventListener('submit', onSubmit, { signal });
  root.addEventListener('change', onChange, { signal });
  root.addEventListener('input', onInput, { signal });
  for (const type of ['dragenter', 'dragover', 'dragleave']) root.addEventListener(type, /** @type {EventListener} */ (onDrag), { signal });
  root.addEventListener('drop', onDrop, { signal });
  document.addEventListener('keydown', onKey, { signal });
  wide.addEventListener('change', () => setDrawer(false), { signal });
  open();
  return () => abort.abort();
}
