// A class as the lists show it: its short name and its chip in the class's own colour.
import { h } from '../render.js';
import { courseSlot } from './format.js';

/** The short name of a class for its chip: "BIO 201" of "BIO 201: Cell Biology". */
export function shortCourse(/** @type {string} */ name) {
  const head = name.split(':')[0].trim();
  return head && head.length <= 18 ? head : name;
}

/** A class chip in the class's own colour, linking to its page. */
export function courseChip(/** @type {number | null} */ id, /** @type {string} */ name, focusKey = null) {
  const label = shortCourse(name);
  const props = { className: `chip chip--c${courseSlot(id)}`, 'data-focus': focusKey };
  if (id == null) return h('span', props, label);
  return h('a', { ...props, href: `/classes/${id}`, 'aria-label': `Class: ${name}` }, label);
}
