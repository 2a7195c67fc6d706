// The home screen: the hero and the mini bar for every connection state, the
// failure toast and suggestion, what a retry connects to, the connect
// control (its word, one action per press, "Cancelling…"), a connection in
// trouble (reconnecting, no network, traffic held back) and what it offers,
// a move the agent made by itself, what is announced, a layout that stays
// put and fits short windows, the plan notice, the note of an app that
// cannot be updated where it is, the waiting update and its restart, the
// offer to open at login, partial re-rendering, the live age, the compact
// panel and the usage pill.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import {
  SIZES, assertAction, expectToast, forgiveDroppedRequests, mainPageSuite, openGroup, recordAnnouncements, waitForAction,
} from './support/main_page.mjs';
import { FAIL, GB, blocked, checking, connected, offline, reconnecting, route, sampleRoutes, signedIn } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function hero(page) {
  return page.evaluate(() => {
    const text = (sel) => document.querySelector(sel)?.textContent ?? null;
    return {
      look: [...document.querySelector('.home').classList].find((c) => c.startsWith('look-')),
      headline: text('.headline'),
      line2: text('.hero .line2'),
      via: text('.hero .via'),
      lost: text('.hero .lost'),
      strip: [...document.querySelectorAll('.strip b')].map((b) => b.textContent),
      path: [...document.querySelectorAll('.path .node')].map((n) => n.textContent),
      suggest: document.querySelector('.suggest') ? [text('.suggest .t'), text('.suggest .s')] : null,
      none: text('.hero .none'),
      label: document.querySelector('.power').getAttribute('aria-label'),
      word: text('.power .plabel'),
      // What a reader hears: the strip's words, less what is hidden from it.
      stripName: (() => {
        const strip = document.querySelector('.strip');
        if (!strip) return null;
        const copy = strip.cloneNode(true);
        for (const hidden of copy.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
        return copy.textContent;
      })(),
      mini: [text('.mini .t'), text('.mini .s'), text('.mini .btn')],
      why: [...document.querySelectorAll('.hero .why')].map((n) => n.textContent),
      actions: [...document.querySelectorAll('.hero .extra button')].map((b) => b.textContent),
      timer: document.querySelectorAll('.age').length,
    };
  });
}

const MOVING = 'Quorrel is moving you to a working server.';
const PAUSE = 'Pages may pause for a few seconds; nothing leaves unprotected.';
const HELD = 'To keep you protected, nothing goes out until Quorrel connects again.';
const BACK_BY_ITSELF = 'Quorrel reconnects by itself when it comes back.';
const CHECK = 'Check Wi-Fi or the network cable.';

describe('hero and mini bar', () => {
  const fasterNL = sampleRoutes().map((r) => (r.c === 'NL' ? { ...r, ms: 20 } : r));
  const rows = [
    { name: 'connected', state: () => connected(),
      want: { look: 'look-on', headline: 'Connected', line2: /^00:01:[0-5]\d · Germany$/, strip: ['48', '0%', '86.4'],
              stripName: 'Connection details: Ping · ms: 48, Loss: 0%, Mbps: 86.4',
              via: 'Frankfurt · Shadowsocks · via Relay North',
              label: 'Disconnect', word: 'Disconnect', mini: ['Connected', 'Germany · Shadowsocks · 48 ms', 'Disconnect'] } },
    { name: 'connected without "since" or measures', state: connected({ since: undefined, active: 'Relay South|Frankfurt|trojan' }),
      want: { look: 'look-on', headline: 'Connected', line2: /^00:00:00 · Germany$/, strip: ['—', '—', '—'],
              stripName: 'Connection details: Ping · ms: not measured, Loss: not measured, Mbps: not measured',
              via: 'Frankfurt · Trojan · via Relay South', mini: ['Connected', 'Germany · Trojan', 'Disconnect'] } },
    { name: 'connected through the only route of its country', state: connected({ active: 'Relay North|Amsterdam|vless' }),
      want: { headline: 'Connected', line2: /^00:01:[0-5]\d · Netherlands$/, via: 'Amsterdam · VLESS-WS · via Relay North' } },
    { name: 'connected with no "active": no route is named', state: connected({ active: undefined }),
      want: { headline: 'Connected', via: null } },
    { name: 'connected while the new connection is still checked',
      state: checking({ active: 'direct|Berlin|vmess' }),
      want: { look: 'look-ing', headline: 'Connecting…', line2: /^Checking the connection$/, strip: [],
              via: 'Berlin · VMess · Direct', path: ['Iran', 'Direct', 'Germany'], label: 'Cancel connecting', word: 'Cancel',
              stripName: null, mini: ['Connecting…', 'Checking the connection', 'Cancel'] } },
    { name: 'connecting with a phase', state: signedIn({ conn: 'ing', phase: 'Securing connection' }),
      want: { look: 'look-ing', headline: 'Connecting…', line2: /^Securing connection$/, path: ['Iran', 'Direct', 'Germany'],
              label: 'Cancel connecting', mini: ['Connecting…', 'Securing connection', 'Cancel'] } },
    { name: 'connecting without a phase or a route', state: signedIn({ conn: 'ing', routes: [] }),
      want: { headline: 'Connecting…', line2: /^Testing routes$/, path: ['Iran'], mini: ['Connecting…', 'Testing routes', 'Cancel'] } },
    { name: 'failed with a suggestion through another exit',
      state: signedIn({ routes: fasterNL, fail: 'direct|Berlin|vmess', failMsg: "Couldn't connect", failWhy: 'answer' }),
      want: { look: 'look-fail', headline: "Couldn't connect", line2: /^Berlin · VMess did not answer$/, lost: null,
              suggest: ['Try Amsterdam · VLESS-WS instead', 'via Relay North · Working · 20 ms · Netherlands'],
              label: 'Connect', word: 'Connect', mini: ["Couldn't connect", 'Berlin · VMess did not answer', 'Connect'] } },
    { name: 'connection lost: traffic not protected, and another route offered',
      state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }),
      want: { look: 'look-fail', headline: 'Connection lost', line2: null,
              lost: 'Your traffic is not protected. Connect again or pick another route.',
              suggest: ['Try Berlin · VMess instead', 'Direct · Working · 35 ms · Germany'],
              label: 'Connect', mini: ['Connection lost', 'Your traffic is not protected', 'Connect'] } },
    { name: 'connection lost on no known route', state: signedIn({ fail: '', failMsg: FAIL.lost, routes: [] }),
      want: { headline: 'Connection lost', lost: 'Your traffic is not protected. Connect again or pick another route.',
              suggest: null, none: 'No working route right now. Try again soon.' } },
    { name: 'a connect refused for an expired plan', state: signedIn({ fail: '', failMsg: FAIL.expired }),
      want: { look: 'look-fail', headline: 'Your plan has expired', line2: /^Renew your plan with the service \(the Telegram bot\), then click Refresh\.$/,
              suggest: null, none: null, lost: null, mini: ['Your plan has expired', 'Renew your plan, then click Refresh', 'Connect'] } },
    { name: 'a connect refused for a used-up allowance', state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.usedUp }),
      want: { look: 'look-fail', headline: 'Your data allowance is used up', line2: /^Top up or renew your plan with the service \(the Telegram bot\), then click Refresh\.$/,
              suggest: null, none: null, mini: ['Your data allowance is used up', 'Renew your plan, then click Refresh', 'Connect'] } },
    { name: 'failed on an unknown route: the fastest working route of all',
      state: signedIn({ routes: fasterNL, fail: '', failMsg: 'No working route right now' }),
      want: { look: 'look-fail', line2: /^No working route right now$/,
              suggest: ['Try Amsterdam · VLESS-WS instead', 'via Relay North · Working · 20 ms · Netherlands'] } },
    { name: 'failed with no other working route',
      state: signedIn({ routes: [route('a|Zurich|ss', 'CH', 'ok', { ms: 9 }), route('b|Zurich|vmess', 'CH', 'na')],
                        fail: 'a|Zurich|ss', failMsg: "Couldn't connect", failWhy: 'check' }),
      want: { headline: "Couldn't connect", line2: /^Zurich · Shadowsocks connected, but no traffic got through$/, suggest: null,
              none: 'No working route right now. Try again soon.' } },
    // A connection in trouble: never "Connected", its timer or its figures;
    // the control still disconnects.
    { name: 'reconnecting', state: () => reconnecting(),
      want: { look: 'look-ing', headline: 'Reconnecting…', line2: /^Quorrel is moving you to a working server\.$/, why: [PAUSE],
              strip: [], stripName: null, timer: 0, via: null, path: [], label: 'Disconnect', word: 'Disconnect',
              mini: ['Reconnecting…', PAUSE, 'Disconnect'] } },
    { name: 'reconnecting while the new route is still checked', state: () => reconnecting({ checking: true }),
      want: { headline: 'Reconnecting…', label: 'Disconnect', timer: 0 } },
    { name: 'no network while connected', state: () => offline(),
      want: { look: 'look-offline', headline: 'No internet connection', line2: /^Your Mac has no network\.$/, why: [BACK_BY_ITSELF, CHECK],
              strip: [], timer: 0, via: null, label: 'Disconnect', word: 'Disconnect',
              mini: ['No internet connection', BACK_BY_ITSELF, 'Disconnect'] } },
    { name: 'no network while connecting', state: signedIn({ conn: 'ing', phase: 'Testing routes', offline: true }),
      want: { headline: 'No internet connection', path: [], label: 'Cancel connecting', word: 'Cancel',
              mini: ['No internet connection', BACK_BY_ITSELF, 'Cancel'] } },
    { name: 'no network while not connected', state: signedIn({ offline: true }),
      want: { headline: 'No internet connection', why: ['Connect again once it is back.', CHECK], label: 'Connect',
              mini: ['No internet connection', 'Connect again once it is back.', 'Connect'] } },
    { name: 'traffic blocked after a loss: why, and the way out', state: blocked(),
      want: { look: 'look-block', headline: 'Traffic blocked', line2: new RegExp('^' + HELD + '$'), why: [FAIL.lost],
              actions: ['Allow unprotected traffic'], suggest: null, lost: null, label: 'Connect', word: 'Connect',
              mini: ['Traffic blocked', FAIL.lost, 'Connect'] } },
    { name: 'traffic blocked with no network', state: blocked({ offline: true, failMsg: FAIL.noRoute }),
      want: { look: 'look-block', headline: 'Traffic blocked', why: ['No working route right now · No internet connection'],
              actions: ['Allow unprotected traffic'], label: 'Connect' } },
    { name: 'traffic blocked when the chosen country ran out',
      state: blocked({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }),
      want: { headline: 'Traffic blocked', why: [FAIL.noServerDE], actions: ['Connect to Netherlands', 'Allow unprotected traffic'] } },
    { name: 'the chosen country ran out: the next one offered, no route suggested',
      state: signedIn({ sel: { t: 'loc', id: 'DE' }, fail: 'direct|Berlin|vmess', failMsg: FAIL.noServerDE, failNext: 'NL' }),
      want: { look: 'look-fail', headline: "Couldn't connect", line2: /^Germany has no working server right now\.$/, suggest: null,
              none: null, actions: ['Connect to Netherlands'], label: 'Connect',
              mini: ["Couldn't connect", FAIL.noServerDE, 'Connect'] } },
    { name: 'idle', state: signedIn(),
      want: { look: 'look-off', headline: 'Not connected', line2: /^Your traffic is not using the VPN$/, strip: [], path: [],
              suggest: null, label: 'Connect', word: 'Connect', mini: ['Not connected', 'Your traffic is not using the VPN', 'Connect'] } },
  ];
  for (const { name, state, want } of rows) {
    test(name, async () => {
      // A row's state may be made as it runs, for an age counted from now.
      const page = await ctx.open(typeof state === 'function' ? state() : state);
      const got = await hero(page);
      for (const [key, value] of Object.entries(want)) {
        if (value instanceof RegExp) assert.match(got[key], value, key);
        else assert.deepEqual(got[key], value, key);
      }
    });
  }

  test('the suggestion connects to its route and the strip opens the details', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" }));
    // An engine that starts connecting once asked, as the agent does.
    engine.onAction('connect', { answer: (body) => {
      engine.setState(signedIn({ conn: 'ing', phase: 'Testing routes', sel: body.sel }));
      return {};
    } });
    await page.getByRole('button', { name: /^Try Berlin · VMess instead\b/ }).click();
    assert.equal((await hero(page)).headline, 'Connecting…', 'at once, before any answer');
    assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: { t: 'route', id: 'direct|Berlin|vmess' } });
    await page.waitForTimeout(1200);
    assert.equal((await hero(page)).headline, 'Connecting…');
    engine.setState(connected({ active: 'direct|Berlin|vmess', sel: { t: 'route', id: 'direct|Berlin|vmess' } }));
    await page.locator('.strip').click();
    await page.getByRole('heading', { name: 'Connection details' }).waitFor();
  });
});

