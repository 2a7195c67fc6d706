// How the main page reaches its engine: the bridge chosen at load, the state
// polling cadence, what the page shows once the engine stops answering, the
// shape of every action request and the early poll after an answer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { pageBytes } from './support/environment.mjs';
import { assertAction, expectToast, forgiveDroppedRequests, mainPageSuite, openGroup, waitForAction } from './support/main_page.mjs';
import { checking, connected, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

describe('HTTP bridge', () => {
  for (const host of ['url', 'localhostUrl']) {
    test(`polls /v2/state as a plain GET that bypasses the cache (${host === 'url' ? '127.0.0.1' : 'localhost'})`, async () => {
      const { engine } = ctx;
      // A cacheable answer: a page that let the browser cache serve the poll
      // would stop reaching the engine.
      engine.stateHeaders = { 'Cache-Control': 'max-age=600' };
      await ctx.open(signedIn(), { host });
      await engine.waitForRequest(() => engine.polls().length >= 3, 15_000);
      for (const poll of engine.polls()) {
        assert.equal(poll.method, 'GET');
        assert.equal(poll.headers['x-quorrel'], undefined);
        assert.equal(poll.body, '');
      }
    });
  }

  test('polls once at load, then every 900 ms on the page clock', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn(), { clock: true });
    await page.clock.pauseAt(Date.now() + 60_000);
    await settle(300);
    assert.ok(engine.polls().length >= 1, 'a poll at load');
    // Step the clock until a regular poll goes out, to learn the interval's
    // phase within 10 ms.
    const first = engine.polls().length;
    for (let i = 0; i < 100 && engine.polls().length === first; i++) {
      await page.clock.runFor(10);
      await settle(15);
    }
    await engine.waitForRequest(() => engine.polls().length > first && engine.polls().every((r) => r.end !== null));
    await settle(100);
    const base = engine.polls().length;
    await page.clock.runFor(880);
    await settle(200);
    assert.equal(engine.polls().length, base, 'no poll before 900 ms');
    await page.clock.runFor(20);
    await engine.waitForRequest(() => engine.polls().length === base + 1);
    // Each tick sends one poll once the previous one has been answered.
    for (let n = 2; n <= 4; n++) {
      await engine.waitForRequest(() => engine.polls().every((r) => r.end !== null));
      await settle(100);
      await page.clock.runFor(900);
      await engine.waitForRequest(() => engine.polls().length === base + n);
    }
    await settle(200);
    assert.equal(engine.polls().length, base + 4);
  });

  test('sends the tag of the state it has, keeps showing it on 304, and shows the next change', async () => {
    const { engine } = ctx;
    engine.tags = true;
    const page = await ctx.open(signedIn());
    await engine.waitForRequest((r) => r.path === '/v2/state' && r.headers['if-none-match']);
    await engine.waitForRequest(() => engine.polls().filter((r) => r.headers['if-none-match']).length >= 3);
    // Three unchanged answers of no document left the signed-in screen as it was.
    await page.locator('.power .plabel', { hasText: /^Connect$/ }).waitFor({ timeout: 5_000 });
    engine.current = connected();
    await page.locator('.power .plabel', { hasText: /^Disconnect$/ }).waitFor({ timeout: 10_000 });
    const tags = new Set(engine.polls().map((r) => r.headers['if-none-match']).filter(Boolean));
    assert.ok(tags.size >= 1, 'the page sent the tags it was given');
  });

  test('a hidden tab polls seldom, and at once when it is shown again', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await engine.waitForRequest(() => engine.polls().length >= 2);
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    // The tick already scheduled may still go out; after it, none for 10 s.
    await settle(1200);
    const hiddenFrom = engine.polls().length;
    await settle(3000);
    assert.equal(engine.polls().length, hiddenFrom, 'polled while hidden within 10 s');
    const shownAt = Date.now();
    await setHidden(false);
    await engine.waitForRequest(() => engine.polls().length > hiddenFrom, 2_000);
    assert.ok(Date.now() - shownAt < 2_000);
  });

  test('never overlaps polls behind a slow engine, and keeps polling after it answers', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn(), { clock: true });
    await page.clock.pauseAt(Date.now() + 60_000);
    await settle(300);
    engine.stateDelayMs = 1500;
    await page.clock.runFor(900);
    await engine.waitForRequest((r) => r.path === '/v2/state' && r.end === null);
    const during = engine.polls().length;
    // Three more ticks while that poll hangs: none may send another.
    for (let i = 0; i < 3; i++) { await page.clock.runFor(900); await settle(100); }
    assert.equal(engine.polls().length, during);
    engine.stateDelayMs = 0;
    await engine.waitForRequest(() => engine.polls().every((r) => r.end !== null), 15_000);
    await settle(100);
    await page.clock.runFor(900);
    await engine.waitForRequest(() => engine.polls().length === during + 1);
    const polls = engine.polls();
    for (let i = 1; i < polls.length; i++) {
      assert.ok(polls[i].start >= polls[i - 1].end, `poll ${i} started before poll ${i - 1} ended`);
    }
  });

  test('a failed or unreadable poll leaves the last state on screen and polling goes on', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await page.locator('.headline', { hasText: 'Connected' }).waitFor();
    // Two bad answers in a row, well inside the 3 s after which no answer
    // means the agent has gone (three took about that long on a loaded
    // machine).
    engine.play(null, '{"loggedIn": tru');
    const before = engine.polls().length;
    await engine.waitForRequest(() => engine.polls().length >= before + 2, 15_000);
    assert.equal(await page.locator('.headline').textContent(), 'Connected');
    engine.setState(signedIn());
    await page.locator('.headline', { hasText: 'Not connected' }).waitFor();
  });

  test('an action answer brings an extra poll 150 ms later', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn(), { clock: true });
    await page.clock.pauseAt(Date.now() + 60_000);
    await settle(300);
    // Step the clock until a regular poll goes out, so the next one is about
    // 900 ms away whatever phase the interval has.
    const first = engine.polls().length;
    for (let i = 0; i < 100 && engine.polls().length === first; i++) {
      await page.clock.runFor(10);
      await settle(15);
    }
    await engine.waitForRequest(() => engine.polls().length > first && engine.polls().every((r) => r.end !== null));
    await settle(100);
    const base = engine.polls().length;
    await page.getByRole('button', { name: 'Refresh locations and routes' }).click();
    const refresh = await waitForAction(engine, 'refresh');
    await engine.waitForRequest(() => refresh.end !== null);
    await settle(200);
    await page.clock.runFor(140);
    await settle(200);
    assert.equal(engine.polls().length, base, 'poll too early');
    await page.clock.runFor(20);
    await engine.waitForRequest(() => engine.polls().length === base + 1);
    assert.ok(engine.polls()[base].start > refresh.end);
  });
});

