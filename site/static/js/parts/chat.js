// The chat that the project workbench and the class chat share: the messages, oldest first; a
// reply that streams into one live region, appended to token by token and never redrawn while it
// streams; the composer (Enter sends, Shift+Enter breaks the line, the model pick, Send that
// becomes Stop); and every [n] of a reply as a button that opens source n.
import { configShared, reasonText } from '../api.js';
import { h } from '../render.js';

/** How much of a source's title a citation's name carries. */
const TITLE_CUT = 40;

/** A title cut after 40 characters (never inside one), with an ellipsis when it was longer. */
export function cutTitle(/** @type {string} */ title) {
  const chars = Array.from(title ?? '');
  return chars.length > TITLE_CUT ? `${chars.slice(0, TITLE_CUT).join('')}…` : chars.join('');
}

/** The name a citation button carries: "Source 3: Syllabus". */
export const citeName = (/** @type {number} */ n, /** @type {string} */ title) => `Source ${n}: ${cutTitle(title)}`;

/** A cost as the provider reported it, in dollars: "$0.00042", "$0.12", "free". */
export function costText(/** @type {number | null | undefined} */ cost) {
  if (cost == null || !Number.isFinite(cost)) return '';
  if (cost <= 0) return 'free';
  if (cost >= 0.01) return `$${cost.toFixed(2)}`;
  const digits = Math.min(10, 1 - Math.floor(Math.log10(cost)));
  return `$${Number(cost.toPrecision(2)).toFixed(digits).replace(/0+$/, '')}`;
}

/** The small print under a reply: the model that wrote it and what it cost. */
export function usageText(/** @type {string | null | undefined} */ model, /** @type {number | null | undefined} */ cost) {
  return [model, cost != null ? costText(cost) : null].filter(Boolean).join(' · ');
}

/**
 * What the prompt's budget cut from a turn, as one note: "Some sources were shortened to fit: [2],
 * [5]." The numbers stay markers, so they become citations like a reply's.
 * @param {{ dropped?: number[], clipped?: number[], cards_dropped?: number, history_dropped?: number }} e
 */
export function contextText(e) {
  const list = (/** @type {number[]} */ ns) => ns.map((n) => `[${n}]`).join(', ');
  const parts = [];
  if (e.clipped?.length) parts.push(`Some sources were shortened to fit: ${list(e.clipped)}.`);
  if (e.dropped?.length) parts.push(`Some sources were left out to fit: ${list(e.dropped)}.`);
  if (e.cards_dropped) parts.push(`${e.cards_dropped === 1 ? 'One class memory card was' : `${e.cards_dropped} class memory cards were`} left out to fit.`);
  if (e.history_dropped) parts.push(`${e.history_dropped === 1 ? 'The oldest message was' : `The ${e.history_dropped} oldest messages were`} left out of what the model read.`);
  return parts.join(' ');
}

