// The route list in the home panel: grouping (by country, then by exit
// city), counts and the best figure, dimming, which group opens by itself,
// the Automatic rows, the route in use, what a tap does and says, favorites
// (one set per account, each star named with its route) and the Refresh
// button.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { assertAction, expectToast, mainPageSuite, openGroup, rowTexts, waitForAction } from './support/main_page.mjs';
import { checking, connected, route, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const rowButton = (page, name) => page.locator('.routes .row .main').filter({ has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) });

describe('grouping and counts', () => {
  test('countries in first-seen order; an open country with several exit cities lists its routes under each city', async () => {
    const page = await ctx.open(signedIn());
    assert.deepEqual(await rowTexts(page), [
      'Automatic | Fastest working route | ',
      'Germany | 3 routes · 2 OK | 35 ms',
      'United States | 3 routes · 1 OK | 140 ms',
      'Netherlands | Server OK · VLESS-WS | 57 ms',
    ]);
    assert.equal(await page.locator('.row.sel').count(), 1);
    assert.equal(await page.locator('.row.sel .name').textContent(), 'Automatic');
    await openGroup(page, 'Germany');
    assert.deepEqual(await rowTexts(page), [
      'Automatic | Fastest working route | ',
      'Germany | 3 routes · 2 OK | 35 ms',
      'Automatic | Best of 2 working routes | ',
      '# Frankfurt · 2 routes',
      'Relay North → Frankfurt | Server OK · Shadowsocks · 48 ms · 0% loss | ',
      'Relay South → Frankfurt | Not tested · Trojan | ',
      '# Berlin · 1 route',
      'direct → Berlin | Server OK · VMess · 35 ms · 2% loss | ',
      'United States | 3 routes · 1 OK | 140 ms',
      'Netherlands | Server OK · VLESS-WS | 57 ms',
    ]);
    assert.deepEqual(await page.getByRole('heading', { level: 3 }).allTextContents(), ['Frankfurt · 2 routes', 'Berlin · 1 route']);
    // One exit city: no headings.
    await openGroup(page, 'United States');
    assert.equal(await page.locator('.routes .city').count(), 0);
  });

  test('two exit cities interleaved in the list come out grouped, each in the order of its routes', async () => {
    const routes = [
      route('r1|New York|ss', 'US', 'ok', { ms: 120 }), route('r1|Dallas|ss', 'US', 'ok', { ms: 150 }),
      route('r2|New York|vmess', 'US', 'nt'), route('r2|Dallas|trojan', 'US', 'na'), route('r3|New York|vless', 'US', 'ok', { ms: 90 }),
    ];
    const page = await ctx.open(signedIn({ routes }));
    await openGroup(page, 'United States');
    assert.deepEqual((await rowTexts(page)).slice(3), [
      '# New York · 3 routes',
      'r1 → New York | Server OK · Shadowsocks · 120 ms · 0% loss | ',
      'r2 → New York | Not tested · VMess | ',
      'r3 → New York | Server OK · VLESS-WS · 90 ms · 0% loss | ',
      '# Dallas · 2 routes',
      'r1 → Dallas | Server OK · Shadowsocks · 150 ms · 0% loss | ',
      'r2 → Dallas | Not available · Trojan | ',
    ]);
  });

  // The figure at the right of a country: the best among its working routes
  // that have one, whatever order they come in.
  const figures = [
    { name: 'the first working route untimed', routes: [route('a|Z|ss', 'CH', 'ok'), route('b|Z|vmess', 'CH', 'ok', { ms: 80 }),
      route('c|Z|trojan', 'CH', 'ok', { ms: 64 })], right: '64 ms' },
    { name: 'a faster route that is not working', routes: [route('a|Z|ss', 'CH', 'na', { ms: 5 }), route('b|Z|vmess', 'CH', 'nt', { ms: 7 }),
      route('c|Z|trojan', 'CH', 'ok', { ms: 64 })], right: '64 ms' },
    { name: 'working routes none of them timed', routes: [route('a|Z|ss', 'CH', 'ok'), route('b|Z|vmess', 'CH', 'ok')], right: '—' },
  ];
  for (const f of figures) {
    test(`a country's figure: ${f.name}`, async () => {
      const page = await ctx.open(signedIn({ routes: f.routes }));
      assert.equal(await page.locator('.grouprow .right').textContent(), f.right + ' ');
    });
  }

  // One country, its routes, and what its group row and its open Automatic row show.
  const groups = [
    { name: 'all unavailable', routes: [route('a|Z|ss', 'CH', 'na'), route('b|Z|vmess', 'CH', 'na', { ms: 30 })],
      group: 'Switzerland | 2 routes · None available | —', dim: true, auto: 'No route available right now', autoDim: true },
    { name: 'all untested', routes: [route('a|Z|ss', 'CH', 'nt'), route('b|Z|vmess', 'CH', 'nt')],
      group: 'Switzerland | 2 routes · Not tested | —', dim: false, auto: 'No route available right now', autoDim: true },
    { name: 'unavailable and untested', routes: [route('a|Z|ss', 'CH', 'na'), route('b|Z|vmess', 'CH', 'nt')],
      group: 'Switzerland | 2 routes · Not tested | —', dim: false, auto: 'No route available right now', autoDim: true },
    { name: 'one working', routes: [route('a|Z|ss', 'CH', 'ok', { ms: 71 }), route('b|Z|vmess', 'CH', 'na')],
      group: 'Switzerland | 2 routes · 1 OK | 71 ms', dim: false, auto: 'Best of 1 working route', autoDim: false },
  ];
  for (const g of groups) {
    test(`a country with routes ${g.name}`, async () => {
      const page = await ctx.open(signedIn({ routes: g.routes }));
      const group = page.locator('.grouprow');
      if ((await group.locator('.main').getAttribute('aria-expanded')) !== 'true') await group.locator('.main').click();
      const rows = await rowTexts(page);
      assert.equal(rows[1], g.group);
      assert.equal(rows[2], 'Automatic | ' + g.auto + ' | ');
      assert.equal(await group.evaluate((e) => e.classList.contains('dim')), g.dim);
      assert.equal(await page.locator('.row').nth(2).evaluate((e) => e.classList.contains('dim')), g.autoDim);
      const naRows = await page.locator('.row.child.dim').count();
      assert.equal(naRows - (g.autoDim ? 1 : 0), g.routes.filter((r) => r.st === 'na').length, 'unavailable routes dimmed');
    });
  }

  test('a group opens on tap and closes any other; the selection marks its group', async () => {
    const page = await ctx.open(connected({ sel: { t: 'route', id: 'direct|New York|trojan' } }));
    await openGroup(page, 'Germany');
    await rowButton(page, 'United States').click();
    const names = await page.locator('.routes .row .name').allTextContents();
    assert.deepEqual(names, ['Automatic', 'Germany', 'United States', 'Automatic', 'Relay North → US', 'Relay South → US', 'direct → US', 'Netherlands']);
    const selected = await page.locator('.row.sel .name').allTextContents();
    assert.deepEqual(selected, ['United States', 'direct → US']);
    await rowButton(page, 'United States').click();
    assert.equal(await page.locator('.routes .row').count(), 4);
  });

  const empties = [
    { state: { routes: [], refreshing: true }, text: 'Finding routes…' },
    { state: { routes: [], conn: 'ing' }, text: 'Finding routes…' },
    { state: { routes: [] }, text: 'No routes yet. Tap Refresh.' },
  ];
  for (const e of empties) {
    test(`no routes: "${e.text}" in both tabs (${JSON.stringify(e.state)})`, async () => {
      const page = await ctx.open(signedIn(e.state));
      assert.equal(await page.locator('.routes .empty').textContent(), e.text);
      await page.getByRole('tab', { name: /^Favorites/ }).click();
      assert.equal(await page.locator('.routes .empty').textContent(), e.text);
    });
  }
});

