// Accessibility and looks: axe on every screen (no critical or serious
// violation), a screenshot of each kept under the build folder, keyboard use
// (Tab, Enter, Space, visible focus, focus kept across renders) and the
// reduced-motion preference.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import { artifactDir } from './support/environment.mjs';
import { assertAction, forgiveDroppedRequests, mainPageSuite, waitForAction } from './support/main_page.mjs';
import { FAIL, SIGNED_OUT_BY_SERVICE, checking, connected, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });

async function checkScreen(page, name) {
  // Animations finish first, so the picture and the contrast checks see the
  // settled screen.
  await page.waitForTimeout(450);
  const dir = artifactDir();
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), animations: 'disabled' });
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], name);
}

const click = (name) => (page) => page.getByRole('button', { name }).click();
const screens = [
  { name: 'signed-out', state: signedOut() },
  { name: 'signed-out-link', state: signedOut(), go: click('Use subscription link') },
  { name: 'sign-in-error', state: signedOut(), go: async (page) => {
    await page.getByRole('button', { name: 'Sign in' }).click();
  } },
  { name: 'signed-out-by-service', state: signedOut({ loginError: SIGNED_OUT_BY_SERVICE }) },
  { name: 'idle', state: signedIn() },
  { name: 'connecting', state: signedIn({ conn: 'ing', phase: 'Securing connection' }) },
  { name: 'checking', state: checking() },
  { name: 'connected', state: connected() },
  { name: 'connection-lost', state: signedIn({ fail: 'Relay North|Frankfurt|ss', failMsg: FAIL.lost }) },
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
  { name: 'settings', state: connected(), go: click('Settings') },
  { name: 'preview', query: '?mock', go: async (page) => {
    await page.getByLabel('Username').fill('demo');
    await page.getByLabel('Username').press('Enter');
    await page.locator('.home').waitFor();
  } },
  { name: 'preview-windows-settings', query: '?mock&win', go: async (page) => {
    await page.getByLabel('Username').fill('demo');
    await page.getByLabel('Username').press('Enter');
    await page.getByRole('button', { name: 'Settings' }).click();
  } },
  { name: 'preview-split', query: '?mock&win', go: async (page) => {
    await page.getByLabel('Username').fill('demo');
    await page.getByLabel('Username').press('Enter');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Split tunneling/ }).click();
  } },
];

describe('every screen', () => {
  for (const s of screens) {
    test(s.name, async () => {
      const page = await ctx.open(s.state ?? null, { query: s.query ?? '', waitFor: s.query ? (p) => p.locator('.login').waitFor() : undefined });
      if (s.go) await s.go(page, ctx.engine);
      await checkScreen(page, s.name);
      forgiveDroppedRequests(page);
    });
  }
});

describe('keyboard', () => {
  test('Tab reaches the home controls in order, with a visible focus ring', async () => {
    const page = await ctx.open(signedIn({ routes: signedIn().routes.slice(0, 2) }));
    const seen = [];
    for (let i = 0; i < 9; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return `${e.getAttribute('aria-label') || e.textContent.trim()}|${style.outlineStyle !== 'none' && style.outlineWidth !== '0px'}`;
      }));
    }
    assert.deepEqual(seen, [
      'Usage, 80.0 GB left|true', 'Settings|true', 'Connect|true', 'Hide the connect button|true',
      'All|true', 'Favorites 0|true', 'Refresh locations and routes|true',
      'AutomaticFastest working route|true', 'DEGermany2 routes · 2 OK35 ms|true',
    ]);
  });

  test('Enter and Space work the controls; focus stays on a row when new state renders the list', async () => {
    const { engine } = ctx;
    const page = await ctx.open(connected());
    const row = page.getByRole('button', { name: /direct → Berlin/ });
    await row.focus();
    engine.setState(connected({ routes: connected().routes.map((r) => ({ ...r, ms: (r.ms ?? 0) + 1 })) }));
    await page.locator('.grouprow .right', { hasText: '36 ms' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-k')), 'route:direct|Berlin|vmess');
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
        getComputedStyle(document.querySelector('.power'), '::after').animationName,
        getComputedStyle(document.querySelector('.path line')).animationName,
      ]);
      assert.deepEqual(names, reduce ? ['none', 'none'] : ['spin', 'dash']);
      await page.getByRole('button', { name: 'Settings' }).click();
      const slide = await page.locator('.screen').evaluate((e) => getComputedStyle(e).animationName);
      assert.equal(slide, reduce ? 'none' : 'slide');
    });
  }
});