describe('a failure: its reason, the route offered, and what Connect sends', () => {
  const fasterNL = sampleRoutes().map((r) => (r.c === 'NL' ? { ...r, ms: 20 } : r));
  const a = route('a|Zurich|ss', 'CH', 'ok', { ms: 9 });
  const failedOn = (routes, extra = {}) => signedIn({ routes, fail: 'a|Zurich|ss', failMsg: "Couldn't connect", failWhy: 'answer', ...extra });
  const NONE = 'No working route right now. Try again soon.';
  // The hero's reason line and offer; the big Connect (or the mini bar's)
  // then sends the user's own selection, whatever is offered.
  const cases = [
    { name: 'the route did not answer, with Automatic: another exit offered',
      state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect", failWhy: 'answer' }),
      reason: 'Frankfurt · Shadowsocks did not answer', card: 'Try Berlin · VMess instead', sel: { t: 'auto' } },
    { name: 'the check failed, with a country chosen: its other exit before faster ones elsewhere',
      state: signedIn({ routes: fasterNL, sel: { t: 'loc', id: 'DE' }, fail: 'direct|Berlin|vmess', failMsg: "Couldn't connect", failWhy: 'check' }),
      reason: 'Berlin · VMess connected, but no traffic got through', card: 'Try Frankfurt · Shadowsocks instead',
      sel: { t: 'loc', id: 'DE' }, press: 'mini' },
    { name: 'a chosen route that failed stays chosen',
      state: signedIn({ sel: { t: 'route', id: 'Relay North|Frankfurt|ss' }, fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect", failWhy: 'answer' }),
      reason: 'Frankfurt · Shadowsocks did not answer', card: 'Try Berlin · VMess instead', sel: { t: 'route', id: 'Relay North|Frankfurt|ss' } },
    { name: 'another exit before a faster method of the failed exit',
      state: failedOn([a, route('b|Zurich|vmess', 'CH', 'ok', { ms: 5 }), route('c|Basel|trojan', 'CH', 'ok', { ms: 80 })]),
      reason: 'Zurich · Shadowsocks did not answer', card: 'Try Basel · Trojan instead', sel: { t: 'auto' } },
    { name: 'every other exit down: only the failed exit works, nothing is offered',
      state: failedOn([a, route('b|Zurich|vmess', 'CH', 'ok', { ms: 5 }), route('c|Basel|trojan', 'CH', 'na'),
                       route('d|Basel|ss', 'CH', 'nt')]),
      reason: 'Zurich · Shadowsocks did not answer', card: null, none: NONE, sel: { t: 'auto' }, press: 'mini' },
    { name: 'no route works, says the agent',
      state: signedIn({ routes: [route('a|Zurich|ss', 'CH', 'na')], sel: { t: 'loc', id: 'CH' }, fail: '', failMsg: FAIL.noRoute }),
      reason: FAIL.noRoute, card: null, none: 'Try again soon.', sel: { t: 'loc', id: 'CH' } },
    { name: 'a failure on no known route: the fastest working route of all offered',
      state: signedIn({ sel: { t: 'loc', id: 'US' }, fail: '', failMsg: FAIL.noRoute }),
      reason: FAIL.noRoute, card: 'Try Berlin · VMess instead', sel: { t: 'loc', id: 'US' } },
    { name: 'an agent that gives no reason',
      state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" }),
      reason: 'Frankfurt · Shadowsocks did not work', card: 'Try Berlin · VMess instead', sel: { t: 'auto' } },
    { name: 'a refused plan: the plan is the reason, no route is offered',
      state: signedIn({ sel: { t: 'loc', id: 'US' }, fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.usedUp }),
      headline: FAIL.usedUp, card: null, none: null, sel: { t: 'loc', id: 'US' } },
    { name: 'a connection lost: another route offered',
      state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }),
      headline: FAIL.lost, reason: null, card: 'Try Berlin · VMess instead', sel: { t: 'auto' } },
    { name: 'traffic held back after a loss',
      state: blocked({ sel: { t: 'loc', id: 'US' } }), headline: 'Traffic blocked', card: null, sel: { t: 'loc', id: 'US' } },
    { name: 'the chosen country ran out: the next country is only offered',
      state: signedIn({ sel: { t: 'loc', id: 'DE' }, fail: 'direct|Berlin|vmess', failMsg: FAIL.noServerDE, failNext: 'NL' }),
      reason: FAIL.noServerDE, card: null, sel: { t: 'loc', id: 'DE' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { engine } = ctx;
      const page = await ctx.open(c.state);
      const got = await hero(page);
      assert.equal(got.headline, c.headline ?? "Couldn't connect");
      if (c.reason !== undefined) assert.equal(got.line2, c.reason);
      assert.equal(got.suggest?.[0] ?? null, c.card);
      if (c.none !== undefined) assert.equal(got.none, c.none);
      // One Connect: the offer is a quieter action of its own.
      assert.equal(await page.locator('.hero').getByRole('button', { name: 'Connect', exact: true }).count(), 1);
      engine.holdStates();
      if (c.press === 'mini') {
        await page.locator('.grab').press('Enter');
        await page.locator('.mini').getByRole('button', { name: 'Connect', exact: true }).click();
      } else {
        await page.locator('.power').click();
      }
      assertAction(await waitForAction(engine, 'connect'), 'connect', { sel: c.sel });
      assert.equal((await hero(page)).headline, 'Connecting…');
      engine.releaseStates();
    });
  }
});