describe('when the engine stops answering', () => {
  const GONE_TOAST = "Quorrel isn't running. Start it again, then try once more.";
  // Each way an engine can stop answering, and how it comes back.
  const ways = [
    { name: 'polls dropped unanswered', stop: (e) => { e.away = true; }, resume: (e) => { e.away = false; } },
    { name: 'answers that cannot be read', stop: (e) => e.setState('<html>Bad gateway</html>'), resume: () => {} },
  ];
  // Presses a control and expects the toast that says why nothing happens.
  // The controls are marked disabled for assistive technology but still take
  // a press, which Playwright has to be told to make.
  async function refused(page, press) {
    await page.evaluate(() => { const t = document.getElementById('toast'); t.classList.remove('show'); t.textContent = ''; });
    await press();
    await expectToast(page, GONE_TOAST);
  }
  for (const way of ways) {
    test(`home says so after about 3 s, its controls say they can't act, and it comes back (${way.name})`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(connected());
      const stopped = Date.now();
      way.stop(engine);
      await page.locator('.headline', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
      assert.ok(Date.now() - stopped >= 2000, `gone after ${Date.now() - stopped} ms`);
      assert.equal(await page.locator('.age').count(), 0, 'no timer');
      assert.equal(await page.getByText('Connected', { exact: true }).count(), 0);
      assert.equal(await page.locator('.inuse').count(), 0);
      const disabled = await page.locator('.power, .mini .btn, .refresh').evaluateAll((els) => els.map((e) => e.getAttribute('aria-disabled')));
      assert.deepEqual(disabled, ['true', 'true', 'true']);
      engine.clearRequests();
      await refused(page, () => page.locator('.power').click({ force: true }));
      await refused(page, () => page.locator('[data-k="route:Relay North|Amsterdam|vless"]').click());
      await refused(page, () => page.getByRole('button', { name: 'Refresh locations and routes' }).click({ force: true }));
      // Polling goes on meanwhile, and nothing else is sent.
      await engine.waitForRequest(() => engine.polls().length >= 2, 15_000);
      assert.deepEqual(engine.actions(), []);
      way.resume(engine);
      engine.setState(connected());
      await page.locator('.headline', { hasText: /^Connected$/ }).waitFor({ timeout: 15_000 });
      assert.equal(await page.locator('.power').getAttribute('aria-disabled'), null);
      assert.equal(await page.locator('.age').count(), 1);
      forgiveDroppedRequests(page);
    });
  }

  test('a poll left waiting counts as no answer only after 10 s', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected(), { clock: true });
    await page.clock.pauseAt(Date.now() + 60_000);
    // A poll answered at the new time first, so the wait is counted from it.
    await page.clock.runFor(900);
    await engine.waitForRequest(() => engine.polls().length >= 2 && engine.polls().every((r) => r.end !== null));
    await settle(100);
    engine.holdStates();
    await page.clock.runFor(900);
    await engine.waitForRequest((r) => r.path === '/v2/state' && r.end === null);
    for (let i = 0; i < 8; i++) { await page.clock.runFor(900); await settle(50); }
    assert.equal(await page.locator('.headline').textContent(), 'Connected', 'slow, not gone');
    for (let i = 0; i < 4; i++) { await page.clock.runFor(900); await settle(50); }
    await page.locator('.headline', { hasText: "Quorrel isn't running" }).waitFor();
    engine.releaseStates();
    await page.locator('.headline', { hasText: /^Connected$/ }).waitFor();
  });

  test('inner screens and the sign-in screen say so too', async () => {
    const { engine } = ctx;
    const items = () => page.locator('.group .item').evaluateAll((rows) =>
      rows.slice(0, 2).map((r) => `${r.querySelector('.k').textContent} = ${r.querySelector('.v').textContent}`));
    const page = await ctx.open(checking());
    engine.setState(connected());
    await page.locator('.strip').click();
    await page.getByRole('heading', { name: 'Connection details' }).waitFor();
    engine.away = true;
    await page.locator('.status', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
    assert.deepEqual(await items(), ["Status = Quorrel isn't running", 'Connected for = —']);
    await refused(page, () => page.getByRole('button', { name: 'Test this route again' }).click({ force: true }));
    engine.away = false;
    engine.setState(signedOut());
    await page.getByText('Sign in to your account').waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('.banner').count(), 0);
    engine.away = true;
    await page.locator('.banner', { hasText: "Quorrel isn't running. Start it again to sign in." }).waitFor({ timeout: 15_000 });
    await page.getByLabel('Username').fill('demo');
    engine.clearRequests();
    await refused(page, () => page.getByRole('button', { name: 'Sign in' }).click({ force: true }));
    assert.deepEqual(engine.actions(), []);
    engine.away = false;
    await page.locator('.banner').waitFor({ state: 'detached', timeout: 15_000 });
    assert.equal(await page.getByLabel('Username').inputValue(), 'demo');
    forgiveDroppedRequests(page);
  });
});

