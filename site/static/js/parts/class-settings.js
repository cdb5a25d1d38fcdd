// The class page's settings: the class's name, the instructor pick, the late-penalty rate and the
// letter scale. Each is the student's word over Canvas's and can be handed back to Canvas in place.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import { PENALTY_TIERS, num, rateText } from './format.js';
import { failure, loading, yours } from './states.js';

/** @typedef {{ data: any, error: string, busy: boolean, formError: string, note: string }} Part */

/** A scale as the student writes it: "A 93, A- 90, B+ 87". */
const scaleText = (/** @type {any} */ scale) => (scale?.entries ?? []).map((e) => `${e.name} ${num(e.value)}`).join(', ');

/**
 * "A 93, B 83, F 0" (commas, semicolons or new lines between; a % sign allowed) as entries, or
 * null when a piece is not a letter followed by a number. The server checks the rest.
 * @param {string} text
 */
function readScale(text) {
  const pieces = text.split(/[,;\n]+/).map((p) => p.trim()).filter(Boolean);
  if (!pieces.length) return null;
  const entries = [];
  for (const piece of pieces) {
    const m = /^(.+?)\s*(\d+(?:\.\d+)?)\s*%?$/.exec(piece);
    if (!m || !m[1].trim()) return null;
    entries.push({ name: m[1].trim(), value: Number(m[2]) });
  }
  return entries;
}
const part = () => /** @type {Part} */ ({ data: null, error: '', busy: false, formError: '', note: '' });

/**
 * @param {HTMLElement} root
 * @param {{ id: number, classChanged: () => void }} ctx
 */