describe('connect control and failures', () => {
  test('shows the connecting look at once, and the next idle state takes it back', async () => {
    const { engine } = ctx;
    // A refresh search: the engine stays "off" whatever the page sends.
    const state = signedIn({ refreshing: true, phase: 'Testing routes', fail: 'x', failMsg: "Couldn't connect" });
    engine.onAction('connect', { held: true });
    const page = await ctx.open(state);
    engine.setState({ ...state, fail: undefined, failMsg: undefined });
    // No state may arrive between the press and the look at the page.
    engine.holdStates();
    await page.locator('.power').click();
    const now = await hero(page);
    assert.equal(now.headline, 'Connecting…');
    assert.equal(now.label, 'Cancel connecting');
    await waitForAction(engine, 'connect');
    engine.release('connect');
    engine.releaseStates();
    await page.locator('.headline', { hasText: 'Not connected' }).waitFor({ timeout: 15_000 });
    assert.equal((await hero(page)).label, 'Connect');
  });

  // Heard once, with its reason: the hero says it, and no toast says it again.
  const transitions = [
    { name: 'the route did not answer', last: { fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect", failWhy: 'answer' },
      said: "Couldn't connect. Frankfurt · Shadowsocks did not answer." },
    { name: 'no working route', last: { fail: '', failMsg: FAIL.noRoute }, said: "Couldn't connect. No working route right now." },
    { name: 'empty failMsg', last: { fail: 'Relay North|Frankfurt|ss', failMsg: '' }, said: "Couldn't connect. Frankfurt · Shadowsocks did not work." },
    { name: 'blocked after giving up', last: { blocked: true, fail: '', failMsg: FAIL.gaveUp },
      said: `Traffic blocked. ${FAIL.gaveUp} ${HELD}` },
  ];
  for (const t of transitions) {
    test(`a connect that fails is said once (${t.name})`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedIn({ conn: 'ing', phase: 'Testing routes', blocked: t.last.blocked }));
      await page.evaluate(() => {
        window.heard = [];
        for (const id of ['announce', 'toast']) {
          new MutationObserver(() => {
            const text = document.getElementById(id).textContent;
            if (text) window.heard.push(id + ': ' + text);
          }).observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
        }
      });
      engine.setState(signedIn(t.last));
      await page.waitForFunction(() => window.heard.length > 0);
      await settle(1000);
      assert.deepEqual(await page.evaluate(() => window.heard), ['announce: ' + t.said]);
      assert.match((await hero(page)).look, t.last.blocked ? /^look-block$/ : /^look-fail$/);
    });
  }

  test('"Connected" and its timer only once the new connection has been checked', async () => {
    const { engine } = ctx;
    const page = await ctx.open(checking());
    assert.equal(await page.locator('.age').count(), 0);
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.locator('.status').textContent(), 'Connecting…');
    engine.setState(connected());
    await page.locator('.status', { hasText: 'Connected · Germany' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    const now = await hero(page);
    assert.equal(now.headline, 'Connected');
    assert.match(now.line2, /^00:01:[0-5]\d · Germany$/);
    assert.equal(now.label, 'Disconnect');
  });

  test('"In use" only once the new connection has been checked', async () => {
    const { engine } = ctx;
    const page = await ctx.open(checking());
    assert.equal(await page.locator('.routes .inuse').count(), 0);
    engine.setState(connected());
    await page.locator('.routes .inuse').first().waitFor();
  });

  test('a connection lost while connected shows on home and on the inner screens', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    engine.setState(signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }));
    await page.locator('.headline', { hasText: 'Connection lost' }).waitFor();
    assert.equal((await hero(page)).lost, 'Your traffic is not protected. Connect again or pick another route.');
    await page.locator('.grab').press('Enter');
    assert.deepEqual((await hero(page)).mini, ['Connection lost', 'Your traffic is not protected', 'Connect']);
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.locator('.status').textContent(), 'Connection lost · Not protected');
  });

  test('no failure toast when a connection ends or a failure is already known', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    engine.setState(signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" }));
    await page.locator('.headline', { hasText: "Couldn't connect" }).waitFor();
    await settle(1000);
    assert.equal(await page.locator('#toast').textContent(), '');
  });
});

