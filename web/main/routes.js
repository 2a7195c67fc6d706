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
// A favorite is a route's id (routes were the only kind once, and users
// have those stored), "c:" and a country's code, or "x:" and an exit
// city's name. A route id always holds two "|", so no kind reads as another.
function countryKey(code) { return 'c:' + code; }
function cityKey(exit) { return 'x:' + exit; }
function isFav(key) { return S.fav[key] === true; }
function setFavs(keys, on) {
  for (const k of keys) { if (on) S.fav[k] = true; else delete S.fav[k]; }
  if (S.favUser !== null) store.set(favKey(S.favUser), S.fav);
  render(null, true);
}
// keys: what the star stands for, the first being what a press adds. A lit
// star is put out for all of them: a one-route country's star also shows
// its route starred before countries could be.
function starButton(keys, label) {
  const on = keys.some(isFav);
  return el('button', { class: 'star', 'data-k': 'star:' + keys[0], 'aria-pressed': String(on),
    'aria-label': (on ? 'Remove from favorites: ' : 'Add to favorites: ') + label,
    onclick: () => { if (keys.some(isFav)) setFavs(keys, false); else setFavs([keys[0]], true); } },
    icon(on ? 'starOn' : 'star'));
}

/* Words. A route is named the way people name it: the city it comes out
   in, then its method; how it gets there ("via" a relay, or "Direct")
   tells apart routes that share both. */
