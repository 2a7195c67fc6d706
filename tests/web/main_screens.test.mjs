// The details, usage and settings screens: their figures, what a retest
// found, the daily usage chart, the two copy buttons (read back from the
// clipboard), the switches of the agent's settings and what a refused one
// does, the look of controls that refuse while the agent is gone, the
// questions before Log out and Quit, quitting the agent, the status line,
// the footer and the way back.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { SIZES, assertAction, expectToast, forgiveDroppedRequests, mainPageSuite, waitForAction } from './support/main_page.mjs';
import { GB, connected, dailyEntry, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

// "key = value" for every row of the screen's groups.
const items = (page) => page.locator('.group .item').evaluateAll((rows) =>
  rows.map((r) => `${r.querySelector('.k')?.textContent ?? ''} = ${r.querySelector('.v')?.textContent ?? ''}`));

async function openScreen(page, button) {
  await page.getByRole('button', { name: button }).click();
  await page.getByRole('button', { name: 'Back' }).waitFor();
}

describe('details', () => {
  test('shows the live connection, copies it and retests the route', async () => {
    const { engine } = ctx;
    engine.onAction('retest', { held: true });
    const page = await ctx.open(connected({ since: Date.now() - 3_723_000 }));
    await openScreen(page, 'Connection details');
    assert.equal(await page.locator('.status').textContent(), 'Connected · Germany');
    const rows = await items(page);
    assert.equal(rows[0], 'Status = Working');
    assert.match(rows[1], /^Connected for = 01:02:[0-5]\d$/);
    assert.deepEqual(rows.slice(2), [
      'Location = Germany', 'Route = Relay North → Frankfurt', 'Protocol = Shadowsocks', 'Server = Frankfurt',
      'Ping = 48 ms', 'Packet loss = 0%', 'Speed = ~86.4 Mbit/s',
    ]);
    assert.equal(await page.getByText('This session').count(), 0);

    await page.getByRole('button', { name: 'Copy details' }).click();
    await expectToast(page, 'Connection details copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), [
      'Quorrel 2.0 (4) · mac',
      'User: demo',
      'Route: Relay North → Frankfurt · Shadowsocks · Frankfurt',
      'Ping: 48 ms · Loss: 0% · Speed: 86.4 Mbit/s',
      'Status: on',
    ].join('\n'));

    await page.getByRole('button', { name: 'Test this route again' }).click();
    await expectToast(page, 'Testing…');
    assertAction(await waitForAction(engine, 'retest'), 'retest', { id: 'Relay North|Frankfurt|ss' });
    engine.release('retest');
    await expectToast(page, 'Route works · 48 ms');
  });

  // What "Test this route again" says, from the state after the answer.
  const results = [
    { name: 'a new time', after: { st: 'ok', ms: 42 }, toast: 'Route works · 42 ms' },
    { name: 'no answer', after: { st: 'na' }, toast: 'Route did not answer' },
  ];
  for (const r of results) {
    test(`a retest from the details says what it found: ${r.name}`, async () => {
      const { engine } = ctx;
      engine.onAction('retest', { answer: () => {
        engine.setState(connected({ routes: connected().routes.map((x) => (x.id === 'Relay North|Frankfurt|ss' ? { ...x, ...r.after } : x)) }));
        return {};
      } });
      const page = await ctx.open(connected());
      await openScreen(page, 'Connection details');
      await page.getByRole('button', { name: 'Test this route again' }).click();
      await expectToast(page, r.toast);
    });
  }

  test('a route without measures copies dashes; a dropped connection reads "Not connected"', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected({ active: 'Relay South|Frankfurt|trojan' }));
    await openScreen(page, 'Connection details');
    assert.deepEqual((await items(page)).slice(6), ['Ping = —', 'Packet loss = —', 'Speed = —']);
    await page.getByRole('button', { name: 'Copy details' }).click();
    await expectToast(page, 'Connection details copied');
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    assert.equal(copied[3], 'Ping: - ms · Loss: -% · Speed: - Mbit/s');
    engine.setState(signedIn({ sel: { t: 'route', id: 'Relay South|Frankfurt|trojan' } }));
    await page.locator('.status', { hasText: 'Not connected' }).waitFor();
    assert.deepEqual((await items(page)).slice(0, 2), ['Status = Not connected', 'Connected for = —']);
  });
});

