// Helpers for driving the main page against the fake engine.
import assert from 'node:assert/strict';

import { openBrowser } from './browser.mjs';
import { pageBytes } from './environment.mjs';
import { startEngine } from './fake_engine.mjs';

// One browser and one fake engine per test file; each test gets a fresh tab
// and a fresh engine script. Every test ends by checking that the page had no
// script error and broke no Content-Security-Policy rule.
export function mainPageSuite({ before, after, beforeEach, afterEach }, options = {}) {
  const ctx = {};
  before(async () => {
    ctx.browser = await openBrowser(options);
    ctx.engine = await startEngine({ '/': pageBytes('main') });
  });
  after(async () => {
    await ctx.engine?.stop();
    await ctx.browser?.close();
  });
  beforeEach(() => {
    ctx.engine.clearRequests();
    ctx.engine.stateDelayMs = 0;
    ctx.engine.releaseStates();
    ctx.engine.stateHeaders = { 'Cache-Control': 'no-store' };
    ctx.engine.actionRules.clear();
    ctx.engine.away = false;
    ctx.engine.setState(null);
  });
  afterEach(async () => {
    if (ctx.page) {
      const problems = ctx.page.problems;
      await ctx.page.close();
      ctx.page = null;
      assert.deepEqual(problems, [], 'page errors or refused resources');
    }
  });
  // Opens the page on the engine with `state` scripted (in a window of
  // `viewport`, when given) and waits until the first state has been applied
  // (the screen shows `waitFor`).
  ctx.open = async (state, { query = '', waitFor, clock = false, host = 'url', viewport = null } = {}) => {
    if (state) ctx.engine.setState(state);
    const page = await ctx.browser.newPage();
    ctx.page = page;
    if (viewport) await page.setViewportSize(viewport);
    if (clock) await page.clock.install();
    await page.goto(ctx.engine[host] + query);
    if (waitFor) await waitFor(page);
    else if (state?.loggedIn) await page.locator('.home, .inner').first().waitFor();
    else await page.locator('.login').waitFor();
    return page;
  };
  return ctx;
}

// The browser logs each request that an away engine dropped as a console
// error; those are the scripted absence, not the page's fault.
export function forgiveDroppedRequests(page) {
  page.problems = page.problems.filter((p) => !/net::ERR_(EMPTY_RESPONSE|CONNECTION_(RESET|CLOSED|REFUSED))/.test(p));
}

// Keeps every announcement for screen readers in window.said, as the
// region's text changes.
export async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.said = [];
    new MutationObserver(() => {
      const t = document.getElementById('announce').textContent;
      if (t) window.said.push(t);
    }).observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
  });
}

export async function toastText(page) {
  const t = page.locator('#toast.show');
  await t.waitFor();
  return t.textContent();
}

// Waits for the toast to show `text` (a toast replaces the one showing).
export async function expectToast(page, text) {
  await page.waitForFunction((want) => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') && t.textContent === want;
  }, text, { timeout: 15_000 });
}

// Asserts an action request exactly as the agent requires it.
export function assertAction(request, name, body) {
  assert.equal(request.method, 'POST');
  assert.equal(request.path, '/v2/' + name);
  assert.equal(request.headers['content-type'], 'application/json');
  assert.equal(request.headers['x-quorrel'], '1');
  assert.deepEqual(JSON.parse(request.body), body);
}

export async function waitForAction(engine, name, timeoutMs) {
  return engine.waitForRequest((r) => r.path === '/v2/' + name, timeoutMs);
}

// The texts of the screen's route rows, one "name | sub | right" per row,
// and "# " and the text for the exit city headings of an open group.
export async function rowTexts(page) {
  return page.locator('.routes .row, .routes .city').evaluateAll((rows) => rows.map((row) => {
    if (row.classList.contains('city')) return '# ' + row.textContent;
    const part = (sel) => row.querySelector(sel)?.textContent.trim() ?? '';
    return [part('.name'), part('.sub'), part('.right')].join(' | ');
  }));
}

// Opens a country's group in the route list, unless it is open already.
export async function openGroup(page, name) {
  const main = page.locator('.grouprow .main').filter({ has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) });
  if ((await main.getAttribute('aria-expanded')) !== 'true') await main.click();
  await page.locator('.grouprow .main[aria-expanded="true"]', { has: page.locator('.name', { hasText: new RegExp('^' + name + '$') }) }).waitFor();
}

// Sizes the browser suite looks at the pages in: a phone and a laptop.
export const SIZES = [{ width: 375, height: 740 }, { width: 1280, height: 800 }];
// Pictures of every screen also at the smallest window a page must serve.
export const SHOT_SIZES = [...SIZES, { width: 320, height: 568 }];