// A route as a reader hears it among many.
function routeLabel(r) { return String(r.exit) + ', ' + locName(r.c) + ', ' + viaWords(r) + (r.p ? ', ' + r.p : ''); }
// How a place's routes do: how many work, or why none does.
function countWords(own) {
  if (own.length === 1) return stWords(own[0].st);
  const ok = own.filter((r) => r.st === 'ok').length;
  if (ok) return ok + ' of ' + own.length + ' working';
  return own.every((r) => r.st === 'na') ? 'None available' : 'Not tested yet';
}
function msWords(ms) { return ms === null || ms === undefined ? '' : ms + ' ms'; }
// The "In use" mark goes after the name rather than beside the row's text,
// which a narrow window has no width to spare for.
function nameLine(text, tag, used) {
  return el('div', { class: 'head' },
    el('span', { class: 'name' }, el('span', { class: 'nm', text }), tag ? [' ', el('span', { class: 'tag', text: tag })] : null),
    used ? [' ', inUseMark(true)] : null);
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
    toast('Testing ' + routeShort(r) + '…');
    bridge.act('retest', { id: r.id }).then(() => {
      delete S.testing[r.id];
      render(null, true);
      return freshState(Date.now()).then(() => toast(retestResult(r.id)));
    }, () => {});
    return;
  }
  choose({ t: 'route', id: r.id }, 'Using ' + routeShort(r));
}
function chooseCountry(code) {
  const own = routesOf(code);
  if (!best(own) && own.every((r) => r.st === 'na')) { toast('No route is available'); return; }
  choose({ t: 'loc', id: code }, 'Best route in ' + locName(code));
}
// A city is no selection of the agent's: its fastest working route is
// chosen, else one still to be tried, as choosing that route would.
function chooseCity(code, exit) {
  const mine = cityRoutes(code, exit);
  const r = best(mine) || mine.find((x) => x.st !== 'na');
  if (!r) { toast('No route is available'); return; }
  tapRoute(r);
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
// How a route does; with figures, its time and loss when it works.
function routeState(r, figures) {
  if (S.testing[r.id]) return 'Testing…';
  const trouble = troubleOf(r);
  if (trouble) return trouble;
  let s = stWords(r.st);
  if (figures && r.st === 'ok' && has(r.ms)) s += ' · ' + r.ms + ' ms' + (lossShown() ? ' · ' + (has(r.loss) ? r.loss : 0) + '% loss' : '');
  return s;
}
// The figure at a route's right: a spinner while it is tested, its time
// when it works and has one, else nothing.
function routeRight(r) {
  if (S.testing[r.id]) return spinner('Testing');
  return !troubleOf(r) && r.st === 'ok' && has(r.ms) ? r.ms + ' ms' : '';
}

// A row: its main button and, for what can be starred, the star.
// p: key (data-k), cls, badge (an element), name, tag, sub, right (text
// or an element), selected, dim, inUse, expanded, chevron, onclick, star
// ([keys, label]).
function row(p) {
  let right = null;
  if (p.right instanceof Element) right = p.right;
  else if (p.right || p.chevron) {
    right = el('span', { class: 'right' }, p.right ? el('span', { text: p.right }) : null, p.chevron ? [' ', icon('chev', 'chev')] : null);
  }
  const main = el('button', { class: 'main', 'data-k': p.key, 'aria-current': p.selected ? 'true' : null,
    'aria-expanded': p.expanded === undefined ? null : String(p.expanded), onclick: p.onclick },
    p.badge, el('span', { class: 'txt' }, nameLine(p.name, p.tag, p.inUse), el('div', { class: 'sub', text: p.sub })), right);
  return el('div', { class: 'row ' + (p.cls || '') + (p.selected ? ' sel' : '') + (p.dim ? ' dim' : '') },
    main, p.star ? starButton(p.star[0], p.star[1]) : null);
}
function codeBadge(code) { return el('span', { class: 'badge', text: code }); }
function boltBadge() { return el('span', { class: 'badge' }, icon('bolt')); }
const allNa = (own) => own.every((r) => r.st === 'na');

function countries() {
  const order = [];
  const seen = new Set();
  for (const r of B.routes) if (!seen.has(r.c)) { seen.add(r.c); order.push(r.c); }
  return order;
}
// A country's exit cities, in the order the list first names them.
function exitsOf(code) { return [...new Set(routesOf(code).map((r) => String(r.exit)))]; }
function cityRoutes(code, exit) { return routesOf(code).filter((r) => String(r.exit) === exit); }

/* ---------- Places: countries, cities and routes on their own ---------- */

// Everything the list holds, as places: {kind "c", code}, {kind "x",
// code, exit} and {kind "r", r}, countries and cities first, each kind in
// list order.
function places() {
  const out = [];
  const cities = [];
  for (const code of countries()) {
    out.push({ kind: 'c', code });
    for (const exit of exitsOf(code)) cities.push({ kind: 'x', code, exit });
  }
  return out.concat(cities, B.routes.map((r) => ({ kind: 'r', r })));
}
function placeKey(p) { return p.kind === 'c' ? 'c:' + p.code : p.kind === 'x' ? 'x:' + p.code + ':' + p.exit : 'r:' + p.r.id; }
function favPlace(p) { return isFav(p.kind === 'c' ? countryKey(p.code) : p.kind === 'x' ? cityKey(p.exit) : p.r.id); }
function favPlaces() { return places().filter(favPlace); }

// A place as a favorite or a search result shows it, where no group
// around it says which country or city it is in.
function placeView(p) {
  const sel = B.sel || {};
  if (p.kind === 'c') {
    const own = routesOf(p.code);
    return { badge: codeBadge(p.code), name: locName(p.code), sub: countWords(own), right: msWords(bestMs(own)), dim: allNa(own),
      selected: (sel.t === 'loc' && sel.id === p.code) || own.some(selectedRoute), inUse: own.some(inUse),
      act: () => chooseCountry(p.code), star: [[countryKey(p.code)], locName(p.code)] };
  }
  if (p.kind === 'x') {
    const mine = cityRoutes(p.code, p.exit);
    return { badge: codeBadge(p.code), name: p.exit, sub: locName(p.code) + ' · ' + countWords(mine), right: msWords(bestMs(mine)),
      dim: allNa(mine), selected: mine.some(selectedRoute), inUse: mine.some(inUse),
      act: () => chooseCity(p.code, p.exit), star: [[cityKey(p.exit)], p.exit + ', ' + locName(p.code)] };
  }
  const r = p.r;
  return { badge: codeBadge(r.c), name: String(r.exit), tag: r.p, sub: locName(r.c) + ' · ' + viaWords(r) + ' · ' + routeState(r, false),
    right: routeRight(r), dim: r.st === 'na', selected: selectedRoute(r), inUse: inUse(r),
    act: () => tapRoute(r), star: [[r.id], routeLabel(r)] };
}
function favRow(p) {
  const v = placeView(p);
  return row(Object.assign(v, { key: 'fav:' + placeKey(p), cls: 'single', onclick: v.act }));
}

/* ---------- Search ---------- */

// Case and accents do not count: "turk" finds Türkiye.
function fold(text) { return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase(); }
// Every word typed must be found in the place's words. A city or a route
// comes up only when some word names it itself (a city by its name, a
// route by its relay or method), so "germany" finds Germany rather than
// each of its routes, and "frankfurt trojan" the Trojan routes there.
function placeMatches(p, words) {
  let own;
  let around;
  let codes;
  if (p.kind === 'c') { own = [locName(p.code)]; around = []; codes = [[p.code], []]; }
  else if (p.kind === 'x') { own = [p.exit]; around = [locName(p.code)]; codes = [[], [p.code]]; }
  else { own = [p.r.via, p.r.p || '']; around = [p.r.exit, locName(p.r.c)]; codes = [[], [p.r.c]]; }
  const hit = (w, texts, exact) => texts.some((t) => fold(t).includes(w)) || exact.some((c) => fold(c) === w);
  const mine = (w) => hit(w, own, codes[0]);
  return words.some(mine) && words.every((w) => mine(w) || hit(w, around, codes[1]));
}
// The places the search finds, in the tab shown: every place, or the
// favorites.
function foundPlaces() {
  const words = fold(S.find).split(/\s+/).filter(Boolean);
  const pool = S.ltab === 'fav' ? favPlaces() : places();
  return pool.filter((p) => placeMatches(p, words));
}
function searching() { return S.find.trim() !== ''; }
// The highlighted result: the one the user moved to, else the first.
function foundAt(list) {
  const at = list.findIndex((p) => placeKey(p) === S.findAt);
  return at < 0 ? 0 : at;
}
function foundWords(n) { return n === 0 ? 'No results' : n === 1 ? '1 result' : n + ' results'; }

// The results are options of a list box that the search field controls:
// the focus stays in the field and the highlight moves, so the text can be
// changed at any time and a reader hears each result as it is reached.
function foundRows() {
  const list = foundPlaces();
  H.found = list;
  if (!list.length) {
    return [el('div', { class: 'empty', text: (S.ltab === 'fav' ? 'No favorite matches “' : 'Nothing matches “') + S.find.trim() + '”.' })];
  }
  const at = foundAt(list);
  S.findAt = placeKey(list[at]);
  return [el('div', { class: 'found', role: 'listbox', id: 'place-results', 'aria-label': 'Search results' },
    list.map((p, i) => {
      const v = placeView(p);
      const right = v.right instanceof Element ? v.right : v.right ? el('span', { class: 'right', text: v.right }) : null;
      return el('div', { class: 'row opt' + (i === at ? ' hi' : '') + (v.selected ? ' sel' : '') + (v.dim ? ' dim' : ''),
        role: 'option', id: 'place-opt-' + i, 'aria-selected': String(i === at),
        // The field keeps the focus when a result is clicked.
        onmousedown: (e) => e.preventDefault(),
        onclick: () => { S.findAt = placeKey(p); v.act(); } },
        v.badge, el('span', { class: 'txt' }, nameLine(v.name, v.tag, v.inUse), el('div', { class: 'sub', text: v.sub })), right);
    }))];
}
// The field's part of the pattern: whether it has results open and which
// one is highlighted.
function dressFind(input) {
  const list = searching() ? H.found || [] : [];
  const open = list.length > 0;
  input.setAttribute('aria-expanded', String(open));
  if (open) {
    input.setAttribute('aria-controls', 'place-results');
    input.setAttribute('aria-activedescendant', 'place-opt-' + foundAt(list));
  } else {
    input.removeAttribute('aria-controls');
    input.removeAttribute('aria-activedescendant');
  }
}
// Draws the list again for new search text, leaving the field itself as it
// is (a full render would rebuild it under the user's typing).
function refreshFound() {
  if (!H.places || !H.places.isConnected) return;
  H.found = null;
  H.places.replaceChildren(...routeRows());
  H.places.scrollTop = 0;
  dressFind(H.find);
}
function moveFound(step) {
  const list = H.found || [];
  if (!list.length) return;
  const at = Math.min(list.length - 1, Math.max(0, foundAt(list) + step));
  S.findAt = placeKey(list[at]);
  H.places.querySelectorAll('[role="option"]').forEach((o, i) => {
    o.classList.toggle('hi', i === at);
    o.setAttribute('aria-selected', String(i === at));
  });
  dressFind(H.find);
  const shown = document.getElementById('place-opt-' + at);
  if (shown) shown.scrollIntoView({ block: 'nearest' });
}
function findKeys(e) {
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    if (!searching()) return;
    e.preventDefault();
    moveFound(e.key === 'ArrowDown' ? 1 : -1);
  } else if (e.key === 'Enter') {
    const list = searching() ? H.found || [] : [];
    if (!list.length) return;
    e.preventDefault();
    placeView(list[foundAt(list)]).act();
  } else if (e.key === 'Escape') {
    if (!S.find) return;
    // The text goes, not the screen.
    e.preventDefault();
    e.target.value = '';
    S.find = '';
    S.findAt = null;
    refreshFound();
  }
}
function findBox() {
  const input = el('input', { class: 'find', id: 'place-find', 'data-k': 'find', type: 'text', role: 'combobox',
    'aria-label': 'Search countries, cities and routes', 'aria-autocomplete': 'list', placeholder: 'Search countries, cities, routes',
    autocomplete: 'off', spellcheck: 'false', onkeydown: findKeys,
    oninput: (e) => {
      S.find = e.target.value;
      S.findAt = null;
      refreshFound();
      if (searching()) announce(foundWords(H.found ? H.found.length : 0));
    } });
  input.value = S.find;
  H.find = input;
  return el('div', { class: 'findbox' }, input);
}

