/* ---------- Home ---------- */

function heroState(c) {
  if (c === 'gone' || c === 're' || c === 'offline' || c === 'blocked') return c;
  if (c === 'on' && active()) return 'on';
  if (c === 'ing') return 'ing';
  if (hasFail()) return 'fail';
  return 'off';
}
// The class of the hero's look: a connection being moved spins like one
// being made; traffic held back is a look of its own, as it protects.
function look(c) {
  if (c === 'on' || c === 'ing' || c === 'gone' || c === 'offline') return c;
  if (c === 're') return 'ing';
  if (c === 'blocked') return 'block';
  return hasFail() ? 'fail' : 'off';
}
const LOOKS = ['look-on', 'look-ing', 'look-off', 'look-fail', 'look-gone', 'look-offline', 'look-block'];
const PROTS = ['prot-safe', 'prot-busy', 'prot-unsafe'];
// The status in the browser's tab: the document's title and its icon, a
// disc whose colour says whether traffic is protected.
function statusWords(c) {
  if (c === 'on') return 'Connected';
  if (c === 'ing') return 'Connecting…';
  if (c === 're') return RECONNECTING;
  if (c === 'offline') return OFFLINE;
  if (c === 'blocked') return BLOCKED;
  if (c === 'gone') return 'Not running';
  return 'Not protected';
}
const TAB_COLOURS = { safe: '#30D158', unsafe: '#FF9F0A', busy: '#8E8E93' };
function tabIcon(p) {
  const svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'><circle cx='16' cy='16' r='15' fill='" +
    TAB_COLOURS[p] + "'/><path d='M16 7.5v8M10.5 10.8a8 8 0 1 0 11 0' fill='none' stroke='#000' stroke-width='3' stroke-linecap='round'/></svg>";
  return 'data:image/svg+xml,' + encodeURIComponent(svg);
}
// Called after every render of a screen and change of the hero. Before the
// first state nothing is known; after a quit nothing protects any more.
function markStatus() {
  let c = null;
  if (S.quit) c = 'gone';
  else if (S.ready) c = screenName() === 'connect' ? heroConn() : conn();
  const title = c ? 'Quorrel · ' + statusWords(c) : 'Quorrel';
  if (document.title !== title) document.title = title;
  const href = tabIcon(c ? protection(c) : 'busy');
  const link = document.querySelector('link[rel="icon"]');
  if (link && link.getAttribute('href') !== href) link.setAttribute('href', href);
}
function powerLabel(c) {
  const k = pressKind(c);
  return k === 'disconnect' ? 'Disconnect' : k === 'cancel' ? 'Cancel connecting' : 'Connect';
}
// A cancel or disconnect the agent has not confirmed yet: the control says
// it is under way and takes no other press.
function stopping() { return !!S.press && S.press.kind === 'stop' && !S.gone; }
// What the control shows on its face, and its name while stopping.
function powerWord(c) {
  const k = pressKind(c);
  if (stopping()) return k === 'disconnect' ? 'Disconnecting…' : 'Cancelling…';
  return k === 'disconnect' ? 'Disconnect' : k === 'cancel' ? 'Cancel' : 'Connect';
}
function dressPower(power, c) {
  power.setAttribute('aria-label', stopping() ? powerWord(c) : powerLabel(c));
  const busy = stopping() || S.gone;
  if (busy) power.setAttribute('aria-disabled', 'true'); else power.removeAttribute('aria-disabled');
  power.classList.toggle('pending', stopping());
  power.querySelector('.plabel').textContent = powerWord(c);
}
// The route in use, as the route list names it.
function viaLine() {
  const r = namedActive();
  return r ? el('div', { class: 'via', text: routeShort(r) + ' · ' + viaWords(r) }) : null;
}
// While the agent is gone a control stays where it is but says it can't act,
// and a press says why instead of doing nothing.
function cannotAct() { return S.gone ? 'true' : null; }
function goneRefuses() {
  if (!S.gone) return false;
  toast(GONE + '. Start it again, then try once more.');
  return true;
}