test('a state asked for before an action went out does not undo what the control shows', async () => {
  const { engine } = ctx;
  const page = await ctx.open(signedIn({ settings: { autoconnect: true } }));
  await page.getByRole('button', { name: 'Settings' }).click();
  const sw = page.getByRole('switch', { name: 'Connect when Quorrel starts' });
  engine.stateDelayMs = 600;
  const stale = await engine.waitForRequest((r) => r.path === '/v2/state' && r.end === null, 15_000);
  await sw.click();
  await engine.waitForRequest(() => stale.end !== null, 15_000);
  await settle(150);
  assert.equal(await sw.getAttribute('aria-checked'), 'false', 'the older state was applied');
  // This engine kept the old value: the states asked for later say so.
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true', null, { timeout: 15_000 });
});

describe('action requests', () => {
  // Each control and the request it must send, as the agent admits them.
  const cases = [
    { name: 'connect control while idle', state: signedIn(), action: 'connect', body: { sel: { t: 'auto' } },
      press: (p) => p.getByRole('button', { name: 'Connect', exact: true }).first().click() },
    { name: 'connect control keeps a stored selection', state: signedIn({ sel: { t: 'loc', id: 'US' } }),
      action: 'connect', body: { sel: { t: 'loc', id: 'US' } },
      press: (p) => p.locator('.power').click() },
    { name: 'connect control while connected', state: connected(), action: 'disconnect', body: {},
      press: (p) => p.getByRole('button', { name: 'Disconnect' }).first().click() },
    { name: 'connect control while connecting', state: signedIn({ conn: 'ing', phase: 'Testing routes' }),
      action: 'disconnect', body: {}, press: (p) => p.getByRole('button', { name: 'Cancel connecting' }).click() },
    { name: 'connect control while the new connection is checked', state: checking(),
      action: 'disconnect', body: {}, press: (p) => p.getByRole('button', { name: 'Cancel connecting' }).click() },
    { name: 'Refresh', state: signedIn(), action: 'refresh', body: {},
      press: (p) => p.getByRole('button', { name: 'Refresh locations and routes' }).click() },
    { name: 'a route of an open group', state: signedIn(), action: 'connect',
      body: { sel: { t: 'route', id: 'direct|Berlin|vmess' } },
      press: async (p) => {
        await openGroup(p, 'Germany');
        await p.locator('[data-k="route:direct|Berlin|vmess"]').click();
      } },
    { name: 'an untested route while connected', state: connected(), action: 'retest',
      body: { id: 'Relay South|Frankfurt|trojan' },
      press: async (p) => {
        await openGroup(p, 'Germany');
        await p.locator('[data-k="route:Relay South|Frankfurt|trojan"]').click();
      } },
    { name: 'auto-connect switch', state: signedIn(), action: 'setting', body: { k: 'autoconnect', v: true },
      press: async (p) => {
        await p.getByRole('button', { name: 'Settings' }).click();
        await p.getByRole('switch', { name: 'Connect when Quorrel starts' }).click();
      } },
    { name: 'username sign-in', state: signedOut(), action: 'login', body: { u: 'demo', p: ' pass word ' },
      press: async (p) => {
        await p.getByLabel('Username').fill('  demo ');
        await p.getByLabel('Password', { exact: true }).fill(' pass word ');
        await p.getByRole('button', { name: 'Sign in' }).click();
      } },
    { name: 'link sign-in', state: signedOut(), action: 'loginSub',
      body: { link: 'https://quorrel.test/sub/071C19D033B0A56137B92C269818154A' },
      press: async (p) => {
        await p.getByRole('button', { name: 'Use subscription link' }).click();
        await p.getByLabel('Link').fill('  https://quorrel.test/sub/071C19D033B0A56137B92C269818154A \n');
        await p.getByRole('button', { name: 'Sign in' }).click();
      } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { engine } = ctx;
      const page = await ctx.open(c.state);
      await c.press(page);
      const request = await waitForAction(engine, c.action);
      assertAction(request, c.action, c.body);
      await settle(300);
      assert.equal(engine.actions().length, 1, 'exactly one action sent');
    });
  }

  test('log out asks first and sends nothing when the user declines', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await page.getByRole('button', { name: 'Settings' }).click();
    const question = page.getByRole('alertdialog', { name: 'Log out of Quorrel?' });
    await page.getByRole('button', { name: 'Log out' }).click();
    await question.getByRole('button', { name: 'Cancel' }).click();
    await settle(300);
    assert.equal(engine.actions().length, 0);
    await page.getByRole('button', { name: 'Log out' }).click();
    await question.getByRole('button', { name: 'Log out' }).click();
    assertAction(await waitForAction(engine, 'logout'), 'logout', {});
    engine.setState(signedOut());
    await page.getByText('Sign in to your account').waitFor();
  });
});

