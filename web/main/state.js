'use strict';
/* The page keeps three state objects: B, the engine's last state over the
   defaults; S, what the interface itself remembers; LG, the sign-in form.
   Every text that comes from the engine reaches the document through
   textContent or createTextNode, never as markup. */

const CN = { DE: 'Germany', US: 'United States', NL: 'Netherlands', CH: 'Switzerland', FI: 'Finland',
  TR: 'Türkiye', GB: 'United Kingdom', AE: 'United Arab Emirates', FR: 'France' };
const GB = 1073741824;
const POLL_MS = 900;
// A page in a tab the user does not look at asks seldom, and at once when
// it is looked at again.
const HIDDEN_POLL_MS = 10000;
// How long polls may fail before the page says the agent is gone: a few
// polls, so one lost answer is not enough. A poll still waiting for its
// answer is given longer, as an agent busy on a loaded machine can be slow
// without being gone.
const GONE_MS = 3000;
const HUNG_MS = 10000;
const GONE = "Quorrel isn't running";
// An action the agent did not answer: the user's words for it, not ours.
const NOT_RESPONDING = "Quorrel isn't responding.";
const QUIT_ASK = 'Quit Quorrel? The VPN disconnects and your proxy settings are restored.';
const QUIT_DONE = 'Quorrel has quit and your proxy settings were restored. You can close this tab.';
// A second press of the connect control this soon after the first belongs
// to the same gesture (a double click), whatever the agent has said since.
const PRESS_GUARD_MS = 500;
// How long a "Cancelling…" or "Disconnecting…" look waits, after the agent
// answered, for a state that shows the connection gone, before it shows
// what the agent says instead.
const PRESS_SETTLE_MS = 15000;
// The failures the agent names in "failMsg" that the page explains itself.
const LOST = 'Connection lost';
const COULDNT = "Couldn't connect";
const NO_ROUTE = 'No working route right now';
// The looks of a connection in trouble, and what each means for the traffic.
const RECONNECTING = 'Reconnecting…';
const MOVING = 'Quorrel is moving you to a working server.';
const PAUSE = 'Pages may pause for a few seconds; nothing leaves unprotected.';
const OFFLINE = 'No internet connection';
const NO_NETWORK = 'Your Mac has no network.';
const CHECK_NETWORK = 'Check Wi-Fi or the network cable.';
const BLOCKED = 'Traffic blocked';
const HELD = 'To keep you protected, nothing goes out until Quorrel connects again.';
const HELD_SIGNED_OUT = 'To keep you protected, nothing goes out until you sign in and connect again.';
const ALLOW = 'Allow unprotected traffic';
// How long a toast stays: a short answer to a press, or news the user did
// not ask for and must have time to read.
const TOAST_MS = 1800;
const NEWS_MS = 6000;
// A plan that can't connect any more: the headline (the agent's own words
// when a connect is refused for it) and the way out. The agent reads the
// account again on a refresh, so a renewal shows without signing in again.
const PLAN = {
  expired: ['Your plan has expired', 'Renew your plan with the service (the Telegram bot), then click Refresh.'],
  used: ['Your data allowance is used up', 'Top up or renew your plan with the service (the Telegram bot), then click Refresh.'],
};

const store = {
  get(name, fallback) {
    try {
      const raw = localStorage.getItem('qr_' + name);
      return raw === null ? fallback : JSON.parse(raw);
    } catch (e) { return fallback; }
  },
  set(name, value) {
    try { localStorage.setItem('qr_' + name, JSON.stringify(value)); } catch (e) { /* storage may be off */ }
  },
  has(name) {
    try { return localStorage.getItem('qr_' + name) !== null; } catch (e) { return false; }
  },
  remove(name) {
    try { localStorage.removeItem('qr_' + name); } catch (e) { /* storage may be off */ }
  },
};

function defaults() {
  return { routes: [], acct: {}, sel: { t: 'auto' }, settings: {}, apps: [], log: [] };
}