describe('usage', () => {
  const now = () => Math.floor(Date.now() / 1000);
  // The moment in the user's own form (here en-US in UTC): month, day,
  // year and time.
  const moment = /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2} [AP]M$/;
  const NEXT = {
    expired: 'Renew your plan with the service (the Telegram bot), then click Refresh.',
    used: 'Top up or renew your plan with the service (the Telegram bot), then click Refresh.',
  };
  // One figure of time left, never longer than what is left; each total
  // says what it counts.
  const cases = [
    { name: 'ten days left', acct: () => ({ used: 20 * GB, quota: 100 * GB, expires: now() + 10 * 86400 + 60 }),
      plan: 'Your plan ends in 10 days', figure: '20.0', left: ['80.0 GB left', 'of 100 GB'], width: '20%',
      rows: ['Plan = 100 GB', ['Expires', moment]] },
    { name: 'a day and a half left', acct: () => ({ used: 20 * GB, quota: 100 * GB, expires: now() + 129_600 + 60 }),
      plan: 'Your plan ends in 36 hours', figure: '20.0', left: ['80.0 GB left', 'of 100 GB'], width: '20%',
      rows: ['Plan = 100 GB', ['Expires', moment]] },
    { name: 'one hour left', acct: () => ({ used: 1.25 * GB, quota: 150 * GB, expires: now() + 3600 + 60 }),
      plan: 'Your plan ends in 1 hour', figure: '1.3', left: ['149 GB left', 'of 150 GB'],
      rows: ['Plan = 150 GB', ['Expires', moment]] },
    { name: 'minutes left', acct: () => ({ used: GB, expires: now() + 600 }),
      plan: 'Your plan ends in less than an hour', figure: '1.0', unlimited: true, rows: ['Plan = Unlimited', ['Expires', moment]] },
    { name: 'expired, over quota', acct: () => ({ used: 120 * GB, quota: 100 * GB, expires: 1767225600 }),
      plan: 'Your plan has expired', next: NEXT.expired, figure: '120.0', left: ['0.0 GB unused', 'of 100 GB'], width: '100%',
      rows: ['Plan = 100 GB', 'Expired = Jan 1, 2026, 12:00 AM'] },
    { name: 'expired with data it had left', acct: () => ({ used: 20 * GB, quota: 100 * GB, expires: now() - 60 }),
      plan: 'Your plan has expired', next: NEXT.expired, figure: '20.0', left: ['80.0 GB unused', 'of 100 GB'],
      rows: ['Plan = 100 GB', ['Expired', moment]] },
    { name: 'allowance used up before its date', acct: () => ({ used: 100 * GB, quota: 100 * GB, expires: now() + 10 * 86400 }),
      plan: 'Your data allowance is used up', next: NEXT.used, figure: '100.0', left: ['0.0 GB left', 'of 100 GB'], width: '100%',
      rows: ['Plan = 100 GB', ['Expires', moment]] },
    { name: 'no quota and no expiry', acct: () => ({ used: 5.55 * GB }),
      plan: 'Your plan has no expiry date', figure: '5.5', unlimited: true, rows: ['Plan = Unlimited', 'Expires = Never'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await ctx.open(signedIn({ acct: c.acct() }));
      await page.locator('.pill').click();
      await page.getByRole('heading', { name: 'Usage' }).waitFor();
      assert.equal(await page.locator('.inner .lead').first().textContent(), c.plan);
      assert.equal(await page.locator('.plan-next p').count(), c.next ? 1 : 0);
      if (c.next) {
        assert.equal(await page.locator('.plan-next p').textContent(), c.next);
        assert.equal(await page.locator('.plan-next').getByRole('button', { name: 'Refresh' }).count(), 1);
      }
      assert.equal(await page.locator('.big').textContent(), c.figure + 'GB used this plan period');
      if (c.left) assert.deepEqual(await page.locator('.barl span').allTextContents(), c.left);
      if (c.width) assert.equal(await page.locator('.bar > span').evaluate((e) => e.style.width), c.width);
      assert.equal(await page.getByText('Unlimited data').count(), c.unlimited ? 1 : 0);
      assert.equal(await page.locator('.bar').count(), c.unlimited ? 0 : 1);
      const rows = (await items(page)).map((r) => r.replace(/\s/g, ' '));
      assert.equal(rows.length, c.rows.length, rows.join(' | '));
      c.rows.forEach((want, i) => {
        if (typeof want === 'string') assert.equal(rows[i], want);
        else assert.match(rows[i], new RegExp('^' + want[0] + ' = ' + want[1].source.slice(1)));
      });
      assert.equal(await page.getByText(/Time left/).count(), 0, 'one figure of time left');
      assert.equal(await page.locator('.note').textContent(),
        'Usage on all your devices, updated about every minute. The Telegram bot also warns you at 10 GB and 1 GB left.');
    });
  }

  test('Refresh on an ended plan asks the agent to read the account again; a renewal shows', async () => {
    const { engine } = ctx;
    engine.onAction('refresh', { answer: () => { engine.setState(signedIn({ acct: { used: 0, quota: 100 * GB, expires: 1767225600 }, refreshing: true })); return {}; } });
    const page = await ctx.open(signedIn({ acct: { used: 20 * GB, quota: 100 * GB, expires: 1767225600 } }));
    await page.locator('.pill').click();
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
    const refresh = page.locator('.plan-next button');
    await refresh.focus();
    await page.keyboard.press('Enter');
    assertAction(await waitForAction(engine, 'refresh'), 'refresh', {});
    await page.locator('.plan-next button', { hasText: 'Refreshing…' }).waitFor();
    assert.equal(await refresh.getAttribute('aria-disabled'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'plan-refresh');
    // A second press while it runs sends nothing more.
    await page.keyboard.press('Enter');
    await settle(500);
    assert.equal(engine.requestsTo('/v2/refresh').length, 1);
    // The agent read the renewed account.
    engine.setState(signedIn({ acct: { used: 0, quota: 100 * GB, expires: Math.floor(Date.now() / 1000) + 30 * 86400 + 60 } }));
    await page.locator('.inner .lead', { hasText: 'Your plan ends in 30 days' }).waitFor();
    assert.equal(await page.locator('.plan-next').count(), 0);
  });

  // The user's own language and time zone, on both screens that show the
  // plan's end: 02:00 UTC on the 1st of January is still New Year's Eve in
  // New York, and in the morning in Tehran.
  const zones = [
    { locale: 'en-US', timezoneId: 'America/New_York', usage: 'Expires = Dec 31, 2026, 9:00 PM', settings: 'Expires Dec 31, 2026' },
    { locale: 'en-GB', timezoneId: 'Asia/Tehran', usage: 'Expires = 1 Jan 2027, 05:30', settings: 'Expires 1 Jan 2027' },
  ];
  for (const z of zones) {
    test(`the plan's end in ${z.locale}, ${z.timezoneId}`, async () => {
      const { engine, browser } = ctx;
      engine.setState(signedIn({ acct: { used: 20 * GB, quota: 100 * GB, expires: 1798768800 } }));
      const context = await browser.browser.newContext({ viewport: { width: 420, height: 860 }, locale: z.locale, timezoneId: z.timezoneId });
      const page = await context.newPage();
      page.problems = [];
      page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
      page.on('close', () => { context.close().catch(() => {}); });
      ctx.page = page;
      await page.goto(engine.url);
      await page.getByRole('button', { name: 'Settings' }).click();
      const line = (await page.locator('.acct .sub').textContent()).replace(/\s/g, ' ');
      assert.equal(line, '20.0 of 100 GB · ' + z.settings);
      await page.locator('.acct').click();
      await page.getByRole('heading', { name: 'Usage' }).waitFor();
      assert.equal((await items(page)).map((r) => r.replace(/\s/g, ' '))[1], z.usage);
    });
  }
});

