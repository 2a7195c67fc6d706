// Accessibility and looks: axe on every screen at a small and a larger
// phone's size and a laptop's (no critical or serious violation), a
// screenshot of each kept under the build folder, the layout a wide window
// gets, keyboard-only use (Tab order, Enter and Space, the focus
// after a sign-in error, after Back and across renders, the tabs' arrow
// keys), hover and pressed looks on every control, and the reduced-motion
// preference.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import { artifactDir } from './support/environment.mjs';
import { SHOT_SIZES, SIZES, assertAction, forgiveDroppedRequests, mainPageSuite, openGroup, waitForAction } from './support/main_page.mjs';
import {
  FAIL, GB, SIGNED_OUT_BY_SERVICE, blocked, checking, connected, dailyEntry, offline, reconnecting, route, signedIn, signedOut,
} from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });

// Pictures an earlier run of this file left (of a screen or size no longer
// drawn) would be looked at as the page's present look: they go first. The
// old page's pictures are its own file's.
before(() => {
  const dir = artifactDir();
  if (!fs.existsSync(dir)) return;
  for (const file of fs.readdirSync(dir)) {
    if (file.endsWith('.png') && !file.startsWith('old_')) fs.rmSync(path.join(dir, file));
  }
});

async function checkScreen(page, name) {
  // Animations finish first, so the picture and the contrast checks see the
  // settled screen.
  await page.waitForTimeout(450);
  const dir = artifactDir();
  fs.mkdirSync(dir, { recursive: true });
  const { width, height } = page.viewportSize();
  await page.screenshot({ path: path.join(dir, `${name}-${width}x${height}.png`), animations: 'disabled' });
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], name);
}

const click = (name) => (page) => page.getByRole('button', { name, exact: true }).click();
const signInPreview = async (page) => {
  await page.getByLabel('Username').fill('demo');
  await page.getByLabel('Username').press('Enter');
  await page.locator('.home').waitFor();
};
// The agent's settings as it sends them, every switch on the screen, and the
// offer to open at login not yet answered.
const allSettings = { autoconnect: true, blockOnLoss: false, notifications: true, openAtLogin: false, openAtLoginOffered: false };
const daily = [dailyEntry(0, 1.2 * GB), dailyEntry(1, 3.4 * GB), dailyEntry(2, 0.3 * GB), dailyEntry(4, 2.2 * GB),
  dailyEntry(7, 0.8 * GB), dailyEntry(12, 5.1 * GB), dailyEntry(20, 1.5 * GB), dailyEntry(29, 0.6 * GB)];

