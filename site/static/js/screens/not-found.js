// Any address the app does not know.
import { h } from '../render.js';

export const title = 'Not found';

/**
 * @param {HTMLElement} root
 * @param {{ path: string }} params
 */
export function mount(root, params) {
  root.replaceChildren(h('section', { className: 'screen', 'aria-labelledby': 'screen-title' },
    h('h1', { id: 'screen-title', className: 'serif screen__title', tabIndex: -1 }, 'Nothing here'),
    h('p', { className: 'empty-line' }, `Tallyworth has no page at ${params.path}. `, h('a', { href: '/' }, 'Go to Today'), '.')));
  return () => {};
}
