// State documents in the agent's shape, built from small overrides so each
// test shows only what it is about.
export const GB = 1073741824;

// Fixed once per run, so two documents built apart in time still compare equal.
export const EXPIRES = Math.floor(Date.now() / 1000) + 10 * 86400;

export function route(id, c, st, extra = {}) {
  const [via, exit, m] = id.split('|');
  const names = { ss: 'Shadowsocks', vmess: 'VMess', trojan: 'Trojan', vless: 'VLESS-WS' };
  return { id, c, via, exit, p: names[m] ?? '', st, srv: exit, ...extra };
}

// Three countries: DE with two exits (so names show the exit), US with one
// exit and three routes, NL with a single route.
export const sampleRoutes = () => [
  route('Relay North|Frankfurt|ss', 'DE', 'ok', { ms: 48, loss: 0, mb: 86.4 }),
  route('direct|Berlin|vmess', 'DE', 'ok', { ms: 35, loss: 2, mb: 40 }),
  route('Relay South|Frankfurt|trojan', 'DE', 'nt'),
  route('Relay North|New York|ss', 'US', 'na'),
  route('Relay South|New York|vless', 'US', 'nt'),
  route('direct|New York|trojan', 'US', 'ok', { ms: 140, loss: 1 }),
  route('Relay North|Amsterdam|vless', 'NL', 'ok', { ms: 57, loss: 0 }),
];

export function signedOut(extra = {}) {
  return { loggedIn: false, platform: 'mac', ver: '2.0 (4)', log: [], sel: { t: 'auto' }, refreshing: false,
           settings: { autoconnect: false, blockOnLoss: false }, canSplit: false, update: '', conn: 'off', routes: [], ...extra };
}

export function signedIn(extra = {}) {
  return {
    ...signedOut(),
    loggedIn: true,
    user: 'demo',
    acct: { used: 20 * GB, quota: 100 * GB, expires: EXPIRES },
    log: ['19:00:01  Quorrel for Mac ready.'],
    routes: sampleRoutes(),
    ...extra,
  };
}

// Connected over the DE route through Relay North.
export function connected(extra = {}) {
  return signedIn({ conn: 'on', active: 'Relay North|Frankfurt|ss', since: Date.now() - 65000, ...extra });
}

// Connected, while the agent's live check of the new connection still runs.
export function checking(extra = {}) {
  return connected({ checking: true, ...extra });
}

// Still connected, while the agent moves the connection off a route whose
// check failed.
export function reconnecting(extra = {}) {
  return connected({ reconnecting: true, ...extra });
}

// Still connected, while the machine has no network at all.
export function offline(extra = {}) {
  return connected({ offline: true, ...extra });
}

// The "loginError" the agent keeps while signed out after the service ended
// the sign-in, and the "failMsg" values the pages explain themselves.
export const SIGNED_OUT_BY_SERVICE = 'Your sign-in has expired. Please sign in again.';
export const FAIL = {
  lost: 'Connection lost',
  expired: 'Your plan has expired',
  usedUp: 'Your data allowance is used up',
  noRoute: 'No working route right now',
  gaveUp: 'Routes keep failing; stopped trying. Connect to try again.',
  noServerDE: 'Germany has no working server right now.',
};

// Traffic held back after the connection over the DE route was lost, with
// the setting that asks for it on.
export function blocked(extra = {}) {
  return signedIn({ blocked: true, fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost,
                    settings: { autoconnect: false, blockOnLoss: true }, ...extra });
}

// The account's "daily" list as the service sends it: one entry per UTC day,
// `daysAgo` days before today, with that day's bytes.
export function dailyEntry(daysAgo, bytes, now = Date.now()) {
  const day = Math.floor(now / 86400000) * 86400000 - daysAgo * 86400000;
  return { date: new Date(day).toISOString().slice(0, 10), bytes };
}
