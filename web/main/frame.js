/* ---------- Screens and navigation ---------- */

// Until the first state says who is signed in, neither the sign-in form nor
// home would be true: a neutral screen shows instead.
function screenName() {
  if (S.quit) return 'quit';
  if (!S.ready) return 'boot';
  if (!B.loggedIn || !S.loggedIn) return 'login';
  return S.stack.length ? S.stack[S.stack.length - 1] : 'connect';
}
// The control that opened a screen: the focused one for a keyboard, else
// the one just pressed (a click does not focus a button in every browser).
function openerKey() {
  const a = document.activeElement;
  const view = document.getElementById('view');
  if (a && view.contains(a) && a.getAttribute('data-k')) return a.getAttribute('data-k');
  return lastPress && Date.now() - lastPress.at < 2000 ? lastPress.key : null;
}
function openScreen(name) {
  S.openers.push(openerKey());
  S.stack.push(name);
  render('slide', false, true);
}
function pop() {
  // Back while a question is open answers it the safe way.
  if (asking) { closeAsk(true); return true; }
  if (screenName() === 'login' || !S.stack.length) return false;
  S.stack.pop();
  const opener = S.openers.pop();
  render('fade', false, true, opener);
  return true;
}
function resetStack() {
  S.stack = [];
  S.openers = [];
}
window.qrBack = pop;

// Parts of the home screen that updates between renders touch.
let H = {};

// Replaces the whole view with the current screen. A re-render caused by new
// state (keep=true) holds the view's and the route list's scroll positions
// and gives focus back to the control that had it, by its data-k key. A
// screen the user opened or went back to (focusTop) takes the focus, so
// keyboard and reader users start at its top.
// focusKey: the control to focus after, when the screen has it (Back gives
// the focus to the control that opened the screen).
function render(anim, keep, focusTop, focusKey) {
  const view = document.getElementById('view');
  const routesBox = view.querySelector('.routes');
  const scroll = [view.scrollTop, routesBox ? routesBox.scrollTop : 0];
  const focused = document.activeElement && view.contains(document.activeElement) ? document.activeElement : null;
  const heldKey = focused ? focused.getAttribute('data-k') : null;
  const selection = focused && focused.tagName === 'INPUT' ? [focused.selectionStart, focused.selectionEnd] : null;
  const name = screenName();
  // A question belongs to the screen it was asked on: once another one
  // shows (signed out elsewhere, the agent quit), it has nothing left to
  // ask, and the focus it had goes to the new screen.
  const dropped = !!asking && asking.screen !== name;
  if (dropped) closeAsk(false);
  H = {};
  let screen = SCREENS[name]();
  screen.classList.add('screen');
  if (anim) screen.classList.add(anim);
  view.replaceChildren(screen);
  // The group opened for the current route stays open only when every
  // country still shows beside it; a list that must scroll for it is drawn
  // again with it closed.
  if (name === 'connect' && S.tryOpen !== null) {
    S.tryOpen = null;
    const box = view.querySelector('.routes');
    if (box && S.open !== null && box.scrollHeight > box.clientHeight + 1) {
      S.open = null;
      H = {};
      screen = SCREENS[name]();
      screen.classList.add('screen');
      if (anim) screen.classList.add(anim);
      view.replaceChildren(screen);
    }
  }
  if (keep) {
    view.scrollTop = scroll[0];
    const box = view.querySelector('.routes');
    if (box) box.scrollTop = scroll[1];
  } else {
    view.scrollTop = 0;
  }
  const byKey = (key) => (key ? view.querySelector('[data-k="' + CSS.escape(key) + '"]') : null);
  const wanted = byKey(focusKey);
  const again = keep ? byKey(heldKey) : null;
  if (wanted) {
    wanted.focus({ preventScroll: true });
  } else if (again) {
    again.focus({ preventScroll: true });
    if (selection && again.tagName === 'INPUT') {
      try { again.setSelectionRange(selection[0], selection[1]); } catch (e) { /* not a text input */ }
    }
  } else if (focusTop || focused || dropped) {
    // A keyboard or reader user whose control went away lands on the
    // screen's main control, never on the page body.
    const first = screen.querySelector('[data-autofocus]') || screen.querySelector('button, input, [tabindex]');
    if (first) first.focus({ preventScroll: true });
  }
  markStatus();
}
function focusOn(key) {
  const target = document.querySelector('#view [data-k="' + CSS.escape(key) + '"]');
  if (target) target.focus({ preventScroll: true });
}

function backBar() {
  return [
    el('button', { class: 'back', 'data-k': 'back', onclick: pop }, icon('back'), 'Back'),
    statusLine(),
  ];
}
function statusLine() {
  const r = active();
  const c = conn();
  let dot = 'off';
  let text = 'Not connected';
  if (c === 'gone') text = GONE;
  else if (c === 'on') { dot = 'on'; text = 'Connected · ' + (r ? locName(r.c) : '—'); }
  else if (c === 'ing') { dot = 'ing'; text = 'Connecting…'; }
  else if (c === 're') { dot = 'ing'; text = RECONNECTING; }
  else if (c === 'offline') { dot = 'fail'; text = OFFLINE; }
  else if (c === 'blocked') { dot = 'fail'; text = BLOCKED + ' · Nothing goes out'; }
  else if (hasFail() && failKind() === 'lost') { dot = 'fail'; text = 'Connection lost · Not protected'; }
  return el('div', { class: 'status' }, el('span', { class: 'dot ' + dot }), el('span', { text }));
}
function item(key, value, attrs) {
  return el('div', Object.assign({ class: 'item' }, attrs || {}), el('span', { class: 'k', text: key }),
            el('span', { class: 'v' }, value));
}
function group(title, ...items) {
  return el('section', { class: 'group', 'aria-label': title || null }, title ? el('h2', { text: title }) : null, items);
}