const screens = [
  { name: 'loading', state: signedIn(), hold: true, ready: (page) => page.locator('.boot').waitFor() },
  { name: 'signed-out', state: signedOut() },
  { name: 'signed-out-link', state: signedOut(), go: click('Use subscription link') },
  { name: 'sign-in-error', state: signedOut(), go: click('Sign in') },
  { name: 'sign-in-refused', state: signedOut(), rules: { login: { answer: { error: 'Unknown username. Check it and try again.' } } },
    go: async (page) => {
      await page.getByLabel('Username').fill('casey');
      await page.getByLabel('Username').press('Enter');
      await page.locator('.banner').waitFor();
    } },
  { name: 'signed-out-by-service', state: signedOut({ loginError: SIGNED_OUT_BY_SERVICE }) },
  { name: 'signed-out-traffic-blocked', state: signedOut({ loginError: SIGNED_OUT_BY_SERVICE, blocked: true }),
    ready: (page) => page.locator('.held').waitFor() },
  { name: 'idle', state: signedIn() },
  { name: 'group-open', state: signedIn(), go: (page) => openGroup(page, 'Germany') },
  { name: 'connecting', state: signedIn({ conn: 'ing', phase: 'Securing connection' }) },
  { name: 'cancelling', state: signedIn({ conn: 'ing', phase: 'Securing connection' }), go: async (page) => {
    await page.locator('.power').click();
    await page.locator('.power .plabel', { hasText: 'Cancelling…' }).waitFor();
  } },
  { name: 'checking', state: checking() },
  { name: 'connected', state: connected() },
  { name: 'open-at-login-offer', state: connected({ settings: allSettings }) },
  { name: 'update-waiting', state: connected({ update: '2.0 (5)' }) },
  { name: 'update-restarting', state: connected({ update: '2.0 (5)' }),
    go: async (page) => {
      await click('Restart to update')(page);
      await page.getByRole('button', { name: 'Restarting…' }).waitFor();
    } },
  { name: 'connection-lost', state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }) },
  { name: 'reconnecting', state: reconnecting() },
  { name: 'no-network', state: offline() },
  { name: 'traffic-blocked', state: blocked() },
  { name: 'traffic-blocked-next-country',
    state: blocked({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }) },
  { name: 'failed-next-country', state: signedIn({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }) },
  { name: 'moved', state: connected({ moved: { msg: 'Berlin stopped answering; now using Frankfurt (Germany).', at: 1 } }),
    go: async (page, engine) => {
      engine.setState(connected({ active: 'Relay North|Amsterdam|vless',
        moved: { msg: 'Frankfurt stopped answering; now using Amsterdam (Netherlands).', at: 2 } }));
      await page.locator('#toast.show').waitFor();
    } },
  { name: 'plan-expired', state: signedIn({ acct: { used: 0, expires: 1767225600 } }) },
  { name: 'plan-refused', state: signedIn({ acct: { used: 0, expires: 1767225600 }, fail: '', failMsg: FAIL.expired }) },
  { name: 'agent-gone', state: connected(), go: async (page, engine) => {
    engine.away = true;
    await page.locator('.headline', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
  } },
  { name: 'failed-with-suggestion', state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" }) },
  { name: 'failed-without-suggestion', state: signedIn({ routes: [], fail: '', failMsg: 'No working route right now' }) },
  { name: 'compact', state: connected(), go: (page) => page.locator('.grab').press('Enter') },
  { name: 'favorites', state: signedIn(), go: (page) => page.getByRole('tab', { name: /^Favorites/ }).click() },
  { name: 'details', state: connected(), go: (page) => page.locator('.strip').click() },
  { name: 'usage', state: signedIn(), go: (page) => page.locator('.pill').click() },
  { name: 'usage-chart', state: signedIn({ acct: { used: 20 * GB, quota: 100 * GB, daily } }), go: async (page) => {
    await page.locator('.pill').click();
    await page.locator('.chart-box').hover({ position: { x: 20, y: 60 } });
  } },
  { name: 'settings', state: connected({ settings: allSettings }), go: click('Settings') },
  { name: 'settings-agent-gone', state: connected({ settings: allSettings }), go: async (page, engine) => {
    await click('Settings')(page);
    engine.away = true;
    await page.locator('.status', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
  } },
  { name: 'log-out-question', state: connected(), go: async (page) => {
    await click('Settings')(page);
    await click('Log out')(page);
    await page.getByRole('alertdialog').waitFor();
  } },
  { name: 'quit-question', state: connected(), go: async (page) => {
    await click('Settings')(page);
    await click('Quit Quorrel')(page);
    await page.getByRole('alertdialog').waitFor();
  } },
  { name: 'quit', state: connected(), go: async (page) => {
    await click('Settings')(page);
    await click('Quit Quorrel')(page);
    await page.getByRole('alertdialog').getByRole('button', { name: 'Quit', exact: true }).click();
    await page.getByText('Quorrel has quit').waitFor();
  } },
  // An agent that never gave a state the page could read (the page itself
  // came from it): the page stops waiting and says so.
  { name: 'agent-gone-at-start', state: 'not a state',
    ready: (page) => page.getByRole('heading', { name: "Quorrel isn't running" }).waitFor({ timeout: 15_000 }) },
  { name: 'preview', query: '?mock', go: signInPreview },
  { name: 'preview-windows-settings', query: '?mock&win', go: async (page) => {
    await signInPreview(page);
    await page.getByRole('button', { name: 'Settings' }).click();
  } },
  { name: 'preview-split', query: '?mock&win', go: async (page) => {
    await signInPreview(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Split tunneling/ }).click();
  } },
  { name: 'preview-add-app', query: '?mock&win', go: async (page) => {
    await signInPreview(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Split tunneling/ }).click();
    await page.getByRole('button', { name: 'Add app' }).click();
  } },
  { name: 'preview-connection-mode', query: '?mock&win', go: async (page) => {
    await signInPreview(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Connection mode/ }).click();
  } },
];

