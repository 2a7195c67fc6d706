/* ---------- Route list ---------- */

// Favorites belong to the account they were starred under, one stored set
// per username. The single set kept before accounts had their own goes to
// the first account that signs in after it: on one computer that is nearly
// always the person who starred them.
function favKey(user) { return 'fav:' + user; }
function loadFavs(user) {
  let own = store.get(favKey(user), null);
  if (store.has('fav')) {
    const older = store.get('fav', null);
    if (!store.has(favKey(user)) && older && typeof older === 'object') { own = older; store.set(favKey(user), older); }
    store.remove('fav');
  }
  return own && typeof own === 'object' && !Array.isArray(own) ? own : {};
}
// Follows the signed-in account; true when the favorites shown changed.
function syncFavs() {
  if (B.loggedIn !== true) return false;
  const user = has(B.user) ? String(B.user) : '';
  if (user === S.favUser) return false;
  S.favUser = user;
  S.fav = loadFavs(user);
  return true;
}
function isFav(id) { return S.fav[id] === true; }
// A route as a reader hears it among many: where it goes, the route, and
// its method.
function routeLabel(r) {
  return locName(r.c) + ', ' + rname(r) + (r.p ? ' · ' + r.p : '');
}
function starButton(r) {
  const on = isFav(r.id);
  return el('button', { class: 'star', 'data-k': 'star:' + r.id, 'aria-pressed': String(on),
    'aria-label': (on ? 'Remove from favorites: ' : 'Add to favorites: ') + routeLabel(r),
    onclick: () => {
      if (isFav(r.id)) delete S.fav[r.id]; else S.fav[r.id] = true;
      if (S.favUser !== null) store.set(favKey(S.favUser), S.fav);
      render(null, true);
    } }, icon(on ? 'starOn' : 'star'));
}
// What a finished retest found, from the first state asked after its answer.
function retestResult(id) {
  const r = B.routes.find((x) => x.id === id);
  if (!r) return 'Route is no longer listed';
  if (r.st === 'ok') return 'Route works' + (has(r.ms) ? ' · ' + r.ms + ' ms' : '');
  if (r.st === 'na') return 'Route did not answer';
  return 'Route could not be tested';
}
function inUseMark(yes) { return yes ? el('span', { class: 'inuse', text: 'In use' }) : null; }
function selectedRoute(r) { return B.sel && B.sel.t === 'route' && B.sel.id === r.id; }

function tapRoute(r) {
  if (goneRefuses()) return;
  if (r.st === 'na') { toast('This route is not available right now'); return; }
  if (r.st === 'nt' && conn() === 'on') {
    // The connection stays as it is; the toast says so, and then what the
    // test found.
    S.testing[r.id] = true;
    render(null, true);
    toast('Testing ' + rname(r) + '…');
    bridge.act('retest', { id: r.id }).then(() => {
      delete S.testing[r.id];
      render(null, true);
      return freshState(Date.now()).then(() => toast(retestResult(r.id)));
    }, () => {});
    return;
  }
  choose({ t: 'route', id: r.id }, 'Using ' + rname(r));
}

function rowShell(r, cls, main) {
  return el('div', { class: 'row ' + cls + (selectedRoute(r) ? ' sel' : '') + (r.st === 'na' ? ' dim' : '') }, main, starButton(r));
}

// The route in use while its connection is in trouble: its last figures
// would say it works, so the row says what the hero says instead.
function troubleOf(r) {
  if (!inUse(r)) return null;
  const c = conn();
  return c === 're' ? RECONNECTING : c === 'offline' ? OFFLINE : null;
}
// Loss figures are those of the last test, which a failed check or a
// missing network has just proven wrong for at least one route.
function lossShown() { const c = conn(); return c !== 're' && c !== 'offline'; }