const MARKER = /^\[(\d{1,5})\]/;
const OPEN_MARKER = /^\[\d{0,5}$/;

/**
 * Text drawn into an element as it arrives, every [n] that names a source becoming a citation
 * button. A marker split across pieces ("[", "1", "]") is held back until it is whole; a number that
 * names no source stays plain text. Appending never touches what is drawn already.
 */
export class CitedText {
  /**
   * @param {HTMLElement} el
   * @param {(n: number) => string | null} titleOf  source n's title, or null when there is no source n
   */
  constructor(el, titleOf) {
    this.el = el;
    this.titleOf = titleOf;
    this.held = '';
    /** @type {Text | null} */
    this.tail = null;
    /** @type {number[]} the numbers drawn as citations, in order */
    this.cited = [];
    /** how many characters (code points) are drawn so far */
    this.pos = 0;
    /** @type {Mark[]} every [n] drawn, where it starts in the text, and its element */
    this.marks = [];
  }

  /** Draws plain text at the end. */
  text(/** @type {string} */ s) {
    if (!s) return;
    this.pos += Array.from(s).length;
    if (this.tail && this.el.lastChild === this.tail) this.tail.appendData(s);
    else this.el.append((this.tail = document.createTextNode(s)));
  }

  /**
   * Draws the marker of number n: a button when source n exists, else the marker as plain text (in
   * an element of its own, which a check can mark as naming no source).
   */
  marker(/** @type {number} */ n, /** @type {string} */ raw = `[${n}]`) {
    const title = this.titleOf(n);
    const start = this.pos;
    this.pos += Array.from(raw).length;
    this.tail = null;
    const el = title == null
      ? h('span', { className: 'cite-none', 'data-n': n }, raw)
      : h('button', { type: 'button', className: 'cite', 'data-action': 'cite', 'data-n': n, 'aria-label': citeName(n, title) }, raw);
    if (title != null) this.cited.push(n);
    this.marks.push({ n, start, el });
    this.el.append(el);
  }

  push(/** @type {string} */ piece) {
    let rest = this.held + piece;
    this.held = '';
    for (;;) {
      const at = rest.indexOf('[');
      if (at < 0) { this.text(rest); return; }
      this.text(rest.slice(0, at));
      rest = rest.slice(at);
      const m = MARKER.exec(rest);
      if (m) {
        this.marker(Number(m[1]), m[0]);
        rest = rest.slice(m[0].length);
      } else if (OPEN_MARKER.test(rest)) {
        this.held = rest; // the rest of the marker is still on its way
        return;
      } else {
        this.text('[');
        rest = rest.slice(1);
      }
    }
  }

  /** Draws whatever was held back: the text has ended. */
  end() {
    const rest = this.held;
    this.held = '';
    this.text(rest);
  }
}

/** A whole text with its citations, as one paragraph that keeps its line breaks. */
export function citedParagraph(/** @type {string} */ text, /** @type {(n: number) => string | null} */ titleOf, className = 'message__text') {
  return citedText(text, titleOf, className).el;
}

/** A whole text drawn as a paragraph, with where each of its markers was drawn. */
export function citedText(/** @type {string} */ text, /** @type {(n: number) => string | null} */ titleOf, className = 'message__text') {
  const cited = new CitedText(h('p', { className }), titleOf);
  cited.push(text ?? '');
  cited.end();
  return cited;
}

// ---- checked citations -------------------------------------------------------------------------

/**
 * @typedef {{ n: number, start: number, el: HTMLElement }} Mark
 * @typedef {{ n: number, start: number, end: number, verdict: string, reason?: string, better?: number | null }} Citation
 * @typedef {{ citations?: Citation[], skipped?: string }} Check
 */

/** Each verdict's symbol and words: never the colour alone. */
const VERDICTS = {
  supported: { symbol: '✓', words: 'supported' },
  weak: { symbol: '~', words: 'weak' },
  unsupported: { symbol: '✗', words: 'not supported' },
  unknown: { symbol: '?', words: 'no such source' },
};

/** A citation's verdict in words, with the server's reason: "weak — few of its words are in source [2]". */
export function verdictText(/** @type {Citation} */ c) {
  const v = VERDICTS[c.verdict] ?? VERDICTS.unknown;
  if (c.verdict === 'supported') return v.words;
  const parts = [c.reason || v.words];
  if (c.reason && c.verdict !== 'unknown') parts.unshift(v.words);
  if (c.better != null && !(c.reason ?? '').includes(`[${c.better}]`)) parts.push(`source [${c.better}] says this`);
  return parts.join(' — ');
}

/** The line a skipped check leaves under its reply. */
export function skippedText(/** @type {string} */ why) {
  const reason = why.replace(/^not checked\s*[—–-]\s*/i, '');
  return reason ? `The citations were not checked — ${reason}.`.replace(/\.\.$/, '.') : 'The citations were not checked.';
}

/**
 * Marks each drawn [n] with its citation's verdict: a symbol and words after it, and the same
 * words in the button's name. Answers the line to show when the check was skipped, else null.
 * @param {Mark[]} marks
 * @param {Check | null | undefined} check
 * @param {(n: number) => string | null} titleOf
 */
export function markCitations(marks, check, titleOf) {
  if (!check) return null;
  if (check.skipped) return h('p', { className: 'message__meta', 'data-role': 'check-skipped' }, skippedText(check.skipped));
  for (const c of check.citations ?? []) {
    const mark = marks.find((m) => m.start === c.start && m.n === c.n);
    if (!mark) continue;
    const kind = c.verdict in VERDICTS ? c.verdict : 'unknown';
    const v = VERDICTS[kind];
    const words = verdictText(c);
    mark.el.classList.add('is-checked', `is-${kind}`);
    mark.el.dataset.verdict = c.verdict;
    mark.el.dataset.check = `${v.symbol} ${words}`;
    const title = titleOf(c.n);
    // The words are drawn after the marker by the style sheet, so the reply's text stays its own.
    if (title != null) mark.el.setAttribute('aria-label', `${citeName(c.n, title)} — ${words}`);
  }
  return null;
}

/**
 * @typedef {{ id?: number, role: string, content: string, model?: string | null, cost?: number | null, citation_check?: Check | null }} Message
 * @typedef {{ content: string, el: HTMLElement, body: CitedText, status: HTMLElement, meta: HTMLElement, note: HTMLElement, ended: boolean }} Reply
 */

/** The words over each message, for those who cannot see which side it sits on. */
const WHO = { user: 'You', assistant: 'Tallyworth' };

/**
 * One chat: its messages, its live region, its composer. The screen places `thread` and `composer`
 * once and keeps them; it calls `show` to draw a (stored) conversation and never redraws them while
 * a reply streams.
 */
export class Chat {
  /**
   * @param {{
   *   name: string,
   *   send: (body: { content: string, model: string | null }, opts: { onEvent: (e: any) => void, signal: AbortSignal }) => Promise<void>,
   *   titleOf: (n: number) => string | null,
   *   signal: AbortSignal,
   *   modelKey: string,
   *   placeholder?: string,
   *   empty?: string,
   *   onDone?: (e: any) => void,
   *   onEvent?: (e: any, reply: Reply) => void,
   *   onStreaming?: (streaming: boolean) => void,
   * }} opts
   */
  constructor(opts) {
    this.opts = opts;
    this.streaming = false;
    /** @type {AbortController | null} */
    this.stopper = null;
    this.stopped = false;
    this.messages = h('div', { className: 'messages', 'data-role': 'messages' });
    this.live = h('div', { className: 'messages messages--live', 'aria-live': 'polite', 'data-role': 'live' });
    this.thread = h('section', { className: 'thread', 'aria-label': opts.name }, this.messages, this.live);
    this.input = /** @type {HTMLTextAreaElement} */ (h('textarea', {
      id: `${opts.modelKey}-input`, className: 'input composer__input', rows: 3, placeholder: opts.placeholder ?? 'Ask about this…',
      'data-role': 'composer-input', 'aria-keyshortcuts': 'Enter',
    }));
    this.model = /** @type {HTMLSelectElement} */ (h('select', { id: `${opts.modelKey}-model`, className: 'input composer__model', 'data-role': 'model' },
      h('option', { value: '' }, 'Default model')));
    this.button = /** @type {HTMLButtonElement} */ (h('button', { type: 'submit', className: 'btn btn--primary composer__send', 'data-role': 'send' }, 'Send'));
    this.composer = h('form', { className: 'composer', 'data-role': 'composer', 'aria-label': 'Write a message' },
      h('label', { className: 'visually-hidden', htmlFor: this.input.id }, 'Your message'),
      this.input,
      h('div', { className: 'composer__bar' },
        h('label', { className: 'composer__pick', htmlFor: this.model.id }, h('span', { className: 'muted' }, 'Model'), this.model),
        h('p', { className: 'composer__hint muted' }, h('kbd', {}, 'Enter'), ' sends · ', h('kbd', {}, 'Shift'), '+', h('kbd', {}, 'Enter'), ' new line'),
        this.button));
    this.wire();
    this.loadModels();
  }

  wire() {
    const { signal } = this.opts;
    this.composer.addEventListener('submit', (e) => {
      e.preventDefault();
      if (this.streaming) this.stop();
      else this.sendTyped();
    }, { signal });
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !e.altKey && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        if (!this.streaming) this.sendTyped();
      } else if (e.key === 'Escape' && this.streaming) {
        e.preventDefault();
        this.stop();
      }
    }, { signal });
    this.model.addEventListener('change', () => {
      try { window.localStorage.setItem(`tw.model.${this.opts.modelKey}`, this.model.value); } catch { /* not kept: fine */ }
    }, { signal });
    // Try again on a failed reply sends the same words as a new turn.
    this.thread.addEventListener('click', (e) => {
      const el = /** @type {HTMLElement} */ (e.target).closest('[data-action="retry-turn"]');
      if (el instanceof HTMLElement && !this.streaming) this.send(el.dataset.content ?? '');
    }, { signal });
    signal.addEventListener('abort', () => this.stopper?.abort());
  }

  /** The model pick: the default, then the models that read images; the last pick is kept. */
  async loadModels() {
    let ai = null;
    try { ai = (await configShared())?.ai ?? null; } catch { /* the default alone */ }
    if (this.opts.signal.aborted) return;
    const options = [h('option', { value: '' }, ai?.default_model ? `Default (${ai.default_model})` : 'Default model')];
    for (const m of ai?.vision_models ?? []) {
      if (m !== ai?.default_model) options.push(h('option', { value: m }, `${m} (reads images)`));
    }
    let kept = '';
    try { kept = window.localStorage.getItem(`tw.model.${this.opts.modelKey}`) ?? ''; } catch { /* none */ }
    if (kept && !options.some((o) => /** @type {HTMLOptionElement} */ (o).value === kept)) options.push(h('option', { value: kept }, kept));
    this.model.replaceChildren(...options);
    this.model.value = kept;
  }

  /** Draws a stored conversation; a reply streaming now is never redrawn. */
  show(/** @type {Message[]} */ messages) {
    if (this.streaming) return;
    this.live.replaceChildren();
    this.messages.replaceChildren(...messages.map((m) => this.messageView(m)));
    if (!messages.length && this.opts.empty) this.messages.append(h('p', { className: 'thread__empty muted', 'data-role': 'empty-thread' }, this.opts.empty));
  }

  messageView(/** @type {Message} */ m) {
    const mine = m.role === 'user';
    const body = mine ? null : citedText(m.content, this.opts.titleOf);
    const skipped = body ? markCitations(body.marks, m.citation_check, this.opts.titleOf) : null;
    return h('article', { className: `message message--${mine ? 'user' : 'assistant'}`, 'data-role': mine ? 'user-message' : 'reply', 'data-id': m.id },
      h('h3', { className: 'message__who' }, WHO[m.role] ?? m.role),
      mine ? h('p', { className: 'message__text' }, m.content) : body?.el,
      skipped,
      !mine && (m.model || m.cost != null) ? h('p', { className: 'message__meta', 'data-role': 'usage' }, usageText(m.model, m.cost)) : null);
  }

  /** Sends what the composer holds, and empties it; the focus stays where it is. */
  sendTyped() {
    const content = this.input.value;
    if (!content.trim()) return;
    this.input.value = '';
    this.send(content);
  }

  setStreaming(/** @type {boolean} */ on) {
    this.streaming = on;
    this.button.textContent = on ? 'Stop' : 'Send';
    this.button.dataset.role = on ? 'stop' : 'send';
    this.button.classList.toggle('btn--primary', !on);
    this.button.classList.toggle('btn--stop', on);
    this.composer.setAttribute('aria-busy', String(on));
    this.opts.onStreaming?.(on);
  }

  /** Ends the reply that streams: the request is closed, and the words so far stay. */
  stop() {
    if (!this.streaming) return;
    this.stopped = true;
    this.stopper?.abort();
  }

  /**
   * One turn: the student's words join the thread, and the reply streams into the live region.
   * @param {string} content
   */
  async send(content) {
    if (this.streaming || this.opts.signal.aborted) return;
    this.messages.querySelector('[data-role="empty-thread"]')?.remove();
    this.messages.append(this.messageView({ role: 'user', content }));
    const note = h('p', { className: 'message__note', 'data-role': 'context', hidden: true });
    const text = h('p', { className: 'message__text', 'data-role': 'reply-text' });
    const meta = h('p', { className: 'message__meta', 'data-role': 'usage', hidden: true });
    const status = h('div', { className: 'message__status', 'data-role': 'reply-status' });
    const el = h('article', { className: 'message message--assistant is-streaming', 'data-role': 'reply' },
      h('h3', { className: 'message__who' }, WHO.assistant), note, text, meta, status);
    /** @type {Reply} */
    const reply = { content, el, body: new CitedText(text, this.opts.titleOf), status, meta, note, ended: false };
    this.live.append(el);
    this.stopper = new AbortController();
    this.stopped = false;
    this.setStreaming(true);
    let failure = '';
    try {
      await this.opts.send({ content, model: this.model.value || null }, {
        signal: this.stopper.signal,
        onEvent: (e) => this.onEvent(e, reply),
      });
      if (!reply.ended) failure = 'The reply stopped before it was finished.';
    } catch (err) {
      if (this.opts.signal.aborted) return;
      if (!this.stopped) failure = `The reply couldn’t be finished — ${reasonText(err)}`;
    }
    reply.body.end();
    if (this.stopped && !reply.ended) this.ending(reply, 'Stopped. What came so far stays here; nothing of it was saved.', false);
    else if (failure) this.ending(reply, failure, true);
    this.finish(reply);
  }

  /** Draws one event of the stream into its reply. */
  onEvent(/** @type {any} */ e, /** @type {Reply} */ reply) {
    switch (e.type) {
      case 'token':
        if (typeof e.text === 'string') reply.body.push(e.text);
        break;
      case 'context': {
        const words = contextText(e);
        if (words) {
          const p = citedParagraph(words, this.opts.titleOf, 'message__note');
          reply.note.replaceChildren(...p.childNodes);
          reply.note.hidden = false;
        }
        break;
      }
      case 'usage':
        reply.meta.textContent = usageText(e.model, e.usage?.cost);
        reply.meta.hidden = !reply.meta.textContent;
        break;
      case 'check': {
        reply.body.end();
        const skipped = markCitations(reply.body.marks, e, this.opts.titleOf);
        if (skipped) reply.meta.before(skipped);
        this.opts.onEvent?.(e, reply);
        break;
      }
      case 'done':
        reply.ended = true;
        if (e.message_id != null) reply.el.dataset.id = String(e.message_id);
        this.opts.onDone?.(e);
        break;
      case 'error':
        reply.ended = true;
        reply.body.end();
        this.ending(reply, typeof e.reason === 'string' ? e.reason : 'The reply failed.', true);
        break;
      default:
        // A kind of event this chat does not draw goes to the screen, which may.
        this.opts.onEvent?.(e, reply);
    }
  }

  /** A sentence under a reply that ended early, with Try again when it failed. */
  ending(/** @type {Reply} */ reply, /** @type {string} */ sentence, /** @type {boolean} */ failed) {
    const text = /[.!?…]$/.test(sentence) ? sentence : `${sentence}.`;
    reply.el.classList.add(failed ? 'is-failed' : 'is-stopped');
    const line = h('p', { className: failed ? 'form-note form-note--error' : 'form-note muted', role: failed ? 'alert' : 'status', 'data-role': failed ? 'reply-error' : 'reply-stopped' }, text);
    if (failed) reply.status.replaceChildren(line, h('button', { type: 'button', className: 'btn btn--small', 'data-action': 'retry-turn', 'data-content': reply.content }, 'Try again'));
    else reply.status.replaceChildren(line);
  }

  /** The turn is over: its reply joins the thread, the focus where it was. */
  finish(/** @type {Reply} */ reply) {
    const focused = reply.el.contains(document.activeElement) ? /** @type {HTMLElement} */ (document.activeElement) : null;
    reply.el.classList.remove('is-streaming');
    this.messages.append(reply.el);
    focused?.focus({ preventScroll: true });
    this.stopper = null;
    this.setStreaming(false);
  }
}

