// The class page's Memory section: the deck of short cards the chats keep in mind about the class,
// grouped by kind in the deck's order, each one the student can pin, dismiss (with Undo), edit or
// restore, plus cards of their own. The scan that writes the deck shows its state: running (the
// page polls until it closes), when it last read the class, or why it failed with Try again. The
// instructor's ratings sit with the instructor's cards.
import * as api from '../api.js';
import { h, replaceKeepingFocus, svg } from '../render.js';
import { count, num } from './format.js';
import { failure, loading, yours } from './states.js';

/** The kinds in the deck's rank order: the heading of each group, and the name of one card. */
export const KINDS = [
  ['rule', 'Rules', 'Rule'],
  ['descriptor', 'What the class is', 'What the class is'],
  ['instructor', 'The instructor', 'About the instructor'],
  ['announcement', 'Announcements', 'Announcement'],
  ['expectation', 'Expectations', 'Expectation'],
  ['struggle', 'Struggles', 'Struggle'],
  ['outcome', 'Outcomes', 'Outcome'],
];

/** How often the page asks again while the scan runs. */
const POLL_MS = 1500;
/** How long "Dismissed · Undo" stays. */
const UNDO_MS = 10000;

/**
 * @typedef {{ id: number, kind: string, title: string, content: string, origin: string, pinned: number, dismissed: number, occurred_display: string | null }} Card
 */

/** The instructor's numbers as one line of text: "4.2 out of 5 from 12 ratings · difficulty 3.1 out of 5 · 80% would take again". */
export function ratingsText(/** @type {any} */ r) {
  const parts = [];
  if (r.rating != null) parts.push(`${num(r.rating)} out of 5${r.num_ratings != null ? ` from ${count(r.num_ratings, 'rating')}` : ''}`);
  else if (r.num_ratings != null) parts.push(count(r.num_ratings, 'rating'));
  if (r.difficulty != null) parts.push(`difficulty ${num(r.difficulty)} out of 5`);
  if (r.would_take_again != null) parts.push(`${num(r.would_take_again)}% would take again`);
  return parts.join(' · ');
}

/**
 * @param {HTMLElement} root
 * @param {{ id: number }} ctx
 */
