function renderSettings() {
  const a = B.acct || {};
  const user = B.user ? String(B.user) : '';
  let line = has(a.quota) ? oneDecimalGB(a.used) + ' of ' + gbs(a.quota) : oneDecimalGB(a.used) + ' GB used';
  if (!has(a.expires)) line += ' · No expiry';
  else line += (planProblem() === 'expired' ? ' · Expired ' : ' · Expires ') + shownDate(a.expires);
  const parts = [backBar(), el('h1', { text: 'Settings' }),
    el('button', { class: 'acct', 'data-k': 'account', onclick: () => openScreen('usage') },
      el('span', { class: 'avatar', 'aria-hidden': 'true', text: user ? user.charAt(0).toUpperCase() : '?' }),
      el('span', null, el('div', { class: 'name', text: user }), el('div', { class: 'sub', text: line }))),
    group('Connect automatically', el('div', { class: 'item' }, el('span', { class: 'k', text: 'When Quorrel starts' }),
      settingSwitch('autoconnect', 'Connect when Quorrel starts')))];
  if (B.netMode || B.canSplit === true || hasSetting('blockOnLoss')) parts.push(protectionGroup());
  const app = [];
  if (hasSetting('notifications')) {
    app.push(switchRow('notifications', 'Notifications',
      'Tells you when the connection drops or comes back, your plan is ending or an update is ready, with this page closed too.'));
  }
  if (hasSetting('openAtLogin')) {
    app.push(switchRow('openAtLogin', 'Open at login', 'Starts Quorrel in the background when you log in, without opening this page.'));
  }
  if (app.length) parts.push(group('App', app));
  parts.push(group(null,
    el('button', { class: 'item', 'data-k': 'diag', onclick: copyDiagnostics }, el('span', { class: 'k', text: 'Copy diagnostics' })),
    el('button', { class: 'item danger', 'data-k': 'logout', 'aria-disabled': cannotAct(), onclick: logOut }, el('span', { class: 'k', text: 'Log out' })),
    // A host app ends the agent its own way; only a page in a browser quits it.
    bridge.quit ? el('button', { class: 'item', 'data-k': 'quit', 'aria-disabled': cannotAct(), onclick: quitAgent },
      el('span', { class: 'k', text: 'Quit Quorrel' })) : null),
    el('p', { class: 'foot', text: 'Quorrel ' + (has(B.ver) ? B.ver : '') }));
  return el('div', { class: 'inner' }, parts);
}
// A setting the agent keeps shows only when the agent names it: a switch
// it does not know would change nothing.
function hasSetting(key) { return !!B.settings && typeof B.settings[key] === 'boolean'; }
// A setting's row: its name, one line saying what it does, its switch.
function switchRow(key, label, line) {
  const id = key + '-d';
  return el('div', { class: 'item' },
    el('span', { class: 'k' }, el('span', { text: label }), el('span', { class: 'd', id, text: line })),
    settingSwitch(key, label, id));
}
// A switch for one of the agent's settings: it flips at once, and the next
// state has the last word. A refusal is said, and the switch goes back to
// the value the agent kept.
function settingSwitch(key, label, describedBy) {
  const sw = el('button', { class: 'switch', role: 'switch', 'data-k': key, 'aria-checked': String(!!B.settings && B.settings[key] === true),
    'aria-label': label, 'aria-describedby': describedBy || null, 'aria-disabled': cannotAct(),
    onclick: () => {
      if (goneRefuses()) return;
      const next = !(B.settings && B.settings[key] === true);
      B.settings = Object.assign({}, B.settings, { [key]: next });
      noteLocalChange();
      sw.setAttribute('aria-checked', String(next));
      bridge.act('setting', { k: key, v: next }).then((a) => {
        if (!a || !a.error) return;
        toast(a.error);
        // A later flip has its own answer coming.
        if (!B.settings || B.settings[key] !== next) return;
        B.settings = Object.assign({}, B.settings, { [key]: !next });
        noteLocalChange();
        for (const s of document.querySelectorAll('.switch[data-k="' + key + '"]')) s.setAttribute('aria-checked', String(!next));
      }, () => {});
    } });
  return sw;
}
function copyDiagnostics() {
  const log = Array.isArray(B.log) ? B.log : [];
  copyText('Quorrel ' + (B.ver || '') + ' · ' + (B.platform || '') + ' · ' + (B.user || '') + '\n' + log.join('\n'),
           'Diagnostics copied');
}
function logOut() {
  if (goneRefuses()) return;
  ask('Log out of Quorrel?', 'Log out', () => {
    if (goneRefuses()) return;
    bridge.act('logout', {}).catch(() => {});
    resetStack();
  });
}
// The agent ends about a third of a second after it answers; the page then
// says so in place of screens that could no longer act.
function quitAgent() {
  if (goneRefuses()) return;
  ask(QUIT_ASK, 'Quit', quitNow);
}
function quitNow() {
  if (goneRefuses()) return;
  bridge.quit().then(() => {
    S.quit = true;
    S.quitGone = false;
    resetStack();
    render('fade', false, true);
  }, () => toast(NOT_RESPONDING));
}
function renderQuit() {
  return el('div', { class: 'boot' }, el('div', { class: 'tile' }, icon('mark')), el('h1', { text: 'Quorrel' }),
    el('p', { tabindex: '-1', 'data-autofocus': true, text: QUIT_DONE }));
}
function renderBoot() {
  // The agent gone before it ever answered: say so, not spin for ever.
  const body = S.gone
    ? [el('h1', { text: GONE }), el('p', { text: 'Start Quorrel again. This page comes back by itself.' })]
    : [spinner('Loading')];
  return el('div', { class: 'boot' }, el('div', { class: 'tile' }, icon('mark')), body);
}

function copyText(text, message) {
  const done = () => toast(message);
  if (bridge.kind === 'android') { bridge.act('copy', { text }).then(done, done); return; }
  const fallback = () => {
    // Selecting the text moves the focus; it goes back to the control after.
    const had = document.activeElement;
    const area = el('textarea', { class: 'sr', 'aria-hidden': 'true', tabindex: '-1' });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
    area.remove();
    if (had && had !== document.body && had.isConnected) had.focus({ preventScroll: true });
    done();
  };
  if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).then(done, fallback);
  else fallback();
}

