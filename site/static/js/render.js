// A tiny render helper: elements from tag, props and children; text nodes only, never HTML.

/**
 * @param {string} tag
 * @param {Record<string, any>} [props]
 * @param {...any} kids
 * @returns {HTMLElement}
 */
export const h = (tag, props = {}, ...kids) => {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value == null || value === false) continue;
    if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || key === 'for') el.setAttribute(key, String(value));
    else el[key] = value;
  }
  el.append(...kids.flat().filter((k) => k != null && k !== false));
  return el;
};
