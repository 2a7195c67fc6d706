// The scripted engine for the legacy page: the same state script, action rules
// and request record as FakeEngine, answered on the older interface's paths
// ("/state" and the six actions) instead of the "/v2/" ones.
import { FakeEngine } from './fake_engine.mjs';

export const legacyActions = ['/login', '/power', '/country', '/use', '/logout', '/quit'];

export class LegacyEngine extends FakeEngine {
  constructor(pages) {
    super(pages);
    // Every other path (the pages) keeps the base engine's handling.
    const [base] = this.server.listeners('request');
    this.server.removeAllListeners('request');
    this.server.on('request', (req, res) => {
      const { pathname } = new URL(req.url, 'http://engine');
      if (pathname === '/state' || legacyActions.includes(pathname)) {
        this.#answer(req, res, pathname);
      } else {
        base(req, res);
      }
    });
  }

  polls() {
    return this.requestsTo('/state');
  }

  actions() {
    return this.requests.filter((r) => legacyActions.includes(r.path));
  }

  // The parsed bodies of the requests to `pathname`, in order.
  bodiesOf(pathname) {
    return this.requestsTo(pathname, 'POST').map((r) => JSON.parse(r.body));
  }

  async #answer(req, res, pathname) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const record = {
      method: req.method,
      path: pathname,
      query: new URL(req.url, 'http://engine').search,
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'),
      start: performance.now(),
      end: null,
    };
    this.requests.push(record);
    const finish = (status, body) => {
      res.writeHead(status, {});
      res.end(body);
      record.end = performance.now();
    };
    if (pathname === '/state') {
      const doc = this.states.length ? this.states.shift() : this.current;
      if (this.stateDelayMs) await new Promise((resolve) => setTimeout(resolve, this.stateDelayMs));
      if (doc === null) return finish(503, 'no state scripted');
      return finish(200, JSON.stringify(doc) + '\n');
    }
    // The agent's guard: anything but POST with X-Quorrel "1" is refused.
    if (req.method !== 'POST' || req.headers['x-quorrel'] !== '1') return finish(403, 'forbidden\n');
    const rule = this.actionRules.get(pathname.slice(1));
    if (!rule) return finish(200, '{}\n');
    if (rule.delayMs) await new Promise((resolve) => setTimeout(resolve, rule.delayMs));
    if (rule.gate) await rule.gate.opened;
    if (rule.raw !== null || rule.status !== 200) return finish(rule.status, rule.raw ?? '');
    let body = {};
    try { body = JSON.parse(record.body); } catch { /* the test asserts the body itself */ }
    const answer = typeof rule.answer === 'function' ? rule.answer(body) : rule.answer;
    return finish(200, JSON.stringify(answer) + '\n');
  }
}

export async function startLegacyEngine(pages) {
  return new LegacyEngine(pages).start();
}