describe('the route in use', () => {
  // The names of the rows marked "In use", and of the selected rows.
  const marked = (page) => page.locator('.routes .row').evaluateAll((rows) => ({
    inUse: rows.filter((r) => r.querySelector('.inuse')).map((r) => r.querySelector('.name').textContent),
    selected: rows.filter((r) => r.classList.contains('sel')).map((r) => r.querySelector('.name').textContent),
  }));
  // Germany does not fit open beside the other countries here, so it
  // stays closed and its row carries the mark.
  const cases = [
    { name: 'connected with Automatic selected', state: connected(),
      want: { inUse: ['Germany'], selected: ['Automatic'] } },
    { name: 'connected while the check still runs', state: checking(),
      want: { inUse: ['Germany'], selected: ['Automatic'] } },
    { name: 'a single-route country in use, another route selected',
      state: connected({ active: 'Relay North|Amsterdam|vless', sel: { t: 'route', id: 'direct|Berlin|vmess' } }),
      want: { inUse: ['Netherlands'], selected: ['Germany'] } },
    { name: 'connecting', state: signedIn({ conn: 'ing', active: 'Relay North|Frankfurt|ss' }), want: { inUse: [] } },
    { name: 'not connected', state: signedIn({ active: 'Relay North|Frankfurt|ss' }), want: { inUse: [] } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await ctx.open(c.state);
      const got = await marked(page);
      assert.deepEqual(got.inUse, c.want.inUse);
      if (c.want.selected) assert.deepEqual(got.selected, c.want.selected);
      // The mark is part of the row's name for a screen reader.
      assert.equal(await page.getByRole('button', { name: /In use/ }).count(), c.want.inUse.length);
    });
  }

  test('a closed group says the route in use is inside it; open, the route says so', async () => {
    const page = await ctx.open(connected());
    assert.deepEqual((await marked(page)).inUse, ['Germany']);
    await rowButton(page, 'Germany').click();
    assert.deepEqual((await marked(page)).inUse, ['Relay North → Frankfurt']);
    await rowButton(page, 'Germany').click();
    assert.deepEqual((await marked(page)).inUse, ['Germany']);
  });
});

