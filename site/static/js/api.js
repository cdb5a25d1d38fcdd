// The one place that talks to the server: a named function per route, the chats' event-stream
// reader, and the shared answers several parts of the page read.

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
async function request(path, { method = 'GET', body, signal } = {}) {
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

const get = (/** @type {string} */ path, opts = {}) => request(path, opts);
const put = (/** @type {string} */ path, /** @type {unknown} */ body, opts = {}) => request(path, { ...opts, method: 'PUT', body });
const post = (/** @type {string} */ path, /** @type {unknown} */ body, opts = {}) => request(path, { ...opts, method: 'POST', body });
const del = (/** @type {string} */ path, opts = {}) => request(path, { ...opts, method: 'DELETE' });

/**
 * Sends one file as the multipart part `file`. XMLHttpRequest, because fetch reports no upload
 * progress.
 * @param {string} path
 * @param {File} file
 * @param {{ onProgress?: (sent: number, total: number) => void, signal?: AbortSignal }} [opts]
 * @returns {Promise<any>}
 */
function upload(path, file, { onProgress, signal } = {}) {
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
function cached(path, { fresh = false } = {}) {
  if (fresh || !shared.has(path)) {
    const p = get(path);
    shared.set(path, p);
    p.catch(() => { if (shared.get(path) === p) shared.delete(path); });
  }
  return shared.get(path);
}

/** Forgets the shared answers, so the next read asks the server again. */
function forget(/** @type {string[]} */ ...paths) {
  for (const p of paths) shared.delete(p);
}


// ---- the chats' event streams -----------------------------------------------------------------

/**
 * One chat turn: POSTs `body` and reads the answer's server-sent events as they arrive. Each
 * `data:` record is parsed and handed to `onEvent` whatever its `type`, so a kind of event this
 * page does not know yet reaches the handler rather than breaking the stream. A line that arrives
 * in pieces is kept until its end. Resolves when the stream ends; aborting `signal` (a Stop button)
 * closes the request and rejects with an AbortError.
 * @param {string} path
 * @param {unknown} body
 * @param {{ onEvent: (event: Record<string, any>) => void, signal?: AbortSignal }} opts
 * @returns {Promise<void>}
 */
export async function streamEvents(path, body, { onEvent, signal }) {
  let res;
  try {
    res = await fetch(path, {
      method: 'POST', signal, credentials: 'same-origin',
      headers: { Accept: 'text/event-stream', 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new ApiError('The app’s server didn’t answer. Is Tallyworth still running?', 0);
  }
  if (!res.ok || !(res.headers.get('Content-Type') ?? '').startsWith('text/event-stream') || !res.body) {
    await answerOf(res);
    throw new ApiError('The app answered without a reply stream.', res.status);
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  /** @type {string[]} the data lines of the event being read */
  let data = [];
  const dispatch = () => {
    const text = data.join('\n');
    data = [];
    let event;
    try { event = JSON.parse(text); } catch { return; /* not a record: nothing to hand on */ }
    if (event && typeof event === 'object') onEvent(event);
  };
  const readLines = (/** @type {string} */ chunk) => {
    pending += chunk;
    let start = 0;
    for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
      let line = pending.slice(start, end);
      start = end + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') { if (data.length) dispatch(); }
      else if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
      // Comment lines (":" keep-alives) and other fields carry nothing for the page.
    }
    pending = pending.slice(start);
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      readLines(decoder.decode(value, { stream: true }));
    }
    readLines(`${decoder.decode()}\n`);
    if (data.length) dispatch(); // a last record whose blank line never came
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new ApiError('The connection to the app’s server broke off.', 0);
  } finally {
    reader.releaseLock();
  }
}

// ---- the routes, one function each ------------------------------------------------------------

/** @typedef {{ signal?: AbortSignal }} Opts */
const q = (/** @type {Record<string, any>} */ params) => {
  const search = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v != null && v !== false) search.set(k, String(v));
  const text = search.toString();
  return text ? `?${text}` : '';
};

// The app, its connection and the student's settings.
export const connection = ({ fresh = false } = {}) => cached('/api/connection', { fresh });
export const saveConnection = (/** @type {any} */ body, /** @type {Opts} */ opts = {}) => put('/api/connection', body, opts);
export const config = (/** @type {Opts} */ opts = {}) => get('/api/config', opts);
/** The configuration, read once per page and shared. */
export const configShared = () => cached('/api/config');
export const prefs = () => get('/api/prefs');
export const savePrefs = (/** @type {any} */ body) => put('/api/prefs', body);
export const settings = (/** @type {Opts} */ opts = {}) => get('/api/settings', opts);
export const saveSettings = (/** @type {any} */ body, /** @type {Opts} */ opts = {}) => put('/api/settings', body, opts);
export const saveAiKey = (/** @type {string} */ key, /** @type {Opts} */ opts = {}) => put('/api/settings/ai-key', { key }, opts);
/** Forgets the connection and the class list, after the connection changed. */
export const forgetConnection = () => forget('/api/connection', '/api/courses');

// Classes and their work.
export const courses = ({ fresh = false } = {}) => cached('/api/courses', { fresh });
/** Forgets the class list, after a class's name or instructor changed. */
export const forgetCourses = () => forget('/api/courses');
export const assignments = (/** @type {{ courseId?: number } & Opts} */ { courseId, signal } = {}) =>
  get(`/api/assignments${q({ course_id: courseId })}`, { signal });
export const CALENDAR_URL = '/api/calendar.ics';
export const setMark = (/** @type {number} */ assignmentId, /** @type {boolean} */ complete, /** @type {Opts} */ opts = {}) =>
  post('/api/marks', { assignment_id: assignmentId, complete }, opts);
export const setDue = (/** @type {number} */ assignmentId, /** @type {string | null} */ dueAt, /** @type {Opts} */ opts = {}) =>
  post('/api/overrides/due', { assignment_id: assignmentId, due_at: dueAt }, opts);
export const grades = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/grades${q({ course_id: courseId })}`, opts);
export const whatIf = (/** @type {number} */ courseId, /** @type {any} */ scores, /** @type {Opts} */ opts = {}) =>
  post('/api/grades/whatif', { course_id: courseId, scores }, opts);
export const scenarios = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/scenarios`, opts);
export const addScenario = (/** @type {number} */ courseId, /** @type {any} */ body, /** @type {Opts} */ opts = {}) =>
  post(`/api/classes/${courseId}/scenarios`, body, opts);
export const saveScenario = (/** @type {number} */ id, /** @type {any} */ body, /** @type {Opts} */ opts = {}) => put(`/api/scenarios/${id}`, body, opts);
export const deleteScenario = (/** @type {number} */ id, /** @type {Opts} */ opts = {}) => del(`/api/scenarios/${id}`, opts);
export const penalty = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/penalty`, opts);
export const savePenalty = (/** @type {number} */ courseId, /** @type {number | null} */ rate, /** @type {Opts} */ opts = {}) =>
  post('/api/overrides/penalty', { course_id: courseId, penalty_rate: rate }, opts);
export const className = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/name`, opts);
export const saveClassName = (/** @type {number} */ courseId, /** @type {string | null} */ name, /** @type {Opts} */ opts = {}) =>
  post('/api/overrides/class-name', { course_id: courseId, name }, opts);
export const instructorSetting = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/instructor-setting`, opts);
export const saveInstructorSetting = (/** @type {number} */ courseId, /** @type {string | null} */ name, /** @type {Opts} */ opts = {}) =>
  put(`/api/classes/${courseId}/instructor-setting`, { name }, opts);
export const letterScale = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/letter-scale`, opts);
export const saveLetterScale = (/** @type {number} */ courseId, /** @type {any} */ entries, /** @type {Opts} */ opts = {}) =>
  put(`/api/classes/${courseId}/letter-scale`, { entries }, opts);