let B = defaults();
// fav: the favorites (routes, countries, cities) of favUser, the account
// signed in (null until one is); gone: the agent has stopped answering.
// ready: a first state has arrived; openers: for each screen on the stack,
// the key of the control that opened it, which Back gives the focus to;
// press: the connect control's action still on its way (below); quit: the
// user quit the agent from this page; movedAt: the "at" of the last move
// by the agent the page knows of; restarting: "Restart to update" was
// taken and the agent has not been away since; offerAnswered: the offer to
// open at login was answered on this page; find: the text of the route
// list's search, and findAt: the key of the result it has highlighted.
const S = {
  stack: [], openers: [], open: null, ltab: 'all', fav: {}, favUser: null,
  compact: false, testing: {}, lastConn: null, routesKey: null, acctKey: null, q: '',
  loggedIn: false, openedOnce: false, tryOpen: null, gone: false, ready: false, press: null, quit: false, quitGone: false,
  movedAt: null, restarting: false, offerAnswered: false, find: '', findAt: null,
};
// stale: the "loginError" already showing when a sign-in was sent, which
// must not be taken for that sign-in's answer.
// bad: the fields the engine's last refusal is about ("lg-u", "lg-p",
// "lg-link"), which wear the error look with the banner as their
// description; none when it names no field.
function blankForm() {
  return { u: '', p: '', eu: '', ep: '', banner: '', loading: false, show: false, sub: false, link: '', stale: '', bad: [] };
}
const LG = blankForm();

/* ---------- Derived values ---------- */