// The status under the control, in fixed slots: the headline, two lines
// (line2 and the route in use, or a warning), and the extra (details strip,
// path, suggestion).
function heroStatus(c) {
  const r = active();
  const kind = heroState(c);
  const head = (text) => el('div', { class: 'headline', text });
  const lines = el('div', { class: 'sub2' });
  const extra = el('div', { class: 'extra' });
  const text = el('div', { class: 'textcol' });
  const box = el('div', { class: 'hstat' }, text, extra);
  if (kind === 'on') {
    H.age = el('span', { class: 'age', text: age() });
    text.append(head('Connected'), lines);
    lines.append(el('div', { class: 'line2' }, H.age, ' · ', locName(r.c)));
    add(lines, viaLine());
    // The strip is named by the words on it, so what a voice command or a
    // reader says matches what the eye reads; each caption comes before its
    // figure (shown under it), and a figure not measured says so to a reader.
    const cell = (caption, value, last) => el('span', null, el('small', { text: caption }), el('span', { class: 'sr', text: ': ' }),
      value === null ? [el('b', { 'aria-hidden': 'true', text: '—' }), el('span', { class: 'sr', text: 'not measured' })]
        : el('b', { text: value }),
      last ? null : el('span', { class: 'sr', text: ', ' }));
    extra.append(el('button', { class: 'strip', 'data-k': 'strip', onclick: openDetails },
      el('span', { class: 'sr', text: 'Connection details: ' }),
      cell('Ping · ms', r.ms ? String(r.ms) : null),
      cell('Loss', has(r.loss) ? r.loss + '%' : null),
      cell('Mbps', r.mb ? String(r.mb) : null, true)));
  } else if (kind === 'ing') {
    H.phase = el('div', { class: 'line2 phase', text: phaseText() });
    text.append(head('Connecting…'), lines);
    lines.append(H.phase);
    add(lines, viaLine());
    const nodes = [el('span', { class: 'node', text: 'Iran' })];
    if (r) {
      nodes.push(dashes(), el('span', { class: 'node', text: String(r.via).toLowerCase() === 'direct' ? 'Direct' : r.via }), dashes(), el('span', { class: 'node', text: locName(r.c) }));
    }
    extra.append(el('div', { class: 'path', 'aria-hidden': 'true' }, nodes));
  } else if (kind === 'gone') {
    text.append(head(GONE), lines);
    lines.append(el('div', { class: 'line2', text: 'Start Quorrel again to connect. This page comes back by itself.' }));
  } else if (kind === 're') {
    // No timer and no figures: the route they would describe stopped
    // answering.
    text.append(head(RECONNECTING), lines);
    lines.append(el('div', { class: 'line2', text: MOVING }));
    extra.append(el('div', { class: 'why', text: PAUSE }));
  } else if (kind === 'offline') {
    text.append(head(OFFLINE), lines);
    lines.append(el('div', { class: 'line2', text: NO_NETWORK }));
    extra.append(el('div', { class: 'why', text: offlineNext() }), el('div', { class: 'why', text: CHECK_NETWORK }));
  } else if (kind === 'blocked') {
    text.append(head(BLOCKED), lines);
    lines.append(el('div', { class: 'line2', text: HELD }));
    const why = blockedWhy();
    if (why) extra.append(el('div', { class: 'why', text: why }));
    const actions = el('div', { class: 'acts' });
    if (B.failNext) actions.append(nextCountryButton('btn quiet'));
    actions.append(allowButton('btn quiet'));
    extra.append(actions);
  } else if (kind === 'fail') {
    const why = failKind();
    if (why === 'expired' || why === 'used') {
      // Another route would be refused the same way: only the plan helps.
      text.append(head(PLAN[why][0]), lines);
      lines.append(el('div', { class: 'line2', text: PLAN[why][1] }));
      extra.append(planRefreshButton('btn quiet'));
      return box;
    }
    text.append(head(why === 'lost' ? LOST : COULDNT), lines);
    if (why === 'lost') {
      lines.append(el('div', { class: 'lost', text: 'Your traffic is not protected. Connect again or pick another route.' }));
    }
    if (B.failNext) {
      // The chosen country has nothing left: the next one is offered, never
      // taken for the user.
      if (B.failMsg) lines.append(el('div', { class: 'line2', text: String(B.failMsg) }));
      extra.append(nextCountryButton('wide quiet'));
      return box;
    }
    const reason = why === 'lost' ? '' : failReason();
    if (reason) lines.append(el('div', { class: 'line2 reason', text: reason }));
    const s = suggest(failedRoute());
    if (s) extra.append(suggestButton(s));
    else extra.append(el('div', { class: 'none', text: reason === NO_ROUTE ? 'Try again soon.' : NO_ROUTE + '. Try again soon.' }));
  } else {
    text.append(head('Not connected'), lines);
    lines.append(el('div', { class: 'line2', text: 'Your traffic is not using the VPN' }));
  }
  return box;
}
// Another route, offered beside the connect control and never taken for
// the user: the one action of its card, quieter than the control, whose
// press connects with the user's own selection.
function suggestButton(s) {
  const name = 'Try ' + routeShort(s) + ' instead';
  const line = [viaWords(s), stWords(s.st), has(s.ms) ? s.ms + ' ms' : '', locName(s.c)].filter(Boolean).join(' · ');
  return el('button', { class: 'suggest', 'data-k': 'suggest', 'aria-disabled': cannotAct(),
    onclick: () => choose({ t: 'route', id: s.id }, 'Using ' + routeShort(s)) },
    el('span', { class: 't', text: name }), el('span', { class: 's', text: line }));
}
// What happens when the network comes back depends on whether Quorrel was
// connected.
function offlineNext() {
  return B.conn === 'off' ? 'Connect again once it is back.' : 'Quorrel reconnects by itself when it comes back.';
}
// Why traffic is held back: the agent's reason, and the missing network.
function blockedWhy() {
  const parts = [];
  if (B.failMsg) parts.push(String(B.failMsg));
  if (B.offline === true) parts.push(OFFLINE);
  return parts.join(' · ');
}
// A sentence of its own, for words read out one after another.
function sentence(text) { return /[.!?…]$/.test(text) ? text : text + '.'; }
// The country the agent names after the chosen one ran out of servers.
function nextCountryButton(cls) {
  const code = String(B.failNext);
  const name = locName(code);
  return el('button', { class: cls, 'data-k': 'failnext', 'aria-disabled': cannotAct(),
    onclick: () => choose({ t: 'loc', id: code }, 'Best route in ' + name) }, 'Connect to ' + name);
}
// Lets traffic go without the VPN: the agent puts the user's own proxy
// settings back.
function allowButton(cls) {
  return el('button', { class: cls, 'data-k': 'allow', 'aria-disabled': cannotAct(), onclick: allowUnprotected }, ALLOW);
}
function allowUnprotected() {
  if (goneRefuses()) return;
  bridge.act('disconnect', {}).catch(() => toast(NOT_RESPONDING));
}
// The words a change of the hero is announced with.
function heroNews(c) {
  const kind = heroState(c);
  if (kind === 'on') { const r = active(); return 'Connected' + (r ? ' · ' + locName(r.c) : ''); }
  if (kind === 'ing') return stopping() ? 'Cancelling…' : 'Connecting…';
  if (kind === 're') return RECONNECTING + ' ' + PAUSE;
  if (kind === 'offline') return OFFLINE + '. ' + NO_NETWORK + ' ' + offlineNext();
  if (kind === 'blocked') return [BLOCKED, blockedWhy(), HELD].filter(Boolean).map(sentence).join(' ');
  if (kind === 'gone') return GONE;
  if (kind === 'fail') {
    const why = failKind();
    return why === 'expired' || why === 'used' ? PLAN[why][0] : why === 'lost' ? LOST + '. Your traffic is not protected.'
      : COULDNT + '. ' + sentence(failReason());
  }
  return 'Not connected';
}
function dashes() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 34 8');
  const line = document.createElementNS(ns, 'line');
  for (const [k, v] of [['x1', 2], ['y1', 4], ['x2', 32], ['y2', 4]]) line.setAttribute(k, String(v));
  svg.appendChild(line);
  return svg;
}
function miniBar(c) {
  const r = active();
  let head, sub;
  if (c === 'on') {
    head = 'Connected';
    sub = (r ? locName(r.c) + ' · ' + r.p + (has(r.ms) ? ' · ' + r.ms + ' ms' : '') : '—');
  } else if (c === 'ing') {
    head = 'Connecting…'; sub = phaseText();
  } else if (c === 'gone') {
    head = GONE; sub = 'Start Quorrel again to connect';
  } else if (c === 're') {
    head = RECONNECTING; sub = PAUSE;
  } else if (c === 'offline') {
    head = OFFLINE; sub = offlineNext();
  } else if (c === 'blocked') {
    head = BLOCKED; sub = blockedWhy() || 'Nothing goes out until Quorrel connects';
  } else if (hasFail()) {
    const why = failKind();
    if (why === 'expired' || why === 'used') { head = PLAN[why][0]; sub = 'Renew your plan, then click Refresh'; }
    else if (why === 'lost') { head = LOST; sub = 'Your traffic is not protected'; }
    else if (B.failNext) { head = COULDNT; sub = B.failMsg ? String(B.failMsg) : 'Try ' + locName(String(B.failNext)); }
    else { head = COULDNT; sub = failReason(); }
  } else {
    head = 'Not connected'; sub = 'Your traffic is not using the VPN';
  }
  const btn = powerWord(c);
  return [el('span', { class: 'dot ' + protection(c) }),
          el('div', null, el('div', { class: 't', text: head }), el('div', { class: 's', text: sub })),
          el('button', { class: 'btn', 'data-k': 'minibtn', 'aria-disabled': stopping() ? 'true' : cannotAct(), onclick: toggle }, btn)];
}
// What is left of the plan. A plan that can't connect any more says so
// instead of a figure that would read as usable.
function pill() {
  const a = B.acct || {};
  const problem = planProblem();
  let text, remaining = 100;
  if (problem) {
    text = problem === 'expired' ? 'Plan expired' : 'No data left';
    remaining = 0;
  } else if (has(a.quota)) {
    const used = Number(a.used) || 0;
    const quota = Number(a.quota) || 0;
    text = gbs(Math.max(0, quota - used)) + ' left';
    const usedPct = quota > 0 ? Math.min(100, Math.round(100 * used / quota)) : 100;
    remaining = 100 - usedPct;
  } else {
    text = 'Unlimited';
  }
  return el('button', { class: 'pill' + (problem ? ' warn' : ''), 'data-k': 'pill', 'aria-label': 'Usage, ' + text,
    onclick: () => openScreen('usage') }, ring(remaining), el('span', { text }));
}
function redrawPill() {
  if (!H.pillSlot) return;
  const hadFocus = H.pillSlot.contains(document.activeElement);
  H.pillSlot.replaceChildren(pill());
  if (hadFocus) H.pillSlot.querySelector('.pill').focus({ preventScroll: true });
}

