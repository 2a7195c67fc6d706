// The route list in the home panel: grouping (by country, then by exit
// city), the rows' words, counts and the best figure, dimming, which group
// opens by itself, the Automatic rows, the route in use, what a tap does and
// says, the search, favorites of routes, countries and cities (one set per
// account, each star named with what it stars), narrow windows and the
// Refresh button.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import {
  assertAction, expectToast, mainPageSuite, openGroup, recordAnnouncements, rowTexts, waitForAction,
} from './support/main_page.mjs';
import { checking, connected, reconnecting, route, sampleRoutes, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const rowButton = (page, name) => page.locator('.routes .row .main').filter({ has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) });

describe('grouping and counts', () => {
  test('countries in first-seen order; an open country with several exit cities lists its routes under each city', async () => {
    const page = await ctx.open(signedIn());
    assert.deepEqual(await rowTexts(page), [
      'Automatic | Fastest working route | ',
      'Germany | 2 of 3 working | 35 ms',
      'United States | 1 of 3 working | 140 ms',
      'Netherlands VLESS-WS | Amsterdam · Working | 57 ms',
    ]);
    assert.equal(await page.locator('.row.sel').count(), 1);
    assert.equal(await page.locator('.row.sel .name').textContent(), 'Automatic');
    await openGroup(page, 'Germany');
    assert.deepEqual(await rowTexts(page), [
      'Automatic | Fastest working route | ',
      'Germany | 2 of 3 working | 35 ms',
      'Automatic | Best of 2 working routes | ',
      '# Frankfurt · 1 of 2 working',
      'Frankfurt Shadowsocks | via Relay North · Working · 48 ms · 0% loss | ',
      'Frankfurt Trojan | via Relay South · Not tested | ',
      '# Berlin · Working',
      'Berlin VMess | Direct · Working · 35 ms · 2% loss | ',
      'United States | 1 of 3 working | 140 ms',
      'Netherlands VLESS-WS | Amsterdam · Working | 57 ms',
    ]);
    assert.deepEqual(await page.getByRole('heading', { level: 3 }).allTextContents(), ['Frankfurt · 1 of 2 working', 'Berlin · Working']);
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
      '# New York · 2 of 3 working',
      'New York Shadowsocks | via r1 · Working · 120 ms · 0% loss | ',
      'New York VMess | via r2 · Not tested | ',
      'New York VLESS-WS | via r3 · Working · 90 ms · 0% loss | ',
      '# Dallas · 1 of 2 working',
      'Dallas Shadowsocks | via r1 · Working · 150 ms · 0% loss | ',
      'Dallas Trojan | via r2 · Not available | ',
    ]);
  });

  // The figure at the right of a country: the best among its working routes
  // that have one, whatever order they come in; none rather than a dash.
  const figures = [
    { name: 'the first working route untimed', routes: [route('a|Z|ss', 'CH', 'ok'), route('b|Z|vmess', 'CH', 'ok', { ms: 80 }),
      route('c|Z|trojan', 'CH', 'ok', { ms: 64 })], right: '64 ms' },
    { name: 'a faster route that is not working', routes: [route('a|Z|ss', 'CH', 'na', { ms: 5 }), route('b|Z|vmess', 'CH', 'nt', { ms: 7 }),
      route('c|Z|trojan', 'CH', 'ok', { ms: 64 })], right: '64 ms' },
    { name: 'working routes none of them timed', routes: [route('a|Z|ss', 'CH', 'ok'), route('b|Z|vmess', 'CH', 'ok')], right: '' },
  ];
  for (const f of figures) {
    test(`a country's figure: ${f.name}`, async () => {
      const page = await ctx.open(signedIn({ routes: f.routes }));
      assert.equal((await page.locator('.grouprow .right').textContent()).trim(), f.right);
    });
  }

  // One country, its routes, and what its group row and its open Automatic row show.
  const groups = [
    { name: 'all unavailable', routes: [route('a|Z|ss', 'CH', 'na'), route('b|Z|vmess', 'CH', 'na', { ms: 30 })],
      group: 'Switzerland | None available | ', dim: true, auto: 'No route available right now', autoDim: true },
    { name: 'all untested', routes: [route('a|Z|ss', 'CH', 'nt'), route('b|Z|vmess', 'CH', 'nt')],
      group: 'Switzerland | Not tested yet | ', dim: false, auto: 'No route available right now', autoDim: true },
    { name: 'unavailable and untested', routes: [route('a|Z|ss', 'CH', 'na'), route('b|Z|vmess', 'CH', 'nt')],
      group: 'Switzerland | Not tested yet | ', dim: false, auto: 'No route available right now', autoDim: true },
    { name: 'one working', routes: [route('a|Z|ss', 'CH', 'ok', { ms: 71 }), route('b|Z|vmess', 'CH', 'na')],
      group: 'Switzerland | 1 of 2 working | 71 ms', dim: false, auto: 'Best of 1 working route', autoDim: false },
    { name: 'working, none of them timed', routes: [route('a|Z|ss', 'CH', 'ok'), route('b|Z|vmess', 'CH', 'ok')],
      group: 'Switzerland | 2 of 2 working | ', dim: false, auto: 'Best of 2 working routes', autoDim: false },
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
    assert.deepEqual(names, ['Automatic', 'Germany', 'United States', 'Automatic', 'New York Shadowsocks', 'New York VLESS-WS',
      'New York Trojan', 'Netherlands VLESS-WS']);
    const selected = await page.locator('.row.sel .name').allTextContents();
    assert.deepEqual(selected, ['United States', 'New York Trojan']);
    await rowButton(page, 'United States').click();
    assert.equal(await page.locator('.routes .row').count(), 4);
  });

  const empties = [
    { state: { routes: [], refreshing: true }, text: 'Finding routes…' },
    { state: { routes: [], conn: 'ing' }, text: 'Finding routes…' },
    { state: { routes: [] }, text: 'No routes yet. Click Refresh.' },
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

// Each row in people's words: the city first, the method as a tag, the
// relay in the line under it, "Direct" as a word, and figures only where
// there are some.
describe('rows in people\'s words', () => {
  const rows = [
    { name: 'a one-route country not yet tested', routes: [route('Relay North|Helsinki|vmess', 'FI', 'nt')],
      want: ['Finland VMess | Helsinki · Not tested | '] },
    { name: 'a one-route country working but untimed', routes: [route('direct|Helsinki|ss', 'FI', 'ok')],
      want: ['Finland Shadowsocks | Helsinki · Working | '] },
    { name: 'a one-route country unavailable', routes: [route('direct|Helsinki|ss', 'FI', 'na', { ms: 20 })],
      want: ['Finland Shadowsocks | Helsinki · Not available | '] },
    { name: 'a route without a method', routes: [route('direct|Helsinki|', 'FI', 'ok', { ms: 20 })],
      want: ['Finland | Helsinki · Working | 20 ms'] },
    // Routes that differ only in their method: four titles that differ.
    { name: 'one relay and exit, four methods', open: 'Germany',
      routes: ['ss', 'vmess', 'trojan', 'vless'].map((m, i) => route(`Relay North|Frankfurt|${m}`, 'DE', 'ok', { ms: 40 + i, loss: 1 })),
      want: ['Germany | 4 of 4 working | 40 ms', 'Automatic | Best of 4 working routes | ',
        'Frankfurt Shadowsocks | via Relay North · Working · 40 ms · 1% loss | ',
        'Frankfurt VMess | via Relay North · Working · 41 ms · 1% loss | ',
        'Frankfurt Trojan | via Relay North · Working · 42 ms · 1% loss | ',
        'Frankfurt VLESS-WS | via Relay North · Working · 43 ms · 1% loss | '] },
    { name: '"direct" in any case reads "Direct"', open: 'Germany',
      routes: [route('DIRECT|Berlin|ss', 'DE', 'ok', { ms: 30, loss: 0 }), route('direct|Berlin|vmess', 'DE', 'nt')],
      want: ['Germany | 1 of 2 working | 30 ms', 'Automatic | Best of 1 working route | ',
        'Berlin Shadowsocks | Direct · Working · 30 ms · 0% loss | ', 'Berlin VMess | Direct · Not tested | '] },
  ];
  for (const r of rows) {
    test(r.name, async () => {
      const page = await ctx.open(signedIn({ routes: r.routes }));
      if (r.open) await openGroup(page, r.open);
      assert.deepEqual((await rowTexts(page)).slice(1), r.want);
      assert.equal(await page.locator('.routes').getByText('—').count(), 0);
    });
  }

  test('the route in use while the connection is in trouble says so, without its figures', async () => {
    const page = await ctx.open(reconnecting({ active: 'Relay North|Amsterdam|vless' }));
    assert.equal((await rowTexts(page))[3], 'Netherlands VLESS-WS | Amsterdam · Reconnecting… | ');
  });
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
    // Not known to carry traffic until the check passes.
    { name: 'connected while the check still runs', state: checking(),
      want: { inUse: [], selected: ['Automatic'] } },
    { name: 'a single-route country in use, another route selected',
      state: connected({ active: 'Relay North|Amsterdam|vless', sel: { t: 'route', id: 'direct|Berlin|vmess' } }),
      want: { inUse: ['Netherlands VLESS-WS'], selected: ['Germany'] } },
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
    assert.deepEqual((await marked(page)).inUse, ['Frankfurt Shadowsocks']);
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
    { name: 'a short list in a tall window', size: { width: 420, height: 900 }, routes: small, open: 'Germany' },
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
    { name: 'an untested route while idle', state: signedIn(), open: 'Germany', row: 'Frankfurt Trojan',
      sel: { t: 'route', id: 'Relay South|Frankfurt|trojan' }, toast: null },
    { name: 'a working route while connected', state: connected(), open: 'Germany', row: 'Berlin VMess',
      sel: { t: 'route', id: 'direct|Berlin|vmess' }, toast: 'Using Berlin · VMess' },
    { name: 'a single-route country', state: connected(), row: 'Netherlands VLESS-WS',
      sel: { t: 'route', id: 'Relay North|Amsterdam|vless' }, toast: 'Using Amsterdam · VLESS-WS' },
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
    await rowButton(page, 'Netherlands VLESS-WS').click();
    await expectToast(page, 'Sign in again');
  });

  const refusals = [
    { name: 'an unavailable route', routes: undefined, open: 'United States', row: 'New York Shadowsocks', toast: 'This route is not available right now' },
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
    { name: 'it works', after: { st: 'ok', ms: 95, loss: 0 }, sub: 'via Relay South · Working · 95 ms · 0% loss', toast: 'Route works · 95 ms' },
    { name: 'it did not answer', after: { st: 'na' }, sub: 'via Relay South · Not available', toast: 'Route did not answer' },
    { name: 'the agent could not test it', after: {}, sub: 'via Relay South · Not tested', toast: 'Route could not be tested' },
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
      await rowButton(page, 'Frankfurt Trojan').click();
      await expectToast(page, 'Testing Frankfurt · Trojan…');
      const row = page.locator('.row', { has: page.locator('.name', { hasText: 'Frankfurt Trojan' }) });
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
    const low = rowButton(page, 'Netherlands VLESS-WS');
    const box = await low.boundingBox();
    assert.ok(box.y + box.height > 640, `the row ends at ${box.y + box.height}`);
    await low.click();
    await expectToast(page, 'Using Amsterdam · VLESS-WS');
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

// The sample list with a second US city and a country whose name has an
// accent.
const morePlaces = () => [
  ...sampleRoutes(),
  route('Relay South|Dallas|trojan', 'US', 'ok', { ms: 120, loss: 0 }),
  route('Relay North|Istanbul|ss', 'TR', 'ok', { ms: 90, loss: 0 }),
];
const favTab = (page) => page.getByRole('tab', { name: /^Favorites/ });
const storedFavs = (page, user = 'demo') => page.evaluate((u) => JSON.parse(localStorage.getItem('qr_fav:' + u)), user);
// The star of a row whose name (or city heading) is `name`.
const starOf = (page, name) => page.locator('.routes .row, .routes .city')
  .filter({ has: page.locator('.name, h3 .cn', { hasText: new RegExp('^' + name + '$') }) }).locator('.star');

describe('favorites', () => {
  test('a star keeps a route under Favorites, across a reload and while it is missing from the list', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    assert.equal(await favTab(page).textContent(), 'Favorites 0');
    await favTab(page).click();
    assert.equal(await page.locator('.routes .empty').textContent(), 'Star a country, city or route to keep it here.');
    await page.getByRole('tab', { name: 'All' }).click();
    await openGroup(page, 'Germany');
    const row = page.locator('.row', { has: page.locator('.name', { hasText: 'Frankfurt Shadowsocks' }) });
    await row.getByRole('button', { name: 'Add to favorites' }).click();
    await row.getByRole('button', { name: 'Remove from favorites' }).waitFor();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await rowTexts(page), ['Frankfurt Shadowsocks | Germany · via Relay North · Working | 48 ms']);
    assert.deepEqual(await storedFavs(page), { 'Relay North|Frankfurt|ss': true });

    engine.setState(signedIn({ routes: signedIn().routes.filter((r) => r.exit !== 'Frankfurt') }));
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    engine.setState(signedIn());
    await page.getByRole('tab', { name: 'Favorites 1' }).waitFor();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    await page.locator('.routes .row').getByRole('button', { name: 'Remove from favorites' }).click();
    assert.equal(await page.locator('.routes .empty').textContent(), 'Star a country, city or route to keep it here.');
    assert.deepEqual(await storedFavs(page), {});
  });

  test('a country and a city are starred too, listed first, kept across a reload, and connect from Favorites', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ routes: morePlaces() }));
    await starOf(page, 'Germany').click();
    await openGroup(page, 'United States');
    await starOf(page, 'Dallas').click();
    await starOf(page, 'New York Trojan').click();
    assert.deepEqual(await storedFavs(page), { 'c:DE': true, 'x:Dallas': true, 'direct|New York|trojan': true });
    await page.reload();
    await page.getByRole('tab', { name: 'Favorites 3' }).click();
    const favs = [
      'Germany | 2 of 3 working | 35 ms',
      'Dallas | United States · Working | 120 ms',
      'New York Trojan | United States · Direct · Working | 140 ms',
    ];
    assert.deepEqual(await rowTexts(page), favs);
    // The lit stars say what they would take away.
    assert.deepEqual(await page.locator('.routes .star').evaluateAll((s) => s.map((b) => b.getAttribute('aria-label'))), [
      'Remove from favorites: Germany',
      'Remove from favorites: Dallas, United States',
      'Remove from favorites: New York, United States, Direct, Trojan',
    ]);
    // A country connects to its best route, a city to its own.
    const sent = [{ t: 'loc', id: 'DE' }, { t: 'route', id: 'Relay South|Dallas|trojan' }, { t: 'route', id: 'direct|New York|trojan' }];
    for (let i = 0; i < sent.length; i++) {
      engine.clearRequests();
      await page.locator('.routes .row .main').nth(i).click();
      assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: sent[i] });
    }
    // The same stars in the All tab are lit.
    await page.getByRole('tab', { name: 'All' }).click();
    assert.equal(await starOf(page, 'Germany').getAttribute('aria-pressed'), 'true');
    assert.equal(await starOf(page, 'Netherlands VLESS-WS').getAttribute('aria-pressed'), 'false');
  });

  test('route favorites stored before countries could be starred still show, and a one-route country lights for its route', async () => {
    const page = await ctx.open(signedOut());
    await page.evaluate(() => localStorage.setItem('qr_fav:demo',
      JSON.stringify({ 'Relay North|Amsterdam|vless': true, 'direct|Berlin|vmess': true })));
    ctx.engine.setState(signedIn());
    await page.getByRole('tab', { name: 'Favorites 2' }).click();
    assert.deepEqual(await rowTexts(page), [
      'Berlin VMess | Germany · Direct · Working | 35 ms',
      'Amsterdam VLESS-WS | Netherlands · via Relay North · Working | 57 ms',
    ]);
    await page.getByRole('tab', { name: 'All' }).click();
    const nl = starOf(page, 'Netherlands VLESS-WS');
    assert.equal(await nl.getAttribute('aria-pressed'), 'true');
    // Put out, it takes the route away; lit again, it stars the country.
    await nl.click();
    assert.deepEqual(await storedFavs(page), { 'direct|Berlin|vmess': true });
    await starOf(page, 'Netherlands VLESS-WS').click();
    assert.deepEqual(await storedFavs(page), { 'direct|Berlin|vmess': true, 'c:NL': true });
    await page.getByRole('tab', { name: 'Favorites 2' }).click();
    assert.deepEqual((await rowTexts(page))[0], 'Netherlands | Working | 57 ms');
  });

  test('every star is named with what it stars, in both tabs', async () => {
    const page = await ctx.open(signedIn());
    await openGroup(page, 'Germany');
    const names = () => page.locator('.routes .star').evaluateAll((stars) => stars.map((s) => s.getAttribute('aria-label')));
    assert.deepEqual(await names(), [
      'Add to favorites: Germany',
      'Add to favorites: Frankfurt, Germany',
      'Add to favorites: Frankfurt, Germany, via Relay North, Shadowsocks',
      'Add to favorites: Frankfurt, Germany, via Relay South, Trojan',
      'Add to favorites: Berlin, Germany',
      'Add to favorites: Berlin, Germany, Direct, VMess',
      'Add to favorites: United States',
      'Add to favorites: Netherlands',
    ]);
    await page.getByRole('button', { name: 'Add to favorites: Berlin, Germany, Direct, VMess' }).click();
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await names(), ['Remove from favorites: Berlin, Germany, Direct, VMess']);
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
    if (name.includes(' ')) await openGroup(page, 'Germany');
    await starOf(page, name).click();
  };
  const stored = (page) => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('qr_fav'))
    .map((k) => [k, JSON.parse(localStorage.getItem(k))])));

  test('each account has favorites of its own, across sign-outs, a switch and a reload', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await star(page, 'Frankfurt Shadowsocks');
    await page.getByRole('tab', { name: 'Favorites 1' }).waitFor();
    engine.setState(signedOut());
    await page.locator('.login').waitFor();
    engine.setState(signedIn({ user: 'casey' }));
    await page.getByRole('tab', { name: 'Favorites 0' }).waitFor();
    await star(page, 'Berlin VMess');
    await star(page, 'Netherlands VLESS-WS');
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    engine.setState(signedOut());
    await page.locator('.login').waitFor();
    engine.setState(signedIn());
    await page.getByRole('tab', { name: 'Favorites 1' }).click();
    assert.deepEqual(await rowTexts(page), ['Frankfurt Shadowsocks | Germany · via Relay North · Working | 48 ms']);
    // Another account straight away, with no signed-out state between.
    engine.setState(signedIn({ user: 'casey' }));
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: 'Favorites 2' }).waitFor();
    assert.deepEqual(await stored(page), {
      'qr_fav:demo': { 'Relay North|Frankfurt|ss': true },
      'qr_fav:casey': { 'direct|Berlin|vmess': true, 'c:NL': true },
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

describe('search', () => {
  const field = (page) => page.getByRole('combobox', { name: 'Search countries, cities and routes' });
  const results = (page) => page.getByRole('option').locator('.name').allTextContents();
  // The option the field has highlighted, by the field's own reference.
  const highlighted = (page) => page.evaluate(() => {
    const id = document.getElementById('place-find').getAttribute('aria-activedescendant');
    const o = id && document.getElementById(id);
    return o ? [o.querySelector('.name').textContent, o.getAttribute('aria-selected')] : null;
  });

  // What each query finds in the All tab (countries, then cities, then
  // routes), or in Favorites with these starred.
  const queries = [
    { q: 'turk', want: ['Türkiye'] },
    { q: 'TÜRKİYE', want: ['Türkiye'] },
    { q: 'germany', want: ['Germany'] },
    { q: 'de', want: ['Germany'] },
    { q: 'united', want: ['United States'] },
    { q: 'new', want: ['New York'] },
    { q: 'york new', want: ['New York'] },
    { q: 'istanbul', want: ['Istanbul'] },
    { q: 'frankfurt trojan', want: ['Frankfurt Trojan'] },
    { q: 'direct', want: ['Berlin VMess', 'New York Trojan'] },
    { q: 'Trojan', want: ['Frankfurt Trojan', 'New York Trojan', 'Dallas Trojan'] },
    { q: '  relay   north us ', want: ['New York Shadowsocks'] },
    { q: 'vless', want: ['New York VLESS-WS', 'Amsterdam VLESS-WS'] },
    { q: 'zzz', want: [], empty: 'Nothing matches “zzz”.' },
    { q: 'trojan', tab: 'fav', favs: { 'c:US': true, 'direct|New York|trojan': true }, want: ['New York Trojan'] },
    { q: 'states', tab: 'fav', favs: { 'c:US': true, 'direct|New York|trojan': true }, want: ['United States'] },
    { q: 'germany', tab: 'fav', favs: { 'c:US': true }, want: [], empty: 'No favorite matches “germany”.' },
  ];
  for (const c of queries) {
    test(`"${c.q}"${c.tab ? ' in Favorites' : ''} finds ${JSON.stringify(c.want)}`, async () => {
      const page = await ctx.open(signedIn({ routes: morePlaces() }));
      if (c.favs) {
        await page.evaluate((f) => localStorage.setItem('qr_fav:demo', JSON.stringify(f)), c.favs);
        await page.reload();
        await page.locator('.home').waitFor();
      }
      if (c.tab) await favTab(page).click();
      await field(page).fill(c.q);
      assert.deepEqual(await results(page), c.want);
      assert.equal(await field(page).getAttribute('aria-expanded'), String(c.want.length > 0));
      if (c.empty) assert.equal(await page.locator('.routes .empty').textContent(), c.empty);
      else assert.deepEqual(await highlighted(page), [c.want[0], 'true']);
    });
  }

  test('results read like the rows they stand for', async () => {
    const page = await ctx.open(signedIn({ routes: morePlaces() }));
    await field(page).fill('a');
    const texts = await rowTexts(page);
    for (const want of ['United States | 2 of 4 working | 120 ms', 'Istanbul | Türkiye · Working | 90 ms',
      'Frankfurt | Germany · 1 of 2 working | 48 ms', 'Dallas Trojan | United States · via Relay South · Working | 120 ms']) {
      assert.ok(texts.includes(want), `${want} in\n${texts.join('\n')}`);
    }
  });

  // Typed, moved through with the arrows (which stop at the ends), and
  // taken with Enter: the connect names what was highlighted.
  const picks = [
    { q: 'germ', keys: [], sel: { t: 'loc', id: 'DE' } },
    { q: 'dallas', keys: [], sel: { t: 'route', id: 'Relay South|Dallas|trojan' } },
    { q: 'trojan', keys: ['ArrowDown'], sel: { t: 'route', id: 'direct|New York|trojan' } },
    { q: 'trojan', keys: ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown'], sel: { t: 'route', id: 'Relay South|Dallas|trojan' } },
    { q: 'trojan', keys: ['ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp'], sel: { t: 'route', id: 'Relay South|Frankfurt|trojan' } },
    // A city connects through its route that works, not its first.
    { q: 'new york', keys: [], sel: { t: 'route', id: 'direct|New York|trojan' } },
  ];
  for (const p of picks) {
    test(`"${p.q}" then ${p.keys.join(', ') || 'nothing'} and Enter connects to ${JSON.stringify(p.sel)}`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedIn({ routes: morePlaces() }));
      await field(page).click();
      await page.keyboard.type(p.q);
      for (const k of p.keys) await page.keyboard.press(k);
      await page.keyboard.press('Enter');
      assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: p.sel });
      // The search stays as typed, with the focus in it.
      assert.equal(await field(page).inputValue(), p.q);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'place-find');
    });
  }

  test('an unavailable result answers as its row does and sends nothing', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected({ routes: morePlaces() }));
    await field(page).fill('relay north new');
    await field(page).press('Enter');
    await expectToast(page, 'This route is not available right now');
    await page.getByRole('option').click();
    await settle(300);
    assert.equal(engine.actions().length, 0);
  });

  test('a click on a result connects to it, leaving the focus in the field', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ routes: morePlaces() }));
    await field(page).fill('trojan');
    await page.getByRole('option').filter({ has: page.locator('.name', { hasText: /^Dallas Trojan$/ }) }).click();
    assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: { t: 'route', id: 'Relay South|Dallas|trojan' } });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'place-find');
  });

  test('Escape clears the search and the list comes back; the count of results is said', async () => {
    const page = await ctx.open(signedIn({ routes: morePlaces() }));
    await recordAnnouncements(page);
    await field(page).click();
    await page.keyboard.type('trojan');
    await page.waitForFunction(() => window.said.at(-1) === '3 results');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('x');
    await page.waitForFunction(() => window.said.at(-1) === 'No results');
    await page.keyboard.press('Escape');
    assert.equal(await field(page).inputValue(), '');
    assert.equal(await field(page).getAttribute('aria-expanded'), 'false');
    assert.equal(await page.getByRole('option').count(), 0);
    assert.equal((await rowTexts(page))[0], 'Automatic | Fastest working route | ');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'place-find');
  });

  test('new state keeps the text, the caret, the focus and the highlighted result', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ routes: morePlaces() }));
    await field(page).click();
    await page.keyboard.type('trojan');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.locator('.routes').evaluate((e) => { e.dataset.mark = 'old'; });
    // New figures render the list again.
    engine.setState(signedIn({ routes: morePlaces().map((r) => ({ ...r, ms: (r.ms ?? 0) + 1 })) }));
    await page.waitForFunction(() => !document.querySelector('.routes').dataset.mark);
    assert.equal(await field(page).inputValue(), 'trojan');
    assert.deepEqual(await page.evaluate(() => {
      const e = document.activeElement;
      return [e.id, e.selectionStart, e.selectionEnd];
    }), ['place-find', 4, 4]);
    assert.deepEqual(await highlighted(page), ['New York Trojan', 'true']);
    assert.equal(await page.locator('.routes').getByText('141 ms').count(), 1);
    // And the text typed next goes where the caret was.
    await page.keyboard.type('x');
    assert.equal(await field(page).inputValue(), 'trojxan');
  });

  for (const size of [{ width: 375, height: 740 }, { width: 1280, height: 800 }]) {
    test(`axe finds nothing serious with results open (${size.width}×${size.height})`, async () => {
      const page = await ctx.open(connected({ routes: morePlaces() }), { viewport: size });
      await field(page).fill('trojan');
      await page.keyboard.press('ArrowDown');
      await page.waitForTimeout(450);
      for (const q of ['trojan', 'zzz']) {
        await field(page).fill(q);
        const result = await new AxeBuilder({ page }).analyze();
        const bad = result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
        assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], q);
      }
    });
  }
});