describe('a connection in trouble', () => {
  // The connection turns bad while the user looks at its details, then
  // goes home and to the settings: no screen shows it healthy.
  const troubles = [
    { name: 'reconnecting', state: () => reconnecting(), words: 'Reconnecting…' },
    { name: 'no network', state: () => offline(), words: 'No internet connection' },
  ];
  for (const t of troubles) {
    test(`${t.name}: no screen shows "Connected", its timer or its figures`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(connected());
      await openGroup(page, 'Germany');
      // What the same screens show while the connection is healthy.
      assert.match(await page.locator('#view').innerText(), /0% loss/);
      await page.locator('.strip').click();
      await page.getByRole('heading', { name: 'Connection details' }).waitFor();
      engine.setState(t.state());
      await page.locator('.status', { hasText: t.words }).waitFor();
      const items = await page.locator('.group .item').evaluateAll((rows) =>
        rows.map((r) => `${r.querySelector('.k').textContent} = ${r.querySelector('.v').textContent}`));
      assert.deepEqual(items.filter((i) => /^(Status|Connected for|Ping|Packet loss|Speed) =/.test(i)),
        [`Status = ${t.words.replace('…', '')}`, 'Connected for = —', 'Ping = —', 'Packet loss = —', 'Speed = —']);
      await page.getByRole('button', { name: 'Back' }).click();
      await page.locator('.headline', { hasText: t.words }).waitFor();
      // A tick of the age counter later, nothing healthy has crept back.
      await settle(1200);
      const view = await page.locator('#view').innerText();
      assert.doesNotMatch(view, /\bConnected\b/);
      assert.doesNotMatch(view, /% loss|\d\d:\d\d:\d\d/);
      assert.equal((await hero(page)).timer, 0);
      // The route in use says what the hero says.
      assert.equal(await page.locator('[data-k="route:Relay North|Frankfurt|ss"] .sub').textContent(), `via Relay North · ${t.words}`);
      await page.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await page.locator('.status').textContent(), t.words);
    });
  }

  test('the agent\'s next state puts the healthy look back', async () => {
    const { engine } = ctx;
    const page = await ctx.open(reconnecting());
    engine.setState(connected());
    await page.locator('.headline', { hasText: /^Connected$/ }).waitFor();
    const now = await hero(page);
    assert.equal(now.timer, 1);
    assert.deepEqual(now.strip, ['48', '0%', '86.4']);
  });

  // What the offers beside the connect control send.
  const offers = [
    { name: 'Allow unprotected traffic', state: () => blocked(), press: 'Allow unprotected traffic', action: 'disconnect', body: {},
      after: signedIn(), headline: 'Not connected' },
    { name: 'the next country after a failure',
      state: () => signedIn({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }),
      press: 'Connect to Netherlands', action: 'connect', body: { sel: { t: 'loc', id: 'NL' } }, connecting: true },
    { name: 'the next country while traffic is held back',
      state: () => blocked({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' }),
      press: 'Connect to Netherlands', action: 'connect', body: { sel: { t: 'loc', id: 'NL' } }, connecting: true },
  ];
  for (const o of offers) {
    test(`${o.name} posts what it says`, async () => {
      const { engine } = ctx;
      if (o.after) engine.onAction(o.action, { answer: () => { engine.setState(o.after); return {}; } });
      const page = await ctx.open(o.state());
      engine.holdStates();
      await page.locator('.hero').getByRole('button', { name: o.press, exact: true }).click();
      assertAction(await waitForAction(engine, o.action), o.action, o.body);
      if (o.connecting) assert.equal((await hero(page)).headline, 'Connecting…', 'at once, before any answer');
      engine.releaseStates();
      await settle(300);
      assert.equal(engine.actions().length, 1, 'one request per press');
      if (o.headline) {
        await page.locator('.headline', { hasText: o.headline }).waitFor();
        assert.deepEqual((await hero(page)).actions, []);
      }
    });
  }

  test('a connect from blocked traffic that fails again says why and holds the traffic back', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ conn: 'ing', phase: 'Testing routes', blocked: true }));
    assert.equal((await hero(page)).headline, 'Connecting…');
    engine.setState(blocked({ fail: '', failMsg: FAIL.gaveUp }));
    await page.locator('.headline', { hasText: 'Traffic blocked' }).waitFor();
    const now = await hero(page);
    assert.equal(now.headline, 'Traffic blocked');
    assert.deepEqual(now.why, [FAIL.gaveUp]);
  });
});

describe('a move the agent made by itself', () => {
  const NL = 'Relay North|Amsterdam|vless';
  const moved = (msg, at, extra = {}) => connected({ active: NL, moved: { msg, at }, ...extra });
  const FIRST = 'Frankfurt stopped answering; now using Amsterdam (Netherlands).';

  test('is told once, with one announcement, and the hero shows the new place and its figures', async () => {
    const { engine } = ctx;
    // A move from before the page opened is old news.
    const before = { msg: 'Berlin stopped answering; now using Frankfurt (Germany).', at: 1000 };
    const page = await ctx.open(connected({ moved: before }));
    await page.evaluate(() => {
      window.heard = [];
      for (const id of ['announce', 'toast']) {
        new MutationObserver(() => {
          const t = document.getElementById(id).textContent;
          if (t) window.heard.push(id + ': ' + t);
        }).observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    const polls = engine.polls().length;
    await engine.waitForRequest(() => engine.polls().length >= polls + 2, 15_000);
    engine.setState(reconnecting({ moved: before }));
    await page.locator('.headline', { hasText: 'Reconnecting…' }).waitFor();
    engine.setState(moved(FIRST, 2000));
    await expectToast(page, FIRST);
    const now = await hero(page);
    assert.equal(now.headline, 'Connected');
    assert.match(now.line2, / · Netherlands$/);
    assert.equal(now.via, 'Amsterdam · VLESS-WS · via Relay North');
    assert.deepEqual(now.strip, ['57', '0%', '—']);
    assert.equal(now.mini[1], 'Netherlands · VLESS-WS · 57 ms');
    // The same move in the polls that follow is not told again.
    const later = engine.polls().length;
    await engine.waitForRequest(() => engine.polls().length >= later + 3, 15_000);
    await settle(300);
    // Both regions are read out: the move is heard once, from the toast.
    assert.deepEqual(await page.evaluate(() => window.heard), [
      `announce: Reconnecting… ${PAUSE}`, `toast: ${FIRST}`, 'announce: Connected · Netherlands',
    ]);
  });

  test('a later move is told again, on any screen', async () => {
    const { engine } = ctx;
    const page = await ctx.open(moved(FIRST, 2000));
    await page.getByRole('button', { name: 'Settings' }).click();
    const SECOND = 'Amsterdam stopped answering; now using New York (United States).';
    engine.setState(moved(SECOND, 3000, { active: 'direct|New York|trojan' }));
    await expectToast(page, SECOND);
    await page.locator('.status', { hasText: 'Connected · United States' }).waitFor();
  });
});

describe('one action per press', () => {
  test('a double click from idle connects once and does not cancel it', async () => {
    const { engine } = ctx;
    // The agent starts connecting once asked.
    engine.onAction('connect', { answer: () => { engine.setState(signedIn({ conn: 'ing', phase: 'Testing routes' })); return {}; } });
    const page = await ctx.open(signedIn());
    await page.locator('.power').dblclick();
    await waitForAction(engine, 'connect');
    await page.locator('.power .plabel', { hasText: /^Cancel$/ }).waitFor();
    await settle(1000);
    assert.deepEqual(engine.actions().map((r) => r.path), ['/v2/connect']);
    assert.equal((await hero(page)).headline, 'Connecting…');
  });

  test('presses while the connect is unanswered send nothing more; after the agent has answered, Cancel works', async () => {
    const { engine } = ctx;
    engine.onAction('connect', { held: true, answer: () => { engine.setState(signedIn({ conn: 'ing', phase: 'Testing routes' })); return {}; } });
    const page = await ctx.open(signedIn());
    await page.locator('.power').click();
    await waitForAction(engine, 'connect');
    for (let i = 0; i < 3; i++) { await settle(250); await page.locator('.power').click(); }
    await page.locator('.mini .btn').dispatchEvent('click');
    assert.deepEqual(engine.actions().map((r) => r.path), ['/v2/connect']);
    engine.release('connect');
    // The first state asked after the answer ends the press.
    await engine.waitForRequest((r) => r.path === '/v2/state' && r.start > engine.requestsTo('/v2/connect')[0].end && r.end !== null);
    await settle(700);
    await page.locator('.power').click();
    assertAction(await waitForAction(engine, 'disconnect'), 'disconnect', {});
  });

  // A cancel or disconnect shows it is under way until a state shows the
  // connection gone, however long the agent takes; presses meanwhile send
  // nothing.
  const stops = [
    { from: 'connecting', state: () => signedIn({ conn: 'ing', phase: 'Securing connection' }), word: 'Cancelling…', headline: 'Connecting…' },
    { from: 'connected', state: () => connected(), word: 'Disconnecting…', headline: 'Connected' },
  ];
  for (const t of stops) {
    test(`a stop from ${t.from} shows "${t.word}" until the agent confirms`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(t.state());
      await page.locator('.power').click();
      await waitForAction(engine, 'disconnect');
      // The agent answered, but its states still show the connection.
      await settle(1500);
      const now = await hero(page);
      assert.equal(now.word, t.word);
      assert.equal(now.label, t.word);
      assert.equal(now.headline, t.headline);
      assert.equal(now.mini[2], t.word);
      assert.equal(await page.locator('.power').getAttribute('aria-disabled'), 'true');
      await page.locator('.power').click({ force: true });
      await page.locator('.mini .btn').dispatchEvent('click');
      await settle(300);
      assert.equal(engine.requestsTo('/v2/disconnect').length, 1);
      engine.setState(signedIn());
      await page.locator('.power .plabel', { hasText: /^Connect$/ }).waitFor();
      const after = await hero(page);
      assert.equal(after.label, 'Connect');
      assert.equal(await page.locator('.power').getAttribute('aria-disabled'), null);
    });
  }

  test('a stop request that fails frees the control at once', async () => {
    const { engine } = ctx;
    engine.onAction('disconnect', { status: 500, raw: 'broken' });
    const page = await ctx.open(connected());
    await page.locator('.power').click();
    await waitForAction(engine, 'disconnect');
    await page.locator('.power .plabel', { hasText: /^Disconnect$/ }).waitFor();
    assert.equal(await page.locator('.power').getAttribute('aria-disabled'), null);
  });
});

describe('what screen readers hear', () => {
  test('the timer is in no live region; changes of the connection are announced once each', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    const live = await page.locator('.age, .hero .headline').evaluateAll((els) => els.map((e) => e.closest('[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"]')?.id ?? null));
    assert.deepEqual(live, [null]);
    // Each announcement, as the region's text changes.
    await recordAnnouncements(page);
    engine.setState(signedIn({ conn: 'ing', phase: 'Testing routes' }));
    await page.locator('.headline', { hasText: 'Connecting…' }).waitFor();
    engine.setState(connected());
    await page.locator('.age').waitFor();
    assert.deepEqual(await page.locator('.age').evaluateAll((els) => els.map((e) => e.closest('[aria-live]:not([aria-live="off"]), [role="status"]')?.id ?? null)), [null]);
    // Two ticks of the timer announce nothing.
    const ticked = await page.locator('.age').textContent();
    await page.waitForFunction((t) => document.querySelector('.age').textContent !== t, ticked);
    await settle(1100);
    engine.setState(signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }));
    await page.locator('.headline', { hasText: 'Connection lost' }).waitFor();
    await page.waitForFunction(() => window.said.length >= 3);
    // On another screen too.
    await page.getByRole('button', { name: 'Settings' }).click();
    engine.setState(connected());
    await page.locator('.status', { hasText: 'Connected · Germany' }).waitFor();
    await page.waitForFunction(() => window.said.length >= 4);
    await settle(300);
    assert.deepEqual(await page.evaluate(() => window.said), [
      'Connecting…', 'Connected · Germany', 'Connection lost. Your traffic is not protected.', 'Connected · Germany',
    ]);
  });
});

