// The theme choice: this browser's copy (prefs.js) plus the server's preferences, so a new
// browser profile or device starts with the student's choice.
import * as api from './api.js';

/** @typedef {'light' | 'dark' | 'system'} Choice */

const prefs = () => /** @type {any} */ (window).twPrefs;

/** @returns {Choice} */
export const choice = () => prefs()?.choice() ?? 'system';

/** @returns {'light' | 'dark'} */
export const theme = () => prefs()?.theme() ?? 'light';

/**
 * Calls `fn` now and whenever the theme changes; returns the unsubscribe.
 * @param {(c: { choice: Choice, theme: 'light' | 'dark' }) => void} fn
 */
export function watch(fn) {
  const listener = () => fn({ choice: choice(), theme: theme() });
  document.addEventListener('tw:theme', listener);
  listener();
  return () => document.removeEventListener('tw:theme', listener);
}

/**
 * Applies and stores a choice here and on the server. Resolves to null, or the reason the
 * server copy could not be saved (the local choice holds either way).
 * @param {Choice} value
 * @returns {Promise<string | null>}
 */
export async function setChoice(value) {
  prefs()?.remember(value);
  try {
    const stored = await api.prefs();
    api.kept(await api.savePrefs({ ...(stored && typeof stored === 'object' ? stored : {}), theme: value }));
    return null;
  } catch (err) {
    return /** @type {any} */ (err).reason ?? 'The theme could not be saved on the server.';
  }
}

/** Takes the server's stored choice when it has one, so a fresh profile follows it. */
export async function syncFromServer() {
  try {
    const stored = await api.prefs();
    const value = stored?.theme;
    if ((value === 'light' || value === 'dark' || value === 'system') && value !== choice()) prefs()?.remember(value);
  } catch { /* no preferences yet: keep this browser's choice */ }
}