function singleRow(r, favTab) {
  const testing = !!S.testing[r.id];
  const trouble = troubleOf(r);
  const state = trouble || stText(r.st);
  const sub = testing ? 'Testing…' : favTab ? state + ' · ' + rname(r) + ' · ' + r.p : state + ' · ' + r.p;
  const right = testing ? spinner('Testing') : el('span', { class: 'right', text: !trouble && r.st === 'ok' && has(r.ms) ? r.ms + ' ms' : '—' });
  const main = el('button', { class: 'main', 'data-k': (favTab ? 'fav:' : 'route:') + r.id, 'aria-current': selectedRoute(r) ? 'true' : null,
    onclick: () => tapRoute(r) },
    el('span', { class: 'badge', text: r.c }),
    el('span', { class: 'txt' }, el('div', { class: 'name', text: locName(r.c) }), el('div', { class: 'sub', text: sub })),
    inUseMark(inUse(r)), right);
  return rowShell(r, 'single', main);
}

function childRow(r) {
  const testing = !!S.testing[r.id];
  const trouble = troubleOf(r);
  let sub;
  if (testing) sub = 'Testing…';
  else if (trouble) sub = trouble + ' · ' + r.p;
  else {
    sub = stText(r.st) + ' · ' + r.p;
    if (r.st === 'ok' && has(r.ms)) sub += ' · ' + r.ms + ' ms' + (lossShown() ? ' · ' + (has(r.loss) ? r.loss : 0) + '% loss' : '');
  }
  const main = el('button', { class: 'main', 'data-k': 'route:' + r.id, 'aria-current': selectedRoute(r) ? 'true' : null,
    onclick: () => tapRoute(r) },
    testing ? spinner('Testing') : el('span', { class: 'dot ' + stClass(r.st), 'aria-hidden': 'true' }),
    el('span', { class: 'txt' }, el('div', { class: 'name', text: rname(r) }), el('div', { class: 'sub', text: sub })),
    inUseMark(inUse(r)));
  return rowShell(r, 'child', main);
}

function plainRow(key, name, sub, opts) {
  const main = el('button', { class: 'main', 'data-k': key, 'aria-current': opts.selected ? 'true' : null,
    'aria-expanded': opts.expanded === undefined ? null : String(opts.expanded), onclick: opts.onclick },
    opts.badge, el('span', { class: 'txt' }, el('div', { class: 'name', text: name }), el('div', { class: 'sub', text: sub })),
    inUseMark(opts.inUse), opts.right || null);
  return el('div', { class: 'row ' + (opts.cls || '') + (opts.selected ? ' sel' : '') + (opts.dim ? ' dim' : '') }, main);
}

function countries() {
  const order = [];
  const seen = new Set();
  for (const r of B.routes) if (!seen.has(r.c)) { seen.add(r.c); order.push(r.c); }
  return order;
}

