// A scripted stand-in for the agent's control server on an ephemeral loopback
// port. It serves a page (with the headers the agent sends), answers
// "/v2/state" from a script of state documents, answers actions from per-test
// rules, and records every request so tests can assert what went over the wire.
import { createHash } from 'node:crypto';
import http from 'node:http';

// The headers the agent sends with its pages; tests run under exactly these so
// a page that needs anything more (an outside font, eval, a frame) fails here.
export const pageHeaders = {
  'Content-Security-Policy': "default-src 'none'; script-src 'unsafe-inline'; " +
    "style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; " +
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
  'X-Frame-Options': 'DENY',
  'Cache-Control': 'no-store',
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

export class FakeEngine {
  // pages: path -> bytes; any other path outside "/v2/state" and the actions
  // gets pages['/'] as the agent does.
  constructor(pages) {
    this.pages = pages;
    this.requests = [];
    this.states = [];       // documents still to play, one per poll
    this.current = null;    // the document repeated once the script ran out
    this.stateDelayMs = 0;
    this.stateGate = null;
    // Headers of the state answers; a test may make them cacheable to prove
    // the page bypasses the browser cache.
    this.stateHeaders = { 'Cache-Control': 'no-store' };
    // As the agent: each state answer tagged (ETag), and a poll that sends
    // the tag of the document it has answered 304 with no document.
    this.tags = false;
    this.actionRules = new Map();
    // While set, every request is read and recorded, then its connection is
    // dropped unanswered, as when the agent has stopped.
    this.away = false;
    this.server = http.createServer((req, res) => this.#handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}/`;
    this.localhostUrl = `http://localhost:${this.port}/`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Holds every state poll until releaseStates(); each then answers what is
  // scripted at that moment. For looking at the page between two polls
  // however slow the machine is.
  holdStates() {
    this.stateGate ??= gate();
  }

  releaseStates() {
    const held = this.stateGate;
    this.stateGate = null;
    held?.open();
  }

  // From now on every poll answers `doc` (after any documents still queued).
  setState(doc) {
    this.states = [];
    this.current = doc;
  }

  // Plays `docs` one per poll, then keeps answering the last.
  play(...docs) {
    this.states.push(...docs.slice(0, -1));
    this.current = docs[docs.length - 1];
  }

  // How the engine answers POST /v2/<name>: `answer` is an object or a function
  // of the request body; `delayMs` holds the answer back; `held` holds it until
  // release(name), for tests that look at the page while an answer is due (a
  // fixed delay can run out before a loaded machine gets to look);
  // `status`/`raw` send a failure or a body that is not JSON.
  onAction(name, { answer = {}, delayMs = 0, held = false, status = 200, raw = null } = {}) {
    this.actionRules.set(name, { answer, delayMs, status, raw, gate: held ? gate() : null });
  }

  // Lets the held answers of `name` go, those waiting and those to come.
  release(name) {
    this.actionRules.get(name)?.gate?.open();
  }

  clearRequests() {
    this.requests = [];
  }

  requestsTo(pathname, method) {
    return this.requests.filter((r) => r.path === pathname && (!method || r.method === method));
  }

  polls() {
    return this.requestsTo('/v2/state');
  }

  actions() {
    return this.requests.filter((r) => r.path.startsWith('/v2/') && r.path !== '/v2/state');
  }

  // Resolves with the first recorded request that matches, waiting up to
  // timeoutMs; rejects with what was seen instead.
  async waitForRequest(match, timeoutMs = 15_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.requests.find(match);
      if (found) return found;
      if (Date.now() > deadline) {
        const seen = this.requests.map((r) => `${r.method} ${r.path}`).join(', ');
        throw new Error(`no matching request within ${timeoutMs} ms; seen: ${seen}`);
      }
      await sleep(20);
    }
  }

  async #handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const url = new URL(req.url, 'http://engine');
    const record = {
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'),
      start: performance.now(),
      end: null,
    };
    this.requests.push(record);
    if (this.away) {
      req.socket.destroy();
      record.end = performance.now();
      return;
    }
    const finish = (status, headers, body) => {
      res.writeHead(status, headers);
      res.end(body);
      record.end = performance.now();
    };
    if (url.pathname === '/v2/state') {
      if (this.stateGate) await this.stateGate.opened;
      const doc = this.states.length ? this.states.shift() : this.current;
      if (this.stateDelayMs) await sleep(this.stateDelayMs);
      if (doc === null) return finish(503, {}, 'no state scripted');
      if (typeof doc === 'string') return finish(200, this.stateHeaders, doc);  // a broken answer
      const body = JSON.stringify(doc) + '\n';
      if (this.tags) {
        const tag = '"' + createHash('sha256').update(body).digest('hex').slice(0, 16) + '"';
        const headers = { ...this.stateHeaders, ETag: tag };
        if (req.headers['if-none-match'] === tag) return finish(304, headers, '');
        return finish(200, headers, body);
      }
      return finish(200, this.stateHeaders, body);
    }
    // The one action of the older interface the main page sends, behind the
    // agent's guard.
    if (url.pathname === '/quit') {
      if (req.method !== 'POST' || req.headers['x-quorrel'] !== '1') return finish(403, {}, 'forbidden\n');
      return finish(200, {}, '{}\n');
    }
    const action = url.pathname.startsWith('/v2/') ? url.pathname.slice(4) : null;
    if (action && this.actionRules.has(action)) {
      const rule = this.actionRules.get(action);
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.gate) await rule.gate.opened;
      if (rule.raw !== null || rule.status !== 200) return finish(rule.status, {}, rule.raw ?? '');
      let body = {};
      try { body = JSON.parse(record.body); } catch { /* the test asserts the body itself */ }
      const answer = typeof rule.answer === 'function' ? rule.answer(body) : rule.answer;
      return finish(200, {}, JSON.stringify(answer) + '\n');
    }
    if (action && req.method === 'POST') {
      // An action no rule names answers {} like the agent's served actions.
      return finish(200, {}, '{}\n');
    }
    const page = this.pages[url.pathname] ?? this.pages['/'];
    return finish(200, { ...pageHeaders, 'Content-Type': 'text/html; charset=utf-8' }, page);
  }
}

export async function startEngine(pages) {
  return new FakeEngine(pages).start();
}