describe('the group that opens by itself', () => {
  // The current route's country opens once the list is known, but only when
  // every other country still shows beside it, whatever the window.
  const small = () => [
    route('Relay North|Frankfurt|ss', 'DE', 'ok', { ms: 48 }), route('direct|Frankfurt|vmess', 'DE', 'ok', { ms: 60 }),
    route('Relay North|Amsterdam|vless', 'NL', 'ok', { ms: 57 }),
  ];
  const cases = [
    { name: 'a short list in a tall window', size: { width: 420, height: 860 }, routes: small, open: 'Germany' },
    { name: 'a short list in a short window', size: { width: 320, height: 568 }, routes: small, open: null },
    { name: 'a long list in a tall window', size: { width: 420, height: 860 }, routes: () => signedIn().routes, open: null },
    { name: 'a long list on a laptop', size: { width: 1280, height: 800 }, routes: () => signedIn().routes, open: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { engine, browser } = ctx;
      const page = await browser.newPage();
      ctx.page = page;
      await page.setViewportSize(c.size);
      engine.setState(connected({ routes: c.routes() }));
      await page.goto(engine.url);
      await page.locator('.home').waitFor();
      const open = await page.locator('.grouprow .main[aria-expanded="true"] .name').allTextContents();
      assert.deepEqual(open, c.open ? [c.open] : []);
      // Every country's row is in view in the list, none scrolled away.
      const hidden = await page.locator('.routes').evaluate((box) => {
        const edge = box.getBoundingClientRect();
        return [...box.querySelectorAll('.grouprow, .single')].filter((row) => {
          const r = row.getBoundingClientRect();
          return r.top < edge.top || r.bottom > edge.bottom + 1;
        }).map((row) => row.querySelector('.name').textContent);
      });
      if (c.open) assert.deepEqual(hidden, []);
      // Later states leave the user's choice alone.
      if (c.open) await rowButton(page, c.open).click();
      else await openGroup(page, 'Germany');
      engine.setState(connected({ routes: c.routes().map((r) => ({ ...r, ms: (r.ms ?? 0) + 1 })) }));
      const fastest = Math.min(...c.routes().filter((r) => r.c === 'DE' && r.st === 'ok').map((r) => r.ms));
      await page.locator('.grouprow .right', { hasText: `${fastest + 1} ms` }).waitFor();
      assert.deepEqual(await page.locator('.grouprow .main[aria-expanded="true"] .name').allTextContents(), c.open ? [] : ['Germany']);
    });
  }
});

