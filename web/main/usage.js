function renderUsage() {
  const a = B.acct || {};
  const used = Number(a.used) || 0;
  const hasExp = has(a.expires);
  const left = hasExp ? Number(a.expires) * 1000 - Date.now() : null;
  const problem = planProblem();
  // One line says how the plan stands, the same words home uses; the one
  // figure of time left is here, the exact moment in the rows below.
  let plan;
  if (problem) plan = PLAN[problem][0];
  else if (!hasExp) plan = 'Your plan has no expiry date';
  else plan = 'Your plan ends in ' + timeLeft(left);
  const parts = [backBar(), el('h1', { text: 'Usage' }), el('p', { class: 'lead' + (problem ? ' plan-ended' : ''), text: plan })];
  if (problem) {
    parts.push(el('div', { class: 'plan-next' }, el('p', { text: PLAN[problem][1] }), planRefreshButton('btn')));
  }
  parts.push(el('div', { class: 'big' }, el('span', { text: oneDecimalGB(used) }), el('small', { text: 'GB used this plan period' })));
  if (has(a.quota)) {
    const quota = Number(a.quota) || 0;
    const share = quota > 0 ? Math.min(1, used / quota) : 1;
    // Data an ended plan still had can't be used: not "left".
    const rest = gbs(Math.max(0, quota - used)) + (problem === 'expired' ? ' unused' : ' left');
    parts.push(el('div', { class: 'bar', role: 'img', 'aria-label': Math.round(share * 100) + '% used' },
                  el('span', { style: 'width:' + (share * 100).toFixed(1) + '%' })),
               el('div', { class: 'barl' }, el('span', { text: rest }), el('span', { text: 'of ' + gbs(quota) })));
  } else {
    parts.push(el('p', { class: 'lead', text: 'Unlimited data' }));
  }
  const chart = usageChart(lastDays(a.daily, Date.now()));
  if (chart) parts.push(chart);
  const ended = hasExp && left <= 0;
  parts.push(group(null, item('Plan', has(a.quota) ? gbs(a.quota) : 'Unlimited'),
                   item(ended ? 'Expired' : 'Expires', hasExp ? shownDateTime(a.expires) : 'Never')),
    el('p', { class: 'note', text: 'Usage on all your devices, updated about every minute. The Telegram bot also warns you at 10 GB and 1 GB left.' }));
  return el('div', { class: 'inner' }, parts);
}
// The time a plan has left as one figure: whole days while two or more
// are left, then hours, so it never reads longer than it is.
function timeLeft(ms) {
  const hours = Math.floor(ms / 3600000);
  if (hours >= 48) return Math.floor(hours / 24) + ' days';
  if (hours >= 1) return hours + (hours === 1 ? ' hour' : ' hours');
  return 'less than an hour';
}
// Moments as the user reads them: in their own language's form and their
// own time zone, where the day can differ from the service's.
function shownDate(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}
function shownDateTime(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/* ---------- Daily usage chart ---------- */

const DAY_MS = 86400000;
const CHART_DAYS = 30;
// The account's "daily" list as the 30 days up to today: the service names
// each day by its UTC date ("date", "YYYY-MM-DD") with the bytes of that day
// ("bytes"). Entries it cannot read are left out; a day without an entry
// has no figure (null), which is not the same as nothing used.
function lastDays(daily, now) {
  const figures = new Map();
  for (const d of Array.isArray(daily) ? daily : []) {
    if (!d || typeof d !== 'object') continue;
    const date = typeof d.date === 'string' ? d.date : typeof d.day === 'string' ? d.day : '';
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) continue;
    const value = [d.bytes, d.used_bytes, d.used].find((v) => typeof v === 'number' && Number.isFinite(v) && v >= 0);
    if (value === undefined) continue;
    figures.set(date, value);
  }
  const today = Math.floor(now / DAY_MS) * DAY_MS;
  const days = [];
  for (let i = CHART_DAYS - 1; i >= 0; i--) {
    const t = today - i * DAY_MS;
    const key = new Date(t).toISOString().slice(0, 10);
    days.push({ key, t, v: figures.has(key) ? figures.get(key) : null, today: i === 0 });
  }
  return days;
}
// A day's amount: whole megabytes below a gigabyte, else gigabytes.
function amount(bytes) {
  return bytes < GB ? Math.round(bytes / 1048576) + ' MB' : gbs(bytes);
}
// A day of the chart in the user's language. The service counts each day
// from midnight UTC, so its UTC date names it: in the user's own zone the
// start of the day may fall on the day before.
function dayName(t) {
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric', timeZone: 'UTC' });
}