// An ended plan or a used-up allowance is one state wherever the account
// shows, each place with the way out; a renewal takes it away everywhere.
describe('a plan that cannot connect', () => {
  const plans = [
    { name: 'past its date', acct: { used: 20 * GB, quota: 100 * GB, expires: 1767225600 }, pill: 'Plan expired',
      head: 'Your plan has expired', next: 'Renew your plan with the service (the Telegram bot), then click Refresh.',
      settings: '20.0 of 100 GB · Expired Jan 1, 2026' },
    { name: 'allowance used up', acct: { used: 100 * GB, quota: 100 * GB, expires: 1893456000 }, pill: 'No data left',
      head: 'Your data allowance is used up', next: 'Top up or renew your plan with the service (the Telegram bot), then click Refresh.',
      settings: '100.0 of 100 GB · Expires Jan 1, 2030' },
  ];
  for (const p of plans) {
    test(`${p.name}: pill, notice, route list, settings and usage agree`, async () => {
      const { engine } = ctx;
      engine.onAction('refresh', { answer: {} });
      const page = await ctx.open(signedIn({ acct: p.acct, routes: [] }));
      const pill = page.locator('.pill');
      assert.equal(await pill.locator('span').textContent(), p.pill);
      assert.equal(await pill.getAttribute('aria-label'), 'Usage, ' + p.pill);
      assert.equal(await pill.getAttribute('class'), 'pill warn');
      assert.equal(Number(await pill.locator('.ring-fg').getAttribute('data-remaining')), 0);
      const notice = page.getByRole('group', { name: p.head + '.' });
      assert.equal(await notice.locator('.words').textContent(), p.head + '. ' + p.next);
      assert.equal(await page.locator('.routes .empty').textContent(), 'Routes come back when your plan is renewed.');
      await notice.getByRole('button', { name: 'Refresh' }).click();
      assertAction(await waitForAction(engine, 'refresh'), 'refresh', {});
      // A refused connect says the same on the hero, and the notice steps back.
      engine.setState(signedIn({ acct: p.acct, routes: [], fail: '', failMsg: p.head }));
      await page.locator('.hero', { hasText: p.next }).waitFor();
      assert.equal(await page.locator('[data-k="plan"]').count(), 0);
      await page.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await page.locator('.acct .sub').textContent(), p.settings);
      await page.locator('.acct').click();
      assert.equal(await page.locator('.inner .lead').first().textContent(), p.head);
      assert.equal(await page.locator('.plan-next p').textContent(), p.next);
    });
  }

  test('a plan that runs out while home shows turns pill and empty list at once; a renewal turns them back', async () => {
    const { engine } = ctx;
    const soon = Math.floor(Date.now() / 1000) + 2;
    const page = await ctx.open(signedIn({ acct: { used: 20 * GB, quota: 100 * GB, expires: soon }, routes: [] }));
    assert.equal(await page.locator('.pill span').textContent(), '80.0 GB left');
    await page.getByRole('button', { name: 'Usage, 80.0 GB left' }).focus();
    // The same state keeps coming: the date passing is enough.
    await page.locator('.pill', { hasText: 'Plan expired' }).waitFor({ timeout: 15_000 });
    await page.locator('.routes .empty', { hasText: 'Routes come back when your plan is renewed.' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'pill', 'the focus stays on the pill');
    engine.setState(signedIn({ acct: { used: 0, quota: 100 * GB, expires: soon + 30 * 86400 }, routes: [] }));
    await page.locator('.pill', { hasText: '100 GB left' }).waitFor();
    assert.equal(await page.locator('[data-k="plan"]').count(), 0);
    assert.notEqual(await page.locator('.routes .empty').textContent(), 'Routes come back when your plan is renewed.');
  });
});