/* ---------- The list ---------- */

function singleRow(r) {
  return row({ key: 'route:' + r.id, cls: 'single', badge: codeBadge(r.c), name: locName(r.c), tag: r.p,
    sub: String(r.exit) + ' · ' + routeState(r, false), right: routeRight(r), selected: selectedRoute(r), dim: r.st === 'na',
    inUse: inUse(r), onclick: () => tapRoute(r), star: [[countryKey(r.c), r.id], locName(r.c)] });
}
function childRow(r) {
  return row({ key: 'route:' + r.id, cls: 'child', name: String(r.exit), tag: r.p,
    badge: S.testing[r.id] ? spinner('Testing') : el('span', { class: 'dot ' + stClass(r.st), 'aria-hidden': 'true' }),
    sub: viaWords(r) + ' · ' + routeState(r, true), selected: selectedRoute(r), dim: r.st === 'na', inUse: inUse(r),
    onclick: () => tapRoute(r), star: [[r.id], routeLabel(r)] });
}
function cityHead(code, exit, mine) {
  return el('div', { class: 'city' },
    el('h3', null, el('span', { class: 'cn', text: exit }), el('span', { class: 'cs', text: ' · ' + countWords(mine) })),
    starButton([cityKey(exit)], exit + ', ' + locName(code)));
}

