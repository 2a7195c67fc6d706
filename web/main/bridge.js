/* ---------- Bridges ---------- */

function httpBridge() {
  const listeners = [];
  const goneListeners = [];
  let busy = false;
  // Counts actions sent. A state asked for before an action went out is
  // older than what the control already shows, and would flip it back for a
  // moment; the poll 150 ms after the answer brings the real one.
  let sent = 0;
  // When the last poll that brought a state went out and when it came back.
  // Failed polls are judged by when they went out: the ticks are regular,
  // so a short run of failures stays a blip however slow the answers were.
  let okSent = Date.now();
  let okAnswered = okSent;
  let gone = false;
  // The last document and the agent's tag for it: a poll sends the tag, and
  // an unchanged state comes back as 304 with no document.
  let lastText = null;
  let lastTag = '';
  function lost() {
    if (gone) return;
    gone = true;
    for (const f of goneListeners) f();
  }
  async function poll() {
    if (busy) {
      if (Date.now() - okAnswered >= HUNG_MS) lost();
      return;
    }
    busy = true;
    const asked = sent;
    const started = Date.now();
    let doc = null;
    try {
      const headers = lastTag ? { 'If-None-Match': lastTag } : {};
      const res = await fetch('/v2/state', { cache: 'no-store', headers });
      if (res.status === 304 && lastText !== null) {
        doc = JSON.parse(lastText);
      } else {
        const text = await res.text();
        doc = JSON.parse(text);
        lastText = text;
        lastTag = res.headers.get('ETag') || '';
      }
    } catch (e) {
      doc = null;
    } finally {
      busy = false;
    }
    if (!doc || typeof doc !== 'object') {
      // A failed poll leaves the last state on screen, until there have
      // been none for long enough to say the agent is gone.
      if (started - okSent >= GONE_MS) lost();
      return;
    }
    okSent = started;
    okAnswered = Date.now();
    gone = false;
    // When the poll went out tells a listener whether the state can know of
    // an answer that came back at a given moment.
    if (asked === sent) for (const f of listeners) f(doc, { asked: started });
  }
  async function post(path, args) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quorrel': '1' },
      body: JSON.stringify(args || {}),
    });
    const answer = JSON.parse(await res.text());
    return answer && typeof answer === 'object' ? answer : {};
  }
  return {
    kind: 'http',
    on(f, onGone) {
      listeners.push(f);
      if (onGone) goneListeners.push(onGone);
      if (listeners.length === 1) {
        let timer = 0;
        const tick = () => {
          poll();
          timer = setTimeout(tick, document.hidden ? HIDDEN_POLL_MS : POLL_MS);
        };
        document.addEventListener('visibilitychange', () => {
          if (document.hidden) return;
          clearTimeout(timer);
          tick();
        });
        tick();
      }
    },
    async act(name, args) {
      sent++;
      const answer = await post('/v2/' + name, args);
      setTimeout(poll, 150);
      return answer;
    },
    // Ending the agent is the one action of the older interface this page
    // sends: the current one has none.
    quit() { sent++; return post('/quit', {}); },
  };
}

function androidBridge(host) {
  const listeners = [];
  window.qrPush = function (text) {
    let doc;
    try { doc = JSON.parse(text); } catch (e) { return; }
    if (doc && typeof doc === 'object') for (const f of listeners) f(doc);
  };
  return {
    kind: 'android',
    on(f) {
      listeners.push(f);
      setTimeout(() => { try { window.qrPush(host.state()); } catch (e) { /* the host pushes later */ } }, 0);
    },
    act(name, args) {
      return new Promise((resolve, reject) => {
        try {
          const text = host.call(name, JSON.stringify(args || {}));
          const answer = text ? JSON.parse(text) : {};
          resolve(answer && typeof answer === 'object' ? answer : {});
        } catch (e) { reject(e); }
      });
    },
  };
}