describe('what screen readers hear of a connection in trouble', () => {
  test('each look is announced once, with what it means, and a new reason too', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await recordAnnouncements(page);
    const steps = [
      [reconnecting(), 'Reconnecting…'],
      [offline(), 'No internet connection'],
      [blocked(), 'Traffic blocked'],
      [blocked({ failMsg: FAIL.gaveUp }), 'Traffic blocked'],
      [signedIn(), 'Not connected'],
    ];
    for (const [i, [state, headline]] of steps.entries()) {
      engine.setState(state);
      await page.locator('.headline', { hasText: headline }).waitFor();
      await page.waitForFunction((n) => window.said.length >= n, i + 1);
    }
    await settle(1000);
    assert.deepEqual(await page.evaluate(() => window.said), [
      `Reconnecting… ${PAUSE}`,
      `No internet connection. Your Mac has no network. ${BACK_BY_ITSELF}`,
      `Traffic blocked. Connection lost. ${HELD}`,
      `Traffic blocked. ${FAIL.gaveUp} ${HELD}`,
      'Not connected',
    ]);
  });
});

describe('protected or not, wherever the status shows', () => {
  const GREEN = 'rgb(48, 209, 88)';
  const WARN = 'rgb(255, 159, 10)';
  const NEUTRAL = 'rgb(242, 242, 247)';
  const colours = { safe: GREEN, busy: NEUTRAL, unsafe: WARN };
  const icons = { safe: '#30D158', busy: '#8E8E93', unsafe: '#FF9F0A' };
  // The look's class on home, the colour of the headline, the pill's
  // outline and the mini bar's dot, the tab's title and its icon's colour.
  const status = (page) => page.evaluate(() => {
    const home = document.querySelector('.home');
    const css = (sel, prop) => (document.querySelector(sel) ? getComputedStyle(document.querySelector(sel))[prop] : null);
    const href = document.querySelector('link[rel="icon"]').getAttribute('href');
    return {
      prot: home ? [...home.classList].filter((c) => c.startsWith('prot-')) : null,
      headline: css('.hero .headline', 'color'),
      pill: css('.pill', 'boxShadow'),
      dot: css('.mini .dot', 'backgroundColor'),
      title: document.title,
      icon: href.startsWith('data:image/svg+xml,') ? (decodeURIComponent(href.slice(19)).match(/fill='(#[0-9A-F]{6})'/) || [])[1] : href,
    };
  });
  const looks = [
    { name: 'connected', state: () => connected(), prot: 'safe', title: 'Connected' },
    { name: 'connected, still being checked', state: () => checking(), prot: 'busy', title: 'Connecting…' },
    { name: 'connecting', state: () => signedIn({ conn: 'ing', phase: 'Testing routes' }), prot: 'busy', title: 'Connecting…' },
    { name: 'reconnecting', state: () => reconnecting(), prot: 'busy', title: 'Reconnecting…' },
    { name: 'no network while connected', state: () => offline(), prot: 'busy', title: 'No internet connection' },
    { name: 'no network while not connected', state: () => signedIn({ offline: true }), prot: 'unsafe', title: 'No internet connection' },
    { name: 'not connected', state: () => signedIn(), prot: 'unsafe', title: 'Not protected' },
    { name: 'a failed connect', state: () => signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect", failWhy: 'check' }),
      prot: 'unsafe', title: 'Not protected' },
    { name: 'a connection lost', state: () => signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }), prot: 'unsafe', title: 'Not protected' },
    { name: 'traffic blocked', state: () => blocked(), prot: 'unsafe', title: 'Traffic blocked' },
  ];
  for (const l of looks) {
    test(`${l.name}: ${l.prot}`, async () => {
      const page = await ctx.open(l.state());
      const got = await status(page);
      assert.deepEqual(got.prot, ['prot-' + l.prot]);
      assert.equal(got.headline, colours[l.prot], 'headline');
      assert.equal(got.dot, colours[l.prot], 'mini bar dot');
      if (l.prot === 'busy') assert.equal(got.pill, 'none');
      else assert.match(got.pill, new RegExp('^' + colours[l.prot].replace(/[()]/g, '\\$&') + ' 0px 0px 0px 1.5px inset$'), 'pill outline');
      assert.equal(got.title, 'Quorrel · ' + l.title);
      assert.equal(got.icon, icons[l.prot], 'tab icon');
    });
  }

  test('the tab follows the status as it changes, a press at once and on other screens too', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    const tab = async () => { const s = await status(page); return [s.title, s.icon]; };
    assert.deepEqual(await tab(), ['Quorrel · Not protected', icons.unsafe]);
    engine.onAction('connect', { held: true });
    await page.locator('.power').click();
    assert.deepEqual(await tab(), ['Quorrel · Connecting…', icons.busy], 'at once, before any answer');
    engine.release('connect');
    engine.setState(connected());
    await page.waitForFunction(() => document.title === 'Quorrel · Connected');
    assert.deepEqual(await tab(), ['Quorrel · Connected', icons.safe]);
    await page.getByRole('button', { name: 'Settings' }).click();
    engine.setState(signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }));
    await page.waitForFunction(() => document.title === 'Quorrel · Not protected');
    assert.equal((await status(page)).icon, icons.unsafe);
    engine.away = true;
    await page.waitForFunction(() => document.title === 'Quorrel · Not running', null, { timeout: 15_000 });
    forgiveDroppedRequests(page);
  });
});