function locName(code) { return code ? (CN[code] || code) : '—'; }
function msOf(r) { return typeof r.ms === 'number' ? r.ms : 9999; }
function best(routes) {
  let found = null;
  for (const r of routes) if (r.st === 'ok' && (!found || msOf(r) < msOf(found))) found = r;
  return found;
}
// The best figure among the working routes that have one: what a country
// can offer, even when its fastest route by rank has not been timed.
function bestMs(routes) {
  let found = null;
  for (const r of routes) if (r.st === 'ok' && typeof r.ms === 'number' && (found === null || r.ms < found)) found = r.ms;
  return found;
}
function routesOf(code) { return B.routes.filter((r) => r.c === code); }
function active() {
  const R = B.routes;
  if (B.active) {
    const named = R.find((r) => r.id === B.active);
    if (named) return named;
  }
  const sel = B.sel || {};
  if (sel.t === 'route') return R.find((r) => r.id === sel.id) || best(R) || R[0] || null;
  if (sel.t === 'loc') {
    const own = routesOf(sel.id);
    return best(own) || own[0] || best(R) || R[0] || null;
  }
  return best(R) || R[0] || null;
}
function rname(r) {
  const exits = new Set(routesOf(r.c).map((x) => x.exit));
  return String(r.via) + ' → ' + (exits.size > 1 ? String(r.exit) : String(r.c));
}
// A connection whose live check still runs is not known to carry traffic.
function inUse(r) { return !!B.active && r.id === B.active && B.conn === 'on' && B.checking !== true && !S.gone; }
// The route in use as the agent names it; active() also guesses one.
function namedActive() { return B.active ? B.routes.find((r) => r.id === B.active) || null : null; }
function failedRoute() { return B.fail ? B.routes.find((r) => r.id === B.fail) || null : null; }
// The route to offer after a failure: a working one, never the failed
// route nor another through its exit (a failure most often lies with the
// exit server). A country the user chose comes first (with Automatic none
// does), then the fastest. Without a known failed route: the fastest
// working. None when no other exit works.
function suggest(failed) {
  const sameExit = (r) => !!failed && r.c === failed.c && r.exit === failed.exit;
  const usable = B.routes.filter((r) => r.st === 'ok' && (!failed || (r.id !== failed.id && !sameExit(r))));
  const sel = B.sel || {};
  let place = null;
  if (failed && sel.t === 'loc') place = sel.id;
  else if (failed && sel.t === 'route') place = (B.routes.find((r) => r.id === sel.id) || failed).c;
  const away = (r) => (place !== null && r.c !== place ? 1 : 0);
  return usable.sort((a, b) => away(a) - away(b) || msOf(a) - msOf(b))[0] || null;
}
function hasFail(b = B) { return (b.fail !== undefined && b.fail !== null) || !!b.failMsg; }
function failKind() {
  if (B.failMsg === LOST) return 'lost';
  if (B.failMsg === PLAN.expired[0]) return 'expired';
  if (B.failMsg === PLAN.used[0]) return 'used';
  return 'route';
}
// Why a connect failed, in one line, from what the agent knows: whether the
// route's connection never came up or came up and failed its live check
// ("failWhy"), else its own words ("failMsg").
// A route in people's words: its city and method, and how it gets there.
function routeShort(r) { return String(r.exit) + (r.p ? ' · ' + r.p : ''); }
function viaWords(r) { return String(r.via).toLowerCase() === 'direct' ? 'Direct' : 'via ' + String(r.via); }
function failReason() {
  const r = failedRoute();
  const name = r ? routeShort(r) : 'The route';
  if (B.failWhy === 'answer') return name + ' did not answer';
  if (B.failWhy === 'check') return name + ' connected, but no traffic got through';
  if (B.failMsg && B.failMsg !== COULDNT) return String(B.failMsg);
  return r ? name + ' did not work' : NO_ROUTE;
}
// What the account itself says: a plan past its date or a used-up allowance.
function planProblem() {
  const a = B.acct || {};
  if (has(a.expires) && Number(a.expires) * 1000 <= Date.now()) return 'expired';
  if (has(a.quota) && (Number(a.used) || 0) >= Number(a.quota)) return 'used';
  return null;
}
// The connection as the screens show it: one whose live check still runs
// is not "on" yet, and while the agent is gone there is none to show. A
// connection whose check failed ("re"), a machine with no network at all
// ("offline") and traffic held back after a loss ("blocked") each have a
// look of their own, so nothing healthier than the agent knows is shown.
function conn() {
  if (S.gone) return 'gone';
  if (B.offline === true && !(B.blocked === true && B.conn === 'off')) return 'offline';
  if (B.conn === 'on') return B.reconnecting === true ? 're' : B.checking === true ? 'ing' : 'on';
  if (B.conn === 'ing') return B.reconnecting === true ? 're' : 'ing';
  return B.blocked === true ? 'blocked' : 'off';
}
// Whether the user's traffic is protected, which every status is coloured
// by: "safe" (a checked connection), "busy" (one being made, checked or
// moved, or waiting for the network to come back) or "unsafe" (none: not
// connected, failed, held back, or the agent gone).
function protection(c) {
  if (c === 'on') return 'safe';
  if (c === 'ing' || c === 're') return 'busy';
  if (c === 'offline') return B.conn === 'off' ? 'unsafe' : 'busy';
  return 'unsafe';
}
// What a press of the connect control does in a look: "connect", "cancel"
// or "disconnect". Offline keeps what the agent is doing underneath.
function pressKind(c) {
  if (c === 'on' || c === 're') return 'disconnect';
  if (c === 'ing') return 'cancel';
  if (c === 'offline') return B.conn === 'on' ? 'disconnect' : B.conn === 'ing' ? 'cancel' : 'connect';
  return 'connect';
}
function phaseText(b = B) {
  if (b.conn === 'on' && b.checking === true) return 'Checking the connection';
  return b.phase || 'Testing routes';
}
function loginErrorOf(b) { return has(b.loginError) ? String(b.loginError) : ''; }
function stWords(st) { return st === 'ok' ? 'Working' : st === 'na' ? 'Not available' : 'Not tested'; }
function stClass(st) { return st === 'ok' || st === 'na' ? st : 'nt'; }
function has(v) { return v !== undefined && v !== null; }

function fmt(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(total / 3600)) + ':' + two(Math.floor(total / 60) % 60) + ':' + two(total % 60);
}
function gbs(bytes) {
  const g = (Number(bytes) || 0) / GB;
  return (g >= 100 ? g.toFixed(0) : g.toFixed(1)) + ' GB';
}
function oneDecimalGB(bytes) { return ((Number(bytes) || 0) / GB).toFixed(1); }
function age() { return fmt(Date.now() - (has(B.since) ? Number(B.since) : Date.now())); }