export const syllabus = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/syllabus`, opts);
export const saveSyllabus = (/** @type {number} */ courseId, /** @type {any} */ body, /** @type {Opts} */ opts = {}) =>
  put(`/api/classes/${courseId}/syllabus`, body, opts);
export const outline = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/outline`, opts);
export const materials = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/materials`, opts);
export const uploadMaterial = (/** @type {number} */ courseId, /** @type {File} */ file, /** @type {Parameters<typeof upload>[2]} */ opts = {}) =>
  upload(`/api/classes/${courseId}/materials`, file, opts);
export const materialFileUrl = (/** @type {number} */ id) => `/api/materials/${id}/file`;
export const deleteMaterial = (/** @type {number} */ id, /** @type {Opts} */ opts = {}) => del(`/api/materials/${id}`, opts);

// Projects: an assignment's sources, threads and chat.
export const project = (/** @type {number} */ assignmentId, /** @type {Opts} */ opts = {}) => get(`/api/projects/${assignmentId}`, opts);
export const startProject = (/** @type {number} */ assignmentId, /** @type {number} */ courseId, /** @type {Opts} */ opts = {}) =>
  post('/api/projects', { assignment_id: assignmentId, course_id: courseId }, opts);
export const uploadSource = (/** @type {number} */ assignmentId, /** @type {File} */ file, /** @type {Parameters<typeof upload>[2]} */ opts = {}) =>
  upload(`/api/projects/${assignmentId}/uploads`, file, opts);
export const addThread = (/** @type {number} */ assignmentId, /** @type {string | null} */ title, /** @type {Opts} */ opts = {}) =>
  post(`/api/projects/${assignmentId}/threads`, { title }, opts);
export const renameThread = (/** @type {number} */ threadId, /** @type {string} */ title, /** @type {Opts} */ opts = {}) =>
  request(`/api/threads/${threadId}`, { ...opts, method: 'PATCH', body: { title } });
export const threadMessages = (/** @type {number} */ threadId, /** @type {Opts} */ opts = {}) => get(`/api/threads/${threadId}/messages`, opts);
/** One turn of a project thread, as events. */
export const sendThreadMessage = (/** @type {number} */ threadId, /** @type {{ content: string, model: string | null }} */ body,
  /** @type {Parameters<typeof streamEvents>[2]} */ opts) => streamEvents(`/api/threads/${threadId}/messages`, body, opts);

// A class's memory deck, its scan, its instructor and its chat.
export const memory = (/** @type {number} */ courseId, /** @type {{ dismissed?: boolean } & Opts} */ { dismissed = false, signal } = {}) =>
  get(`/api/classes/${courseId}/memory${q({ dismissed: dismissed ? 1 : null })}`, { signal });
export const addCard = (/** @type {number} */ courseId, /** @type {{ kind: string, title: string, content: string }} */ card, /** @type {Opts} */ opts = {}) =>
  post(`/api/classes/${courseId}/memory`, card, opts);
/** Edits, pins, dismisses or restores a card: only the given fields change. */
export const editCard = (/** @type {number} */ cardId, /** @type {Record<string, any>} */ change, /** @type {Opts} */ opts = {}) =>
  request(`/api/memory/${cardId}`, { ...opts, method: 'PATCH', body: change });
export const rescan = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => post(`/api/classes/${courseId}/scan`, {}, opts);
export const instructor = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/instructor`, opts);
export const classChat = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => get(`/api/classes/${courseId}/chat`, opts);
/** One turn of a class's chat, as events. */
export const sendClassChat = (/** @type {number} */ courseId, /** @type {{ content: string, model: string | null }} */ body,
  /** @type {Parameters<typeof streamEvents>[2]} */ opts) => streamEvents(`/api/classes/${courseId}/chat`, body, opts);
export const clearClassChat = (/** @type {number} */ courseId, /** @type {Opts} */ opts = {}) => del(`/api/classes/${courseId}/chat`, opts);