describe('layout', () => {
  // The hero's looks the panel must not move between.
  const looks = [
    ['Connecting…', () => signedIn({ conn: 'ing', phase: 'Securing connection' })],
    ['Connected', () => connected()],
    ['Connecting…', () => checking()],
    ['Reconnecting…', () => reconnecting()],
    ["Couldn't connect", () => signedIn({ sel: { t: 'loc', id: 'DE' }, fail: '', failMsg: FAIL.noServerDE, failNext: 'NL' })],
    ['No internet connection', () => offline()],
    ['Traffic blocked', () => blocked()],
    ["Couldn't connect", () => signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect", failWhy: 'answer' })],
    ["Couldn't connect", () => signedIn({ sel: { t: 'loc', id: 'DE' }, fail: 'direct|Berlin|vmess', failMsg: "Couldn't connect", failWhy: 'check' })],
    ['Connection lost', () => signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost })],
    ["Couldn't connect", () => signedIn({ routes: [], fail: '', failMsg: 'No working route right now' })],
    ['Not connected', () => signedIn()],
  ];
  const windows = [...SIZES, { width: 320, height: 568 }, { width: 1280, height: 560 }];
  for (const size of windows) {
    test(`the route panel stays put whatever the hero shows (${size.width}×${size.height})`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedIn());
      await page.setViewportSize(size);
      const top = () => page.locator('.panel').evaluate((e) => Math.round(e.getBoundingClientRect().top));
      const first = await top();
      for (const [headline, state] of looks) {
        engine.setState(state());
        await page.locator('.headline', { hasText: headline }).waitFor();
        assert.equal(await top(), first, headline);
      }
    });
  }

  // Long names wrap: the reason and the offer are read whole at any width.
  for (const size of [{ width: 320, height: 740 }, ...SIZES]) {
    test(`a failure's reason and offer are never cut off (${size.width}×${size.height})`, async () => {
      const routes = [route('Relay North-East Backup|Frankfurt am Main|ss', 'DE', 'ok', { ms: 48 }),
                      route('Relay South-West Backup|Berlin Tempelhof|vmess', 'DE', 'na')];
      const page = await ctx.open(signedIn({ routes, fail: routes[1].id, failMsg: "Couldn't connect", failWhy: 'check' }), { viewport: size });
      const got = await hero(page);
      assert.equal(got.line2, 'Berlin Tempelhof · VMess connected, but no traffic got through');
      assert.deepEqual(got.suggest, ['Try Frankfurt am Main · Shadowsocks instead', 'via Relay North-East Backup · Working · 48 ms · Germany']);
      const cut = await page.locator('.hero .line2, .suggest .t, .suggest .s').evaluateAll((els) => els.filter((e) => {
        const box = e.getBoundingClientRect();
        return e.scrollWidth > e.clientWidth || box.left < 0 || box.right > window.innerWidth;
      }).map((e) => e.textContent));
      assert.deepEqual(cut, []);
    });
  }

  // Short phone windows: the hero goes side by side and small, and the list
  // keeps room for its rows; taller ones, and wide ones with the list beside
  // the hero, keep the large control.
  const fits = [
    { size: { width: 320, height: 568 }, small: true, rows: 3 },
    { size: { width: 1280, height: 560 }, small: false, rows: 3 },
    { size: { width: 375, height: 740 }, small: false, rows: 4 },
    { size: { width: 1280, height: 800 }, small: false, rows: 4 },
  ];
  for (const f of fits) {
    test(`${f.size.width}×${f.size.height}: ${f.small ? 'a small hero beside its status' : 'the large control'}, and ${f.rows} or more rows in view`, async () => {
      const many = [];
      for (let i = 0; i < 12; i++) many.push(route(`R${i}|E${i}|ss`, 'X' + i, 'ok', { ms: 10 + i }));
      const page = await ctx.open(connected({ routes: many, active: 'R0|E0|ss' }));
      await page.setViewportSize(f.size);
      const m = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const list = box('.routes');
        const rows = [...document.querySelectorAll('.routes .row')].filter((r) => {
          const b = r.getBoundingClientRect();
          return b.top >= list.top && b.bottom <= list.bottom;
        }).length;
        return { disc: box('.disc').width, disc2: box('.disc'), head: box('.hero .headline'), heroBottom: box('.hero').bottom,
                 heroRight: box('.hero').right, panelTop: box('.panel').top, panelLeft: box('.panel').left,
                 viewBottom: box('#view').bottom, listBottom: list.bottom, rows };
      });
      assert.ok(m.rows >= f.rows, `${m.rows} rows in view`);
      if (f.size.width >= 900) assert.ok(m.panelLeft >= m.heroRight - 1, 'the panel beside the hero');
      else assert.ok(m.panelTop >= m.heroBottom - 1, 'the panel starts under the hero');
      assert.ok(m.listBottom <= m.viewBottom + 1, 'the list ends in the window');
      if (f.small) {
        assert.ok(m.disc <= 80, `disc ${m.disc} px`);
        assert.ok(m.disc2.right <= m.head.left, 'the status sits beside the control');
      } else {
        assert.ok(m.disc >= 100, `disc ${m.disc} px`);
        assert.ok(m.head.top >= m.disc2.bottom, 'the status sits under the control');
      }
    });
  }
});

describe('partial re-rendering', () => {
  const ALL_MARKS = ['.hero .line2', '.home', '.pill', '.power', '.routes'];
  // Marks elements so a test can tell an update in place from a new render.
  const mark = (page) => page.evaluate(() => {
    for (const sel of ['.home', '.power', '.hero .line2', '.routes', '.pill']) document.querySelector(sel).dataset.mark = sel;
  });
  const marked = (page) => page.evaluate(() => [...document.querySelectorAll('[data-mark]')].map((e) => e.dataset.mark).sort());

  test('a state that changes nothing renders nothing', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    await mark(page);
    const polls = engine.polls().length;
    await engine.waitForRequest(() => engine.polls().length >= polls + 2, 15_000);
    await settle(100);
    assert.deepEqual(await marked(page), ALL_MARKS);
  });

  test('a new phase replaces only the phase line and the mini bar', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ conn: 'ing', phase: 'Testing routes' }));
    await mark(page);
    engine.setState(signedIn({ conn: 'ing', phase: 'Securing connection' }));
    await page.locator('.mini .s', { hasText: 'Securing connection' }).waitFor({ state: 'attached' });
    assert.equal(await page.locator('.hero .line2').textContent(), 'Securing connection');
    // The line's text changes in place; nothing around it is built again.
    assert.deepEqual(await marked(page), ALL_MARKS);
  });

  test('new account figures replace only the pill', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await mark(page);
    engine.setState(signedIn({ acct: { used: 30 * GB, quota: 100 * GB } }));
    await page.getByRole('button', { name: 'Usage, 70.0 GB left' }).waitFor();
    assert.deepEqual(await marked(page), ALL_MARKS.filter((m) => m !== '.pill'));
  });

  test('a changed route list renders the home screen again and keeps its scroll positions', async () => {
    const { engine } = ctx;
    const many = [];
    for (let i = 0; i < 40; i++) many.push(route(`Relay ${i}|Exit ${i}|ss`, 'C' + String.fromCharCode(65 + (i % 26)) + i, 'ok', { ms: 100 + i }));
    const page = await ctx.open(signedIn({ routes: many }));
    await page.locator('.routes').evaluate((e) => { e.scrollTop = 600; });
    const before = await page.locator('.routes').evaluate((e) => e.scrollTop);
    assert.ok(before > 0);
    await mark(page);
    many[39] = { ...many[39], ms: 5 };
    engine.setState(signedIn({ routes: many }));
    await page.waitForFunction(() => !document.querySelector('.routes').dataset.mark);
    assert.equal(await page.locator('.routes').evaluate((e) => e.scrollTop), before);
  });

  test('the age counts up every second as bare text', async () => {
    const page = await ctx.open(connected({ since: Date.now() - 3599_000 }));
    await mark(page);
    await page.locator('.hero .line2', { hasText: /^01:00:[0-5]\d · Germany$/ }).waitFor({ timeout: 15_000 });
    assert.deepEqual(await marked(page), ALL_MARKS);
  });
});