// The way out of an ended plan: the agent reads the account again on a
// refresh, so a renewal made with the service shows here.
function planRefreshButton(cls) {
  const busy = !!B.refreshing && !S.gone;
  return el('button', { class: cls, 'data-k': 'plan-refresh', 'aria-disabled': busy ? 'true' : cannotAct(), onclick: doRefresh },
    busy ? 'Refreshing…' : 'Refresh');
}
// Names a plan that can't connect any more, and what to do, on home; not
// when the hero already says the same.
function planNotice() {
  const k = planProblem();
  if (!k || (heroState(heroConn()) === 'fail' && failKind() === k)) return null;
  return el('div', { class: 'notice warn', role: 'group', 'aria-labelledby': 'plan-q', 'data-k': 'plan' },
    el('span', { class: 'words' }, el('span', { id: 'plan-q', text: PLAN[k][0] + '.' }), ' ', PLAN[k][1]),
    el('div', { class: 'acts' }, planRefreshButton('btn')));
}
function refreshPlan() {
  if (!H.planSlot) return;
  const kind = planProblem();
  const changed = 'planKind' in H && kind !== H.planKind;
  H.planKind = kind;
  if (changed) {
    // The plan ran out, or was renewed, while home showed (its date
    // passing is enough): the pill and an empty list say so too.
    if (!B.routes.length) { render(null, true); return; }
    redrawPill();
  }
  const notice = planNotice();
  const text = notice ? notice.textContent : '';
  if (text === H.planText) return;
  H.planText = text;
  const hadFocus = H.planSlot.contains(document.activeElement);
  H.planSlot.replaceChildren(...(notice ? [notice] : []));
  if (!hadFocus) return;
  // The notice's button again, or where a keyboard user goes next once the
  // notice went.
  const again = H.planSlot.querySelector('button') || (H.power && H.power.isConnected ? H.power : null);
  if (again) again.focus({ preventScroll: true });
}