describe('preview engine', () => {
  test('runs from ?mock and from the file with sample data and makes no request', async () => {
    const { engine, browser } = ctx;
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-page-')), 'main.html');
    fs.writeFileSync(file, pageBytes('main'));
    for (const url of [engine.url + '?mock', engine.url + '?x=1&mock&win', 'file://' + file]) {
      const page = await browser.newPage();
      const seen = [];
      page.on('request', (r) => seen.push(r.url()));
      await page.goto(url);
      await page.getByLabel('Username').fill('wrong');
      await page.keyboard.press('Enter');
      await page.getByText('Unknown username. Check it and try again.').waitFor();
      await page.getByLabel('Username').fill('demo');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: /^Usage, / }).waitFor();
      assert.equal(await page.getByRole('button', { name: /^Usage, / }).getAttribute('aria-label'), 'Usage, 83.5 GB left');
      // Sign-in survives a new load through local storage. The renderer
      // hands storage writes to the browser a moment later, and a load on a
      // busy machine can come first; a probe tab shows when the write has
      // landed, and a tab opened after that is the new load. (The first tab
      // stays open until the end: closing it ends its context.)
      const probe = await page.context().newPage();
      await probe.goto(url);
      await probe.waitForFunction(() => localStorage.getItem('qr_mock_login') === 'true', null,
                                  { timeout: 15_000, polling: 100 });
      await probe.close();
      const again = await page.context().newPage();
      const problems = [];
      again.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      again.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`); });
      again.on('request', (r) => seen.push(r.url()));
      await again.goto(url);
      const settings = again.getByRole('button', { name: 'Settings' });
      await settings.waitFor({ timeout: 15_000 }).catch(async (err) => {
        // What the new load showed instead, for the next reader of a failure.
        const shown = await again.evaluate(() => document.body.innerText).catch(() => '?');
        const stored = await again.evaluate(() => localStorage.getItem('qr_mock_login')).catch(() => '?');
        throw new Error(`${err.message}\nstored: ${stored}\nshown: ${shown}`);
      });
      await settings.click();
      assert.equal(await again.locator('.foot').textContent(), 'Quorrel preview');
      const windowsOnly = await again.getByText('Connection mode').count();
      assert.equal(windowsOnly, url.includes('win') ? 1 : 0, url);
      await again.getByRole('button', { name: 'Back' }).click();
      await again.locator('.power').click();
      await again.locator('.phase', { hasText: 'Securing connection' }).waitFor({ timeout: 15_000 });
      await again.locator('.headline', { hasText: 'Connected' }).waitFor({ timeout: 15_000 });
      assert.deepEqual(problems, []);
      assert.deepEqual(page.problems, []);
      await again.close();
      await page.close();
      // The page itself, in the first tab and the new one, and nothing else.
      assert.deepEqual(seen, [url, url], 'the preview requested something beyond the page');
    }
    assert.equal(engine.requests.filter((r) => r.path !== '/').length, 0);
  });
});

describe('preview engine looks', () => {
  // Usernames the preview answers with the rarer looks, and what each shows
  // once its imitated delays have run on the page clock.
  const looks = [
    { user: 'expired', connect: true, shows: (p) => p.locator('.headline', { hasText: 'Your plan has expired' }) },
    { user: 'usedup', connect: true, shows: (p) => p.locator('.headline', { hasText: 'Your data allowance is used up' }) },
    { user: 'lost', connect: true, shows: (p) => p.locator('.hero .lost') },
    { user: 'revoked', connect: false, shows: (p) => p.locator('.banner', { hasText: 'Your sign-in has expired. Please sign in again.' }) },
  ];
  for (const l of looks) {
    test(`"${l.user}"`, async () => {
      const page = await ctx.open(null, { query: '?mock', clock: true, waitFor: (p) => p.locator('.login').waitFor() });
      await page.getByLabel('Username').fill(l.user);
      await page.getByLabel('Username').press('Enter');
      await page.clock.runFor(1000);
      await page.locator('.home').waitFor();
      if (l.connect) {
        await page.locator('.power').click();
        await page.clock.runFor(2000);
        if (l.user === 'lost') await page.locator('.phase', { hasText: 'Checking the connection' }).waitFor();
      }
      await page.clock.runFor(10_000);
      await l.shows(page).waitFor();
    });
  }
});

describe('Android bridge', () => {
  test('wins over HTTP, pulls the first state, takes pushed states and the back button', async () => {
    const { engine, browser } = ctx;
    const page = await browser.newPage();
    ctx.page = page;
    await page.addInitScript((first) => {
      window.calls = [];
      window.QRAndroid = {
        state: () => JSON.stringify(first),
        call: (name, args) => { window.calls.push([name, JSON.parse(args)]); return name === 'connect' ? '' : '{}'; },
      };
    }, signedIn());
    await page.goto(engine.url);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    assert.equal(await page.evaluate(() => window.qrBack()), false, 'nothing to pop on home');
    await page.getByRole('button', { name: 'Settings' }).click();
    // The host app ends the agent its own way.
    assert.equal(await page.getByRole('button', { name: 'Quit Quorrel' }).count(), 0);
    await page.getByRole('button', { name: 'Copy diagnostics' }).click();
    assert.equal(await page.evaluate(() => window.qrBack()), true);
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await page.locator('.power').click();
    await page.evaluate((s) => { window.qrPush('{not json'); window.qrPush(JSON.stringify(s)); }, connected());
    await page.locator('.headline', { hasText: 'Connected' }).waitFor();
    const calls = await page.evaluate(() => window.calls);
    assert.deepEqual(calls.map((c) => c[0]), ['copy', 'connect']);
    assert.match(calls[0][1].text, /^Quorrel 2\.0 \(4\) · mac · demo\n/);
    assert.deepEqual(calls[1][1], { sel: { t: 'auto' } });
    assert.equal(engine.requests.filter((r) => r.path.startsWith('/v2/')).length, 0);
  });
});
