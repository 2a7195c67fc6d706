/* ---------- Building elements ---------- */

// el('div', {class: 'x', text: '…', onclick: f}, child, …): data only ever
// goes into textContent or a plain attribute value that runs nothing.
function el(tag, attrs, ...kids) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const key of Object.keys(attrs)) {
      const v = attrs[key];
      if (v === undefined || v === null || v === false) continue;
      if (key === 'text') node.textContent = String(v);
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), v);
      else node.setAttribute(key, v === true ? '' : String(v));
    }
  }
  for (const kid of kids) add(node, kid);
  return node;
}
function add(node, kid) {
  if (kid === null || kid === undefined || kid === false) return;
  if (Array.isArray(kid)) { for (const k of kid) add(node, k); return; }
  node.appendChild(typeof kid === 'object' ? kid : document.createTextNode(String(kid)));
}

// Icons are constant drawings; nothing from the engine goes into them.
const ICONS = {
  mark: [['circle', { cx: 24, cy: 22, r: 13, fill: 'none', stroke: 'currentColor', 'stroke-width': 4.5 }],
         ['path', { d: 'M31 30l9 9', stroke: 'currentColor', 'stroke-width': 4.5, 'stroke-linecap': 'round' }],
         ['circle', { cx: 24, cy: 22, r: 4, fill: 'currentColor' }]],
  // A toothed wheel: rays around a ring read as a sun.
  gear: [['path', { d: 'M19.3 9.2L22 9.8L22 14.2L19.3 14.8L19.1 15.1L20.6 17.5L17.5 20.6L15.1 19.1L14.8 19.3L14.2 22L9.8 22L9.2 19.3L8.9 19.1L6.5 20.6L3.4 17.5L4.9 15.1L4.7 14.8L2 14.2L2 9.8L4.7 9.2L4.9 8.9L3.4 6.5L6.5 3.4L8.9 4.9L9.2 4.7L9.8 2L14.2 2L14.8 4.7L15.1 4.9L17.5 3.4L20.6 6.5L19.1 8.9Z', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linejoin': 'round' }],
         ['circle', { cx: 12, cy: 12, r: 3.2, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8 }]],
  // The connect control's: the power symbol, not the brand's mark, which
  // reads as a magnifier on a button.
  power: [['path', { d: 'M12 3.5v8M6.7 6.9a7.5 7.5 0 1 0 10.6 0', fill: 'none', stroke: 'currentColor', 'stroke-width': 2.4, 'stroke-linecap': 'round' }]],
  back: [['path', { d: 'M15 5l-7 7 7 7', fill: 'none', stroke: 'currentColor', 'stroke-width': 2.4, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }]],
  chev: [['path', { d: 'M9 5l7 7-7 7', fill: 'none', stroke: 'currentColor', 'stroke-width': 2.4, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }]],
  star: [['path', { d: 'M12 3.2l2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 17l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8z', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linejoin': 'round' }]],
  starOn: [['path', { d: 'M12 3.2l2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 17l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8z', fill: 'currentColor', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linejoin': 'round' }]],
  refresh: [['path', { d: 'M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5', fill: 'none', stroke: 'currentColor', 'stroke-width': 2.2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }]],
  bolt: [['path', { d: 'M13 2L4 14h7l-1 8 9-12h-7z', fill: 'currentColor' }]],
};
function icon(name, cls, viewBox) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', viewBox || (name === 'mark' ? '0 0 48 48' : '0 0 24 24'));
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (cls) svg.setAttribute('class', cls);
  for (const [tag, attrs] of ICONS[name]) {
    const part = document.createElementNS(ns, tag);
    for (const k of Object.keys(attrs)) part.setAttribute(k, String(attrs[k]));
    svg.appendChild(part);
  }
  return svg;
}
function ring(remainingPct) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 20 20');
  svg.setAttribute('aria-hidden', 'true');
  const len = 2 * Math.PI * 7.5;
  const bg = document.createElementNS(ns, 'circle');
  const fg = document.createElementNS(ns, 'circle');
  for (const c of [bg, fg]) {
    c.setAttribute('cx', '10'); c.setAttribute('cy', '10'); c.setAttribute('r', '7.5');
    c.setAttribute('fill', 'none'); c.setAttribute('stroke-width', '3');
  }
  bg.setAttribute('class', 'ring-bg');
  fg.setAttribute('class', 'ring-fg');
  fg.setAttribute('stroke-dasharray', (len * remainingPct / 100).toFixed(2) + ' ' + len.toFixed(2));
  fg.setAttribute('data-remaining', String(remainingPct));
  svg.append(bg, fg);
  return svg;
}
function spinner(label) {
  return el('span', { class: 'spin', role: label ? 'status' : null, 'aria-label': label || null, 'aria-hidden': label ? null : 'true' });
}

/* ---------- Toasts ---------- */

// The control the user pressed last, where it was and its key: a toast must
// not cover it, and a screen it opened gives it the focus back on Back.
// Taken as the press happens, since a render may replace the element.
let lastPress = null;
document.addEventListener('click', (e) => {
  const control = e.target instanceof Element ? e.target.closest('button, [role="button"], [role="tab"], [role="switch"]') : null;
  if (!control) return;
  lastPress = { rect: control.getBoundingClientRect(), key: control.getAttribute('data-k'), at: Date.now() };
}, true);

let toastTimer = null;
// The toast is a live region: what it shows is read out, once.
function toast(text, ms = TOAST_MS) {
  const t = document.getElementById('toast');
  t.textContent = String(text);
  t.classList.remove('top');
  const pressed = lastPress && Date.now() - lastPress.at < 4000 ? lastPress.rect : null;
  if (pressed) {
    // Where the toast would sit at the bottom, with a little room around it.
    const app = document.getElementById('app').getBoundingClientRect();
    const bottom = app.bottom - 28 + 8;
    const top = bottom - 8 - t.offsetHeight - 8;
    if (pressed.bottom > top && pressed.top < bottom) t.classList.add('top');
  }
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.classList.remove('show'); t.textContent = ''; }, ms);
}

// Says a change of the connection to screen readers, once; the hero itself
// is no live region, as its timer would be read out every second.
// Said words are taken away after a while, so a reader moving through the
// page later does not come upon old news.
let announceTimers = [];
function announce(text) {
  const box = document.getElementById('announce');
  for (const t of announceTimers) clearTimeout(t);
  // The same words again are still news (connected, lost, connected).
  box.textContent = '';
  announceTimers = [setTimeout(() => { box.textContent = text; }, 50), setTimeout(() => { box.textContent = ''; }, 5000)];
}


/* ---------- Questions ---------- */

// The question on screen, or null: its overlay, the screen it was asked on,
// and the control that asked it (by key, as a render may replace it).
let asking = null;

// Asks before an action the user cannot take back from here, inside the
// page: the browser's own confirm would halt the page (its polls too) and
// look foreign in an app without a window of its own. The safe answer has
// the focus, Tab goes between the two answers only, Escape is the safe
// answer, and the focus goes back to the control that asked. The question
// sits beside the view, not in it, so a new state that draws the screen
// again leaves it, and the focus in it, as they are; the view is inert
// meanwhile, for the pointer and for readers.
function ask(question, yesLabel, onYes) {
  closeAsk(false);
  const view = document.getElementById('view');
  const had = document.activeElement;
  const opener = { key: openerKey(), node: had && view.contains(had) ? had : null };
  const no = el('button', { class: 'btn quiet', 'data-k': 'ask-no', onclick: () => closeAsk(true) }, 'Cancel');
  const yes = el('button', { class: 'btn danger', 'data-k': 'ask-yes', onclick: () => { closeAsk(true); onYes(); } }, yesLabel);
  const box = el('div', { class: 'ask-box', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'ask-q' },
    el('p', { id: 'ask-q', text: question }), el('div', { class: 'acts' }, no, yes));
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); closeAsk(true); return; }
    if (e.key !== 'Tab') return;
    e.preventDefault();
    (document.activeElement === no ? yes : no).focus();
  });
  const overlay = el('div', { class: 'ask' }, box);
  // A press beside the question keeps the focus in it.
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) e.preventDefault(); });
  asking = { overlay, screen: screenName(), opener };
  view.inert = true;
  document.getElementById('app').appendChild(overlay);
  no.focus({ preventScroll: true });
}
// restore: give the focus back to the control that asked (the screen may
// have been drawn again since, so by its key first).
function closeAsk(restore) {
  if (!asking) return;
  const { overlay, opener } = asking;
  asking = null;
  overlay.remove();
  document.getElementById('view').inert = false;
  if (!restore) return;
  const again = opener.key ? document.querySelector('#view [data-k="' + CSS.escape(opener.key) + '"]') : null;
  const target = again || (opener.node && opener.node.isConnected ? opener.node : null);
  if (target) target.focus({ preventScroll: true });
}