describe('compact home', () => {
  // dy in px, how long the drag takes on the page clock (0: no time at all,
  // so any movement is fast), and whether the panel ends compact.
  const drags = [
    { from: false, dy: 3, ms: 0, compact: true, name: 'a tap toggles' },
    { from: true, dy: -2, ms: 0, compact: false, name: 'a tap toggles back' },
    { from: false, dy: -40, ms: 600, compact: true, name: 'a long slow drag up collapses' },
    { from: false, dy: -18, ms: 0, compact: true, name: 'a short fast drag up collapses' },
    { from: false, dy: -18, ms: 600, compact: false, name: 'a short slow drag up changes nothing' },
    { from: false, dy: 40, ms: 0, compact: false, name: 'a drag down while expanded changes nothing' },
    { from: true, dy: 40, ms: 600, compact: false, name: 'a long slow drag down expands' },
    { from: true, dy: 18, ms: 0, compact: false, name: 'a short fast drag down expands' },
    { from: true, dy: 18, ms: 600, compact: true, name: 'a short slow drag down changes nothing' },
  ];
  for (const d of drags) {
    test(d.name, async () => {
      const page = await ctx.open(signedIn(), { clock: true });
      await page.clock.pauseAt(Date.now() + 60_000);
      const grab = page.locator('.grab');
      if (d.from) await grab.press('Enter');
      assert.equal(await page.locator('.home.compact').count(), d.from ? 1 : 0);
      const box = await grab.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      if (d.ms) await page.clock.runFor(d.ms);
      await page.mouse.move(x, y + d.dy);
      await page.mouse.up();
      await settle(50);
      assert.equal(await page.locator('.home.compact').count(), d.compact ? 1 : 0);
      assert.equal(await page.locator('.mini').isVisible(), d.compact);
      assert.equal(await page.locator('.power').isVisible(), !d.compact);
    });
  }

  test('Space toggles and expanding scrolls the route list to its top', async () => {
    const many = [];
    for (let i = 0; i < 30; i++) many.push(route(`R${i}|E${i}|ss`, 'X' + i, 'ok', { ms: 10 + i }));
    const page = await ctx.open(signedIn({ routes: many }));
    await page.locator('.grab').press(' ');
    await page.locator('.routes').evaluate((e) => { e.scrollTop = 500; });
    await page.locator('.grab').press(' ');
    assert.equal(await page.locator('.home.compact').count(), 0);
    assert.equal(await page.locator('.routes').evaluate((e) => e.scrollTop), 0);
  });
});

describe('plan notice', () => {
  const now = () => Math.floor(Date.now() / 1000);
  const EXPIRED = 'Your plan has expired. Renew your plan with the service (the Telegram bot), then click Refresh.';
  const USED_UP = 'Your data allowance is used up. Top up or renew your plan with the service (the Telegram bot), then click Refresh.';
  const cases = [
    { name: 'past its date', acct: () => ({ used: GB, quota: 100 * GB, expires: now() - 60 }), notice: EXPIRED },
    { name: 'allowance used to the byte', acct: () => ({ used: 100 * GB, quota: 100 * GB, expires: now() + 86400 }), notice: USED_UP },
    { name: 'over the allowance and past its date: the date first',
      acct: () => ({ used: 150 * GB, quota: 100 * GB, expires: now() - 60 }), notice: EXPIRED },
    { name: 'a byte left before its date', acct: () => ({ used: 100 * GB - 1, quota: 100 * GB, expires: now() + 60 }), notice: null },
    { name: 'unlimited without a date', acct: () => ({ used: 500 * GB }), notice: null },
    { name: 'past its date with the refused connect on the hero saying so',
      acct: () => ({ used: GB, expires: now() - 60 }), extra: { fail: '', failMsg: FAIL.expired }, notice: null },
    { name: 'used up while the hero names a route failure',
      acct: () => ({ used: 100 * GB, quota: 100 * GB }), extra: { fail: 'Relay North|Frankfurt|ss', failMsg: "Couldn't connect" },
      notice: USED_UP },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await ctx.open(signedIn({ acct: c.acct(), ...c.extra }));
      const notices = await page.locator('.notice.warn .words').allTextContents();
      assert.deepEqual(notices, c.notice ? [c.notice] : []);
    });
  }

  test('a plan that runs out while the page is open is named, and a renewal takes the notice away', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ acct: { used: GB, quota: 100 * GB, expires: now() + 2 } }));
    assert.equal(await page.locator('.notice.warn').count(), 0);
    // The same state keeps coming: the date passing is enough.
    await page.locator('.notice.warn', { hasText: EXPIRED }).waitFor({ timeout: 15_000 });
    engine.setState(signedIn({ acct: { used: GB, quota: 100 * GB, expires: now() + 86400 } }));
    await page.locator('.notice.warn').waitFor({ state: 'detached', timeout: 15_000 });
  });
});

describe('an app that cannot be updated where it is', () => {
  const MOVE = 'Move Quorrel to the Applications folder to get updates';

  for (const c of [{ name: 'home says what the agent says, as a note', extra: { updateBlocked: MOVE }, shown: [MOVE] },
                   { name: 'nothing without it', extra: {}, shown: [] }]) {
    test(c.name, async () => {
      const page = await ctx.open(signedIn(c.extra));
      const notices = page.locator('[data-k="update-blocked"]');
      assert.deepEqual(await notices.allTextContents(), c.shown);
      if (c.shown.length) assert.equal(await notices.getAttribute('role'), 'note');
    });
  }

  test('the note follows the agent while the page is open', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    engine.setState(signedIn({ updateBlocked: MOVE }));
    await page.locator('[data-k="update-blocked"]', { hasText: MOVE }).waitFor({ timeout: 15_000 });
    engine.setState(signedIn());
    await page.locator('[data-k="update-blocked"]').waitFor({ state: 'detached', timeout: 15_000 });
  });
});

