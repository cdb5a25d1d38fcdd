// The one place that talks to the server.

/** A request that did not give a usable answer; `reason` is a sentence the page can show. */
export class ApiError extends Error {
  /**
   * @param {string} reason
   * @param {number} status  0 when the server did not answer at all
   * @param {any} [body]
   */
  constructor(reason, status, body = null) {
    super(reason);
    this.reason = reason;
    this.status = status;
    this.body = body;
  }
}

/** A failed answer as a sentence: the route's own `detail` or `reason` when it gave one. */
function reasonOf(status, body) {
  // The server's own 404 for a route it does not have says only "Not Found".
  if (status === 404 && (!body || body.detail === 'Not Found')) {
    return 'This part of the app isn’t available on this server yet (HTTP 404).';
  }
  if (body && typeof body === 'object') {
    if (typeof body.detail === 'string') return body.detail;
    if (typeof body.reason === 'string') return body.reason;
    // A refused body: the first problem the server named, as a sentence.
    if (Array.isArray(body.detail) && typeof body.detail[0]?.msg === 'string') {
      const field = body.detail[0].loc?.at?.(-1);
      const msg = body.detail[0].msg;
      return `That wasn’t accepted${typeof field === 'string' ? ` (${field.replace(/_/g, ' ')})` : ''}: ${msg.charAt(0).toLowerCase()}${msg.slice(1)}${/[.!?]$/.test(msg) ? '' : '.'}`;
    }
  }
  if (status === 422) return 'The app didn’t accept that. Check what you entered and try again.';
  if (status >= 500) return 'Something went wrong inside the app. Try again in a moment.';
  return `The app couldn’t do that (HTTP ${status}).`;
}

/** The sentence of a failure, ending in a full stop. */
export function reasonText(/** @type {unknown} */ err) {
  const text = err instanceof ApiError ? err.reason : 'something went wrong.';
  return /[.!?…]$/.test(text) ? text : `${text}.`;
}

function signedOut() {
  window.location.assign('/login');
  return new ApiError('Sign in first.', 401);
}

/**
 * @param {string} path
 * @param {{ method?: string, body?: unknown, signal?: AbortSignal }} [opts]
 * @returns {Promise<any>}
 */
export async function request(path, { method = 'GET', body, signal } = {}) {
  /** @type {Record<string, string>} */
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(path, {
      method, headers, signal, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new ApiError('The app’s server didn’t answer. Is Tallyworth still running?', 0);
  }
  return answerOf(res);
}

/** A response's JSON, or the ApiError of a failed one. */
async function answerOf(/** @type {Response} */ res) {
  if (res.status === 401) throw signedOut();
  const text = await res.text();
  let parsed = null;
  try { parsed = text ? JSON.parse(text) : null; } catch { /* not JSON: the status speaks */ }
  if (!res.ok) throw new ApiError(reasonOf(res.status, parsed), res.status, parsed);
  return parsed;
}

/**
 * A write's answer, or the ApiError of a write the server kept nothing of: a route whose store
 * failed answers 200 with `saved` (or `deleted`) false and the reason in words.
 * @param {any} answer
 * @returns {any}
 */
export function kept(answer) {
  const refused = answer?.saved === false || (answer?.deleted === false && typeof answer?.reason === 'string');
  if (refused) throw new ApiError(typeof answer.reason === 'string' ? answer.reason : 'Not saved.', 200, answer);
  return answer;
}

export const get = (/** @type {string} */ path, opts = {}) => request(path, opts);
export const put = (/** @type {string} */ path, /** @type {unknown} */ body, opts = {}) => request(path, { ...opts, method: 'PUT', body });
export const post = (/** @type {string} */ path, /** @type {unknown} */ body, opts = {}) => request(path, { ...opts, method: 'POST', body });
export const del = (/** @type {string} */ path, opts = {}) => request(path, { ...opts, method: 'DELETE' });

/**
 * Sends one file as the multipart part `file`. XMLHttpRequest, because fetch reports no upload
 * progress.
 * @param {string} path
 * @param {File} file
 * @param {{ onProgress?: (sent: number, total: number) => void, signal?: AbortSignal }} [opts]
 * @returns {Promise<any>}
 */
export function upload(path, file, { onProgress, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable) onProgress?.(e.loaded, e.total);
    });
    xhr.addEventListener('load', () => {
      if (xhr.status === 401) { reject(signedOut()); return; }
      let parsed = null;
      try { parsed = xhr.responseText ? JSON.parse(xhr.responseText) : null; } catch { /* the status speaks */ }
      if (xhr.status < 200 || xhr.status >= 300) reject(new ApiError(reasonOf(xhr.status, parsed), xhr.status, parsed));
      else resolve(parsed);
    });
    xhr.addEventListener('error', () => reject(new ApiError('The upload didn’t reach the app’s server.', 0)));
    xhr.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    signal?.addEventListener('abort', () => xhr.abort());
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// Shared answers that several parts of the page read. Each is fetched once and refreshed on
// demand (after connecting, for example), so the top bar and a screen never disagree.
const shared = new Map();

/**
 * @param {string} path
 * @param {{ fresh?: boolean }} [opts]
 * @returns {Promise<any>}
 */
export function cached(path, { fresh = false } = {}) {
  if (fresh || !shared.has(path)) {
    const p = get(path);
    shared.set(path, p);
    p.catch(() => { if (shared.get(path) === p) shared.delete(path); });
  }
  return shared.get(path);
}

/** Forgets the shared answers, so the next read asks the server again. */
export function forget(/** @type {string[]} */ ...paths) {
  for (const p of paths) shared.delete(p);
}