// No update can reach an app that runs where it can't be replaced (macOS
// translocated it): the agent's words say what helps, while it holds.
function refreshUpdateBlocked() {
  if (!H.updateSlot) return;
  const text = B.updateBlocked ? String(B.updateBlocked) : '';
  if (text === H.updateBlockedText) return;
  H.updateBlockedText = text;
  H.updateSlot.replaceChildren(...(text ? [el('div', { class: 'notice', role: 'note', 'data-k': 'update-blocked', text })] : []));
}

// A build that waits to be installed, named, with the one way to install it
// now. The agent answers, then goes away for the restart: the page shows it
// gone like any other absence, and draws afresh when the new build answers.
function updateNotice() {
  const label = restartLabel();
  return el('div', { class: 'notice', role: 'group', 'aria-labelledby': 'update-q', 'data-k': 'update' },
    el('span', { id: 'update-q', text: 'Quorrel ' + B.update + ' is ready to install.' }),
    el('div', { class: 'acts' }, el('button', { class: 'btn', 'data-k': 'restart-update',
      'aria-disabled': S.restarting || S.gone ? 'true' : null, onclick: restartToUpdate }, label)));
}
function restartLabel() { return S.restarting ? 'Restarting…' : 'Restart to update'; }
function dressRestart() {
  for (const b of document.querySelectorAll('[data-k="restart-update"]')) {
    b.textContent = restartLabel();
    if (S.restarting || S.gone) b.setAttribute('aria-disabled', 'true');
    else b.removeAttribute('aria-disabled');
  }
}
function restartToUpdate() {
  if (goneRefuses() || S.restarting) return;
  S.restarting = true;
  dressRestart();
  announce('Restarting Quorrel to update');
  const undo = (message) => { S.restarting = false; dressRestart(); toast(message); };
  bridge.act('restartToUpdate', {}).then((a) => { if (a && a.error) undo(a.error); }, () => undo(NOT_RESPONDING));
}

