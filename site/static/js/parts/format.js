// Words and numbers for the screens. Civil dates arrive from the server as YYYY-MM-DD keys;
// the arithmetic on them here is calendar arithmetic, never a reading of the browser's clock.

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

/** Days since 1970-01-01 of a civil date (proleptic Gregorian). */
function daysFromCivil(y, m, d) {
  const yy = m <= 2 ? y - 1 : y;
  const era = Math.floor(yy / 400);
  const yoe = yy - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

function civilFromDays(z) {
  const zz = z + 719468;
  const era = Math.floor(zz / 146097);
  const doe = zz - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const m = mp < 10 ? mp + 3 : mp - 9;
  return [yoe + era * 400 + (m <= 2 ? 1 : 0), m, d];
}

const pad = (/** @type {number} */ n) => String(n).padStart(2, '0');

/** @param {string} key YYYY-MM-DD */
function parseKey(key) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key ?? '');
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

/** The civil date `n` days after `key`. */
export function addDays(/** @type {string} */ key, /** @type {number} */ n) {
  const p = parseKey(key);
  if (!p) return key;
  const [y, m, d] = civilFromDays(daysFromCivil(p[0], p[1], p[2]) + n);
  return `${y}-${pad(m)}-${pad(d)}`;
}

/** The weekday's name of a civil date, or the empty text. */
export function weekday(/** @type {string} */ key) {
  const p = parseKey(key);
  if (!p) return '';
  const days = daysFromCivil(p[0], p[1], p[2]);
  return WEEKDAYS[(((days + 3) % 7) + 7) % 7]; // 1970-01-01 was a Thursday
}

/** "Dec 15, 2026" from any ISO-8601 text that starts with a date. */
export function isoDay(/** @type {string | null | undefined} */ text) {
  const p = parseKey((text ?? '').slice(0, 10));
  return p ? `${MONTHS[p[1] - 1]} ${p[2]}, ${p[0]}` : '';
}

/**
 * A date-time text as Canvas sends it ("2026-10-03T05:00:00Z"), in words with its offset:
 * "Oct 3, 5:00 AM UTC". The page has no zone of its own, so it names the one the text carries.
 */
export function isoMoment(/** @type {string | null | undefined} */ text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?(?::\d{2}(?:\.\d+)?)?(Z|[+-]\d{2}:\d{2})?$/.exec(text ?? '');
  if (!m) return text ?? '';
  const day = `${MONTHS[Number(m[2]) - 1]} ${Number(m[3])}`;
  if (m[4] === undefined) return day;
  const hour = Number(m[4]);
  const clock = `${hour % 12 === 0 ? 12 : hour % 12}:${m[5]} ${hour < 12 ? 'AM' : 'PM'}`;
  const zone = !m[6] || m[6] === 'Z' || m[6] === '+00:00' ? 'UTC' : `UTC${m[6]}`;
  return `${day}, ${clock} ${zone}`;
}

/** "11:59 PM" as "23:59", for a time input; the empty text when it does not read. */
export function clock24(/** @type {string | null | undefined} */ display) {
  const m = /^(\d{1,2}):(\d{2}) (AM|PM)$/.exec(display ?? '');
  if (!m) return '';
  const hour = (Number(m[1]) % 12) + (m[3] === 'PM' ? 12 : 0);
  return `${pad(hour)}:${m[2]}`;
}

/** Milliseconds since 1970 of a civil date and time read as UTC (days from the civil calendar). */
function civilMs(/** @type {number} */ y, /** @type {number} */ mo, /** @type {number} */ d, h = 0, mi = 0, s = 0) {
  const yy = mo <= 2 ? y - 1 : y;
  const era = Math.floor(yy / 400);
  const yoe = yy - era * 400;
  const doy = Math.floor((153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  const days = era * 146097 + doe - 719468;
  return ((days * 24 + h) * 60 + mi) * 60000 + s * 1000;
}

/** The zone's offset from UTC, in minutes, at an instant given in milliseconds. */
function offsetAt(/** @type {number} */ ms, /** @type {string} */ zone) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  }).formatToParts(ms);
  const part = (/** @type {string} */ type) => Number(parts.find((p) => p.type === type)?.value ?? 0);
  return Math.round((civilMs(part('year'), part('month'), part('day'), part('hour'), part('minute'), part('second')) - ms) / 60000);
}

/**
 * A wall time typed into a datetime-local field ("2030-01-15T09:30") as the instant it names in
 * the student's zone, written with its offset ("2030-01-15T09:30:00-06:00"); the server reads a
 * text without an offset as UTC. A time the clocks skip in spring reads with the offset before the
 * change, so it lands an hour later. The text comes back unchanged when it does not read.
 */
export function zonedInstant(/** @type {string} */ wall, /** @type {string | null | undefined} */ zone) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(wall);
  if (!m) return wall;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0));
  let offset = 0;
  if (zone && zone !== 'UTC') {
    try {
      const asUtc = civilMs(y, mo, d, h, mi, s);
      offset = offsetAt(asUtc, zone);
      const again = offsetAt(asUtc - offset * 60000, zone);
      if (again !== offset) offset = Math.min(again, offset);
    } catch { offset = 0; }
  }
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6] ?? '00'}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

/** A number without trailing zeros: 10, 2.5, 13.33. */
export function num(/** @type {number} */ n, digits = 2) {
  return Number.isFinite(n) ? String(Number(n.toFixed(digits))) : '';
}

export const points = (/** @type {number | null | undefined} */ n) =>
  n == null ? '' : `${num(n)} ${n === 1 ? 'pt' : 'pts'}`;

/** A late-penalty rate (a fraction per day) as "10% a day". */
export const rateText = (/** @type {number} */ rate) => `${num(rate * 100, 1)}% a day`;

export const PENALTY_TIERS = {
  user: 'your rate',
  calculated: 'worked out from a late penalty Canvas already took',
  syllabus: 'read from the syllabus',
};

/** Bytes in words: "812 bytes", "14 KB", "2.3 MB". */
export function bytes(/** @type {number} */ n) {
  if (!Number.isFinite(n)) return '';
  if (n < 1024) return `${n} ${n === 1 ? 'byte' : 'bytes'}`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  return `${num(n / (1024 * 1024), 1)} MB`;
}

export const count = (/** @type {number} */ n, /** @type {string} */ one, many = `${one}s`) =>
  `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;

/** The tag of an assignment in words, so colour is never the only signal. */
export const TAG_WORDS = {
  missing: 'Missing',
  unsubmitted: 'Not submitted',
  submitted: 'Submitted',
  graded: 'Graded',
  excused: 'Excused',
  offline: 'Hand in offline',
};

/** A stable colour slot (1 to 8) per course id. */
export const courseSlot = (/** @type {number | null | undefined} */ id) =>
  id == null ? 0 : (((Math.trunc(id) % 8) + 8) % 8) + 1;
