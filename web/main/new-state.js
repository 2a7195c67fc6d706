/* ---------- New state ---------- */

// What else the hero says in a look besides the look itself: a new reason
// or offer is news even when the look stays.
function heroDetailOf(b, c) {
  if (c === 'off' || c === 'blocked') return JSON.stringify([b.fail, b.failMsg, b.failWhy, b.failNext, b.offline === true]);
  if (c === 'offline') return String(b.conn);
  return '';
}
// "moved" when it can be told: its words and when the move happened.
function movedOf(b) {
  const m = b.moved;
  if (!m || typeof m !== 'object' || typeof m.at !== 'number' || typeof m.msg !== 'string' || !m.msg) return null;
  return { at: m.at, msg: m.msg };
}
function routesKeyOf(b) {
  return JSON.stringify([b.routes, b.sel, b.refreshing, b.active, b.update, b.conn === 'on', b.checking === true,
                         b.reconnecting === true, b.offline === true]);
}
function acctKeyOf(b) { return JSON.stringify([b.acct, b.apps, b.settings]); }
// After a control writes into B ahead of the engine, the keys describe what
// is on screen, so a next state that still says otherwise renders the truth.
function noteLocalChange() {
  S.routesKey = routesKeyOf(B);
  S.acctKey = acctKeyOf(B);
}

// Promises for the first state asked at or after a moment (an action's
// answer), so a message can say what that action did; a bridge that says
// nothing of when it asked, or silence, ends the wait after a while.
const freshWaiters = [];
function freshState(since, timeoutMs = 3000) {
  return new Promise((resolve) => {
    const w = { since, resolve };
    freshWaiters.push(w);
    setTimeout(() => { const i = freshWaiters.indexOf(w); if (i >= 0) freshWaiters.splice(i, 1); resolve(); }, timeoutMs);
  });
}
function wakeFreshWaiters(asked) {
  for (const w of freshWaiters.slice()) {
    if (asked >= w.since) { freshWaiters.splice(freshWaiters.indexOf(w), 1); w.resolve(); }
  }
}

function onState(doc, meta) {
  const asked = meta && typeof meta.asked === 'number' ? meta.asked : Date.now();
  applyState(doc, asked);
  wakeFreshWaiters(asked);
}

function applyState(doc, asked) {
  if (S.quit) {
    // The agent answers for a moment after it was told to quit; one that
    // answers after it was gone has been started again.
    if (!S.quitGone) return;
    S.quit = false;
    S.ready = false;
  }
  const prev = B;
  const wasGone = S.gone;
  const first = !S.ready;
  // A restart for an update is over once the agent has been away and is back.
  if (wasGone) S.restarting = false;
  S.ready = true;
  S.gone = false;
  const next = Object.assign(defaults(), doc);
  if (!next.sel || typeof next.sel !== 'object') next.sel = { t: 'auto' };
  if (!Array.isArray(next.routes)) next.routes = [];
  if (!next.acct || typeof next.acct !== 'object') next.acct = {};
  B = next;
  const favsChanged = syncFavs();
  const hadPress = !!S.press;
  settlePress(asked);
  const pressEnded = hadPress && !S.press;

  // The current route's country opens once, if it fits (home checks when
  // it draws).
  if (!S.openedOnce) {
    const cur = active();
    if (cur) { S.open = cur.c; S.tryOpen = cur.c; S.openedOnce = true; }
  }

  // A move the agent made by itself is told once, when it happens: not the
  // one that was already there when the page opened.
  const moved = movedOf(B);
  if (moved) {
    if (!first && moved.at !== S.movedAt) toast(moved.msg, NEWS_MS);
    S.movedAt = moved.at;
  }

  const loggedIn = B.loggedIn === true;
  const routesKey = routesKeyOf(B);
  const acctKey = acctKeyOf(B);
  const now = conn();
  if (first || loggedIn !== S.loggedIn || wasGone) {
    // Signed out with a reason (the service refused the sign-in): the focus
    // goes to it, where it is read out.
    const toReason = !loggedIn && (first || S.loggedIn) && loginErrorOf(B) ? 'lg-banner' : null;
    // Back from the agent's absence anything may have changed: draw it all.
    if (loggedIn !== S.loggedIn) {
      S.loggedIn = loggedIn;
      // A sign-in or sign-out leaves nothing of the form behind for the
      // next person: no password, shown or not, no name, no error.
      Object.assign(LG, blankForm());
      resetStack();
    }
    S.lastConn = now;
    S.routesKey = routesKey;
    S.acctKey = acctKey;
    render(wasGone ? null : 'fade', wasGone, false, toReason);
    if (wasGone && loggedIn) announce(heroNews(now));
    else if (!first && !loggedIn && B.blocked === true) announce(BLOCKED + '. ' + HELD_SIGNED_OUT);
    return;
  }
  const screen = screenName();
  const heroChanged = now !== S.lastConn || heroDetailOf(B, now) !== heroDetailOf(prev, now);
  // The status line of the other screens names the place in use, which a
  // move by the agent changes.
  const placeChanged = B.active !== prev.active;
  // Said once per change, on any screen.
  if (screen !== 'login' && heroChanged) announce(heroNews(now));
  if (screen === 'login') {
    if ((B.blocked === true) !== (prev.blocked === true)) {
      render(null, true);
      if (B.blocked === true) announce(BLOCKED + '. ' + HELD_SIGNED_OUT);
      return;
    }
    const error = loginErrorOf(B);
    // The error that showed when the sign-in went out answers it only once
    // the agent has dropped it in between.
    if (!error) LG.stale = '';
    if (LG.loading && error && error !== LG.stale) {
      refuseLogin(error);
    } else if (error !== loginErrorOf(prev) && !LG.banner) {
      render(null, true);
      if (error) announce(error);
    }
    return;
  }
  if (screen === 'connect') {
    if (heroChanged) {
      S.lastConn = now;
      updateHero(now);
    } else {
      if (now === 'ing' && phaseText(B) !== phaseText(prev) && H.phase) H.phase.textContent = phaseText();
      if (pressEnded || (now === 'ing' && phaseText(B) !== phaseText(prev))) refreshControl();
    }
    if (routesKey !== S.routesKey || favsChanged) render(null, true);
    if (acctKey !== S.acctKey && H.pillSlot) { redrawPill(); refreshPlan(); }
  } else if (acctKey !== S.acctKey || heroChanged || placeChanged || (screen === 'details' && routesKey !== S.routesKey) ||
             (screen === 'usage' && !!planProblem() && !!B.refreshing !== !!prev.refreshing)) {
    render(null, true);
  }
  if (H.updateSlot && H.updateSlot.isConnected) refreshUpdateBlocked();
  refreshOffer();
  S.lastConn = now;
  S.routesKey = routesKey;
  S.acctKey = acctKey;
}

// The agent stopped answering: every screen says so until it answers again.
function onGone() {
  if (S.quit) { S.quitGone = true; return; }
  if (S.gone) return;
  S.gone = true;
  S.press = null;
  S.lastConn = 'gone';
  render(null, true);
  announce(GONE);
}