// Asked once, on a connected home: whether the app should start at login.
// It goes for good once the agent says it was answered (here, or by the
// switch in Settings); an agent that keeps no such setting is not asked.
function wantOffer() {
  const s = B.settings || {};
  return !S.offerAnswered && conn() === 'on' && hasSetting('openAtLogin') && s.openAtLogin !== true && s.openAtLoginOffered !== true;
}
function loginOffer() {
  return el('div', { class: 'notice', role: 'group', 'aria-labelledby': 'offer-q', 'data-k': 'login-offer' },
    el('span', { id: 'offer-q', text: 'Open Quorrel when you log in?' }),
    el('div', { class: 'acts' },
      el('button', { class: 'btn', 'data-k': 'offer-yes', onclick: () => answerOffer('openAtLogin') }, 'Yes'),
      el('button', { class: 'btn quiet', 'data-k': 'offer-no', onclick: () => answerOffer('openAtLoginOffered') }, 'Not now')));
}
function refreshOffer() {
  if (!H.offerSlot || !H.offerSlot.isConnected) return;
  const show = wantOffer();
  if (show === H.offerShown) return;
  H.offerShown = show;
  const hadFocus = H.offerSlot.contains(document.activeElement);
  H.offerSlot.replaceChildren(...(show ? [loginOffer()] : []));
  // The answered offer takes its buttons along; the focus goes to the
  // control a keyboard user most likely wants next, not to the page's start.
  if (hadFocus && !show && H.power && H.power.isConnected) H.power.focus({ preventScroll: true });
}
// Yes turns the setting on; Not now only tells the agent the question was
// answered. Either way the offer goes at once; a refusal says why and lets
// the agent's state decide whether it is asked again.
function answerOffer(key) {
  if (goneRefuses()) return;
  S.offerAnswered = true;
  refreshOffer();
  const undo = (message) => { S.offerAnswered = false; refreshOffer(); toast(message); };
  bridge.act('setting', { k: key, v: true }).then((a) => { if (a && a.error) undo(a.error); }, () => undo(NOT_RESPONDING));
}