describe('daily usage chart', () => {
  // Seven days with figures inside the last 30, one day of nothing used, one
  // older day and two entries the page cannot read.
  const daily = () => [
    dailyEntry(0, 2 * GB), dailyEntry(1, 0.5 * GB), dailyEntry(3, 0), dailyEntry(5, 1 * GB),
    dailyEntry(29, 0.25 * GB), dailyEntry(30, 9 * GB), { date: 'yesterday', bytes: GB }, { date: dailyEntry(2, 0).date, bytes: '1' },
  ];
  const openUsage = async (acct, viewport) => {
    const page = await ctx.open(signedIn({ acct }), { viewport });
    await page.locator('.pill').click();
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
    // The screen slides in: the chart is where it stays only after that.
    await page.locator('.screen').evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)));
    return page;
  };
  const day = (ago) => new Date(Math.floor(Date.now() / 86400000) * 86400000 - ago * 86400000)
    .toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });

  test('bars of the last 30 days, each named with its day and value, the period\'s total and the busiest day', async () => {
    const page = await openUsage({ used: 20 * GB, quota: 100 * GB, daily: daily() });
    assert.equal(await page.locator('.chart h2').textContent(), 'Last 30 days');
    assert.equal(await page.locator('.chart .total').textContent(), '3.8 GBused in the last 30 days (all devices)');
    const bars = await page.locator('.chart rect[role="img"]').evaluateAll((rs) => rs.map((r) => [r.getAttribute('aria-label'), Number(r.getAttribute('height'))]));
    assert.deepEqual(bars.map((b) => b[0]), [`${day(29)}: 256 MB`, `${day(5)}: 1.0 GB`, `${day(3)}: 0 MB`, `${day(1)}: 512 MB`, `${day(0)}: 2.0 GB`]);
    // Heights follow the values, the busiest day the full height.
    const h = bars.map((b) => b[1]);
    assert.ok(h[4] > h[1] && h[1] > h[3] && h[3] > h[0] && h[0] > h[2], h.join(', '));
    assert.ok(Math.abs(h[1] / h[4] - 0.5) < 0.01, 'a day of half the peak is half as tall');
    assert.equal(await page.locator('.chart rect').count(), 30, 'one slot per day');
    assert.deepEqual(await page.locator('.chart .axis span').allTextContents(), [day(29), 'Peak 2.0 GB', 'Today']);
    // A reader reaches each bar; the days without a figure are not read.
    assert.equal(await page.getByRole('img', { name: `${day(5)}: 1.0 GB` }).count(), 1);
    assert.equal(await page.locator('.chart rect[aria-hidden="true"]').count(), 25);
  });

  test('the pointer over a bar, or the arrows on the focused chart, show its value', async () => {
    const page = await openUsage({ used: 20 * GB, daily: daily() });
    const box = await page.locator('.chart-box').boundingBox();
    const tip = page.locator('.chart .tip');
    // The middle of the slot of five days ago.
    await page.mouse.move(box.x + box.width * (24.5 / 30), box.y + box.height - 4);
    await tip.filter({ hasText: `${day(5)}: 1.0 GB` }).waitFor();
    // The tip stays inside the chart.
    const t = await tip.boundingBox();
    assert.ok(t.x >= box.x - 1 && t.x + t.width <= box.x + box.width + 1);
    await page.mouse.move(box.x + box.width * (29.5 / 30), box.y + box.height - 4);
    await tip.filter({ hasText: `${day(0)}: 2.0 GB` }).waitFor();
    await page.mouse.move(0, 0);
    await tip.waitFor({ state: 'hidden' });
    await page.locator('.chart-box').focus();
    await tip.filter({ hasText: `${day(0)}: 2.0 GB` }).waitFor();
    assert.equal(await page.locator('.chart-box').getAttribute('aria-activedescendant'), 'day-' + dailyEntry(0, 0).date);
    await page.keyboard.press('ArrowLeft');
    await tip.filter({ hasText: `${day(1)}: 512 MB` }).waitFor();
    await page.keyboard.press('Home');
    await tip.filter({ hasText: `${day(29)}: 256 MB` }).waitFor();
    assert.equal(await page.locator('.chart-box').getAttribute('aria-activedescendant'), 'day-' + dailyEntry(29, 0).date);
  });

  for (const size of SIZES) {
    test(`the chart fills the column at ${size.width}×${size.height}`, async () => {
      const page = await openUsage({ used: 20 * GB, daily: daily() }, size);
      const [chart, column, svg] = await page.evaluate(() => ['.chart', '.inner', '.chart svg'].map((sel) => {
        const e = document.querySelector(sel);
        const s = getComputedStyle(e);
        return e.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      }));
      assert.ok(Math.abs(chart + 28 - column) <= 1, `chart ${chart}, column ${column}`);
      assert.ok(Math.abs(svg - chart) <= 1, `svg ${svg}, chart ${chart}`);
    });
  }

  const none = [
    { name: 'no "daily"', acct: { used: GB } },
    { name: 'an empty list', acct: { used: GB, daily: [] } },
    { name: 'only entries the page cannot read', acct: { used: GB, daily: [{ date: 'x', bytes: 1 }, { bytes: 5 }, 'day'] } },
    { name: 'only days before the last 30', acct: { used: GB, daily: [dailyEntry(30, GB), dailyEntry(45, GB)] } },
  ];
  for (const n of none) {
    test(`no chart with ${n.name}`, async () => {
      const page = await openUsage(n.acct);
      assert.equal(await page.locator('.chart').count(), 0);
      assert.equal(await page.locator('.group .item').count(), 2, 'the rest of the screen is there');
    });
  }
});

