// The class page's Grade section: the overall grade, the categories as bars, what is missing,
// where the points are, and the projection of what each letter needs. Every number is the
// server's; the drawings only place them.
import * as api from '../api.js';
import { h, svg, replaceKeepingFocus } from '../render.js';
import { num } from './format.js';
import { failure, loading, notConnected, yours } from './states.js';
import { mountWhatIf } from './class-whatif.js';

/** Where the letter comes from, when it is not simply Canvas's. */
const SCALE_WORDS = {
  canvas: 'The letter is on this class’s own scale in Canvas.',
  yours: 'The letter is on the scale you set in Class settings.',
};

/** One category: the bar's length is the weight's share, its fill the score. */
function categoryView(/** @type {any} */ c, /** @type {number} */ totalWeight, /** @type {number} */ index) {
  const share = totalWeight > 0 ? (c.weight / totalWeight) * 100 : 100;
  const fill = c.score == null ? 0 : Math.max(0, Math.min(100, c.score));
  const words = `${c.cat || 'Ungrouped'}: ${totalWeight > 0 ? `${c.weight}% of the final grade` : 'counted by points'}, ${c.score == null ? 'nothing graded yet' : `${c.score}% so far`}`;
  return h('li', { className: 'category', 'data-role': 'category' },
    h('div', { className: 'category__text' },
      h('span', { className: 'category__name' }, c.cat || 'Ungrouped'),
      h('span', { className: 'category__nums num' },
        totalWeight > 0 ? `${c.weight}% of the final grade` : 'by points', ' · ',
        c.score == null ? h('span', { className: 'muted' }, 'not graded yet') : h('strong', {}, `${c.score}%`))),
    svg('svg', { class: 'bar', viewBox: '0 0 100 10', preserveAspectRatio: 'none', role: 'img', 'aria-label': words },
      svg('rect', { class: 'bar__track', x: 0, y: 0, width: 100, height: 10, rx: 0 }),
      svg('rect', { class: `bar__weight bar__weight--${(index % 4) + 1}`, x: 0, y: 0, width: num(share, 3), height: 10 }),
      svg('rect', { class: 'bar__fill', x: 0, y: 2, width: num((share * fill) / 100, 3), height: 6 })));
}

/** A need per letter, in words. */
function needWords(/** @type {any} */ t) {
  if (t.need == null) return 'nothing is left to grade — this grade is settled';
  if (t.need <= 0) return 'already secured, whatever happens to the rest';
  if (t.reachable) return `needs an average of ${num(t.need, 1)}% on the remaining work`;
  return `would need ${num(t.need, 1)}% on the remaining work — out of reach without extra credit or a regrade`;
}

/** The projection as one floor-to-ceiling bar on a 0–100 scale, with the letter cut-offs. */
function projectionDrawing(/** @type {any} */ p) {
  const W = 640;
  const x = (/** @type {number} */ pct) => num((Math.max(0, Math.min(100, pct)) / 100) * W, 2);
  const words = `Course grade between ${num(p.floor, 1)}% and ${num(p.ceiling, 1)}%${p.current != null ? `, currently ${p.current}%` : ''}`;
  return svg('svg', { class: 'projection', viewBox: `0 0 ${W} 62`, role: 'img', 'aria-label': words },
    svg('rect', { class: 'projection__track', x: 0, y: 24, width: W, height: 16, rx: 3 }),
    svg('rect', { class: 'projection__floor', x: 0, y: 24, width: x(p.floor), height: 16, rx: 3 }),
    svg('rect', { class: 'projection__swing', x: x(p.floor), y: 24, width: num(Number(x(p.ceiling)) - Number(x(p.floor)), 2), height: 16 }),
    (p.targets ?? []).map((t) => [
      svg('line', { class: 'projection__cut', x1: x(t.overall), x2: x(t.overall), y1: 18, y2: 46 }),
      svg('text', { class: `projection__letter${/[+\-−]/.test(t.letter) ? ' projection__letter--minor' : ''}`, x: x(t.overall), y: 13, 'text-anchor': 'middle' }, `${t.letter} ${t.overall}`),
    ]),
    p.current != null ? svg('path', { class: 'projection__now', d: `M${x(p.current)} 42 l-5 9 h10 z` }) : null,
    svg('text', { class: 'projection__end', x: 0, y: 60 }, '0%'),
    svg('text', { class: 'projection__end', x: W, y: 60, 'text-anchor': 'end' }, '100%'));
}

function projectionView(/** @type {any} */ p) {
  if (!p) {
    return h('p', { className: 'muted', 'data-role': 'no-projection' },
      'No projection for this class: there is no graded or open work with points to project from.');
  }
  return h('div', { className: 'projection-block', 'data-role': 'projection' },
    projectionDrawing(p),
    h('ul', { className: 'legend' },
      h('li', {}, h('span', { className: 'swatch swatch--floor', 'aria-hidden': 'true' }), `Floor ${num(p.floor, 1)}% — if every remaining point were lost`),
      h('li', {}, h('span', { className: 'swatch swatch--swing', 'aria-hidden': 'true' }), `Up to ${num(p.ceiling, 1)}% — if every remaining point were earned (${num(p.swing, 1)}% of the final grade still in play)`),
      p.current != null ? h('li', {}, h('span', { className: 'swatch swatch--now', 'aria-hidden': 'true' }), `Canvas’s current score: ${p.current}%`) : null),
    h('ul', { className: 'needs' }, (p.targets ?? []).map((t) => h('li', {
      className: `need${t.reachable ? '' : ' need--out'}`, 'data-role': 'need',
    }, h('strong', { className: 'need__letter' }, `${t.letter} (${t.overall}%+)`), ' ', needWords(t)))),
    (p.remaining ?? []).length ? h('details', { className: 'remaining' },
      h('summary', {}, `What’s left (${p.remaining.length})`),
      h('ul', {}, p.remaining.map((r) => h('li', {},
        r.title, r.category ? h('span', { className: 'muted' }, ` · ${r.category}`) : null, ' — ',
        h('span', { className: 'num' }, `${num(r.share, 1)}% of the final grade`),
        r.due_display ? h('span', { className: 'muted' }, `, due ${r.due_display}`) : null)))) : null,
    (p.assumptions ?? []).length
      ? h('p', { className: 'fine-print', 'data-role': 'assumptions' }, `These figures assume ${p.assumptions.join('; ')}.`)
      : null);
}

