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
  gear: [['circle', { cx: 12, cy: 12, r: 3.2, fill: 'none', stroke: 'currentColor', 'stroke-width': 2 }],
         ['path', { d: 'M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round' }]],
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