function allRows() {
  const sel = B.sel || {};
  const rows = [row({ key: 'auto', name: 'Automatic', sub: 'Fastest working route', badge: boltBadge(), selected: sel.t === 'auto',
    onclick: () => choose({ t: 'auto' }, 'Automatic route') })];
  for (const code of countries()) {
    const own = routesOf(code);
    if (own.length === 1) { rows.push(singleRow(own[0])); continue; }
    const okCount = own.filter((r) => r.st === 'ok').length;
    const open = S.open === code;
    // A closed group still shows that the route in use is inside it.
    rows.push(row({ key: 'group:' + code, cls: 'grouprow', badge: codeBadge(code), name: locName(code), sub: countWords(own),
      right: msWords(bestMs(own)), chevron: true, dim: allNa(own), expanded: open, inUse: !open && own.some(inUse),
      selected: (sel.t === 'loc' && sel.id === code) || own.some(selectedRoute),
      onclick: () => { S.open = S.open === code ? null : code; render(null, true); },
      star: [[countryKey(code)], locName(code)] }));
    if (!open) continue;
    const top = best(own);
    rows.push(row({ key: 'auto:' + code, cls: 'child', name: 'Automatic', badge: boltBadge(),
      sub: top ? 'Best of ' + okCount + ' working route' + (okCount > 1 ? 's' : '') : 'No route available right now',
      dim: !top, selected: sel.t === 'loc' && sel.id === code, onclick: () => chooseCountry(code) }));
    // Several exit cities: each with its routes under its name, which
    // carries the city's star. One city is the country's own, and the room
    // a heading takes is better left to the rows.
    const exits = exitsOf(code);
    if (exits.length < 2) { for (const r of own) rows.push(childRow(r)); continue; }
    for (const exit of exits) {
      const mine = cityRoutes(code, exit);
      rows.push(cityHead(code, exit, mine));
      for (const r of mine) rows.push(childRow(r));
    }
  }
  return rows;
}

