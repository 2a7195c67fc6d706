/* ---------- Details, usage, settings ---------- */

function renderDetails() {
  const r = active();
  const c = conn();
  const on = c === 'on';
  H.detailsAge = on && r ? el('span', { class: 'age', text: age() }) : null;
  const statusValue = on ? [el('span', { class: 'dot ok' }), 'Working'] : c === 'ing' ? 'Connecting' : c === 'gone' ? GONE
    : c === 're' ? 'Reconnecting' : c === 'offline' ? OFFLINE : c === 'blocked' ? BLOCKED : 'Not connected';
  // A route that stopped answering, or no network at all: its last figures
  // would describe a connection that is not there.
  const m = c === 're' || c === 'offline' ? null : r;
  const groups = [
    group(null, item('Status', statusValue), item('Connected for', H.detailsAge || '—')),
    group('Route', item('Location', r ? locName(r.c) : '—'), item('Route', r ? rname(r) : '—'),
          item('Protocol', r && r.p ? r.p : '—'), item('Server', r ? (r.srv || r.exit || '—') : '—')),
    group('Performance', item('Ping', m && has(m.ms) ? m.ms + ' ms' : '—'), item('Packet loss', m && has(m.loss) ? m.loss + '%' : '—'),
          item('Speed', m && has(m.mb) ? '~' + m.mb + ' Mbit/s' : '—')),
  ];
  if (B.session && typeof B.session === 'object') {
    groups.push(group('This session', item('Downloaded', gbs(B.session.down)), item('Uploaded', gbs(B.session.up))));
  }
  return el('div', { class: 'inner' }, backBar(),
    el('h1', { text: 'Connection details' }), el('p', { class: 'lead', text: 'Live values for this connection' }), groups,
    el('button', { class: 'wide primary', 'data-k': 'copydetails', onclick: copyDetails }, 'Copy details'),
    el('button', { class: 'wide', 'data-k': 'retestcur', 'aria-disabled': cannotAct(), onclick: retestCurrent }, 'Test this route again'),
    el('p', { class: 'note', text: 'Copy sends route, protocol, ping and loss in one text, ready to paste to support.' }));
}
function copyDetails() {
  const r = active();
  const dash = (v) => (has(v) ? v : '-');
  const lines = [
    'Quorrel ' + dash(B.ver) + ' · ' + dash(B.platform),
    'User: ' + (B.user || ''),
    'Route: ' + (r ? rname(r) : '-') + ' · ' + (r && r.p ? r.p : '-') + ' · ' + (r ? (r.srv || r.exit || '') : ''),
    'Ping: ' + dash(r && r.ms) + ' ms · Loss: ' + dash(r && r.loss) + '% · Speed: ' + dash(r && r.mb) + ' Mbit/s',
    'Status: ' + B.conn,
  ];
  copyText(lines.join('\n'), 'Connection details copied');
}
function retestCurrent() {
  if (goneRefuses()) return;
  const r = active();
  if (!r) return;
  toast('Testing…');
  bridge.act('retest', { id: r.id }).then(() => freshState(Date.now()).then(() => toast(retestResult(r.id))), () => {});
}

