// The Grade section's what-if: a score typed on any open or graded row, the grade the server works
// out with it (drop rules, weights and the class's letter scale applied), and the student's
// scenarios. Typed scores are kept as a scenario at once, so a reload finds them again; the open
// scenario is in the address (?scenario=ID).
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { num } from './format.js';

/** How long typing pauses before the server is asked (and the scenario saved). */
const PAUSE_MS = 300;

/** A typed score as a number, or null when the field is empty or not a number. */
function parsed(/** @type {string} */ text) {
  const t = text.trim().replace(',', '.');
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

const invalid = (/** @type {string} */ text) => text.trim() !== '' && parsed(text) == null;

/** A need per letter, in words, for the what-if's figures. */
function needWords(/** @type {any} */ t) {
  if (t.need == null) return 'settled — nothing is left to grade';
  if (t.need <= 0) return 'secured';
  if (t.reachable) return `needs ${num(t.need, 1)}% on what is left`;
  return `out of reach (${num(t.need, 1)}% needed)`;
}

/**
 * @param {HTMLElement} root
 * @param {{ id: number, query?: URLSearchParams }} ctx
 */
export function mountWhatIf(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  const id = ctx.id;
  /** @type {{ scenarios: any[], open: number | null, text: Record<string, string>, result: any, error: string, note: string, formError: string, loaded: boolean }} */
  const state = { scenarios: [], open: null, text: {}, result: null, error: '', note: '', formError: '', loaded: false };
  let asked = 0;
  let timer = 0;
  /** Saves run one after another, so a scenario made by the first is the one the next updates. */
  let saving = Promise.resolve();

  const openScenario = () => state.scenarios.find((s) => s.id === state.open) ?? null;

  /** The typed scores the server takes: assignment id to a number. */
  function scores() {
    /** @type {Record<string, number>} */
    const out = {};
    for (const [key, text] of Object.entries(state.text)) {
      const n = parsed(text);
      if (n != null) out[key] = n;
    }
    return out;
  }
  const anyScore = () => Object.keys(scores()).length > 0;

  function setAddress() {
    const q = new URLSearchParams(window.location.search);
    if (state.open == null) q.delete('scenario');
    else q.set('scenario', String(state.open));
    const search = q.toString();
    window.history.replaceState(window.history.state, '', `${window.location.pathname}${search ? `?${search}` : ''}`);
  }

  async function compute() {
    const turn = ++asked;
    try {
      const answer = await api.whatIf(id, scores(), { signal });
      if (turn !== asked) return;
      state.result = answer;
      state.error = '';
    } catch (err) {
      if (signal.aborted || turn !== asked) return;
      state.error = `The what-if couldn’t be worked out. ${api.reasonText(err)}`;
    }
    render();
  }

  /** The first "Scenario N" no scenario of this class uses yet. */
  function nextName() {
    const taken = new Set(state.scenarios.map((s) => s.name));
    let n = 1;
    while (taken.has(`Scenario ${n}`)) n += 1;
    return `Scenario ${n}`;
  }

  /** Keeps the typed scores: in the open scenario, or in a new one. */
  function save() {
    saving = saving.then(async () => {
      try {
        if (state.open != null) {
          const stored = api.kept(await api.saveScenario(state.open, { scores: scores() }, { signal }));
          state.scenarios = state.scenarios.map((s) => (s.id === stored.id ? stored : s));
        } else if (anyScore()) {
          const stored = api.kept(await api.addScenario(id, { name: nextName(), scores: scores() }, { signal }));
          state.scenarios = [...state.scenarios, stored];
          state.open = stored.id;
          setAddress();
        } else {
          return;
        }
        state.note = 'Kept.';
        state.formError = '';
      } catch (err) {
        if (signal.aborted) return;
        state.note = '';
        state.formError = `Not kept — ${api.reasonText(err)}`;
      }
      render();
    });
  }

  function typed(/** @type {string} */ key, /** @type {string} */ text) {
    state.text[key] = text;
    state.note = '';
    window.clearTimeout(timer);
    timer = window.setTimeout(() => { compute(); save(); }, PAUSE_MS);
  }

  function open(/** @type {any} */ scenario) {
    window.clearTimeout(timer);
    state.open = scenario ? scenario.id : null;
    state.text = {};
    for (const [key, value] of Object.entries(scenario?.scores ?? {})) if (value != null) state.text[key] = String(value);
    state.note = '';
    state.formError = '';
    setAddress();
    render();
    compute();
  }

  async function rename(/** @type {string} */ name) {
    try {
      const stored = state.open != null
        ? api.kept(await api.saveScenario(state.open, { name }, { signal }))
        : api.kept(await api.addScenario(id, { name, scores: scores() }, { signal }));
      const known = state.scenarios.some((s) => s.id === stored.id);
      state.scenarios = known ? state.scenarios.map((s) => (s.id === stored.id ? stored : s)) : [...state.scenarios, stored];
      state.open = stored.id;
      setAddress();
      state.note = 'Saved.';
      state.formError = '';
    } catch (err) {
      if (signal.aborted) return;
      state.note = '';
      state.formError = `Not saved — ${api.reasonText(err)}`;
    }
    render();
  }

  async function remove() {
    if (state.open == null) return;
    const gone = state.open;
    try {
      const answer = await api.deleteScenario(gone, { signal });
      if (answer?.deleted === false && typeof answer.reason === 'string') throw new Error(answer.reason);
      state.scenarios = state.scenarios.filter((s) => s.id !== gone);
      open(null);
      state.note = 'Scenario deleted.';
    } catch (err) {
      if (signal.aborted) return;
      state.formError = `Not deleted — ${api.reasonText(err)}`;
    }
    render();
  }

  function resultView() {
    const r = state.result;
    if (!r?.grade || (state.open == null && !anyScore())) return null;
    const g = r.grade;
    const p = r.projection;
    return h('div', { className: 'whatif-result' },
      h('p', { className: 'whatif-result__overall num', 'data-role': 'whatif-overall' },
        h('span', { className: 'visually-hidden' }, 'With these scores '), g.overall,
        g.letter ? h('span', { className: 'grade-big__letter' }, g.letter) : null),
      h('p', { className: 'muted' }, 'With these scores, worked out the way Canvas works it out.'),
      (g.breakdown ?? []).length ? h('ul', { className: 'plain-list', 'data-role': 'whatif-categories' },
        g.breakdown.map((c) => h('li', {}, `${c.cat || 'Ungrouped'}: `,
          c.score == null ? h('span', { className: 'muted' }, 'nothing graded') : h('strong', { className: 'num' }, `${c.score}%`)))) : null,
      p?.targets?.length ? h('ul', { className: 'plain-list', 'data-role': 'whatif-needs' },
        p.targets.map((t) => h('li', {}, h('strong', {}, `${t.letter} (${t.overall}%+)`), ' ', needWords(t)))) : null);
  }

  function rowView(/** @type {any} */ r) {
    const key = String(r.id);
    const text = state.text[key] ?? '';
    const canvas = r.excused ? 'excused' : r.score == null ? '—' : `${num(r.score)}`;
    return h('li', { className: 'whatif-row', 'data-role': 'whatif-row' },
      h('span', { className: 'whatif-row__title' },
        h('label', { htmlFor: `whatif-${key}` }, r.title),
        r.dropped ? [' ', h('span', { className: 'badge badge--dropped', 'data-role': 'dropped' }, 'dropped')] : null),
      h('span', { className: 'whatif-row__canvas num muted' },
        h('span', { className: 'visually-hidden' }, 'Canvas: '), canvas, r.points != null && !r.excused ? ` / ${num(r.points)}` : ''),
      r.excused ? h('span', { className: 'whatif-row__input muted' }, 'not counted')
        : h('span', { className: 'whatif-row__input' },
          h('input', {
            id: `whatif-${key}`, className: 'input input--score num', inputMode: 'decimal', autocomplete: 'off',
            value: text, placeholder: r.score == null ? '' : num(r.score), 'data-whatif': key,
            'aria-invalid': invalid(text) ? 'true' : null,
            'aria-describedby': `whatif-out-of-${key}`,
          }),
          h('span', { id: `whatif-out-of-${key}`, className: 'muted' }, r.points != null ? `of ${num(r.points)}` : 'points')));
  }

  function rowsView() {
    const rows = state.result?.rows ?? [];
    if (!rows.length) return h('p', { className: 'muted' }, 'No graded or open work with points to try scores on.');
    /** @type {Map<string, any[]>} */
    const groups = new Map();
    for (const r of rows) {
      const cat = r.category ?? 'Other work';
      if (!groups.has(cat)) groups.set(cat, []);
      groups.get(cat)?.push(r);
    }
    return [...groups.entries()].map(([cat, list]) => h('div', { className: 'whatif-group' },
      h('h4', { className: 'whatif-group__title' }, cat),
      h('ul', { className: 'whatif-rows' }, list.map(rowView))));
  }

  function barView() {
    const current = openScenario();
    return h('div', { className: 'whatif-bar' },
      h('div', { className: 'field' },
        h('label', { htmlFor: 'whatif-scenario' }, 'Scenario'),
        h('select', { id: 'whatif-scenario', className: 'input', 'data-action': 'pick-scenario' },
          h('option', { value: '', selected: state.open == null }, 'None — the real grade'),
          state.scenarios.map((s) => h('option', { value: String(s.id), selected: s.id === state.open }, s.name)))),
      h('form', { className: 'field', 'data-action': 'name-scenario' },
        h('label', { htmlFor: 'whatif-name' }, current ? 'Its name' : 'Keep as'),
        h('div', { className: 'inline-field' },
          h('input', { id: 'whatif-name', name: 'name', className: 'input', value: current?.name ?? '', placeholder: 'Ace the final', autocomplete: 'off' }),
          h('button', { type: 'submit', className: 'btn' }, current ? 'Rename' : 'Save'))),
      h('div', { className: 'actions' },
        state.open != null || anyScore()
          ? h('button', { type: 'button', className: 'btn', 'data-action': 'clear-whatif' }, 'Back to the real grade') : null,
        current ? h('button', { type: 'button', className: 'btn btn--danger-ghost', 'data-action': 'delete-scenario' }, 'Delete scenario') : null),
      state.formError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.formError) : null,
      state.note ? h('p', { className: 'form-note form-note--ok', role: 'status' }, state.note) : null);
  }

  function render() {
    const busy = !state.result && !state.error;
    replaceKeepingFocus(root, h('section', { className: 'panel whatif', 'aria-labelledby': 'whatif-title', 'data-role': 'whatif', 'aria-busy': String(busy) },
      h('h3', { id: 'whatif-title' }, 'What if…'),
      h('p', { className: 'muted' }, 'Type a score on any row to see what it does to the grade. What you type is kept as a scenario, so it is here after a reload.'),
      state.loaded ? barView() : null,
      h('div', { 'aria-live': 'polite' },
        state.error ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.error) : resultView()),
      state.result ? rowsView() : null));
  }

  async function start() {
    render();
    try {
      state.scenarios = (await api.scenarios(id, { signal })).scenarios ?? [];
    } catch (err) {
      if (signal.aborted) return;
      state.formError = `Your scenarios couldn’t be loaded. ${api.reasonText(err)}`;
    }
    state.loaded = true;
    const wanted = Number(ctx.query?.get('scenario'));
    const scenario = state.scenarios.find((s) => s.id === wanted) ?? null;
    if (scenario) open(scenario);
    else compute();
  }

  const onEvent = (/** @type {Event} */ e) => {
    const target = /** @type {HTMLElement} */ (e.target);
    if (e.type === 'input' && target instanceof HTMLInputElement && target.dataset.whatif) {
      typed(target.dataset.whatif, target.value);
      target.setAttribute('aria-invalid', String(invalid(target.value)));
      return;
    }
    const el = target.closest('[data-action]');
    if (!(el instanceof HTMLElement)) return;
    const action = el.dataset.action;
    if (e.type === 'change' && action === 'pick-scenario' && el instanceof HTMLSelectElement) {
      open(state.scenarios.find((s) => String(s.id) === el.value) ?? null);
    } else if (e.type === 'submit' && action === 'name-scenario' && el instanceof HTMLFormElement) {
      e.preventDefault();
      const name = /** @type {HTMLInputElement} */ (el.elements.namedItem('name')).value.trim();
      if (!name) {
        state.formError = 'Give the scenario a name.';
        render();
        return;
      }
      rename(name);
    } else if (e.type === 'click' && action === 'clear-whatif') {
      open(null);
    } else if (e.type === 'click' && action === 'delete-scenario') {
      remove();
    }
  };
  for (const type of ['input', 'change', 'submit', 'click']) root.addEventListener(type, onEvent, { signal: abort.signal });
  start();
  return () => {
    abort.abort();
    window.clearTimeout(timer);
  };
}
