// The states every screen shares: loading, failed, not connected, and the demo account's note.
import { h } from '../render.js';

export const loading = (/** @type {string} */ text) =>
  h('p', { className: 'state state--loading', 'data-role': 'loading', role: 'status' },
    h('span', { className: 'spinner', 'aria-hidden': 'true' }), text);

/**
 * A failure in words, with a retry button when `retryAction` names one.
 * @param {string} text
 * @param {string | null} [retryAction]
 */
export const failure = (text, retryAction = null) =>
  h('div', { className: 'state state--failed', 'data-role': 'failure', role: 'alert' },
    h('p', {}, text),
    retryAction ? h('button', { type: 'button', className: 'btn', 'data-action': retryAction }, 'Try again') : null);

/**
 * Canvas gave nothing: either no connection is set up, or the one that is did not answer.
 * @param {any} connection  GET /api/connection's answer, or null when unknown
 * @param {string} what  what could not be shown ("your work")
 */
export function notConnected(connection, what) {
  const configured = connection?.configured === true;
  return h('div', { className: 'state state--offline', 'data-role': 'not-connected', role: 'status' },
    h('p', { className: 'state__title' }, configured ? 'Canvas didn’t answer.' : 'Canvas isn’t connected.'),
    h('p', {}, configured
      ? `Tallyworth couldn’t reach ${connection.base_url || 'your Canvas'} to show ${what}. Your own marks and dates are safe. `
      : `Connect your school’s Canvas to see ${what}. `,
    h('a', { href: '/connect' }, configured ? 'Check the connection' : 'Connect Canvas')));
}

export const demoNote = () =>
  h('p', { className: 'demo-note', 'data-role': 'demo-note' },
    'You’re looking at the demo account. ',
    h('a', { href: '/connect' }, 'Connect Canvas'), ' to see your own classes.');

/** The student's own word on something, marked so it can be told from Canvas's. */
export const yours = (/** @type {string} */ text = 'yours') => h('span', { className: 'yours' }, text);
