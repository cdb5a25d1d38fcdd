// Settings: appearance, the student's school, whether AI is ready, and what this copy is.
import * as api from '../api.js';
import { h, replaceKeepingFocus } from '../render.js';
import * as theme from '../theme.js';
import { failure, loading } from '../parts/states.js';

export const title = 'Settings';

const THEMES = [
  ['light', 'Light'],
  ['dark', 'Dark'],
  ['system', 'Same as the system'],
];

/**
 * @param {HTMLElement} root
 */
export function mount(root) {
  const abort = new AbortController();
  const signal = abort.signal;
  const state = {
    themeNote: '',
    /** @type {any} */ school: null, schoolError: '', schoolBusy: false, schoolNote: '', schoolReason: '',
    /** @type {any} */ config: null, configError: '',
    keyBusy: false, keyReason: '', keyNote: '', key: '',
  };
  /** @type {AbortController | null} the key check in flight, which Cancel stops */
  let checking = null;

  async function loadSchool() {
    try {
      state.school = await api.settings({ signal });
      state.schoolError = '';
    } catch (err) {
      if (signal.aborted) return;
      state.schoolError = api.reasonText(err);
    }
    render();
  }

  async function loadConfig() {
    try {
      state.config = await api.config({ signal });
    } catch (err) {
      if (signal.aborted) return;
      state.configError = api.reasonText(err);
    }
    render();
  }

  const appearance = () => h('section', { className: 'panel', 'aria-labelledby': 'appearance-title' },
    h('h2', { id: 'appearance-title', className: 'panel__title' }, 'Appearance'),
    h('fieldset', { className: 'choices' },
      h('legend', {}, 'Theme'),
      THEMES.map(([value, label]) => h('label', { className: 'choice' },
        h('input', { type: 'radio', name: 'theme', value, checked: theme.choice() === value, 'data-action': 'theme', 'data-focus': `theme-${value}` }),
        label))),
    state.themeNote ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.themeNote) : null);

  function schoolView() {
    if (state.schoolError) return failure(`The school setting couldn’t be loaded. ${state.schoolError}`);
    if (!state.school) return loading('Loading…');
    const s = state.school;
    return h('form', { className: 'stack', 'data-action': 'save-school' },
      h('label', { htmlFor: 'school', className: 'field__label' }, 'Your school'),
      h('input', { id: 'school', name: 'school', className: 'input', value: s.school ?? '', placeholder: s.detected || 'Your school’s name', 'data-focus': 'school', autocomplete: 'organization' }),
      h('p', { className: 'muted field__hint', 'data-role': 'detected' }, s.detected
        ? `Worked out from your Canvas address: ${s.detected}.${s.school ? ' Your entry is used instead.' : ''}`
        : 'Used to find your instructors’ ratings. Leave it blank to let Tallyworth work it out from your Canvas address.'),
      state.schoolReason ? h('p', { className: 'form-note form-note--error', role: 'alert' }, state.schoolReason) : null,
      state.schoolNote ? h('p', { className: 'form-note form-note--ok', role: 'status' }, state.schoolNote) : null,
      h('div', { className: 'actions' }, h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.schoolBusy }, 'Save school')));
  }

  function aiView() {
    if (state.configError) return failure(`The AI status couldn’t be loaded. ${state.configError}`);
    if (!state.config) return loading('Loading…');
    const ai = state.config.ai;
    if (!ai) return h('p', { className: 'muted', 'data-role': 'ai-status' }, 'This server doesn’t report an AI status yet.');
    return [
      h('p', { className: `ai-status ai-status--${ai.ready ? 'ready' : 'off'}`, 'data-role': 'ai-status' },
        h('span', { className: 'status-dot', 'aria-hidden': 'true' }),
        ai.ready ? `Ready, through ${ai.route}.` : 'Not set up.'),
      ai.ready
        ? h('dl', { className: 'facts' },
          h('dt', {}, 'Default model'), h('dd', {}, h('code', {}, ai.default_model || '—')),
          (ai.vision_models ?? []).length ? [h('dt', {}, 'Models that read images'), h('dd', {}, ai.vision_models.map((m, i) => [i ? ', ' : '', h('code', {}, m)]))] : null)
        : h('div', { 'data-role': 'ai-off' },
          h('p', {}, 'Without AI, everything about your work, dates, grades and materials works. What stays off: '
            + 'project chats, class chat, study tools and reading your syllabus for late-penalty rules.'),
          h('p', { className: 'muted' }, 'Turn it on with your own OpenRouter key below, or by signing in to a Tallyworth account.')),
      keyForm(ai),
    ];
  }

  /** The student's own OpenRouter key: checked with OpenRouter, kept in the keychain, never shown back. */
  function keyForm(/** @type {any} */ ai) {
    const stored = ai.key_origin === 'keychain';
    return h('form', { className: 'stack', 'data-action': 'save-key', 'aria-describedby': 'key-hint' },
      h('label', { htmlFor: 'openrouter-key', className: 'field__label' }, 'OpenRouter key', stored ? h('span', { className: 'yours' }, 'yours') : null),
      h('input', {
        id: 'openrouter-key', name: 'key', type: 'password', className: 'input', autocomplete: 'off', spellcheck: false, value: state.key,
        placeholder: stored ? 'A key is stored — paste a new one to replace it' : ai.key_origin === 'environment' ? 'Set for this app by OPENROUTER_API_KEY' : 'sk-or-…',
        'data-focus': 'openrouter-key', 'aria-invalid': state.keyReason ? 'true' : null, 'aria-describedby': state.keyReason ? 'key-reason' : null,
      }),
      state.keyReason ? h('p', { className: 'form-note form-note--error', role: 'alert', id: 'key-reason', 'data-role': 'key-reason' }, state.keyReason) : null,
      h('p', { className: 'muted field__hint', id: 'key-hint' }, 'Create one at openrouter.ai under Keys. Tallyworth checks it with OpenRouter, keeps it in your system’s keychain and never shows it again.'),
      state.keyNote ? h('p', { className: 'form-note form-note--ok', role: 'status', 'data-role': 'key-note' }, state.keyNote) : null,
      h('div', { className: 'actions' },
        h('button', { type: 'submit', className: 'btn btn--primary', disabled: state.keyBusy },
          state.keyBusy ? [h('span', { className: 'spinner', 'aria-hidden': 'true' }), 'Checking with OpenRouter…'] : 'Save key'),
        state.keyBusy ? h('button', { type: 'button', className: 'btn', 'data-action': 'cancel-key' }, 'Cancel') : null,
        stored && !state.keyBusy ? h('button', { type: 'button', className: 'btn btn--danger-ghost', 'data-action': 'forget-key' }, 'Forget my key') : null));
  }

  /** Sends a key (or null to forget it) and shows the AI status that follows. */
  async function sendKey(/** @type {string | null} */ key) {
    state.keyBusy = true;
    state.keyReason = '';
    state.keyNote = '';
    checking = new AbortController();
    const stop = checking;
    signal.addEventListener('abort', () => stop.abort());
    render();
    try {
      const answer = await api.saveAiKey(key, { signal: stop.signal });
      if (answer.saved === false) {
        state.keyReason = answer.reason ?? 'The key wasn’t saved.';
      } else {
        state.key = '';
        state.keyNote = key ? 'Saved. AI features are on.' : 'Your key is forgotten.';
        if (state.config) state.config = { ...state.config, ai: answer.ai };
      }
    } catch (err) {
      if (signal.aborted) return;
      if (stop.signal.aborted) state.keyNote = 'Stopped. Nothing was saved.';
      else state.keyReason = `Not saved — ${api.reasonText(err)}`;
    }
    checking = null;
    state.keyBusy = false;
    render();
  }

  function aboutView() {
    const c = state.config;
    if (!c) return null;
    return h('section', { className: 'panel panel--quiet', 'aria-labelledby': 'about-title' },
      h('h2', { id: 'about-title', className: 'panel__title' }, 'About'),
      h('p', {}, `Tallyworth ${c.version}. Questions or trouble: `, h('a', { href: `mailto:${c.contact}` }, c.contact), '.'),
      h('p', { className: 'muted' }, c.canvas_base_url ? `Canvas: ${c.canvas_base_url}. ` : 'No Canvas connected. ', h('a', { href: '/connect' }, 'Connection settings')));
  }

  function render() {
    replaceKeepingFocus(root, h('section', { className: 'screen settings', 'aria-labelledby': 'screen-title' },
      h('header', { className: 'screen__head' }, h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, 'Settings')),
      h('div', { className: 'settings-column' },
        appearance(),
        h('section', { className: 'panel', 'aria-labelledby': 'school-title' }, h('h2', { id: 'school-title', className: 'panel__title' }, 'School'), schoolView()),
        h('section', { className: 'panel', 'aria-labelledby': 'ai-title' }, h('h2', { id: 'ai-title', className: 'panel__title' }, 'AI'), aiView()),
        aboutView())));
  }

  const onEvent = async (/** @type {Event} */ e) => {
    const el = /** @type {HTMLElement} */ (e.target).closest('[data-action]');
    if (!el) return;
    if (e.type === 'change' && el.dataset.action === 'theme') {
      state.themeNote = '';
      const problem = await theme.setChoice(/** @type {any} */ (/** @type {HTMLInputElement} */ (el).value));
      if (problem && !signal.aborted) { state.themeNote = `The theme is set here but not saved for other devices — ${problem}`; render(); }
    } else if (e.type === 'submit' && el.dataset.action === 'save-key') {
      e.preventDefault();
      const value = /** @type {HTMLInputElement} */ (/** @type {HTMLFormElement} */ (el).elements.namedItem('key')).value;
      state.key = value;
      if (!value.trim()) { state.keyReason = 'Paste your OpenRouter key first.'; state.keyNote = ''; render(); return; }
      sendKey(value);
    } else if (e.type === 'click' && el.dataset.action === 'cancel-key') {
      checking?.abort();
    } else if (e.type === 'click' && el.dataset.action === 'forget-key') {
      sendKey(null);
    } else if (e.type === 'submit' && el.dataset.action === 'save-school') {
      e.preventDefault();
      const value = /** @type {HTMLInputElement} */ (/** @type {HTMLFormElement} */ (el).elements.namedItem('school')).value;
      state.schoolBusy = true;
      state.schoolReason = '';
      state.schoolNote = '';
      render();
      try {
        state.school = api.kept(await api.saveSettings({ school: value }, { signal }));
        state.schoolNote = value.trim() ? 'Saved.' : 'Cleared: Tallyworth works it out from your Canvas address.';
      } catch (err) {
        if (signal.aborted) return;
        state.schoolReason = `Not saved — ${api.reasonText(err)}`;
      }
      state.schoolBusy = false;
      render();
    }
  };
  // The radios follow the theme when it changes elsewhere (the top bar's switch).
  const stopWatching = theme.watch(() => { if (state.config || state.school) render(); });
  root.addEventListener('change', onEvent, { signal: abort.signal });
  root.addEventListener('submit', onEvent, { signal: abort.signal });
  root.addEventListener('click', onEvent, { signal: abort.signal });
  render();
  loadSchool();
  loadConfig();
  return () => {
    abort.abort();
    stopWatching();
  };
}