// Bars of the days with a figure, scaled to the busiest day; drawn in a box
// of 30 slots that stretches to the column's width. Each bar is named for
// readers; the pointer, or the arrow keys on the focused chart, show a
// day's value above it.
function usageChart(days) {
  const known = days.filter((d) => d.v !== null);
  if (!known.length) return null;
  const total = known.reduce((sum, d) => sum + d.v, 0);
  const peak = Math.max(...known.map((d) => d.v));
  const ns = 'http://www.w3.org/2000/svg';
  const W = CHART_DAYS * 10;
  const H = 120;
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('focusable', 'false');
  const bars = [];
  days.forEach((d, i) => {
    const rect = document.createElementNS(ns, 'rect');
    const h = d.v === null ? 2 : Math.max(2, (d.v / (peak || 1)) * (H - 4));
    rect.setAttribute('x', String(i * 10 + 1.5));
    rect.setAttribute('width', '7');
    rect.setAttribute('y', String(H - h));
    rect.setAttribute('height', String(h));
    if (d.v === null) {
      rect.setAttribute('class', 'bar-none');
      rect.setAttribute('aria-hidden', 'true');
    } else {
      const label = dayName(d.t) + ': ' + amount(d.v);
      rect.setAttribute('class', 'bar-day' + (d.today ? ' today' : ''));
      rect.setAttribute('role', 'img');
      rect.setAttribute('aria-label', label);
      rect.setAttribute('id', 'day-' + d.key);
      rect.setAttribute('data-day', d.key);
      const title = document.createElementNS(ns, 'title');
      title.textContent = label;
      rect.appendChild(title);
      bars.push({ rect, d, i, label });
    }
    svg.appendChild(rect);
  });
  const tip = el('div', { class: 'tip', hidden: true, 'aria-hidden': 'true' });
  const boxEl = el('div', { class: 'chart-box', tabindex: '0', role: 'group', 'data-k': 'chart',
    'aria-label': 'Daily usage, ' + dayName(days[0].t) + ' to ' + dayName(days[days.length - 1].t) + '. Arrow keys go from day to day.' });
  boxEl.append(svg, tip);
  let shown = null;
  const show = (bar) => {
    if (shown) shown.rect.classList.remove('hot');
    shown = bar;
    if (!bar) { tip.hidden = true; boxEl.removeAttribute('aria-activedescendant'); return; }
    bar.rect.classList.add('hot');
    tip.textContent = bar.label;
    tip.hidden = false;
    // Over its bar, or beside a bar too tall for that, inside the chart's box.
    const width = boxEl.clientWidth;
    const slot = width / CHART_DAYS;
    const middle = (bar.i + 0.5) * slot;
    const barTop = boxEl.clientHeight * (Number(bar.rect.getAttribute('y')) / H);
    let left = middle - tip.offsetWidth / 2;
    let top = barTop - tip.offsetHeight - 6;
    if (top < 0) {
      top = 0;
      left = middle < width / 2 ? middle + slot : middle - slot - tip.offsetWidth;
    }
    tip.style.left = Math.max(0, Math.min(width - tip.offsetWidth, left)) + 'px';
    tip.style.top = top + 'px';
    boxEl.setAttribute('aria-activedescendant', bar.rect.id);
  };
  // The pointer picks the bar of the slot under it, or the nearest bar.
  boxEl.addEventListener('pointermove', (e) => {
    const box = boxEl.getBoundingClientRect();
    const slot = Math.max(0, Math.min(CHART_DAYS - 1, Math.floor((e.clientX - box.left) / box.width * CHART_DAYS)));
    let near = null;
    for (const b of bars) if (!near || Math.abs(b.i - slot) < Math.abs(near.i - slot)) near = b;
    if (near !== shown) show(near);
  });
  boxEl.addEventListener('pointerleave', () => { if (document.activeElement !== boxEl) show(null); });
  boxEl.addEventListener('focus', () => { if (!shown) show(bars[bars.length - 1]); });
  boxEl.addEventListener('blur', () => show(null));
  boxEl.addEventListener('keydown', (e) => {
    const at = shown ? bars.indexOf(shown) : bars.length - 1;
    let next = null;
    if (e.key === 'ArrowLeft') next = Math.max(0, at - 1);
    else if (e.key === 'ArrowRight') next = Math.min(bars.length - 1, at + 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = bars.length - 1;
    if (next === null) return;
    e.preventDefault();
    show(bars[next]);
  });
  return el('section', { class: 'chart', 'aria-labelledby': 'chart-title' },
    el('h2', { id: 'chart-title', text: 'Last 30 days' }),
    el('div', { class: 'total' }, el('span', { text: amount(total) }), el('small', { text: 'used in the last 30 days (all devices)' })),
    boxEl,
    el('div', { class: 'axis', 'aria-hidden': 'true' }, el('span', { text: dayName(days[0].t) }),
      el('span', { text: 'Peak ' + amount(peak) }), el('span', { text: 'Today' })));
}