describe('taps', () => {
  const taps = [
    { name: 'Automatic while connected', state: connected(), row: 'Automatic', nth: 0,
      sel: { t: 'auto' }, toast: 'Automatic route' },
    { name: 'Automatic while idle', state: signedIn({ sel: { t: 'loc', id: 'US' } }), row: 'Automatic', nth: 0,
      sel: { t: 'auto' }, toast: null },
    { name: 'a country Automatic while connected', state: connected(), open: 'Germany', row: 'Automatic', nth: 1,
      sel: { t: 'loc', id: 'DE' }, toast: 'Best route in Germany' },
    { name: 'an untested route while idle', state: signedIn(), open: 'Germany', row: 'Relay South → Frankfurt',
      sel: { t: 'route', id: 'Relay South|Frankfurt|trojan' }, toast: null },
    { name: 'a working route while connected', state: connected(), open: 'Germany', row: 'direct → Berlin',
      sel: { t: 'route', id: 'direct|Berlin|vmess' }, toast: 'Using direct → Berlin' },
    { name: 'a single-route country', state: connected(), row: 'Netherlands',
      sel: { t: 'route', id: 'Relay North|Amsterdam|vless' }, toast: 'Using Relay North → NL' },
  ];
  for (const t of taps) {
    test(t.name, async () => {
      const { engine } = ctx;
      const page = await ctx.open(t.state);
      if (t.open) await openGroup(page, t.open);
      // No state may arrive between the tap and the look at the page.
      engine.holdStates();
      await rowButton(page, t.row).nth(t.nth ?? 0).click();
      assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: t.sel });
      if (t.toast) await expectToast(page, t.toast);
      else assert.equal((await page.locator('.headline').textContent()), 'Connecting…');
      engine.releaseStates();
    });
  }

  test('an error in the connect answer shows as a toast', async () => {
    const { engine } = ctx;
    engine.onAction('connect', { answer: { error: 'Sign in again' } });
    const page = await ctx.open(connected());
    await rowButton(page, 'Netherlands').click();
    await expectToast(page, 'Sign in again');
  });

  const refusals = [
    { name: 'an unavailable route', routes: undefined, open: 'United States', row: 'Relay North → US', toast: 'This route is not available right now' },
    { name: 'the Automatic row of a country with none available',
      routes: [route('a|Z|ss', 'CH', 'na'), route('b|Z|vmess', 'CH', 'na')], open: null, row: 'Automatic', nth: 1, toast: 'No route is available' },
  ];
  for (const r of refusals) {
    test(`${r.name} answers with a toast and sends nothing`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(connected(r.routes ? { routes: r.routes, active: undefined } : {}));
      if (r.open) await rowButton(page, r.open).click();
      await rowButton(page, r.row).nth(r.nth ?? 0).click();
      await expectToast(page, r.toast);
      await settle(300);
      assert.equal(engine.actions().length, 0);
    });
  }

  test('the Automatic row of an untested country still connects', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ routes: [route('a|Z|ss', 'CH', 'nt'), route('b|Z|vmess', 'CH', 'nt')] }));
    await rowButton(page, 'Automatic').nth(1).click();
    assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: { t: 'loc', id: 'CH' } });
  });

  // What the agent found, as the states after the retest's answer show it,
  // and what the row and the toast then say.
  const retests = [
    { name: 'it works', after: { st: 'ok', ms: 95, loss: 0 }, sub: 'Server OK · Trojan · 95 ms · 0% loss', toast: 'Route works · 95 ms' },
    { name: 'it did not answer', after: { st: 'na' }, sub: 'Not available · Trojan', toast: 'Route did not answer' },
    { name: 'the agent could not test it', after: {}, sub: 'Not tested · Trojan', toast: 'Route could not be tested' },
  ];
  for (const t of retests) {
    test(`an untested route while connected is retested, not connected to, and the toasts say so: ${t.name}`, async () => {
      const { engine } = ctx;
      // An agent that records the result before it answers, as the agent does.
      engine.onAction('retest', { held: true, answer: () => {
        engine.setState(connected({ routes: connected().routes.map((r) => (r.id === 'Relay South|Frankfurt|trojan' ? { ...r, ...t.after } : r)) }));
        return {};
      } });
      const page = await ctx.open(connected());
      await openGroup(page, 'Germany');
      await rowButton(page, 'Relay South → Frankfurt').click();
      await expectToast(page, 'Testing Relay South → Frankfurt…');
      const row = page.locator('.row', { has: page.locator('.name', { hasText: 'Relay South → Frankfurt' }) });
      await row.locator('.sub', { hasText: 'Testing…' }).waitFor();
      assert.equal(await row.locator('.spin').count(), 1);
      assertAction(await waitForAction(engine, 'retest'), 'retest', { id: 'Relay South|Frankfurt|trojan' });
      engine.release('retest');
      await expectToast(page, t.toast);
      assert.equal(await row.locator('.sub').textContent(), t.sub);
      assert.deepEqual(engine.actions().map((r) => r.path), ['/v2/retest']);
      assert.equal(await page.locator('.headline').textContent(), 'Connected');
    });
  }

  test('a toast never covers the control just pressed', async () => {
    const page = await ctx.open(connected());
    await page.setViewportSize({ width: 375, height: 740 });
    await openGroup(page, 'Germany');
    await page.locator('.routes').evaluate((box) => { box.scrollTop = box.scrollHeight; });
    const apart = async (control) => {
      const [a, b] = [await control.boundingBox(), await page.locator('#toast').boundingBox()];
      return a.y + a.height <= b.y || b.y + b.height <= a.y;
    };
    // The last country, at the bottom of the window: the toast goes to the top.
    const low = rowButton(page, 'Netherlands');
    const box = await low.boundingBox();
    assert.ok(box.y + box.height > 640, `the row ends at ${box.y + box.height}`);
    await low.click();
    await expectToast(page, 'Using Relay North → NL');
    assert.ok(await apart(low), 'the toast covers the row pressed low in the window');
    assert.ok((await page.locator('#toast').boundingBox()).y < 200, 'at the top');
    // A control high up: the toast stays at the bottom.
    await page.getByRole('button', { name: 'Settings' }).click();
    const copy = page.getByRole('button', { name: 'Copy diagnostics' });
    await copy.click();
    await expectToast(page, 'Diagnostics copied');
    assert.ok(await apart(copy));
    assert.ok((await page.locator('#toast').boundingBox()).y > 600, 'at the bottom');
  });
});

