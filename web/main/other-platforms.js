/* Protection: holding traffic back after a loss, and the screens only
   other platforms reach (the least the preview needs). */
const MODES = [['proxy', 'System proxy'], ['pac', 'Smart proxy'], ['tun', 'Full tunnel'], ['global', 'Global'], ['off', 'Local proxy only']];
function protectionGroup() {
  const rows = [];
  if (hasSetting('blockOnLoss')) {
    rows.push(switchRow('blockOnLoss', 'Block traffic if the connection drops',
      'If the VPN drops, nothing goes out unprotected until you reconnect or turn this off.'));
  }
  if (B.netMode) {
    const m = MODES.find((x) => x[0] === B.netMode);
    rows.push(el('button', { class: 'item', 'data-k': 'mode', onclick: () => openScreen('mode') },
      el('span', { class: 'k', text: 'Connection mode' }), el('span', { class: 'v', text: m ? m[1] : String(B.netMode) })));
  }
  if (B.canSplit === true) {
    const on = (Array.isArray(B.apps) ? B.apps : []).filter((x) => x && x.on).length;
    rows.push(el('button', { class: 'item', 'data-k': 'split', onclick: () => openScreen('split') },
      el('span', { class: 'k', text: 'Split tunneling' }), el('span', { class: 'v', text: on + (on === 1 ? ' app' : ' apps') })));
  }
  return group('Protection', rows);
}
function renderMode() {
  const rows = MODES.map(([id, label]) => el('button', { class: 'item', role: 'radio', 'aria-checked': String(B.netMode === id),
    'data-k': 'mode:' + id, onclick: () => { B.netMode = id; noteLocalChange(); render(null, true); bridge.act('mode', { m: id }).catch(() => {}); } },
    el('span', { class: 'k', text: label }), el('span', { class: 'v', text: B.netMode === id ? '✓' : '' })));
  const extra = [];
  if (B.tunNote) extra.push(el('p', { class: 'note', text: B.tunNote }));
  if (B.admin === false) extra.push(el('button', { class: 'wide', 'data-k': 'elevate', onclick: () => bridge.act('elevate', {}).catch(() => {}) }, 'Restart as administrator'));
  if (B.ports && typeof B.ports === 'object') {
    extra.push(group('Local proxy ports', item('SOCKS', String(B.ports.socks ?? '—')), item('HTTP', String(B.ports.http ?? '—'))));
  }
  return el('div', { class: 'inner' }, backBar(), el('h1', { text: 'Connection mode' }),
    el('div', { class: 'group', role: 'radiogroup', 'aria-label': 'Connection mode' }, rows), extra);
}
function appSwitch(app) {
  return el('button', { class: 'switch', role: 'switch', 'aria-checked': String(!!app.on), 'data-k': 'app:' + app.id,
    'aria-label': String(app.name || app.id),
    onclick: () => bridge.act('app', { id: app.id, on: !app.on }).catch(() => {}) });
}
function renderSplit() {
  const apps = Array.isArray(B.apps) ? B.apps : [];
  const rows = apps.map((app) => el('div', { class: 'item' }, el('span', { class: 'k', text: String(app.name || app.id) }), appSwitch(app)));
  return el('div', { class: 'inner' }, backBar(), el('h1', { text: 'Split tunneling' }),
    el('p', { class: 'lead', text: 'Only the apps switched on use the VPN.' }),
    group('Apps', rows.length ? rows : el('div', { class: 'item', text: 'No apps yet' })),
    el('button', { class: 'wide', 'data-k': 'allon', onclick: () => bridge.act('appsAll', { on: true }).catch(() => {}) }, 'All apps on'),
    el('button', { class: 'wide', 'data-k': 'preset', onclick: () => bridge.act('preset', {}).catch(() => {}) }, 'Use the local apps preset'),
    el('button', { class: 'wide primary', 'data-k': 'addapp', onclick: () => openScreen('addapp') }, 'Add app'));
}
function renderAddApp() {
  const all = Array.isArray(B.installed) ? B.installed : [];
  const q = S.q.trim().toLowerCase();
  const shown = all.filter((x) => !q || String(x.name || x.id).toLowerCase().includes(q)).slice(0, 200);
  const search = el('input', { class: 'search', type: 'search', 'data-k': 'search', 'aria-label': 'Search apps', placeholder: 'Search' });
  search.value = S.q;
  search.addEventListener('input', () => { S.q = search.value; render(null, true); });
  return el('div', { class: 'inner' }, backBar(), el('h1', { text: 'Add app' }), search,
    group(null, shown.map((x) => el('button', { class: 'item', 'data-k': 'add:' + x.id,
      onclick: () => { bridge.act('app', { id: x.id, name: x.name, on: true }).catch(() => {}); pop(); } },
      el('span', { class: 'k', text: String(x.name || x.id) })))),
    B.platform === 'windows' ? el('button', { class: 'wide', 'data-k': 'wbrowse', onclick: () => bridge.act('wbrowse', {}).catch(() => {}) }, 'Browse…') : null);
}