// At 320 px nothing that tells two rows apart is cut off: long names wrap.
describe('narrow windows', () => {
  const long = () => [
    route('Relay North East|New York City Downtown|ss', 'US', 'ok', { ms: 120 }),
    route('Relay North East|New York City Downtown|vmess', 'US', 'nt'),
    route('Relay North East|San Francisco Bay Area|ss', 'US', 'ok', { ms: 150 }),
    route('Relay North East|San Francisco Bay Area|vless', 'US', 'na'),
    route('Relay North|Amsterdam|vless', 'NL', 'ok', { ms: 57 }),
  ];
  // Every row text and heading that runs past its box or is clipped.
  const clipped = (page) => page.locator('.routes').evaluate((box) => {
    const out = [];
    for (const e of box.querySelectorAll('.row .name, .row .sub, .row .right, .city h3')) {
      const s = getComputedStyle(e);
      const cut = e.scrollWidth > e.clientWidth + 1 || (s.textOverflow === 'ellipsis' && s.overflow !== 'visible');
      const row = e.closest('.row, .city').getBoundingClientRect();
      const r = e.getBoundingClientRect();
      if (cut || r.right > row.right + 1) out.push(e.textContent);
    }
    return out;
  });
  for (const width of [320, 375]) {
    test(`${width} px: two US cities read differently in Favorites, and no row is cut off`, async () => {
      const page = await ctx.open(signedIn({ routes: long() }), { viewport: { width, height: 640 } });
      await openGroup(page, 'United States');
      assert.deepEqual(await clipped(page), []);
      await starOf(page, 'New York City Downtown').click();
      await starOf(page, 'San Francisco Bay Area').click();
      await starOf(page, 'New York City Downtown Shadowsocks').click();
      await starOf(page, 'San Francisco Bay Area Shadowsocks').click();
      await page.getByRole('tab', { name: 'Favorites 4' }).click();
      assert.deepEqual(await rowTexts(page), [
        'New York City Downtown | United States · 1 of 2 working | 120 ms',
        'San Francisco Bay Area | United States · 1 of 2 working | 150 ms',
        'New York City Downtown Shadowsocks | United States · via Relay North East · Working | 120 ms',
        'San Francisco Bay Area Shadowsocks | United States · via Relay North East · Working | 150 ms',
      ]);
      assert.deepEqual(await clipped(page), []);
      await page.getByRole('tab', { name: 'All' }).click();
      await page.getByRole('combobox').fill('relay');
      assert.deepEqual(await clipped(page), []);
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