// The preview engine: sample data and imitated delays, so the page can be
// looked at and reviewed with no engine. It never makes a request. Some
// usernames show the rarer looks: "expired" and "usedup" sign in with a plan
// that refuses to connect, "lost" loses its connection 7 s after it is made
// (and holds traffic back when the setting says so), and "revoked" is
// signed out by the service 6 s after signing in.
function Mock(win) {
  const listeners = [];
  const route = (via, exit, m, p, c, st, ms, loss, mb) => {
    const r = { id: via + '|' + exit + '|' + m, c, via, exit, p, st, srv: exit };
    if (has(ms)) r.ms = ms;
    if (has(loss)) r.loss = loss;
    if (has(mb)) r.mb = mb;
    return r;
  };
  const st = {
    loggedIn: !!store.get('mock_login', false), platform: 'preview', ver: 'preview', log: ['preview mode'],
    sel: { t: 'auto' }, refreshing: false, canSplit: true, update: '', conn: 'off',
    settings: { autoconnect: true, blockOnLoss: false, notifications: true, openAtLogin: false, openAtLoginOffered: false },
    routes: [
      route('Relay North', 'Frankfurt', 'ss', 'Shadowsocks', 'DE', 'ok', 48, 0, 86.4),
      route('direct', 'Frankfurt', 'vmess', 'VMess', 'DE', 'ok', 63, 1, 54.1),
      route('Relay South', 'Frankfurt', 'trojan', 'Trojan', 'DE', 'nt'),
      route('Relay North', 'Amsterdam', 'vless', 'VLESS-WS', 'NL', 'ok', 57, 0, 71.9),
      route('Relay South', 'New York', 'ss', 'Shadowsocks', 'US', 'ok', 131, 2, 38.5),
      route('Relay North', 'Dallas', 'trojan', 'Trojan', 'US', 'na'),
      route('Relay North', 'Zurich', 'vmess', 'VMess', 'CH', 'na'),
      route('direct', 'Zurich', 'vless', 'VLESS-WS', 'CH', 'nt'),
    ],
    apps: [{ id: 'org.telegram.messenger', name: 'Telegram', on: true }, { id: 'com.android.chrome', name: 'Chrome', on: false }],
    installed: [{ id: 'org.telegram.messenger', name: 'Telegram' }, { id: 'com.android.chrome', name: 'Chrome' },
                { id: 'com.whatsapp', name: 'WhatsApp' }, { id: 'com.instagram.android', name: 'Instagram' }],
  };
  if (win) Object.assign(st, { platform: 'windows', netMode: 'proxy', canTun: true, admin: false,
    tunNote: 'Full tunnel needs the app to run as administrator.', ports: { socks: 10808, http: 10809 } });
  const account = { used: 77.6 * GB, quota: 161.1 * GB, expires: Math.floor(Date.now() / 1000) + 23 * 86400 };
  let timers = [];
  function signedIn(user) {
    st.loggedIn = true; st.user = user; st.acct = Object.assign({}, account);
    delete st.loginError;
    if (user === 'expired') st.acct.expires = Math.floor(Date.now() / 1000) - 2 * 86400;
    if (user === 'usedup') st.acct.used = st.acct.quota;
    if (user === 'revoked') {
      later(6000, () => { stop(); st.loggedIn = false; delete st.user; delete st.acct; st.loginError = 'Your sign-in has expired. Please sign in again.'; });
    }
    store.set('mock_login', true);
  }
  const later = (ms, f) => { timers.push(setTimeout(() => { f(); push(); }, ms)); };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  function push() {
    const copy = JSON.parse(JSON.stringify(st));
    for (const f of listeners) f(copy);
  }
  function pick(sel) {
    const ok = (rs) => best(rs.filter((r) => r.st === 'ok'));
    if (sel.t === 'route') return st.routes.find((r) => r.id === sel.id) || null;
    if (sel.t === 'loc') return ok(st.routes.filter((r) => r.c === sel.id));
    return ok(st.routes);
  }
  function stop() {
    for (const t of timers) clearTimeout(t);
    timers = [];
    st.conn = 'off'; delete st.phase; delete st.active; delete st.since; delete st.checking; delete st.blocked;
  }
  if (st.loggedIn) signedIn('demo');
  const actions = {
    async login(a) {
      await wait(700);
      if (String(a.u) === 'wrong') return { error: 'Unknown username. Check it and try again.' };
      signedIn(String(a.u)); later(0, () => {});
      return {};
    },
    async loginSub() { await wait(700); signedIn('demo'); later(0, () => {}); return {}; },
    async connect(a) {
      stop();
      st.sel = a.sel && typeof a.sel === 'object' ? a.sel : { t: 'auto' };
      delete st.fail; delete st.failMsg;
      st.conn = 'ing'; st.phase = 'Testing routes';
      later(0, () => {});
      later(900, () => { st.phase = 'Securing connection'; });
      later(1900, () => {
        const r = pick(st.sel);
        delete st.phase;
        const a = st.acct || {};
        const refused = a.expires * 1000 <= Date.now() ? 'expired' : a.used >= a.quota ? 'used' : null;
        if (refused) {
          st.conn = 'off'; st.fail = ''; st.failMsg = PLAN[refused][0];
        } else if (r && r.st !== 'na') {
          r.st = 'ok'; if (!has(r.ms)) r.ms = 88;
          st.conn = 'on'; st.checking = true; st.active = r.id; st.since = Date.now();
        } else {
          st.conn = 'off'; st.fail = r ? r.id : ''; st.failMsg = r ? "Couldn't connect" : 'No working route right now';
        }
      });
      later(3100, () => { delete st.checking; });
      if (st.user === 'lost') {
        later(9000, () => {
          if (st.conn !== 'on') return;
          const id = st.active;
          stop();
          st.fail = id; st.failMsg = LOST;
          if (st.settings.blockOnLoss) st.blocked = true;
        });
      }
      return {};
    },
    async disconnect() { stop(); delete st.fail; delete st.failMsg; push(); return {}; },
    async refresh() {
      if (!st.refreshing) {
        st.refreshing = true; push();
        later(1600, () => {
          for (const r of st.routes) if (r.st === 'nt') { r.st = 'ok'; r.ms = 70 + r.id.length; r.loss = 0; }
          st.refreshing = false;
        });
      }
      return {};
    },
    async retest(a) {
      await wait(800);
      const r = st.routes.find((x) => x.id === a.id);
      if (r && r.st === 'nt') { r.st = 'ok'; r.ms = 95; r.loss = 0; }
      push();
      return {};
    },
    async setting(a) {
      st.settings = Object.assign({}, st.settings, { [String(a.k)]: a.v === true });
      // As the agent: a choice in Settings answers the offer too.
      if (a.k === 'openAtLogin') st.settings.openAtLoginOffered = true;
      push();
      return {};
    },
    async logout() {
      stop(); st.loggedIn = false; delete st.user; delete st.acct; store.set('mock_login', false); push(); return {};
    },
    async app(a) {
      const found = st.apps.find((x) => x.id === a.id);
      if (found) found.on = !!a.on; else st.apps.push({ id: String(a.id), name: String(a.name || a.id), on: !!a.on });
      push(); return {};
    },
    async appsAll(a) { for (const x of st.apps) x.on = !!a.on; push(); return {}; },
    async preset() { push(); return {}; },
    async mode(a) { st.netMode = String(a.m); push(); return {}; },
    async elevate() { return {}; },
    async wbrowse() { return {}; },
    async copy() { return {}; },
  };
  return {
    kind: 'mock',
    on(f) { listeners.push(f); setTimeout(push, 0); },
    async quit() { stop(); return {}; },
    async act(name, args) {
      if (!actions[name]) return {};
      return actions[name](args || {});
    },
  };
}

function chooseBridge() {
  if (window.QRAndroid) return androidBridge(window.QRAndroid);
  const q = location.search;
  const win = /[?&]win\b/.test(q);
  if (/(^\?|&)mock/.test(q)) return Mock(win);
  if (location.protocol === 'http:' && (location.hostname === '127.0.0.1' || location.hostname === 'localhost')) {
    return httpBridge();
  }
  return Mock(win);
}