describe('a waiting update', () => {
  const READY = 'Quorrel 2.0 (5) is ready to install.';
  const notice = (page) => page.locator('[data-k="update"]');
  const button = (page) => page.getByRole('button', { name: /^(Restart to update|Restarting…)$/ });

  for (const c of [{ name: 'home names the waiting build, with its button', state: connected({ update: '2.0 (5)' }), shown: [READY] },
                   { name: 'no notice while no build waits', state: connected(), shown: [] }]) {
    test(c.name, async () => {
      const page = await ctx.open(c.state);
      assert.deepEqual(await notice(page).locator('#update-q').allTextContents(), c.shown);
      assert.equal(await button(page).count(), c.shown.length);
      if (c.shown.length) {
        assert.equal(await notice(page).getAttribute('role'), 'group');
        assert.equal(await notice(page).getAttribute('aria-labelledby'), 'update-q');
      }
    });
  }

  test('Restart to update asks once, then the page follows the agent away and back as the new build', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected({ update: '2.0 (5)' }));
    await recordAnnouncements(page);
    await button(page).dblclick();
    assertAction(await waitForAction(engine, 'restartToUpdate'), 'restartToUpdate', {});
    await page.getByRole('button', { name: 'Restarting…' }).waitFor();
    assert.equal(await button(page).getAttribute('aria-disabled'), 'true');
    await button(page).dispatchEvent('click');
    await page.waitForFunction(() => window.said.join('|') === 'Restarting Quorrel to update');
    // The agent installs the build and is away meanwhile.
    engine.away = true;
    await page.locator('.headline', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
    assert.equal(await button(page).getAttribute('aria-disabled'), 'true');
    // The new build answers, connected again, with no update waiting.
    engine.setState(connected({ ver: '2.0 (5)' }));
    engine.away = false;
    await page.locator('.headline', { hasText: 'Connected' }).waitFor({ timeout: 15_000 });
    assert.equal(await notice(page).count(), 0);
    assert.equal(engine.requestsTo('/v2/restartToUpdate').length, 1);
    forgiveDroppedRequests(page);
  });

  test('a restart the agent refuses says why and can be asked again', async () => {
    const { engine } = ctx;
    engine.onAction('restartToUpdate', { answer: { error: 'No update is waiting' } });
    const page = await ctx.open(signedIn({ update: '2.0 (5)' }));
    await button(page).click();
    await expectToast(page, 'No update is waiting');
    await page.getByRole('button', { name: 'Restart to update' }).waitFor();
    assert.equal(await button(page).getAttribute('aria-disabled'), null);
    await button(page).click();
    await engine.waitForRequest(() => engine.requestsTo('/v2/restartToUpdate').length === 2);
  });

  test('a build that comes to wait while the page is open is named', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    engine.setState(connected({ update: '2.0 (5)' }));
    await notice(page).locator('#update-q', { hasText: READY }).waitFor({ timeout: 15_000 });
  });
});

describe('the offer to open at login', () => {
  const OFFER = 'Open Quorrel when you log in?';
  const agentSettings = (extra = {}) => ({ autoconnect: false, blockOnLoss: false, notifications: true,
                                            openAtLogin: false, openAtLoginOffered: false, ...extra });
  const offer = (page) => page.getByRole('group', { name: OFFER });

  // Only a working connection is asked, once, and only by an agent that keeps the setting.
  const when = [
    { name: 'connected, never asked', state: connected({ settings: agentSettings() }), shown: 1 },
    { name: 'asked before', state: connected({ settings: agentSettings({ openAtLoginOffered: true }) }), shown: 0 },
    { name: 'already on', state: connected({ settings: agentSettings({ openAtLogin: true }) }), shown: 0 },
    { name: 'not connected', state: signedIn({ settings: agentSettings() }), shown: 0 },
    { name: 'connection still checked', state: checking({ settings: agentSettings() }), shown: 0 },
    { name: 'an agent without the setting', state: connected(), shown: 0 },
  ];
  for (const w of when) {
    test(`${w.name}: ${w.shown ? 'offered' : 'not offered'}`, async () => {
      const page = await ctx.open(w.state);
      await settle(300);
      assert.equal(await offer(page).count(), w.shown);
      assert.equal(await page.getByText(OFFER).count(), w.shown);
    });
  }

  // Each answer sends its own setting and takes the offer away at once; the
  // agent's state after it keeps it away.
  const answers = [
    { button: 'Yes', body: { k: 'openAtLogin', v: true }, after: { openAtLogin: true, openAtLoginOffered: true } },
    { button: 'Not now', body: { k: 'openAtLoginOffered', v: true }, after: { openAtLoginOffered: true } },
  ];
  for (const a of answers) {
    test(`"${a.button}" sends ${a.body.k} and the offer goes for good`, async () => {
      const { engine } = ctx;
      engine.onAction('setting', { answer: () => { engine.setState(connected({ settings: agentSettings(a.after) })); return {}; } });
      const page = await ctx.open(connected({ settings: agentSettings() }));
      engine.holdStates();
      // By keyboard: the focus is on the answer when it goes.
      await offer(page).getByRole('button', { name: a.button, exact: true }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await offer(page).count(), 0, 'gone at once, before any state');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'power');
      assertAction(await waitForAction(engine, 'setting'), 'setting', a.body);
      engine.releaseStates();
      await settle(1500);
      assert.equal(await page.getByText(OFFER).count(), 0);
      assert.equal(engine.requestsTo('/v2/setting').length, 1);
    });
  }

  test('a refused Yes says why, and the offer stays while the agent has not marked it answered', async () => {
    const { engine } = ctx;
    engine.onAction('setting', { answer: { error: 'Move Quorrel to the Applications folder first' } });
    const page = await ctx.open(connected({ settings: agentSettings() }));
    await offer(page).getByRole('button', { name: 'Yes', exact: true }).click();
    await expectToast(page, 'Move Quorrel to the Applications folder first');
    await offer(page).waitFor();
    await offer(page).getByRole('button', { name: 'Not now', exact: true }).click();
    await engine.waitForRequest((r) => r.path === '/v2/setting' && JSON.parse(r.body).k === 'openAtLoginOffered');
  });

  test('it comes with the connection and leaves when the agent says it was answered elsewhere', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn({ settings: agentSettings() }));
    engine.setState(connected({ settings: agentSettings() }));
    await offer(page).waitFor({ timeout: 15_000 });
    // Answered in Settings, or in another tab.
    engine.setState(connected({ settings: agentSettings({ openAtLogin: true, openAtLoginOffered: true }) }));
    await offer(page).waitFor({ state: 'detached', timeout: 15_000 });
    // The connection dropping and coming back does not ask again.
    engine.setState(signedIn({ settings: agentSettings({ openAtLogin: false, openAtLoginOffered: true }) }));
    await page.locator('.home.look-off').waitFor({ timeout: 15_000 });
    engine.setState(connected({ settings: agentSettings({ openAtLoginOffered: true }) }));
    await page.locator('.headline', { hasText: 'Connected' }).waitFor({ timeout: 15_000 });
    await settle(1000);
    assert.equal(await offer(page).count(), 0);
  });
});

describe('usage pill', () => {
  const pills = [
    { acct: { used: 20 * GB, quota: 100 * GB }, text: '80.0 GB left', ring: 80 },
    { acct: { used: 150 * GB, quota: 100 * GB }, text: 'No data left', ring: 0 },
    { acct: { used: 10 * GB, quota: 1000 * GB }, text: '990 GB left', ring: 99 },
    { acct: { used: 0.4 * GB, quota: 100 * GB }, text: '99.6 GB left', ring: 100 },
    { acct: { used: 5 * GB }, text: 'Unlimited', ring: 100 },
    { acct: {}, text: 'Unlimited', ring: 100 },
  ];
  for (const p of pills) {
    test(`${JSON.stringify(p.acct)} → ${p.text}`, async () => {
      const page = await ctx.open(signedIn({ acct: p.acct }));
      const pill = page.locator('.pill');
      assert.equal(await pill.getAttribute('aria-label'), 'Usage, ' + p.text);
      assert.equal(await pill.locator('span').textContent(), p.text);
      assert.equal(Number(await pill.locator('.ring-fg').getAttribute('data-remaining')), p.ring);
      const dash = await pill.locator('.ring-fg').getAttribute('stroke-dasharray');
      assert.equal(Number(dash.split(' ')[0]) === 0, p.ring === 0, 'an empty ring draws nothing');
    });
  }

  test('tapping the pill opens the usage screen', async () => {
    const page = await ctx.open(signedIn());
    await page.locator('.pill').click();
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
  });
});