// Every screen at each size: the sizes of the other suites and the
// smallest phone, where the hero is at its smallest too.
for (const size of SHOT_SIZES) {
  describe(`every screen at ${size.width}×${size.height}`, () => {
    for (const s of screens) {
      test(s.name, async () => {
        const { engine } = ctx;
        for (const [name, rule] of Object.entries(s.rules ?? {})) engine.onAction(name, rule);
        if (s.hold) engine.holdStates();
        const ready = s.ready ?? (s.query ? (p) => p.locator('.login').waitFor() : undefined);
        const page = await ctx.open(s.state ?? null, { query: s.query ?? '', viewport: size, waitFor: ready });
        if (s.go) await s.go(page, engine);
        await checkScreen(page, s.name);
        engine.releaseStates();
        forgiveDroppedRequests(page);
      });
    }
  });
}

// A short laptop window, where the hero is at its smallest beside the list
// (the smallest phone has every screen above).
const short = [{ width: 1280, height: 560 }];
const shortScreens = ['idle', 'cancelling', 'connected', 'open-at-login-offer', 'update-waiting', 'connection-lost', 'reconnecting',
  'no-network', 'traffic-blocked'];
for (const size of short) {
  describe(`short window ${size.width}×${size.height}`, () => {
    for (const s of screens.filter((x) => shortScreens.includes(x.name))) {
      test(s.name, async () => {
        const page = await ctx.open(s.state, { viewport: size });
        if (s.go) await s.go(page, ctx.engine);
        await checkScreen(page, 'short-' + s.name);
      });
    }
  });
}

