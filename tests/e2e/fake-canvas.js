// A small Canvas on loopback for the browser tests: the bundled fixture account served as the
// REST API serves it (Bearer token, Canvas's error bodies), with a switch to refuse any path.
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { FIXTURES } from './harness.js';

const read = (name) => {
  const file = join(FIXTURES, name);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
};

const LISTS = {
  assignments: 'assignments',
  assignment_groups: 'assignment_groups',
  files: 'files',
  modules: 'modules',
  tabs: 'tabs',
  discussion_topics: 'announcements',
};

/** @param {{ token?: string }} [opts] */
export async function startFakeCanvas({ token = 'fake-token' } = {}) {
  /** @type {Map<string, number>} path → status to answer instead */
  const failing = new Map();
  const requests = [];

  function answer(path) {
    if (path === '/api/v1/users/self') return read('users_self.json');
    if (path === '/api/v1/courses') return read('courses.json');
    let m = /^\/api\/v1\/courses\/(\d+)$/.exec(path);
    if (m) {
      const course = (read('courses.json') ?? []).find((c) => String(c.id) === m[1]);
      return course ? { ...course, ...(read(`course_${m[1]}_syllabus.json`) ?? {}) } : null;
    }
    m = /^\/api\/v1\/courses\/(\d+)\/([a-z_]+)$/.exec(path);
    if (m && LISTS[m[2]]) return read(`course_${m[1]}_${LISTS[m[2]]}.json`);
    if (m && m[2] === 'front_page') return (read(`course_${m[1]}_pages.json`) ?? []).find((p) => p.front_page) ?? null;
    m = /^\/api\/v1\/courses\/(\d+)\/students\/submissions$/.exec(path);
    if (m) return read(`course_${m[1]}_submissions.json`) ?? [];
    return null;
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://canvas.test');
    requests.push(url.pathname);
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify(body));
    };
    if (req.headers.authorization !== `Bearer ${token}`) return send(401, { errors: [{ message: 'Invalid access token.' }] });
    const status = failing.get(url.pathname) ?? failing.get('*');
    if (status) return send(status, { errors: [{ message: 'Refused by the test.' }] });
    const body = answer(url.pathname);
    return body == null ? send(404, { errors: [{ message: 'The specified resource does not exist.' }] }) : send(200, body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    token,
    requests,
    /** Answers `status` at this exact path ("*" for every path) until cleared. */
    fail(path, status) { failing.set(path, status); },
    clear() { failing.clear(); },
    stop: () => new Promise((ok) => server.close(ok)),
  };
}
