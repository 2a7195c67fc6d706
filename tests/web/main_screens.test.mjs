// The details, usage and settings screens: their figures, what a retest
// found, the daily usage chart, the two copy buttons (read back from the
// clipboard), the switches of the agent's settings and what a refused one
// does, quitting the agent, the status line, the footer and the way back.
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
  const cases = [
    { name: 'a day and a half left', acct: () => ({ used: 20 * GB, quota: 100 * GB, expires: now() + 129_600 + 60 }),
      plan: 'Your plan ends in 2 days', figure: '20.0', left: ['80.0 GB left', 'of 100 GB'], width: '20%',
      rows: (a) => ['Plan = 100 GB', `Expires = ${new Date(a.expires * 1000).toISOString().slice(0, 10)}`, 'Time left = 1 days 12 h'] },
    { name: 'half a day left', acct: () => ({ used: 1.25 * GB, quota: 150 * GB, expires: now() + 43_200 + 60 }),
      plan: 'Your plan ends in 1 day', figure: '1.3', left: ['149 GB left', 'of 150 GB'],
      rows: (a) => ['Plan = 150 GB', `Expires = ${new Date(a.expires * 1000).toISOString().slice(0, 10)}`, 'Time left = 0 days 12 h'] },
    { name: 'expired, over quota', acct: () => ({ used: 120 * GB, quota: 100 * GB, expires: 1767225600 }),
      plan: 'Your plan has expired', figure: '120.0', left: ['0.0 GB left', 'of 100 GB'], width: '100%',
      rows: () => ['Plan = 100 GB', 'Expires = 2026-01-01'] },
    { name: 'no quota and no expiry', acct: () => ({ used: 5.55 * GB }),
      plan: 'Your plan has no expiry date', figure: '5.5', left: null, unlimited: true,
      rows: () => ['Plan = Unlimited', 'Expires = Never'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const acct = c.acct();
      const page = await ctx.open(signedIn({ acct }));
      await page.locator('.pill').click();
      await page.getByRole('heading', { name: 'Usage' }).waitFor();
      assert.equal(await page.locator('.inner .lead').first().textContent(), c.plan);
      assert.equal(await page.locator('.big').textContent(), c.figure + 'GB used');
      if (c.left) assert.deepEqual(await page.locator('.barl span').allTextContents(), c.left);
      if (c.width) assert.equal(await page.locator('.bar > span').evaluate((e) => e.style.width), c.width);
      assert.equal(await page.getByText('Unlimited data').count(), c.unlimited ? 1 : 0);
      assert.equal(await page.locator('.bar').count(), c.unlimited ? 0 : 1);
      assert.deepEqual(await items(page), c.rows(acct));
      assert.equal(await page.locator('.note').textContent(),
        'Usage on all your devices, updated about every minute. The Telegram bot also warns you at 10 GB and 1 GB left.');
    });
  }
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
    assert.equal(await page.locator('.chart .total').textContent(), '3.8 GBin total');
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
      badge: 'D', name: 'demo', line: '20.0 of 100 GB · Expires 2027-01-01' },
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
  const switches = [
    { key: 'autoconnect', name: 'Connect when the app opens', description: null },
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

  test('Quit asks first; once confirmed the agent is told to end and the page says it has', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await openScreen(page, 'Settings');
    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await page.getByRole('button', { name: 'Quit Quorrel' }).click();
    await settle(300);
    assert.deepEqual(asked, ['Quit Quorrel? The VPN disconnects and your proxy settings are restored.']);
    assert.equal(engine.requestsTo('/quit').length, 0);
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Quit Quorrel' }).click();
    const quit = await engine.waitForRequest((r) => r.path === '/quit');
    assert.equal(quit.method, 'POST');
    assert.equal(quit.headers['x-quorrel'], '1');
    assert.equal(quit.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(quit.body), {});
    await page.getByText('Quorrel has quit and your proxy settings were restored. You can close this tab.').waitFor();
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
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Quit Quorrel' }).click();
    await expectToast(page, "Quorrel isn't responding.");
    assert.equal(await page.getByRole('heading', { name: 'Settings' }).count(), 1);
    assert.equal(engine.requestsTo('/quit').length, 0);
    page.problems = page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p));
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
