// A tiny render helper: elements from tag, props and children; text nodes only, never HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

/**
 * An HTML element. Props become properties, except data-*, aria-*, role and for, which are
 * attributes; null, undefined and false leave a prop out.
 * @param {string} tag
 * @param {Record<string, any>} [props]
 * @param {...any} kids
 * @returns {HTMLElement}
 */
export const h = (tag, props = {}, ...kids) => {
  const el = document.createElement(tag);
  for (const key in props) {
    const value = props[key];
    if (value == null || value === false) continue;
    if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || key === 'for') el.setAttribute(key, String(value));
    else el[key] = value;
  }
  appendKids(el, kids);
  return el;
};

/** Appends children, flattening nested arrays and leaving out null, undefined and false. */
function appendKids(/** @type {Element} */ el, /** @type {any[]} */ kids) {
  for (const k of kids) {
    if (k == null || k === false) continue;
    if (Array.isArray(k)) appendKids(el, k);
    else el.append(k);
  }
}

/**
 * An SVG element; every prop is an attribute (class names go in `class`).
 * @param {string} tag
 * @param {Record<string, any>} [attrs]
 * @param {...any} kids
 * @returns {SVGElement}
 */
export const svg = (tag, attrs = {}, ...kids) => {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value == null || value === false) continue;
    el.setAttribute(key, String(value));
  }
  appendKids(el, kids);
  return el;
};

/** Text that screen readers read but eyes do not see. */
export const hidden = (text) => h('span', { className: 'visually-hidden' }, text);

const EDITABLE = 'input, textarea, select, [contenteditable="true"]';

/** Whether a key press belongs to a text field rather than to the page's shortcuts. */
export const isTyping = (/** @type {EventTarget | null} */ target) =>
  target instanceof Element && target.closest(EDITABLE) !== null;

/**
 * Replaces a screen's content and puts the focus back where it was: on the element with the same
 * `data-focus` key, or else the same id (with a text field's caret), or else on the fallback key's
 * element.
 * @param {HTMLElement} root
 * @param {Node} node
 * @param {{ fallback?: string | null }} [opts]
 */
export function replaceKeepingFocus(root, node, opts = {}) {
  const active = document.activeElement;
  let key = null;
  let caret = null;
  if (active instanceof HTMLElement && root.contains(active)) {
    // An element without a focus key is found again by its id (a screen's heading, a field).
    key = active.dataset.focus ?? (active.id ? `#${active.id}` : null);
    if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) {
      try { caret = [active.selectionStart, active.selectionEnd]; } catch { /* no caret on this input type */ }
    }
  }
  root.replaceChildren(node);
  const find = (/** @type {string} */ k) => (k.startsWith('#')
    ? root.querySelector(`#${CSS.escape(k.slice(1))}`)
    : root.querySelector(`[data-focus="${CSS.escape(k)}"]`));
  const target = (key && find(key)) || (key && opts.fallback && find(opts.fallback)) || null;
  if (target instanceof HTMLElement) {
    target.focus({ preventScroll: true });
    if (caret && (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) {
      try { target.setSelectionRange(caret[0], caret[1]); } catch { /* no caret on this input type */ }
    }
  }
}