describe('layout, landmarks and names', () => {
  // A wide window puts the route list beside the hero and keeps the other
  // screens in a centred column; below that the phone's column stays as it
  // was, the list under the hero, up to 440 px wide.
  const windows = [
    { size: { width: 1280, height: 800 }, wide: true },
    { size: { width: 1280, height: 560 }, wide: true },
    { size: { width: 700, height: 800 }, wide: false },
    { size: { width: 375, height: 740 }, wide: false },
    { size: { width: 320, height: 568 }, wide: false },
  ];
  const boxes = (page, sels) => page.evaluate((list) => Object.fromEntries(list.map((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return [sel, { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }];
  })), sels);
  for (const w of windows) {
    const { width, height } = w.size;
    test(`${width}×${height}: ${w.wide ? 'the list beside the hero' : 'the list under the hero in the phone\'s column'}`, async () => {
      const page = await ctx.open(connected(), { viewport: w.size });
      const b = await boxes(page, ['#app', '.hero', '.panel', '.routes', '.top']);
      const column = Math.min(width, 440);
      if (w.wide) {
        assert.ok(b['#app'].width > 900, `app ${b['#app'].width} px`);
        assert.ok(b['.panel'].left >= b['.hero'].right - 1, 'the list starts right of the hero');
        assert.ok(b['.panel'].top < b['.hero'].bottom && b['.hero'].top < b['.panel'].bottom, 'side by side, not one under the other');
        assert.ok(b['.hero'].width >= 400 && b['.panel'].width >= 400, `hero ${b['.hero'].width}, list ${b['.panel'].width}`);
        assert.ok(b['.panel'].top >= b['.top'].bottom - 1, 'under the top bar');
        // The list runs down to the window's foot.
        assert.ok(b['.routes'].bottom <= height + 1 && b['.routes'].bottom >= height - 40, `list ends at ${b['.routes'].bottom}`);
        assert.equal(await page.locator('.grab').isVisible(), false, 'no handle to fold the hero away');
      } else {
        assert.equal(b['#app'].width, column);
        for (const sel of ['.hero', '.panel']) {
          assert.equal(b[sel].width, column, sel);
          assert.equal(b[sel].left, b['#app'].left, sel);
        }
        assert.ok(b['.panel'].top >= b['.hero'].bottom - 1, 'the list under the hero');
        assert.equal(await page.locator('.grab').isVisible(), true);
      }
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      await page.locator('.screen').evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)));
      const s = await boxes(page, ['#app', '.inner']);
      if (w.wide) {
        assert.ok(s['.inner'].width <= 700, `settings ${s['.inner'].width} px`);
        assert.ok(Math.abs((s['.inner'].left - s['#app'].left) - (s['#app'].right - s['.inner'].right)) <= 1, 'centred');
      } else {
        assert.equal(s['.inner'].width, column);
      }
    });
  }

  // Landmarks and headings axe only counts as minor: one main region on
  // every screen, home's heading at level one.
  const frames = [
    { name: 'home', state: connected(), heading: 'Quorrel' },
    { name: 'sign-in', state: signedOut(), heading: 'Quorrel' },
    { name: 'settings', state: connected(), go: click('Settings'), heading: 'Settings' },
    { name: 'details', state: connected(), go: (page) => page.locator('.strip').click(), heading: 'Connection details' },
  ];
  for (const f of frames) {
    test(`${f.name}: one main landmark and a level-one heading`, async () => {
      const page = await ctx.open(f.state);
      if (f.go) await f.go(page);
      await page.getByRole('heading', { level: 1, name: f.heading, exact: true }).waitFor();
      assert.equal(await page.getByRole('main').count(), 1);
      assert.equal(await page.getByRole('heading', { level: 1 }).count(), 1);
    });
  }

  // The strip is named by its own words, which a voice command can use. Its
  // cells are blocks, which the name may set apart by a space before the
  // words for readers that join them (": ", ", ").
  const strips = [
    { name: 'measured', state: connected(), label: 'Connection details: Ping · ms: 48, Loss: 0%, Mbps: 86.4' },
    { name: 'not measured', state: connected({ active: 'Relay South|Frankfurt|trojan' }),
      label: 'Connection details: Ping · ms: not measured, Loss: not measured, Mbps: not measured' },
  ];
  for (const st of strips) {
    test(`the details strip's name holds what it shows: ${st.name}`, async () => {
      const page = await ctx.open(st.state);
      const escaped = st.label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      const name = new RegExp('^' + escaped.replace(/([:,]) /g, ' ?$1 ') + '$');
      assert.equal(await page.getByRole('button', { name }).count(), 1);
      assert.equal(await page.locator('.strip').getAttribute('aria-label'), null);
    });
  }

  test('a hero folded away in a narrow window shows again in a wide one, and folds again in a narrow one', async () => {
    const page = await ctx.open(connected(), { viewport: { width: 375, height: 740 } });
    await page.locator('.grab').press('Enter');
    await page.locator('.hero').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.mini').isVisible(), true);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('.hero').waitFor();
    assert.equal(await page.locator('.mini').isVisible(), false);
    await page.setViewportSize({ width: 375, height: 740 });
    await page.locator('.hero').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.mini').isVisible(), true);
  });
});