/**
 * @param {HTMLElement} root
 * @param {{ id: number, query?: URLSearchParams }} ctx
 */
export function mountGrade(root, ctx) {
  const abort = new AbortController();
  /** @type {{ data: any, error: string, connection: any, marked: Map<string, any> }} */
  const state = { data: null, error: '', connection: null, marked: new Map() };
  // The panel is drawn again on every load; the what-if below it keeps its own state.
  const panelRoot = h('div', {});
  const whatIfRoot = h('div', {});
  root.replaceChildren(panelRoot, whatIfRoot);
  let stopWhatIf = () => {};
  let whatIfMounted = false;

  /** The class's rows the student marked done, by title, for the Missing list. */
  async function loadMarks() {
    try {
      const list = await api.assignments({ courseId: ctx.id, signal: abort.signal });
      state.marked = new Map((list.assignments ?? []).filter((r) => r.marked_done_at).map((r) => [r.title, r]));
      if (state.data) render();
    } catch { /* the Missing list goes without the student's marks */ }
  }

  async function load() {
    state.data = null;
    state.error = '';
    render();
    try {
      state.data = await api.grades(ctx.id, { signal: abort.signal });
      if (!state.data.connected) state.connection = await api.connection().catch(() => null);
    } catch (err) {
      if (abort.signal.aborted) return;
      state.error = api.reasonText(err);
    }
    render();
    if (state.data?.connected && state.data.grade && !whatIfMounted && !abort.signal.aborted) {
      whatIfMounted = true;
      stopWhatIf = mountWhatIf(whatIfRoot, ctx);
    }
  }

  function body() {
    if (state.error) return failure(`The grade couldn’t be loaded. ${state.error}`, 'retry');
    if (!state.data) return loading('Loading the grade…');
    if (!state.data.connected || !state.data.grade) return notConnected(state.connection, 'this class’s grade');
    const g = state.data.grade;
    const breakdown = g.breakdown ?? [];
    const totalWeight = breakdown.reduce((sum, c) => sum + (c.weight ?? 0), 0);
    const projection = state.data.projection;
    return [
      h('div', { className: 'grade-top' },
        h('p', { className: 'grade-big num', 'data-role': 'overall' },
          h('span', { className: 'visually-hidden' }, 'Overall grade '), g.overall,
          g.letter ? h('span', { className: 'grade-big__letter' }, g.letter) : null),
        h('p', { className: 'muted' }, g.overall === '—' ? 'Canvas reports no grade yet.' : 'Overall, as Canvas reports it.',
          SCALE_WORDS[state.data.scale?.source] && g.letter ? ` ${SCALE_WORDS[state.data.scale.source]}` : '')),
      h('div', { className: 'grade-grid' },
        h('section', { className: 'panel', 'aria-labelledby': 'cats-title' },
          h('h3', { id: 'cats-title' }, 'Categories'),
          breakdown.length
            ? h('ul', { className: 'categories' }, breakdown.map((c, i) => categoryView(c, totalWeight, i)))
            : h('p', { className: 'muted' }, 'Canvas reports no grade categories for this class.')),
        h('section', { className: 'panel', 'aria-labelledby': 'missing-title' },
          h('h3', { id: 'missing-title' }, 'Missing'),
          (g.missing ?? []).length
            ? h('ul', { className: 'plain-list', 'data-role': 'missing' }, g.missing.map((m) => {
              const mine = state.marked.get(m.title);
              return h('li', {}, m.title, h('span', { className: 'muted' }, ` — ${m.due}`),
                mine ? [' ', yours(mine.marked_done_display ? `you marked it done ${mine.marked_done_display}` : 'you marked it done')] : null);
            }))
            : h('p', { className: 'muted' }, 'Nothing missing.'),
          h('h3', { id: 'impact-title' }, 'Where the points are'),
          // The largest shares of what is left, the same figures as the projection's What's left.
          (projection?.remaining ?? []).length
            ? h('ul', { className: 'plain-list', 'data-role': 'impact' }, projection.remaining.slice(0, 3).map((r) => h('li', {},
              r.title, h('span', { className: 'muted' }, ` — ${num(r.share, 1)}% of the final grade${r.due_display ? `, due ${r.due_display}` : ''}`))))
            : h('p', { className: 'muted' }, 'Nothing left to grade moves this class’s grade.'))),
      h('section', { className: 'panel', 'aria-labelledby': 'projection-title' },
        h('h3', { id: 'projection-title' }, 'What each letter needs'),
        projectionView(projection)),
    ];
  }

  function render() {
    replaceKeepingFocus(panelRoot, h('div', { 'aria-busy': String(!state.data && !state.error) },
      h('h2', { className: 'visually-hidden' }, 'Grade'), body()));
  }

  const onClick = (/** @type {Event} */ e) => {
    if (/** @type {HTMLElement} */ (e.target).closest('[data-action="retry"]')) load();
  };
  panelRoot.addEventListener('click', onClick, { signal: abort.signal });
  load();
  loadMarks();
  return () => { abort.abort(); stopWhatIf(); };
}