describe('favorites', () => {
  test('a star keeps a route under Favorites, across a reload and while it is missing from the list', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    assert.equal(await page.getByRole('tab', { name: /^Favorites/ }).textContent(), 'Favorites 0');
    await page.getByRole('tab', { name: /^Favorites/ }).click();
    assert.equal(await page.locator('.routes .empty').textContent(), 'Tap the star on a route to keep it here.');
    await page.getByRole('tab', { name: 'All' }).click();
    await openGroup(page, 'Germany');
    const row = page.locator('.row', { has: page.locator('.name', { hasText: 'Relay North → Frankfurt' }) });
    await row.getByRole('button', { name: 'Add to favorites' }).click();
    await row.getByRole('button', { name: 'Remove from favorites' }).waitFor();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await rowTexts(page), ['Germany | Server OK · Relay North → Frankfurt · Shadowsocks | 48 ms']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qr_fav:demo'))), { 'Relay North|Frankfurt|ss': true });

    engine.setState(signedIn({ routes: signedIn().routes.filter((r) => r.exit !== 'Frankfurt') }));
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    engine.setState(signedIn());
    await page.getByRole('tab', { name: 'Favorites 1' }).waitFor();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    await page.locator('.routes .row').getByRole('button', { name: 'Remove from favorites' }).click();
    assert.equal(await page.locator('.routes .empty').textContent(), 'Tap the star on a route to keep it here.');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qr_fav:demo'))), {});
  });

  test('every star is named with its route, in both tabs', async () => {
    const page = await ctx.open(signedIn());
    await openGroup(page, 'Germany');
    const names = () => page.locator('.routes .star').evaluateAll((stars) => stars.map((s) => s.getAttribute('aria-label')));
    assert.deepEqual(await names(), [
      'Add to favorites: Germany, Relay North → Frankfurt · Shadowsocks',
      'Add to favorites: Germany, Relay South → Frankfurt · Trojan',
      'Add to favorites: Germany, direct → Berlin · VMess',
      'Add to favorites: Netherlands, Relay North → NL · VLESS-WS',
    ]);
    await page.getByRole('button', { name: 'Add to favorites: Germany, direct → Berlin · VMess' }).click();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await names(), ['Remove from favorites: Germany, direct → Berlin · VMess']);
  });

  for (const key of ['qr_fav:demo', 'qr_fav']) {
    test(`unreadable stored favorites under "${key}" count as none`, async () => {
      const page = await ctx.open(signedIn());
      await page.evaluate((k) => localStorage.setItem(k, '{broken'), key);
      await page.reload();
      await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    });
  }

  const star = async (page, name) => {
    if (name.includes('→')) await openGroup(page, 'Germany');
    await page.locator('.row', { has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) })
      .getByRole('button', { name: 'Add to favorites' }).click();
  };
  const stored = (page) => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('qr_fav'))
    .map((k) => [k, JSON.parse(localStorage.getItem(k))])));

  test('each account has favorites of its own, across sign-outs, a switch and a reload', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await star(page, 'Relay North → Frankfurt');
    await page.getByRole('tab', { name: 'Favorites 1' }).waitFor();
    engine.setState(signedOut());
    await page.locator('.login').waitFor();
    engine.setState(signedIn({ user: 'casey' }));
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    await star(page, 'direct → Berlin');
    await star(page, 'Netherlands');
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    engine.setState(signedOut());
    await page.locator('.login').waitFor();
    engine.setState(signedIn());
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await rowTexts(page), ['Germany | Server OK · Relay North → Frankfurt · Shadowsocks | 48 ms']);
    // Another account straight away, with no signed-out state between.
    engine.setState(signedIn({ user: 'casey' }));
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    assert.deepEqual(await stored(page), {
      'qr_fav:demo': { 'Relay North|Frankfurt|ss': true },
      'qr_fav:casey': { 'direct|Berlin|vmess': true, 'Relay North|Amsterdam|vless': true },
    });
  });

  // Favorites stored before they were kept per account ("qr_fav").
  const older = [
    { name: 'go to the next account that signs in', own: null, count: 1,
      after: { 'qr_fav:casey': { 'direct|Berlin|vmess': true } } },
    { name: 'are dropped when that account already has its own', own: { 'Relay North|Amsterdam|vless': true }, count: 1,
      after: { 'qr_fav:casey': { 'Relay North|Amsterdam|vless': true } } },
  ];
  for (const o of older) {
    test(`favorites kept before accounts had their own ${o.name}`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedOut());
      await page.evaluate((own) => {
        localStorage.setItem('qr_fav', JSON.stringify({ 'direct|Berlin|vmess': true }));
        if (own) localStorage.setItem('qr_fav:casey', JSON.stringify(own));
      }, o.own);
      engine.setState(signedIn({ user: 'casey' }));
      await page.getByRole('tab', { name: `Favorites ${o.count}` }).waitFor();
      assert.deepEqual(await stored(page), o.after);
      engine.setState(signedIn());
      await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    });
  }
});

describe('Refresh button', () => {
  test('sends refresh, turns into "Refreshing" at once and ignores taps while refreshing', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    const button = page.getByRole('button', { name: 'Refresh locations and routes' });
    assert.equal(await button.textContent(), 'Refresh');
    assert.equal(await button.getAttribute('aria-disabled'), null);
    // The engine turns to refreshing when asked; set before the tap, a poll
    // could disable the button before it is pressed.
    engine.onAction('refresh', { answer: () => { engine.setState(signedIn({ refreshing: true })); return {}; } });
    await button.click();
    assert.equal(await button.textContent(), 'Refreshing');
    assertAction(await waitForAction(engine, 'refresh'), 'refresh', {});
    await settle(1200);
    assert.equal(await button.getAttribute('aria-disabled'), 'true');
    await button.click({ force: true });
    await button.press('Enter');
    await settle(300);
    assert.equal(engine.actions().length, 1);
    engine.setState(signedIn());
    await page.getByRole('button', { name: 'Refresh locations and routes' }).filter({ hasText: /^Refresh$/ }).waitFor();
  });
});