describe('settings', () => {
  const accounts = [
    { state: signedIn({ acct: { used: 20 * GB, quota: 100 * GB, expires: 1798761600 } }),
      badge: 'D', name: 'demo', line: '20.0 of 100 GB · Expires Jan 1, 2027' },
    { state: signedIn({ user: 'émile', acct: { used: 5.04 * GB } }), badge: 'É', name: 'émile', line: '5.0 GB used · No expiry' },
    { state: signedIn({ user: '', acct: { used: 0 } }), badge: '?', name: '', line: '0.0 GB used · No expiry' },
  ];
  for (const a of accounts) {
    test(`account row for "${a.name}"`, async () => {
      const page = await ctx.open(a.state);
      await openScreen(page, 'Settings');
      assert.equal(await page.locator('.avatar').textContent(), a.badge);
      assert.equal(await page.locator('.acct .name').textContent(), a.name);
      assert.equal(await page.locator('.acct .sub').textContent(), a.line);
      assert.equal(await page.locator('.foot').textContent(), 'Quorrel 2.0 (4)');
      await page.locator('.acct').click();
      await page.getByRole('heading', { name: 'Usage' }).waitFor();
    });
  }

  // The agent's settings, each a switch that flips at once, both ways, posts
  // only its own key, and where the engine has the last word.
  // row: the words the row shows beside its switch.
  const switches = [
    { key: 'autoconnect', name: 'Connect when Quorrel starts', row: 'When Quorrel starts', description: null },
    { key: 'blockOnLoss', name: 'Block traffic if the connection drops',
      description: 'If the VPN drops, nothing goes out unprotected until you reconnect or turn this off.' },
    { key: 'notifications', name: 'Notifications',
      description: 'Tells you when the connection drops or comes back, your plan is ending or an update is ready, with this page closed too.' },
    { key: 'openAtLogin', name: 'Open at login',
      description: 'Starts Quorrel in the background when you log in, without opening this page.' },
  ];
  for (const w of switches) {
    test(`the "${w.name}" switch flips at once, both ways, and the engine has the last word`, async () => {
      const { engine } = ctx;
      const settings = (v) => ({ autoconnect: false, blockOnLoss: false, [w.key]: v });
      // An engine that stores the setting, as the agent does.
      engine.onAction('setting', { answer: (body) => {
        engine.setState(signedIn({ settings: { ...settings(false), [body.k]: body.v === true } }));
        return {};
      } });
      const page = await ctx.open(signedIn({ settings: settings(true) }));
      await openScreen(page, 'Settings');
      const sw = page.getByRole('switch', { name: w.name, exact: true });
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      assert.equal(await sw.evaluate((e) => e.closest('.item').querySelector('.k').firstChild.textContent), w.row ?? w.name);
      const described = await sw.getAttribute('aria-describedby');
      assert.equal(described && await page.locator('#' + described).textContent(), w.description);
      await sw.click();
      assert.equal(await sw.getAttribute('aria-checked'), 'false');
      assertAction(await waitForAction(engine, 'setting'), 'setting', { k: w.key, v: false });
      await settle(1200);
      engine.clearRequests();
      await sw.press('Space');
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      assertAction(await waitForAction(engine, 'setting'), 'setting', { k: w.key, v: true });
      await settle(1200);
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      assert.equal(engine.requestsTo('/v2/setting').length, 1);
      // An engine that did not take the change: its next state puts the switch
      // back. The polls wait until the flip has been seen, as a poll answered
      // in between would put it back before the test could look.
      engine.onAction('setting', {});
      engine.holdStates();
      await sw.click();
      assert.equal(await sw.getAttribute('aria-checked'), 'false');
      engine.releaseStates();
      await page.waitForFunction((k) => document.querySelector(`[data-k="${k}"]`).getAttribute('aria-checked') === 'true', w.key);
    });
  }

  // A refusal is said as the page says an action's error, and the switch
  // goes back by the answer itself: the states are held meanwhile, so no
  // state can be what puts it back.
  const refusals = [
    { key: 'openAtLogin', name: 'Open at login', was: false, error: 'Move Quorrel to the Applications folder first' },
    { key: 'openAtLogin', name: 'Open at login', was: true, error: "Couldn't remove the login item: Permission denied" },
    { key: 'notifications', name: 'Notifications', was: true, error: "Couldn't save the setting" },
  ];
  for (const r of refusals) {
    test(`a refused "${r.name}" switch from ${r.was} says why and goes back`, async () => {
      const { engine } = ctx;
      engine.onAction('setting', { answer: { error: r.error } });
      const page = await ctx.open(signedIn({ settings: { autoconnect: false, blockOnLoss: false, notifications: true,
                                                         openAtLogin: false, openAtLoginOffered: true, [r.key]: r.was } }));
      await openScreen(page, 'Settings');
      const sw = page.getByRole('switch', { name: r.name, exact: true });
      engine.holdStates();
      await sw.click();
      assertAction(await waitForAction(engine, 'setting'), 'setting', { k: r.key, v: !r.was });
      await expectToast(page, r.error);
      await page.waitForFunction(([k, v]) => document.querySelector(`.switch[data-k="${k}"]`).getAttribute('aria-checked') === v,
                                 [r.key, String(r.was)]);
      engine.releaseStates();
      // The states after it agree, and the switch stays put.
      await settle(1200);
      assert.equal(await sw.getAttribute('aria-checked'), String(r.was));
      assert.equal(engine.requestsTo('/v2/setting').length, 1);
    });
  }

  test('no switch for a setting the agent does not keep', async () => {
    const page = await ctx.open(signedIn({ settings: { autoconnect: false } }));
    await openScreen(page, 'Settings');
    assert.equal(await page.getByRole('switch').count(), 1);
    for (const name of ['Block traffic if the connection drops', 'Notifications', 'Open at login']) {
      assert.equal(await page.getByText(name).count(), 0, name);
    }
  });

  test('copy diagnostics puts the version, platform, user and the log on the clipboard', async () => {
    const log = ['19:00:03  Connected.', '19:00:01  Quorrel for Mac ready.'];
    const page = await ctx.open(signedIn({ log }));
    await openScreen(page, 'Settings');
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expectToast(page, 'Diagnostics copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      'Quorrel 2.0 (4) · mac · demo\n19:00:03  Connected.\n19:00:01  Quorrel for Mac ready.');
  });

  test('copying without the clipboard interface falls back to the copy command', async () => {
    const page = await ctx.open(signedIn());
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: undefined });
      window.copied = [];
      document.addEventListener('copy', () => window.copied.push(document.getSelection().toString()));
    });
    await openScreen(page, 'Settings');
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expectToast(page, 'Diagnostics copied');
    assert.deepEqual(await page.evaluate(() => window.copied), ['Quorrel 2.0 (4) · mac · demo\n19:00:01  Quorrel for Mac ready.']);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'diag', 'the focus is back on the control');
  });

  // The question is in the page: the browser's own is never used.
  const refuseBrowserQuestions = (page) => page.on('dialog', (d) => {
    page.problems.push('a browser dialog: ' + d.message());
    d.dismiss();
  });
  const question = (page) => page.getByRole('alertdialog');
  const answer = (page, name) => question(page).getByRole('button', { name, exact: true }).click();

  test('Quit: once the question is answered the agent is told to end and the page says it has', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    refuseBrowserQuestions(page);
    await openScreen(page, 'Settings');
    await page.getByRole('button', { name: 'Quit Quorrel' }).click();
    await answer(page, 'Quit');
    const quit = await engine.waitForRequest((r) => r.path === '/quit');
    assert.equal(quit.method, 'POST');
    assert.equal(quit.headers['x-quorrel'], '1');
    assert.equal(quit.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(quit.body), {});
    await page.getByText('Quorrel has quit and your proxy settings were restored. You can close this tab.').waitFor();
    assert.equal(await question(page).count(), 0);
    // The agent still answers for a moment: the page stays as it is.
    const polls = engine.polls().length;
    await engine.waitForRequest(() => engine.polls().length >= polls + 2, 15_000);
    assert.equal(await page.locator('.home, .inner').count(), 0);
    // Gone, then started again: the page comes back by itself.
    engine.away = true;
    await settle(4000);
    engine.away = false;
    engine.setState(signedOut());
    await page.getByText('Sign in to your account').waitFor({ timeout: 15_000 });
    forgiveDroppedRequests(page);
  });

  test('a quit the agent does not answer says so and leaves the page as it was', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await page.route('**/quit', (route) => route.abort('connectionrefused'));
    await openScreen(page, 'Settings');
    await page.getByRole('button', { name: 'Quit Quorrel' }).click();
    await answer(page, 'Quit');
    await expectToast(page, "Quorrel isn't responding.");
    assert.equal(await page.getByRole('heading', { name: 'Settings' }).count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'quit');
    assert.equal(engine.requestsTo('/quit').length, 0);
    page.problems = page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p));
  });

  // Log out and Quit ask first, in the page. The question holds the focus
  // (on the safe answer first, Tab going round its two answers), the
  // screen under it takes no pointer or focus, the states that keep coming
  // leave it alone, every way to say no sends nothing and gives the focus
  // back to the control, and only its own answer acts.
  const questions = [
    { control: 'Log out', key: 'logout', text: 'Log out of Quorrel?', yes: 'Log out',
      sent: (engine) => engine.requestsTo('/v2/logout').length,
      after: async (page, engine) => {
        assertAction(await waitForAction(engine, 'logout'), 'logout', {});
        engine.setState(signedOut());
        await page.getByText('Sign in to your account').waitFor();
      } },
    { control: 'Quit Quorrel', key: 'quit', text: 'Quit Quorrel? The VPN disconnects and your proxy settings are restored.', yes: 'Quit',
      sent: (engine) => engine.requestsTo('/quit').length,
      after: async (page, engine) => {
        await engine.waitForRequest((r) => r.path === '/quit');
        await page.getByText('Quorrel has quit').waitFor();
      } },
  ];
  for (const q of questions) {
    test(`${q.control}: asked in the page, kept while states arrive, and only its answer acts`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(connected());
      refuseBrowserQuestions(page);
      await openScreen(page, 'Settings');
      const focused = () => page.evaluate(() => document.activeElement.getAttribute('data-k'));
      const control = page.getByRole('button', { name: q.control, exact: true });
      await control.focus();
      await page.keyboard.press('Enter');
      const box = page.getByRole('alertdialog', { name: q.text, exact: true });
      await box.waitFor();
      assert.equal(await box.getAttribute('aria-modal'), 'true');
      assert.equal(await focused(), 'ask-no', 'the focus starts on Cancel');
      assert.deepEqual(await box.getByRole('button').allTextContents(), ['Cancel', q.yes]);
      for (const [key, want] of [['Tab', 'ask-yes'], ['Tab', 'ask-no'], ['Shift+Tab', 'ask-yes'], ['Shift+Tab', 'ask-no']]) {
        await page.keyboard.press(key);
        assert.equal(await focused(), want, key);
      }
      assert.equal(await page.locator('#view').evaluate((v) => v.inert), true, 'the screen under it is out of reach');

      // New states, one of which draws the screen under it again.
      await page.evaluate(() => { window.asked = document.querySelector('[role="alertdialog"]'); });
      engine.setState(connected({ acct: { used: 30 * GB, quota: 100 * GB } }));
      await page.locator('.acct .sub', { hasText: '30.0 of 100 GB' }).waitFor();
      const polls = engine.polls().length;
      await engine.waitForRequest(() => engine.polls().length >= polls + 2, 15_000);
      assert.equal(await page.evaluate(() => window.asked.isConnected && document.querySelectorAll('[role="alertdialog"]').length), 1);
      assert.equal(await focused(), 'ask-no', 'the focus stays where it was');

      // Escape, Cancel and the host's back button each say no.
      const noes = [
        ['Escape', () => page.keyboard.press('Escape')],
        ['Cancel', () => answer(page, 'Cancel')],
        ['back button', () => page.evaluate(() => window.qrBack())],
      ];
      for (const [how, say] of noes) {
        if (!(await box.isVisible())) {
          await control.focus();
          await page.keyboard.press('Enter');
          await box.waitFor();
        }
        await say();
        await box.waitFor({ state: 'detached' });
        assert.equal(await focused(), q.key, `${how}: the focus is back on the control`);
        assert.equal(await page.getByRole('heading', { name: 'Settings' }).count(), 1, `${how}: the screen stays`);
        assert.equal(await page.locator('#view').evaluate((v) => v.inert), false);
      }
      await settle(300);
      assert.equal(q.sent(engine), 0, 'no answer, nothing sent');

      await control.click();
      await answer(page, q.yes);
      await q.after(page, engine);
    });
  }

  test('a question whose screen goes away goes with it', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await openScreen(page, 'Settings');
    await page.getByRole('button', { name: 'Log out', exact: true }).click();
    await question(page).waitFor();
    // Signed out by the service meanwhile.
    engine.setState(signedOut());
    await page.getByText('Sign in to your account').waitFor();
    assert.equal(await question(page).count(), 0);
    assert.equal(await page.locator('#view').evaluate((v) => v.inert), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'lg-u', 'the focus goes to the new screen');
    assert.equal(engine.requestsTo('/v2/logout').length, 0);
  });

  test('while the agent is gone, the controls that refuse look it', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected({ settings: { autoconnect: true, notifications: false } }));
    await openScreen(page, 'Settings');
    const refusing = ['.switch[data-k="autoconnect"]', '.switch[data-k="notifications"]', '[data-k="logout"]', '[data-k="quit"]'];
    const look = (sel) => page.locator(sel).evaluate((e) => {
      const s = getComputedStyle(e);
      return { opacity: Number(s.opacity), cursor: s.cursor, disabled: e.getAttribute('aria-disabled'),
               label: getComputedStyle(e.closest('.item').querySelector('.k')).color };
    });
    for (const sel of refusing) {
      const was = await look(sel);
      assert.deepEqual([was.opacity, was.cursor, was.disabled], [1, 'pointer', null], sel);
    }
    const labelBefore = (await look('.switch[data-k="autoconnect"]')).label;
    engine.away = true;
    await page.locator('.status', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
    for (const sel of refusing) {
      const now = await look(sel);
      assert.equal(now.disabled, 'true', sel);
      assert.ok(now.opacity <= 0.5, `${sel}: opacity ${now.opacity}`);
      assert.equal(now.cursor, 'default', sel);
    }
    const labelGone = (await look('.switch[data-k="autoconnect"]')).label;
    assert.notEqual(labelGone, labelBefore, 'the switch row\'s words are dimmed too');
    assert.equal(labelGone, 'rgb(142, 142, 147)');
    // What still works looks it.
    for (const sel of ['[data-k="diag"]', '.acct', '.back']) {
      assert.equal(await page.locator(sel).evaluate((e) => getComputedStyle(e).opacity), '1', sel);
    }
    // And a press says why rather than doing nothing.
    await page.locator('.switch[data-k="autoconnect"]').click({ force: true });
    await expectToast(page, "Quorrel isn't running. Start it again, then try once more.");
    assert.equal(await page.locator('.switch[data-k="autoconnect"]').getAttribute('aria-checked'), 'true');
    await page.locator('[data-k="logout"]').click({ force: true });
    assert.equal(await question(page).count(), 0, 'nothing is asked that could not be done');
    engine.away = false;
    await page.locator('.status', { hasText: 'Connected' }).waitFor({ timeout: 15_000 });
    for (const sel of refusing) assert.equal((await look(sel)).opacity, 1, sel);
    forgiveDroppedRequests(page);
  });

  test('status line and Back on every inner screen; Escape pops one screen', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ conn: 'ing', phase: 'Testing routes' }));
    await openScreen(page, 'Settings');
    assert.equal(await page.locator('.status').textContent(), 'Connecting…');
    await page.locator('.acct').click();
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
    engine.setState(signedIn());
    await page.locator('.status', { hasText: 'Not connected' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    await page.keyboard.press('Escape');
    await settle(200);
    assert.equal(await page.locator('.home').count(), 1, 'Escape on home stays home');
    assert.equal(await page.evaluate(() => window.qrBack()), false);
  });
});