function routeRows() {
  const R = B.routes;
  if (!R.length) {
    if (B.refreshing || conn() === 'ing') return [el('div', { class: 'empty' }, spinner(), 'Finding routes…')];
    return [el('div', { class: 'empty', text: 'No routes yet. Tap Refresh.' })];
  }
  if (S.ltab === 'fav') {
    const favs = R.filter((r) => isFav(r.id));
    if (!favs.length) return [el('div', { class: 'empty', text: 'Tap the star on a route to keep it here.' })];
    return favs.map((r) => singleRow(r, true));
  }
  const sel = B.sel || {};
  const rows = [plainRow('auto', 'Automatic', 'Fastest working route', {
    badge: el('span', { class: 'badge' }, icon('bolt')), selected: sel.t === 'auto',
    onclick: () => choose({ t: 'auto' }, 'Automatic route') })];
  for (const code of countries()) {
    const own = routesOf(code);
    if (own.length === 1) { rows.push(singleRow(own[0], false)); continue; }
    const okCount = own.filter((r) => r.st === 'ok').length;
    const allNa = own.every((r) => r.st === 'na');
    let line = own.length + ' routes';
    if (okCount) line += ' · ' + okCount + ' OK';
    else if (allNa) line += ' · None available';
    else line += ' · Not tested';
    const top = best(own);
    const fastest = bestMs(own);
    const open = S.open === code;
    const selected = (sel.t === 'loc' && sel.id === code) || (sel.t === 'route' && own.some((r) => r.id === sel.id));
    // A closed group still shows that the route in use is inside it.
    rows.push(plainRow('group:' + code, locName(code), line, {
      badge: el('span', { class: 'badge', text: code }), selected, dim: allNa, expanded: open, cls: 'grouprow',
      inUse: !open && own.some(inUse),
      right: el('span', { class: 'right' }, el('span', { text: fastest !== null ? fastest + ' ms' : '—' }), ' ', icon('chev', 'chev')),
      onclick: () => { S.open = S.open === code ? null : code; render(null, true); } }));
    if (!open) continue;
    rows.push(plainRow('auto:' + code, 'Automatic',
      top ? 'Best of ' + okCount + ' working route' + (okCount > 1 ? 's' : '') : 'No route available right now', {
        cls: 'child', dim: !top, selected: sel.t === 'loc' && sel.id === code,
        badge: el('span', { class: 'badge' }, icon('bolt')),
        onclick: () => {
          if (!best(own) && own.every((r) => r.st === 'na')) { toast('No route is available'); return; }
          choose({ t: 'loc', id: code }, 'Best route in ' + locName(code));
        } }));
    // Several exit cities: each with its routes under its name, in the
    // order the list first names them.
    const exits = [...new Set(own.map((r) => String(r.exit)))];
    if (exits.length < 2) { for (const r of own) rows.push(childRow(r)); continue; }
    for (const exit of exits) {
      const mine = own.filter((r) => String(r.exit) === exit);
      rows.push(el('div', { class: 'city', role: 'heading', 'aria-level': '3',
        text: exit + ' · ' + mine.length + (mine.length === 1 ? ' route' : ' routes') }));
      for (const r of mine) rows.push(childRow(r));
    }
  }
  return rows;
}

const TABS = ['all', 'fav'];
function selectTab(id, focus) {
  S.ltab = id;
  render(null, true);
  if (focus) focusOn('tab:' + id);
}
// The tab pattern: one tab in the Tab order, the arrows and Home and End
// move between the tabs and show the one they reach.
function tabKeys(e) {
  const at = TABS.indexOf(S.ltab);
  let next = null;
  if (e.key === 'ArrowRight') next = TABS[(at + 1) % TABS.length];
  else if (e.key === 'ArrowLeft') next = TABS[(at + TABS.length - 1) % TABS.length];
  else if (e.key === 'Home') next = TABS[0];
  else if (e.key === 'End') next = TABS[TABS.length - 1];
  if (next === null) return;
  e.preventDefault();
  selectTab(next, true);
}

function routeList() {
  const favCount = B.routes.filter((r) => isFav(r.id)).length;
  const tab = (id, label) => el('button', { class: 'tab', role: 'tab', id: 'tab-' + id, 'data-k': 'tab:' + id,
    'aria-selected': String(S.ltab === id), 'aria-controls': 'routes-panel', tabindex: S.ltab === id ? '0' : '-1',
    onclick: () => selectTab(id, false) }, label);
  const refreshing = !!B.refreshing && !S.gone;
  const refresh = el('button', { class: 'refresh', 'data-k': 'refresh', 'aria-label': 'Refresh locations and routes',
    'aria-disabled': refreshing ? 'true' : cannotAct(), onclick: doRefresh }, icon('refresh'), refreshing ? 'Refreshing' : 'Refresh');
  return [
    el('div', { class: 'tabs' }, el('div', { role: 'tablist', class: 'tablist', 'aria-label': 'Route lists', onkeydown: tabKeys },
      tab('all', 'All'), tab('fav', 'Favorites ' + favCount)), refresh),
    el('div', { class: 'routes', id: 'routes-panel', role: 'tabpanel', 'aria-labelledby': 'tab-' + S.ltab }, routeRows()),
  ];
}

function doRefresh() {
  if (goneRefuses() || B.refreshing) return;
  B.refreshing = true;
  noteLocalChange();
  render(null, true);
  bridge.act('refresh', {}).catch(() => {});
}