// ---- the cited passage -------------------------------------------------------------------------

const WORD = /[\p{L}\p{N}]+/gu;
const MARKERS = /\[\d{1,6}(?:\s*,\s*\d{1,6})*\]/g;
const QUOTED = /["“]([^"”]{3,})["”]/u;

/**
 * The sentence a citation button stands in, its markers taken out: the text of its paragraph from
 * the end of the sentence before to the end of its own.
 */
export function citedSentence(/** @type {HTMLElement} */ chip) {
  const p = chip.closest('p');
  if (!p) return '';
  const range = document.createRange();
  range.selectNodeContents(p);
  range.setEndBefore(chip);
  const before = range.toString();
  range.selectNodeContents(p);
  range.setStartAfter(chip);
  const after = range.toString();
  const head = before.split(/(?<=[.!?])\s+|\n/u).at(-1) ?? '';
  const tail = /^[^\n]*?(?:[.!?](?=\s|$)|$)/mu.exec(after)?.[0] ?? '';
  return `${head} ${tail}`.replace(MARKERS, ' ').replace(/\s+/g, ' ').trim();
}

/**
 * Where a sentence's words are in a source's text: its quoted span when it has one, else the
 * longest run of its words that the text holds in the same order, as [start, end) of the text.
 * A run of one word counts only when it is a number; null when nothing fits.
 * @param {string} sentence
 * @param {string} text
 * @returns {{ start: number, end: number } | null}
 */
export function findPassage(sentence, text) {
  const quote = QUOTED.exec(sentence)?.[1];
  const words = [...(quote ?? sentence).matchAll(WORD)].map((m) => m[0].toLowerCase());
  const found = [...(text ?? '').matchAll(WORD)];
  const tokens = found.map((m) => m[0].toLowerCase());
  if (!words.length || !tokens.length) return null;
  // Longest common run of words: lengths of the runs ending at each pair, one row at a time.
  let best = 0;
  let bestEnd = -1;
  let prev = new Array(words.length + 1).fill(0);
  for (let i = 0; i < tokens.length; i++) {
    const row = new Array(words.length + 1).fill(0);
    for (let j = 0; j < words.length; j++) {
      if (tokens[i] === words[j]) {
        row[j + 1] = prev[j] + 1;
        if (row[j + 1] > best) { best = row[j + 1]; bestEnd = i; }
      }
    }
    prev = row;
  }
  if (best === 0 || (best === 1 && !/\d/.test(tokens[bestEnd]))) return null;
  const first = found[bestEnd - best + 1];
  const last = found[bestEnd];
  return { start: /** @type {number} */ (first.index), end: /** @type {number} */ (last.index) + last[0].length };
}