// A connect request shows the connecting look at once; until the next state
// arrives the hero goes by that rather than by the engine's last "conn".
function heroConn() {
  const c = conn();
  return S.lastConn === 'ing' && (c === 'off' || c === 'blocked') ? 'ing' : c;
}

function renderHome() {
  const shownConn = heroConn();
  const home = el('div', { class: 'home look-' + look(shownConn) + ' prot-' + protection(shownConn) + (S.compact ? ' compact' : '') });
  H.home = home;
  H.pillSlot = el('div', { class: 'contents' }, pill());
  home.append(el('header', { class: 'top' },
    el('h1', { class: 'brand' }, icon('mark'), el('span', { text: 'Quorrel' })),
    H.pillSlot,
    el('button', { class: 'round', 'data-k': 'gear', 'aria-label': 'Settings', onclick: () => openScreen('settings') }, icon('gear'))));
  if (B.update) home.append(updateNotice());
  H.updateSlot = el('div', { class: 'contents' });
  home.append(H.updateSlot);
  refreshUpdateBlocked();
  H.offerShown = wantOffer();
  H.offerSlot = el('div', { class: 'contents' }, H.offerShown ? loginOffer() : null);
  home.append(H.offerSlot);
  H.planSlot = el('div', { class: 'contents' });
  home.append(H.planSlot);
  refreshPlan();
  H.power = el('button', { class: 'power', 'data-k': 'power', 'data-autofocus': true, onclick: toggle },
    el('span', { class: 'disc' }, icon('power')), el('span', { class: 'plabel', 'aria-hidden': 'true' }));
  dressPower(H.power, shownConn);
  H.status = el('div', { class: 'contents' }, heroStatus(shownConn));
  home.append(el('section', { class: 'hero', 'aria-label': 'Connection' }, H.power, H.status));
  H.mini = el('div', { class: 'mini', role: 'group', 'aria-label': 'Connection' }, miniBar(shownConn));
  const grab = el('div', { class: 'grab', role: 'button', tabindex: '0', 'data-k': 'grab',
    'aria-label': S.compact ? 'Show the connect button' : 'Hide the connect button', 'aria-expanded': String(!S.compact) });
  wireGrab(grab);
  home.append(el('section', { class: 'panel', 'aria-label': 'Locations' }, grab, H.mini, routeList()));
  return home;
}

function setLook(conn) {
  const home = H.home;
  if (!home) return;
  home.classList.remove(...LOOKS, ...PROTS, 'arrive');
  home.classList.add('look-' + look(conn), 'prot-' + protection(conn));
  // Restart the one-shot arrival animation for the new look.
  void home.offsetWidth;
  home.classList.add('arrive');
  clearTimeout(setLook.timer);
  setLook.timer = setTimeout(() => { if (H.home === home) home.classList.remove('arrive'); }, 1400);
}

function updateHero(c) {
  if (screenName() !== 'connect') { render(null, true); return; }
  if (!H.home) { render(null, true); return; }
  const hadFocus = document.activeElement && H.home.contains(document.activeElement)
    ? document.activeElement.getAttribute('data-k') : null;
  setLook(c);
  H.status.replaceChildren(heroStatus(c));
  H.mini.replaceChildren(...miniBar(c));
  dressPower(H.power, c);
  refreshPlan();
  refreshOffer();
  markStatus();
  if (hadFocus && !H.home.contains(document.activeElement)) {
    const again = H.home.querySelector('[data-k="' + CSS.escape(hadFocus) + '"]');
    if (again) again.focus({ preventScroll: true });
  }
}

// The control and the mini bar alone, for a press under way.
function refreshControl() {
  if (!H.power || !H.power.isConnected) return;
  const c = heroConn();
  const miniFocused = H.mini.contains(document.activeElement);
  dressPower(H.power, c);
  H.mini.replaceChildren(...miniBar(c));
  if (miniFocused) focusOn('minibtn');
}

