// The details, usage and settings screens: their figures, the two copy
// buttons (read back from the clipboard), the auto-connect switch, the
// status line, the footer and the way back.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { assertAction, expectToast, mainPageSuite, waitForAction } from './support/main_page.mjs';
import { GB, connected, signedIn } from './support/states.mjs';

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
    await expectToast(page, 'Route tested');
  });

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

  test('the auto-connect switch flips at once, both ways, and the engine has the last word', async () => {
    const { engine } = ctx;
    // An engine that stores the setting, as the agent does.
    engine.onAction('setting', { answer: (body) => {
      engine.setState(signedIn({ settings: { autoconnect: body.v === true } }));
      return {};
    } });
    const page = await ctx.open(signedIn({ settings: { autoconnect: true } }));
    await openScreen(page, 'Settings');
    const sw = page.getByRole('switch', { name: 'Connect when the app opens' });
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assertAction(await waitForAction(engine, 'setting'), 'setting', { k: 'autoconnect', v: false });
    await settle(1200);
    engine.clearRequests();
    await sw.press('Space');
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    assertAction(await waitForAction(engine, 'setting'), 'setting', { k: 'autoconnect', v: true });
    await settle(1200);
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    // An engine that did not take the change: its next state puts the switch
    // back. The polls wait until the flip has been seen, as a poll answered
    // in between would put it back before the test could look.
    engine.onAction('setting', {});
    engine.holdStates();
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    engine.releaseStates();
    await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');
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