export function mountMemory(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  const id = ctx.id;
  const state = {
    /** @type {any} the deck's answer */
    data: null,
    error: '',
    /** @type {any} the instructor route's answer */
    teacher: null,
    /** @type {number | null} the card whose words are being edited */
    editing: null,
    editError: '',
    /** What the student has typed into the open forms, kept across redraws. */
    editDraft: { title: '', content: '' },
    addDraft: { kind: 'rule', title: '', content: '' },
    /** @type {Map<number, string>} a sentence per card, such as why a pin failed */
    notes: new Map(),
    /** @type {{ id: number, title: string } | null} the card just dismissed, while it can be undone */
    undo: null,
    addOpen: false,
    addError: '',
    addNote: '',
    busy: false,
    note: '',
  };
  let pollTimer = 0;
  let undoTimer = 0;
  signal.addEventListener('abort', () => { window.clearTimeout(pollTimer); window.clearTimeout(undoTimer); });

  async function load() {
    try {
      state.data = await api.memory(id, { dismissed: true, signal });
      state.error = '';
    } catch (err) {
      if (signal.aborted) return;
      if (!state.data) state.error = api.reasonText(err);
    }
    if (signal.aborted) return;
    render();
    window.clearTimeout(pollTimer);
    if (state.data?.scan?.status === 'running') pollTimer = window.setTimeout(poll, POLL_MS);
  }

  /** While the scan runs: the deck again, and the instructor once the scan is over. */
  async function poll() {
    await load();
    if (!signal.aborted && state.data?.scan?.status !== 'running') loadTeacher();
  }

  async function loadTeacher() {
    try {
      state.teacher = await api.instructor(id, { signal });
    } catch { /* the ratings are an extra: the deck stands without them */ }
    if (!signal.aborted) render();
  }

  // ---- views ------------------------------------------------------------------------------------

  function scanView() {
    const scan = state.data?.scan;
    const again = (/** @type {string} */ label) => h('button', {
      type: 'button', className: 'btn btn--small', 'data-action': 'rescan', 'data-focus': 'rescan', disabled: state.busy,
    }, label);
    /** @type {any[]} */
    let body;
    if (scan?.status === 'running') {
      body = [h('span', { className: 'spinner', 'aria-hidden': 'true' }), h('span', {}, 'Reading this class…')];
    } else if (scan?.status === 'error') {
      body = [h('span', { className: 'scan__reason' }, `Tallyworth couldn’t read this class: ${scan.error ?? 'the scan failed'}${/[.!?]$/.test(scan.error ?? '') ? '' : '.'}`), again('Try again')];
    } else if (scan?.status === 'ok') {
      body = [h('span', {}, state.data.last_read_display ? `Read this class ${state.data.last_read_display}.` : 'This class has been read.'), again('Read it again')];
    } else {
      body = [h('span', {}, 'This class hasn’t been read yet.'), again('Read it now')];
    }
    return h('div', { className: `scan scan--${scan?.status ?? 'none'}`, role: 'status', 'data-role': 'scan' }, body,
      state.note ? h('span', { className: 'form-note form-note--error' }, state.note) : null);
  }

  function teacherView() {
    const t = state.teacher;
    // No reading yet: the scan's state above already says the class hasn't been read.
    if (!t || (!t.found && !t.name)) return null;
    if (!t.found) {
      return h('div', { className: 'teacher teacher--none', 'data-role': 'instructor' },
        h('p', { className: 'muted' }, t.name ? `${t.name}: ${t.reason}` : t.reason));
    }
    const figures = ratingsText(t);
    const bar = (/** @type {string} */ label, /** @type {number | null} */ value, /** @type {number} */ max) => (value == null ? null
      : h('div', { className: 'teacher__figure' },
        h('span', { className: 'teacher__label' }, label),
        svg('svg', { class: 'meter', viewBox: '0 0 100 8', preserveAspectRatio: 'none', 'aria-hidden': 'true', focusable: 'false' },
          svg('rect', { class: 'meter__track', width: 100, height: 8, rx: 2 }),
          svg('rect', { class: 'meter__fill', width: num(Math.max(0, Math.min(1, value / max)) * 100), height: 8, rx: 2 })),
        h('span', { className: 'num' }, max === 100 ? `${num(value)}%` : `${num(value)} / ${max}`)));
    return h('div', { className: 'teacher', 'data-role': 'instructor' },
      h('p', { className: 'teacher__name' }, t.name,
        t.department || t.school ? h('span', { className: 'muted' }, ` · ${[t.department, t.school].filter(Boolean).join(', ')}`) : null),
      figures ? h('p', { className: 'teacher__figures', 'data-role': 'ratings' }, figures) : null,
      h('div', { className: 'teacher__bars' }, bar('Rating', t.rating, 5), bar('Difficulty', t.difficulty, 5), bar('Would take again', t.would_take_again, 100)),
      t.tags?.length ? h('ul', { className: 'teacher__tags', 'aria-label': 'What students say most' },
        t.tags.map((/** @type {any} */ tag) => h('li', { className: 'chip' }, `${tag.name} (${tag.count})`))) : null,
      t.summary ? h('p', { className: 'teacher__summary' }, t.summary) : null,
      t.rmp_url ? h('p', {}, h('a', { href: t.rmp_url, target: '_blank', rel: 'noopener' }, `${t.name} on RateMyProfessors`)) : null);
  }

  function cardView(/** @type {Card} */ c) {
    const pinned = c.pinned === 1;
    const note = state.notes.get(c.id);
    if (state.editing === c.id) {
      return h('li', { className: 'memcard is-editing', 'data-card': c.id },
        h('form', { className: 'memcard__form', 'data-action': 'save-edit', 'data-id': c.id, 'aria-label': `Edit ${c.title}` },
          h('label', { htmlFor: `card-title-${c.id}`, className: 'field__label' }, 'Name'),
          h('input', { id: `card-title-${c.id}`, name: 'title', className: 'input', value: state.editDraft.title, maxLength: 2000, 'data-focus': `card-title-${c.id}`, autocomplete: 'off' }),
          h('label', { htmlFor: `card-content-${c.id}`, className: 'field__label' }, 'Note'),
          h('textarea', { id: `card-content-${c.id}`, name: 'content', className: 'input memcard__content-input', rows: 3, value: state.editDraft.content }),
          state.editError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.editError) : null,
          h('div', { className: 'actions' },
            h('button', { type: 'submit', className: 'btn btn--primary btn--small', disabled: state.busy }, 'Save'),
            h('button', { type: 'button', className: 'btn btn--small', 'data-action': 'cancel-edit', 'data-id': c.id }, 'Cancel'))));
    }
    return h('li', { className: `memcard${pinned ? ' is-pinned' : ''}`, 'data-card': c.id, 'data-role': 'card' },
      h('div', { className: 'memcard__main' },
        h('h4', { className: 'memcard__title', id: `card-${c.id}` }, c.title,
          pinned ? h('span', { className: 'badge memcard__pin' }, 'Pinned') : null,
          c.origin === 'student' ? yours() : null),
        c.occurred_display ? h('p', { className: 'memcard__date muted' }, c.occurred_display) : null,
        h('p', { className: 'memcard__content' }, c.content),
        note ? h('p', { className: 'form-note form-note--error', role: 'alert' }, note) : null),
      h('div', { className: 'memcard__actions', role: 'group', 'aria-label': `Actions for ${c.title}` },
        h('button', {
          type: 'button', className: 'btn btn--ghost btn--small', 'data-action': 'pin', 'data-id': c.id, 'data-focus': `pin-${c.id}`,
          'aria-pressed': String(pinned), 'aria-label': `Pin ${c.title}`,
        }, pinned ? 'Unpin' : 'Pin'),
        h('button', { type: 'button', className: 'btn btn--ghost btn--small', 'data-action': 'edit', 'data-id': c.id, 'data-focus': `edit-${c.id}`, 'aria-label': `Edit ${c.title}` }, 'Edit'),
        h('button', { type: 'button', className: 'btn btn--ghost btn--small', 'data-action': 'dismiss', 'data-id': c.id, 'data-focus': `dismiss-${c.id}`, 'aria-label': `Dismiss ${c.title}` }, 'Dismiss')));
  }

  function groupsView() {
    const cards = /** @type {Card[]} */ (state.data.cards ?? []);
    const known = new Set(KINDS.map(([k]) => k));
    const groups = [...KINDS, ['other', 'Other', 'Other']].map(([kind, heading]) => {
      const mine = cards.filter((c) => (kind === 'other' ? !known.has(c.kind) : c.kind === kind));
      const teacher = kind === 'instructor' ? teacherView() : null;
      if (!mine.length && !teacher) return null;
      return h('section', { className: 'memgroup', 'aria-labelledby': `kind-${kind}`, 'data-kind': kind },
        h('h3', { className: 'memgroup__title', id: `kind-${kind}` }, heading, h('span', { className: 'group__count' }, String(mine.length))),
        teacher,
        mine.length ? h('ul', { className: 'memcards' }, mine.map(cardView)) : null);
    }).filter(Boolean);
    if (!groups.length) {
      const scanning = state.data.scan?.status === 'running';
      return h('p', { className: 'empty-line', 'data-role': 'no-cards' },
        scanning ? 'The cards appear here when the reading is done.' : 'No cards yet. Add what you want the chats to keep in mind.');
    }
    return groups;
  }

  function dismissedView() {
    const gone = /** @type {Card[]} */ (state.data.dismissed ?? []);
    if (!gone.length) return null;
    return h('details', { className: 'dismissed', 'data-role': 'dismissed' },
      h('summary', {}, `Dismissed (${gone.length})`),
      h('ul', { className: 'memcards memcards--dismissed' }, gone.map((c) => h('li', { className: 'memcard memcard--dismissed', 'data-card': c.id },
        h('div', { className: 'memcard__main' },
          h('h4', { className: 'memcard__title' }, c.title, c.origin === 'student' ? yours() : null),
          h('p', { className: 'memcard__content' }, c.content)),
        h('div', { className: 'memcard__actions' },
          h('button', {
            type: 'button', className: 'btn btn--small', 'data-action': 'restore', 'data-id': c.id, 'data-focus': `restore-${c.id}`, 'aria-label': `Restore ${c.title}`,
          }, 'Restore'))))));
  }

  function addView() {
    if (!state.addOpen) {
      return h('p', { className: 'actions' },
        h('button', { type: 'button', className: 'btn', 'data-action': 'open-add', 'data-focus': 'open-add' }, 'Add a card'),
        state.addNote ? h('span', { className: 'form-note form-note--ok', role: 'status' }, state.addNote) : null);
    }
    return h('form', { className: 'panel memadd', 'data-action': 'add', 'aria-labelledby': 'add-title' },
      h('h3', { id: 'add-title', className: 'panel__title' }, 'Add a card'),
      h('div', { className: 'field' },
        h('label', { htmlFor: 'add-kind' }, 'Kind'),
        h('select', { id: 'add-kind', name: 'kind', className: 'input', 'data-focus': 'add-kind' },
          KINDS.map(([k, , one]) => h('option', { value: k, selected: k === state.addDraft.kind }, one)))),
      h('div', { className: 'field' },
        h('label', { htmlFor: 'add-name' }, 'Name'),
        h('input', { id: 'add-name', name: 'title', className: 'input', autocomplete: 'off', placeholder: 'Office hours', value: state.addDraft.title })),
      h('div', { className: 'field' },
        h('label', { htmlFor: 'add-note' }, 'Note'),
        h('textarea', {
          id: 'add-note', name: 'content', className: 'input memcard__content-input', rows: 3,
          placeholder: 'Tuesdays 2–4 in Hale 210; bring questions on the lab.', value: state.addDraft.content,
        })),
      state.addError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.addError) : null,
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.busy }, 'Add card'),
        h('button', { type: 'button', className: 'btn', 'data-action': 'close-add' }, 'Cancel')));
  }

  function body() {
    if (state.error) return failure(`This class’s memory couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.data) return loading('Loading this class’s memory…');
    return [
      scanView(),
      state.undo ? h('p', { className: 'undo-bar', role: 'status', 'data-role': 'undo' },
        h('span', {}, `Dismissed: ${state.undo.title}`), ' · ',
        h('button', { type: 'button', className: 'btn btn--link', 'data-action': 'undo', 'data-focus': 'undo' }, 'Undo')) : null,
      groupsView(),
      addView(),
      dismissedView(),
    ];
  }

  function render() {
    const openDismissed = root.querySelector('[data-role="dismissed"]')?.hasAttribute('open') ?? false;
    replaceKeepingFocus(root, h('div', { 'aria-busy': String(!state.data && !state.error) },
      h('h2', { className: 'section-title' }, 'Memory'),
      h('p', { className: 'muted memory__lead' }, 'What the chats keep in mind about this class before they open any source. They never cite these cards. Pin what matters, dismiss what’s wrong, and edit or add your own.'),
      body()), { fallback: 'open-add' });
    if (openDismissed) root.querySelector('[data-role="dismissed"]')?.setAttribute('open', '');
  }

  const focusKey = (/** @type {string} */ key) => {
    const el = root.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (el instanceof HTMLElement) el.focus();
  };

  // ---- changes ----------------------------------------------------------------------------------

  /** One change to a card, then the deck as the server now has it. */
  async function change(/** @type {number} */ cardId, /** @type {Record<string, any>} */ body) {
    state.busy = true;
    state.notes.delete(cardId);
    try {
      const answer = api.kept(await api.editCard(cardId, body, { signal }));
      if (answer.found === false) throw new api.ApiError('This card is gone; the deck was read again.', 200, answer);
      await load();
      return answer;
    } catch (err) {
      if (signal.aborted) return null;
      throw err;
    } finally {
      state.busy = false;
    }
  }

  async function pin(/** @type {number} */ cardId, /** @type {boolean} */ on) {
    try {
      await change(cardId, { pinned: on });
    } catch (err) {
      state.notes.set(cardId, `Couldn’t ${on ? 'pin' : 'unpin'} it — ${api.reasonText(err)}`);
      render();
    }
    focusKey(`pin-${cardId}`);
  }

  async function dismiss(/** @type {Card} */ card) {
    try {
      await change(card.id, { dismissed: true });
      state.undo = { id: card.id, title: card.title };
      window.clearTimeout(undoTimer);
      undoTimer = window.setTimeout(() => { state.undo = null; render(); }, UNDO_MS);
      render();
      focusKey('undo');
    } catch (err) {
      state.notes.set(card.id, `Couldn’t dismiss it — ${api.reasonText(err)}`);
      render();
    }
  }

  async function restore(/** @type {number} */ cardId, /** @type {boolean} */ fromUndo) {
    try {
      await change(cardId, { dismissed: false });
      if (fromUndo) { state.undo = null; window.clearTimeout(undoTimer); }
      render();
      focusKey(`pin-${cardId}`);
    } catch (err) {
      state.note = `Couldn’t restore it — ${api.reasonText(err)}`;
      render();
    }
  }

  async function saveEdit(/** @type {number} */ cardId, /** @type {string} */ title, /** @type {string} */ content) {
    const card = (state.data.cards ?? []).find((/** @type {Card} */ c) => c.id === cardId);
    /** @type {Record<string, string>} only what changed: editing words makes the card the student's */
    const body = {};
    if (card?.title !== title) body.title = title;
    if (card?.content !== content) body.content = content;
    if (!title.trim() || !content.trim()) {
      state.editError = 'A card needs a name and a note.';
      render();
      return;
    }
    try {
      if (Object.keys(body).length) await change(cardId, body);
      state.editing = null;
      state.editError = '';
      render();
      focusKey(`edit-${cardId}`);
    } catch (err) {
      state.editError = api.reasonText(err);
      render();
    }
  }

  async function add(/** @type {HTMLFormElement} */ form) {
    const field = (/** @type {string} */ n) => /** @type {HTMLInputElement} */ (form.elements.namedItem(n)).value;
    state.busy = true;
    state.addError = '';
    render();
    try {
      const answer = api.kept(await api.addCard(id, { kind: field('kind'), title: field('title'), content: field('content') }, { signal }));
      state.busy = false;
      state.addOpen = false;
      state.addDraft = { kind: 'rule', title: '', content: '' };
      state.addNote = `Added “${answer.title}”.`;
      await load();
      focusKey(`pin-${answer.id}`);
    } catch (err) {
      state.busy = false;
      if (signal.aborted) return;
      state.addError = api.reasonText(err);
      render();
    }
  }

  async function rescan() {
    state.busy = true;
    state.note = '';
    render();
    try {
      const scan = api.kept(await api.rescan(id, { signal }));
      state.data = { ...state.data, scan, last_read_display: null };
      window.clearTimeout(pollTimer);
      pollTimer = window.setTimeout(poll, POLL_MS);
    } catch (err) {
      if (signal.aborted) return;
      state.note = `Couldn’t start reading — ${api.reasonText(err)}`;
    } finally {
      state.busy = false;
    }
    if (!signal.aborted) render();
  }

  // ---- events -----------------------------------------------------------------------------------

  const cardOf = (/** @type {number} */ cardId) => [...(state.data?.cards ?? []), ...(state.data?.dismissed ?? [])].find((c) => c.id === cardId);

  const onClick = (/** @type {MouseEvent} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el || !root.contains(el) || el.tagName === 'FORM') return;
    const cardId = Number(el.dataset.id);
    switch (el.dataset.action) {
      case 'retry': state.error = ''; load(); break;
      case 'rescan': rescan(); break;
      case 'pin': if (!state.busy) pin(cardId, el.getAttribute('aria-pressed') !== 'true'); break;
      case 'dismiss': { const c = cardOf(cardId); if (c && !state.busy) dismiss(c); break; }
      case 'restore': if (!state.busy) restore(cardId, false); break;
      case 'undo': if (state.undo && !state.busy) restore(state.undo.id, true); break;
      case 'edit': {
        const c = cardOf(cardId);
        state.editing = cardId;
        state.editDraft = { title: c?.title ?? '', content: c?.content ?? '' };
        state.editError = '';
        render();
        focusKey(`card-title-${cardId}`);
        break;
      }
      case 'cancel-edit':
        state.editing = null;
        state.editError = '';
        render();
        focusKey(`edit-${cardId}`);
        break;
      case 'open-add':
        state.addOpen = true;
        state.addNote = '';
        render();
        focusKey('add-kind');
        break;
      case 'close-add':
        state.addOpen = false;
        state.addError = '';
        render();
        focusKey('open-add');
        break;
      default:
    }
  };

  const onSubmit = (/** @type {SubmitEvent} */ e) => {
    const form = /** @type {HTMLElement} */ (e.target);
    if (!(form instanceof HTMLFormElement) || !root.contains(form)) return;
    e.preventDefault();
    if (state.busy) return;
    if (form.dataset.action === 'add') add(form);
    if (form.dataset.action === 'save-edit') {
      const field = (/** @type {string} */ n) => /** @type {HTMLInputElement} */ (form.elements.namedItem(n)).value;
      saveEdit(Number(form.dataset.id), field('title'), field('content'));
    }
  };

  const onKey = (/** @type {KeyboardEvent} */ e) => {
    if (e.key !== 'Escape' || state.editing == null || !root.contains(/** @type {Node} */ (e.target))) return;
    e.preventDefault();
    const cardId = state.editing;
    state.editing = null;
    state.editError = '';
    render();
    focusKey(`edit-${cardId}`);
  };

  // What is typed into a form is kept, so that a redraw (a refusal's reason) never loses it.
  const onInput = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLInputElement} */ (e.target);
    const form = el.form;
    if (!form || !el.name) return;
    if (form.dataset.action === 'add') state.addDraft = { ...state.addDraft, [el.name]: el.value };
    else if (form.dataset.action === 'save-edit') state.editDraft = { ...state.editDraft, [el.name]: el.value };
  };

  root.addEventListener('click', onClick, { signal });
  root.addEventListener('input', onInput, { signal });
  root.addEventListener('change', onInput, { signal });
  root.addEventListener('submit', onSubmit, { signal });
  root.addEventListener('keydown', onKey, { signal });
  render();
  load();
  loadTeacher();
  return () => abort.abort();
}