function showConnecting() {
  S.lastConn = 'ing';
  updateHero('ing');
  announce(heroNews('ing'));
}

// The connect control's press on its way: kind "go" (a connect) or "stop"
// (a cancel or disconnect), when it was pressed and when the agent answered.
// A press meanwhile is part of the same action and is ignored: a double
// click from idle connects once and does not cancel what it started.
function pressBusy() {
  const p = S.press;
  if (!p) return false;
  return p.kind === 'stop' || p.answered === null || Date.now() - p.at < PRESS_GUARD_MS;
}
function startPress(kind) {
  const p = { kind, at: Date.now(), answered: null };
  S.press = p;
  return {
    answered() { if (S.press === p) p.answered = Date.now(); },
    // A request that failed changes nothing at the agent: the control is
    // free again at once.
    failed() { if (S.press === p) { S.press = null; refreshControl(); } },
  };
}
// Called with every state: a connect press ends with the first state asked
// after its answer (which shows whether the agent took it); a stop press
// when a state shows the connection gone, or a while after the answer.
function settlePress(asked) {
  const p = S.press;
  if (!p) return false;
  let done = false;
  if (p.kind === 'go') done = p.answered !== null && asked >= p.answered;
  else done = B.conn === 'off' || (p.answered !== null && Date.now() - p.answered > PRESS_SETTLE_MS);
  if (done || S.gone) S.press = null;
  return !S.press;
}

// Goes by what the control shows: while it shows the connecting look it is
// "Cancel connecting", even before the engine reports "ing". A connect
// always goes with the user's own selection, after a failure too: the
// agent itself passes over the route that failed, and a route the page
// offers instead is only taken by pressing that offer.
function toggle() {
  if (goneRefuses() || pressBusy()) return;
  const shown = heroConn();
  if (pressKind(shown) === 'connect') {
    const press = startPress('go');
    B.fail = null;
    B.failMsg = '';
    B.failWhy = null;
    B.failNext = null;
    showConnecting();
    bridge.act('connect', { sel: B.sel }).then((a) => { press.answered(); if (a && a.error) toast(a.error); }, press.failed);
  } else {
    const press = startPress('stop');
    refreshControl();
    announce(powerWord(heroConn()));
    bridge.act('disconnect', {}).then(press.answered, press.failed);
  }
}

function choose(sel, message) {
  if (goneRefuses()) return;
  const was = conn();
  B.sel = sel;
  B.fail = null;
  B.failMsg = '';
  B.failWhy = null;
  B.failNext = null;
  noteLocalChange();
  render(null, true);
  bridge.act('connect', { sel }).then((a) => { if (a && a.error) toast(a.error); }, () => {});
  if (pressKind(was) !== 'connect') toast(message);
  else showConnecting();
}

function openDetails() {
  if (conn() !== 'on') { toast('Connect to see details'); return; }
  openScreen('details');
}

function wireGrab(grab) {
  let start = null;
  grab.addEventListener('pointerdown', (e) => {
    start = { y: e.clientY, t: performance.now() };
    try { grab.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
  });
  grab.addEventListener('pointercancel', () => { start = null; });
  grab.addEventListener('pointerup', (e) => {
    if (!start) return;
    const dy = e.clientY - start.y;
    const speed = Math.abs(dy) / Math.max(1, performance.now() - start.t);
    start = null;
    if (Math.abs(dy) < 6) setCompact(!S.compact);
    else if (dy < 0 && (dy < -24 || speed > 0.3)) setCompact(true);
    else if (dy > 0 && (dy > 24 || speed > 0.3)) setCompact(false);
  });
  grab.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); setCompact(!S.compact); }
  });
}
function setCompact(on) {
  if (S.compact === on || !H.home) return;
  S.compact = on;
  H.home.classList.toggle('compact', on);
  const grab = H.home.querySelector('.grab');
  grab.setAttribute('aria-expanded', String(!on));
  grab.setAttribute('aria-label', on ? 'Show the connect button' : 'Hide the connect button');
  if (!on) {
    const box = H.home.querySelector('.routes');
    if (box) box.scrollTop = 0;
  }
}