describe('keyboard', () => {
  const focused = (page) => page.evaluate(() => {
    const e = document.activeElement;
    return e === document.body ? 'body' : e.getAttribute('data-k') || e.id || e.tagName;
  });

  test('Tab reaches the home controls in order, with a visible focus ring', async () => {
    const routes = [route('Relay North|Amsterdam|vless', 'NL', 'ok', { ms: 57 }), route('direct|New York|ss', 'US', 'nt')];
    const page = await ctx.open(signedIn({ routes }));
    const seen = [];
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return `${e.getAttribute('aria-label') || e.textContent.trim()}|${style.outlineStyle !== 'none' && style.outlineWidth !== '0px'}`;
      }));
    }
    // One tab of the two is in the Tab order: the arrows reach the other.
    assert.deepEqual(seen, [
      'Usage, 80.0 GB left|true', 'Settings|true', 'Connect|true', 'Hide the connect button|true',
      'All|true', 'Refresh locations and routes|true', 'Search countries, cities and routes|true', 'AutomaticFastest working route|true',
      'NLNetherlands VLESS-WSAmsterdam · Working57 ms|true', 'Add to favorites: Netherlands|true',
      'USUnited States ShadowsocksNew York · Not tested|true',
    ]);
  });

  test('Enter and Space work the controls; focus stays on a row when new state renders the list', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await openGroup(page, 'Germany');
    const row = page.locator('[data-k="route:direct|Berlin|vmess"]');
    await row.focus();
    engine.setState(connected({ routes: connected().routes.map((r) => ({ ...r, ms: (r.ms ?? 0) + 1 })) }));
    await page.locator('.grouprow .right', { hasText: '36 ms' }).waitFor();
    assert.equal(await focused(page), 'route:direct|Berlin|vmess');
    await page.keyboard.press('Enter');
    assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: { t: 'route', id: 'direct|Berlin|vmess' } });
    await page.getByRole('button', { name: 'Refresh locations and routes' }).press('Space');
    await waitForAction(engine, 'refresh');
    await page.getByRole('button', { name: 'Settings' }).press('Enter');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Back', 'a new screen starts at its top');
    await page.keyboard.press('Escape');
    await page.locator('.home').waitFor();
  });

  // Each way to a screen and back, by keyboard alone: the control that
  // opened it has the focus again.
  const ways = [
    { name: 'Settings, then Back', state: signedIn(), opener: 'gear', back: 'Back' },
    { name: 'the usage pill, then Escape', state: signedIn(), opener: 'pill', back: 'Escape' },
    { name: 'the details strip, then Back', state: connected(), opener: 'strip', back: 'Back' },
  ];
  for (const w of ways) {
    test(`back to the control that opened the screen: ${w.name}`, async () => {
      const page = await ctx.open(w.state);
      for (let i = 0; i < 12 && (await focused(page)) !== w.opener; i++) await page.keyboard.press('Tab');
      assert.equal(await focused(page), w.opener);
      await page.keyboard.press('Enter');
      await page.locator('.inner').waitFor();
      assert.equal(await focused(page), 'back');
      if (w.back === 'Back') await page.keyboard.press('Enter');
      else await page.keyboard.press('Escape');
      await page.locator('.home').waitFor();
      assert.equal(await focused(page), w.opener);
    });
  }

  test('two screens deep and back: each Back lands on its own opener', async () => {
    const page = await ctx.open(signedIn());
    await page.getByRole('button', { name: 'Settings' }).press('Enter');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'account');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    assert.equal(await focused(page), 'account');
    await page.keyboard.press('Escape');
    await page.locator('.home').waitFor();
    assert.equal(await focused(page), 'gear');
  });

  test('the tabs: arrows, Home and End move between them and show the one they reach', async () => {
    const page = await ctx.open(signedIn());
    const tabs = () => page.getByRole('tab').evaluateAll((ts) => ts.map((t) => [t.id, t.getAttribute('aria-selected'), t.tabIndex]));
    const panel = () => page.getByRole('tabpanel').evaluate((p) => [p.id, p.getAttribute('aria-labelledby')]);
    assert.deepEqual(await tabs(), [['tab-all', 'true', 0], ['tab-fav', 'false', -1]]);
    assert.deepEqual(await panel(), ['routes-panel', 'tab-all']);
    assert.deepEqual(await page.getByRole('tab').evaluateAll((ts) => ts.map((t) => t.getAttribute('aria-controls'))), ['routes-panel', 'routes-panel']);
    await page.getByRole('tab', { name: 'All' }).focus();
    const steps = [
      ['ArrowRight', 'tab-fav'], ['ArrowRight', 'tab-all'], ['ArrowLeft', 'tab-fav'], ['Home', 'tab-all'], ['End', 'tab-fav'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.id), want, key);
      assert.equal(await page.locator(`#${want}`).getAttribute('aria-selected'), 'true', key);
      assert.equal((await panel())[1], want, key);
    }
    assert.equal(await page.locator('.routes .empty').textContent(), 'Star a country, city or route to keep it here.');
    // Tab leaves the tabs for the next control.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'refresh');
  });

  // Each sign-in error, reached with the keyboard only: the focus goes to
  // the field to fix, which wears the error look and names the error.
  const errors = [
    { name: 'an empty username', type: '   ', field: 'lg-u', error: 'Enter your username', bad: true },
    { name: 'a username the service refuses', type: 'casey', rule: { answer: { error: 'Unknown username. Check it and try again.' } },
      field: 'lg-u', banner: 'Unknown username. Check it and try again.', bad: true },
    // About no field: the focus goes to the banner, which reads it out.
    { name: 'an agent that does not answer', type: 'casey', rule: { status: 500, raw: '' }, field: 'lg-banner',
      banner: "Quorrel isn't responding. Restart Quorrel and try again.", bad: false },
    { name: 'a short link', link: true, type: 'https://quorrel.test/sub/12', field: 'lg-link', error: 'Paste the full subscription link', bad: true },
    { name: 'a link the service refuses', link: true, type: 'https://quorrel.test/sub/071c19d033b0a56137b92c269818154a',
      rule: { answer: { error: 'This subscription link is not valid.' } }, field: 'lg-link', banner: 'This subscription link is not valid.', bad: true },
  ];
  for (const e of errors) {
    test(`focus after a sign-in error: ${e.name}`, async () => {
      const { engine } = ctx;
      if (e.rule) engine.onAction(e.link ? 'loginSub' : 'login', e.rule);
      const page = await ctx.open(signedOut());
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'lg-u');
      if (e.link) {
        // To the mode switch and back into the new field.
        for (let i = 0; i < 6 && (await focused(page)) !== 'lg-mode'; i++) await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        await page.getByLabel('Link').waitFor();
        assert.equal(await focused(page), 'lg-link', 'the focus follows to the link field');
      }
      await page.keyboard.type(e.type);
      // Sent from the Sign in button, reached by Tab.
      for (let i = 0; i < 6 && (await focused(page)) !== 'signin'; i++) await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.locator(e.banner ? '.banner' : '.err:not(:empty)').waitFor();
      await page.waitForFunction((f) => document.activeElement.id === f, e.field);
      const field = page.locator('#' + e.field);
      assert.equal(await field.getAttribute('aria-invalid'), e.bad ? 'true' : null);
      assert.equal(await field.locator('xpath=..').evaluate((box) => box.classList.contains('bad')), e.bad);
      const described = ((await field.getAttribute('aria-describedby')) ?? '').split(' ').filter(Boolean);
      const texts = await Promise.all(described.map((id) => page.locator('#' + id).textContent()));
      if (e.error) assert.ok(texts.includes(e.error), texts.join(' / '));
      if (e.banner) assert.equal(await page.locator('.banner').textContent(), e.banner);
      if (e.banner && e.bad) assert.ok(texts.includes(e.banner), 'the refused field names the banner');
      if (e.bad) {
        const border = await field.locator('xpath=..').evaluate((box) => getComputedStyle(box).borderColor);
        assert.equal(border, 'rgb(255, 69, 58)');
      }
    });
  }
});