function routeRows() {
  const R = B.routes;
  if (!R.length) {
    if (B.refreshing || conn() === 'ing') return [el('div', { class: 'empty' }, spinner(), 'Finding routes…')];
    // The service gives an ended plan no exits: no refresh brings them back.
    if (planProblem()) return [el('div', { class: 'empty', text: 'Routes come back when your plan is renewed.' })];
    return [el('div', { class: 'empty', text: 'No routes yet. Click Refresh.' })];
  }
  if (searching()) return foundRows();
  if (S.ltab === 'fav') {
    const favs = favPlaces();
    if (!favs.length) return [el('div', { class: 'empty', text: 'Star a country, city or route to keep it here.' })];
    return favs.map(favRow);
  }
  return allRows();
}

const TABS = ['all', 'fav'];
function selectTab(id, focus) {
  S.ltab = id;
  S.findAt = null;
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
  const favCount = favPlaces().length;
  const tab = (id, label) => el('button', { class: 'tab', role: 'tab', id: 'tab-' + id, 'data-k': 'tab:' + id,
    'aria-selected': String(S.ltab === id), 'aria-controls': 'routes-panel', tabindex: S.ltab === id ? '0' : '-1',
    onclick: () => selectTab(id, false) }, label);
  const refreshing = !!B.refreshing && !S.gone;
  const refresh = el('button', { class: 'refresh', 'data-k': 'refresh', 'aria-label': 'Refresh locations and routes',
    'aria-disabled': refreshing ? 'true' : cannotAct(), onclick: doRefresh }, icon('refresh'), refreshing ? 'Refreshing' : 'Refresh');
  H.found = null;
  H.places = el('div', { class: 'routes', id: 'routes-panel', role: 'tabpanel', 'aria-labelledby': 'tab-' + S.ltab }, routeRows());
  const box = findBox();
  dressFind(H.find);
  return [
    el('div', { class: 'tabs' }, el('div', { role: 'tablist', class: 'tablist', 'aria-label': 'Route lists', onkeydown: tabKeys },
      tab('all', 'All'), tab('fav', 'Favorites ' + favCount)), refresh),
    box,
    H.places,
  ];
}

function doRefresh() {
  if (goneRefuses() || B.refreshing) return;
  B.refreshing = true;
  noteLocalChange();
  render(null, true);
  bridge.act('refresh', {}).catch(() => {});
}