export function mountClassSettings(root, ctx) {
  const abort = new AbortController();
  const signal = abort.signal;
  const id = ctx.id;
  const s = { name: part(), teacher: part(), penalty: part(), scale: part() };
  const reads = {
    name: api.className,
    teacher: api.instructorSetting,
    penalty: api.penalty,
    scale: api.letterScale,
  };

  async function load(/** @type {'name' | 'teacher' | 'penalty' | 'scale'} */ key) {
    try {
      s[key].data = await reads[key](id, { signal });
      s[key].error = '';
    } catch (err) {
      if (signal.aborted) return;
      s[key].error = api.reasonText(err);
    }
    render();
  }

  /**
   * Runs one change, then reads the part back from its route.
   * @param {'name' | 'teacher' | 'penalty' | 'scale'} key
   * @param {() => Promise<any>} run
   * @param {string} note
   */
  async function change(key, run, note) {
    const p = s[key];
    p.busy = true;
    p.formError = '';
    p.note = '';
    render();
    try {
      const answer = api.kept(await run());
      if (key === 'teacher' && answer) p.data = answer;
      p.note = note;
    } catch (err) {
      if (!signal.aborted) p.formError = `Not saved — ${api.reasonText(err)}`;
    }
    p.busy = false;
    if (signal.aborted) return;
    if (key !== 'teacher' || p.formError) await load(key);
    else render();
  }

  const notes = (/** @type {Part} */ p) => [
    p.formError ? h('p', { className: 'form-note form-note--error', role: 'alert' }, p.formError) : null,
    p.note ? h('p', { className: 'form-note form-note--ok', role: 'status' }, p.note) : null,
  ];

  function nameView() {
    const p = s.name;
    if (p.error) return failure(`The class name couldn’t be loaded. ${p.error}`);
    if (!p.data) return loading('Loading…');
    const d = p.data;
    return h('form', { className: 'stack', 'data-action': 'save-name' },
      h('label', { htmlFor: 'class-name', className: 'field__label' }, 'What to call it', d.overridden ? yours() : null),
      h('input', { id: 'class-name', name: 'name', className: 'input', value: d.title ?? '', placeholder: d.canvas_title ?? '', 'data-focus': 'class-name', autocomplete: 'off' }),
      d.canvas_title ? h('p', { className: 'muted field__hint' }, `Canvas calls it “${d.canvas_title}”. Leave the name blank to use Canvas’s.`)
        : h('p', { className: 'muted field__hint' }, d.connected === false ? 'Canvas didn’t answer, so its name for the class isn’t known right now.' : 'Canvas doesn’t list this class.'),
      notes(p),
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: p.busy }, 'Save name'),
        d.overridden ? h('button', { type: 'button', className: 'btn', 'data-action': 'canvas-name', disabled: p.busy }, 'Use Canvas’s name') : null));
  }

  function teacherView() {
    const p = s.teacher;
    if (p.error) return failure(`The instructor couldn’t be loaded. ${p.error}`);
    if (!p.data) return loading('Loading…');
    const d = p.data;
    const teachers = d.teachers ?? [];
    if (teachers.length === 0) {
      return h('p', { className: 'muted' }, d.connected === false
        ? 'Canvas didn’t answer, so there is no teacher list to pick from right now.'
        : 'Canvas lists no teachers for this class.');
    }
    return h('form', { className: 'stack', 'data-action': 'save-teacher' },
      h('label', { htmlFor: 'class-teacher', className: 'field__label' }, 'Who teaches it', d.overridden ? yours() : null),
      h('select', { id: 'class-teacher', name: 'teacher', className: 'input', 'data-focus': 'class-teacher' },
        h('option', { value: '', selected: !d.overridden }, d.current && !d.overridden ? `Automatic (${d.current})` : 'Automatic'),
        teachers.map((t) => h('option', { value: t, selected: d.overridden && d.current === t }, t))),
      h('p', { className: 'muted field__hint' }, 'The instructor whose ratings and policies Tallyworth looks up.'),
      notes(p),
      h('div', { className: 'actions' }, h('button', { type: 'submit', className: 'btn btn--primary', disabled: p.busy }, 'Save instructor')));
  }

  function penaltyView() {
    const p = s.penalty;
    const d = p.data;
    const tiers = d ? [
      ['user', 'Your rate', d.user],
      ['calculated', 'Worked out from Canvas grades', d.calculated],
      ['syllabus', 'From the syllabus', d.ai],
    ] : [];
    // The page checks the range itself, so the reason reads as a sentence by the field.
    return h('form', { className: 'stack', 'data-action': 'save-penalty', noValidate: true },
      p.error ? failure(`The late-penalty rates couldn’t be loaded. ${p.error}`)
        : !d ? loading('Loading…')
          : [
            h('p', { className: 'penalty-now', 'data-role': 'penalty-now' },
              d.rate == null || d.source == null
                ? 'No late penalty known for this class.'
                : [h('strong', { className: 'num' }, d.rate > 0 ? rateText(d.rate) : 'No late penalty'), ` applies — ${PENALTY_TIERS[d.source] ?? d.source}.`]),
            h('dl', { className: 'tiers' }, tiers.map(([key, label, value]) => h('div', { className: `tier${d.source === key ? ' tier--on' : ''}` },
              h('dt', {}, label, d.source === key ? h('span', { className: 'tier__on' }, ' — in force') : null),
              h('dd', { className: 'num' }, value == null ? 'none' : rateText(value))))),
          ],
      h('label', { htmlFor: 'class-penalty', className: 'field__label' }, 'Your rate, percent per day late', d?.user != null ? yours() : null),
      h('div', { className: 'inline-field' },
        h('input', {
          id: 'class-penalty', name: 'rate', type: 'number', min: 0, max: 100, step: 'any', inputMode: 'decimal', className: 'input input--short',
          value: d?.user != null ? num(d.user * 100, 2) : '', 'data-focus': 'class-penalty',
        }),
        h('span', { className: 'muted' }, '% a day')),
      h('p', { className: 'muted field__hint' }, 'Your rate outranks what Canvas shows and what the syllabus says. 0 means no penalty.'),
      notes(p),
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: p.busy }, 'Save rate'),
        d?.user != null ? h('button', { type: 'button', className: 'btn', 'data-action': 'clear-penalty', disabled: p.busy }, 'Clear my rate') : null));
  }

  function scaleView() {
    const p = s.scale;
    const d = p.data;
    const inForce = d?.scale;
    const where = !inForce ? ''
      : inForce.source === 'yours' ? 'Your scale applies.'
        : inForce.source === 'canvas' ? `This class’s scale in Canvas applies${inForce.title ? ` (“${inForce.title}”)` : ''}.`
          : 'Canvas holds no scale for this class, so the usual 90/80/70/60 cut-offs apply.';
    return h('form', { className: 'stack', 'data-action': 'save-scale', noValidate: true },
      p.error ? failure(`The letter scale couldn’t be loaded. ${p.error}`)
        : !d ? loading('Loading…')
          : [
            h('p', { 'data-role': 'scale-now' }, where),
            h('p', { className: 'num muted', 'data-role': 'scale-entries' }, scaleText(inForce)),
          ],
      h('label', { htmlFor: 'class-scale', className: 'field__label' }, 'Your scale', d?.yours ? yours() : null),
      h('input', { id: 'class-scale', name: 'scale', className: 'input', value: d?.yours ? scaleText(d.yours) : '', placeholder: 'A 93, B 83, C 73, D 63, F 0', autocomplete: 'off', 'data-focus': 'class-scale' }),
      h('p', { className: 'muted field__hint' }, 'Each letter with the lowest percentage that earns it, such as the syllabus gives them. Your scale outranks the one in Canvas.'),
      notes(p),
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: p.busy }, 'Save scale'),
        d?.yours ? h('button', { type: 'button', className: 'btn', 'data-action': 'clear-scale', disabled: p.busy }, d.canvas ? 'Use Canvas’s scale' : 'Use the usual cut-offs') : null));
  }

  function render() {
    replaceKeepingFocus(root, h('div', {},
      h('h2', { className: 'section-title' }, 'Class settings'),
      h('div', { className: 'settings-grid' },
        h('section', { className: 'panel', 'aria-labelledby': 'set-name' }, h('h3', { id: 'set-name' }, 'Class name'), nameView()),
        h('section', { className: 'panel', 'aria-labelledby': 'set-teacher' }, h('h3', { id: 'set-teacher' }, 'Instructor'), teacherView()),
        h('section', { className: 'panel', 'aria-labelledby': 'set-penalty' }, h('h3', { id: 'set-penalty' }, 'Late penalty'), penaltyView()),
        h('section', { className: 'panel', 'aria-labelledby': 'set-scale' }, h('h3', { id: 'set-scale' }, 'Letter scale'), scaleView()))));
  }

  const renamed = () => { api.forgetCourses(); ctx.classChanged(); };
  // The class's letter in the header follows the scale.
  const rescaled = (/** @type {any} */ answer) => { renamed(); return answer; };

  const onEvent = (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    const action = el.dataset.action;
    if (e.type === 'submit') {
      e.preventDefault();
      const form = /** @type {HTMLFormElement} */ (el);
      const field = (/** @type {string} */ n) => /** @type {HTMLInputElement} */ (form.elements.namedItem(n)).value;
      if (action === 'save-name') {
        const name = field('name').trim();
        change('name', () => api.saveClassName(id, name || null, { signal }).then(api.kept).then(renamed),
          name ? 'Saved.' : 'Back to Canvas’s name.');
      } else if (action === 'save-teacher') {
        const name = field('teacher');
        change('teacher', () => api.saveInstructorSetting(id, name || null, { signal }).then((answer) => { renamed(); return answer; }),
          name ? 'Saved.' : 'Tallyworth will decide.');
      } else if (action === 'save-penalty') {
        const raw = field('rate').trim();
        const pct = Number(raw);
        if (raw === '' || !Number.isFinite(pct) || pct < 0 || pct > 100) {
          s.penalty.formError = 'Enter a rate from 0 to 100, such as 10 for 10% a day.';
          s.penalty.note = '';
          render();
          return;
        }
        change('penalty', () => api.savePenalty(id, pct / 100, { signal }), 'Saved.');
      } else if (action === 'save-scale') {
        const entries = readScale(field('scale'));
        if (!entries) {
          s.scale.formError = 'Write each letter and its lowest percentage, such as A 93, B 83, C 73.';
          s.scale.note = '';
          render();
          return;
        }
        change('scale', () => api.saveLetterScale(id, entries, { signal }).then(api.kept).then(rescaled), 'Saved.');
      }
      return;
    }
    if (e.type !== 'click') return;
    if (action === 'canvas-name') {
      change('name', () => api.saveClassName(id, null, { signal }).then(api.kept).then(renamed), 'Back to Canvas’s name.');
    } else if (action === 'clear-scale') {
      change('scale', () => api.saveLetterScale(id, null, { signal }).then(api.kept).then(rescaled), 'Your scale is cleared.');
    } else if (action === 'clear-penalty') {
      change('penalty', () => api.savePenalty(id, null, { signal }), 'Your rate is cleared.');
    }
  };
  root.addEventListener('click', onEvent, { signal: abort.signal });
  root.addEventListener('submit', onEvent, { signal: abort.signal });
  render();
  load('name');
  load('teacher');
  load('penalty');
  load('scale');
  return () => abort.abort();
}