describe('hover and pressed looks', () => {
  // Every kind of control, on the screen that shows it: under the pointer
  // and held down it must look different from at rest.
  const controls = [
    // The handle last: letting go of it away from where it was pressed is a
    // drag, which folds the hero away.
    { screen: 'home', sel: ['.power', '.pill', '.round', '.tab[aria-selected="false"]', '.refresh', '.row > .main', '.star', '.strip', '.grab'] },
    { screen: 'settings', sel: ['.back', '.acct', 'button.item', '.switch'] },
    { screen: 'details', sel: ['.wide.primary', '.wide:not(.primary)'] },
    { screen: 'failed', sel: ['.suggest'] },
    { screen: 'next-country', sel: ['.extra > .wide'] },
    { screen: 'blocked', sel: ['.acts .btn'] },
    { screen: 'offer', sel: ['.notice .btn:not(.quiet)', '.notice .btn.quiet'] },
    { screen: 'signin', sel: ['.signin .wide', '.textbtn', '.input button'] },
    { screen: 'signin-blocked', sel: ['.held .wide'] },
  ];
  const states = {
    home: connected(), settings: connected(), details: connected(), signin: signedOut(),
    failed: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" }),
    'next-country': signedIn({ fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }),
    blocked: blocked(), 'signin-blocked': signedOut({ blocked: true }), offer: connected({ settings: allSettings }),
  };
  for (const c of controls) {
    test(c.screen, async () => {
      const page = await ctx.open(states[c.screen]);
      if (c.screen === 'settings') await page.getByRole('button', { name: 'Settings' }).click();
      if (c.screen === 'details') await page.locator('.strip').click();
      await page.waitForTimeout(450);
      const look = (sel) => page.locator(sel).first().evaluate((e) => {
        const s = getComputedStyle(e);
        return [s.backgroundColor, s.filter, s.transform].join(' ');
      });
      for (const sel of c.sel) {
        const control = page.locator(sel).first();
        await page.mouse.move(0, 0);
        await page.waitForTimeout(250);
        const rest = await look(sel);
        const box = await control.boundingBox();
        assert.ok(box, `${sel} is on screen`);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForTimeout(250);
        const hover = await look(sel);
        await page.mouse.down();
        await page.waitForTimeout(250);
        const pressed = await look(sel);
        // Let go elsewhere: no click.
        await page.mouse.move(0, 0);
        await page.mouse.up();
        assert.notEqual(hover, rest, `${sel} under the pointer`);
        assert.notEqual(pressed, hover, `${sel} held down`);
      }
    });
  }
});

describe('reduced motion', () => {
  for (const reduce of [false, true]) {
    test(reduce ? 'switched off when the user asks for less motion' : 'plays otherwise', async () => {
      const { engine, browser } = ctx;
      engine.setState(signedIn({ conn: 'ing', phase: 'Testing routes' }));
      const page = await browser.newPage({ reducedMotion: reduce ? 'reduce' : 'no-preference' });
      ctx.page = page;
      await page.goto(engine.url);
      await page.locator('.look-ing').waitFor();
      const names = await page.evaluate(() => [
        getComputedStyle(document.querySelector('.power .disc'), '::after').animationName,
        getComputedStyle(document.querySelector('.path line')).animationName,
      ]);
      assert.deepEqual(names, reduce ? ['none', 'none'] : ['spin', 'dash']);
      await page.getByRole('button', { name: 'Settings' }).click();
      const slide = await page.locator('.screen').evaluate((e) => getComputedStyle(e).animationName);
      assert.equal(slide, reduce ? 'none' : 'slide');
    });
  }
});
