// Debian's chromium driven by playwright-core. Playwright never downloads a
// browser here: the machine's network is closed, so the system build is used.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { chromiumPath } from './environment.mjs';

// Without the background-networking flags chromium keeps dialling Google's
// hosts, which this machine refuses; --no-sandbox because the suite runs as root.
const launchArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts a fresh browser whose HOME, TMPDIR and profile folder all live in a
// new temporary folder that close() removes. Every page gets a context of its
// own: storage, permissions and an installed page clock (which Playwright
// keeps per context) never leak from one test into the next.
export async function openBrowser({ viewport = { width: 420, height: 860 } } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-browser-'));
  const home = path.join(root, 'home');
  const tmp = path.join(root, 'tmp');
  for (const dir of [home, tmp]) fs.mkdirSync(dir);
  // Playwright makes the profile folder (--user-data-dir) under os.tmpdir(),
  // which follows TMPDIR: point it into our folder while launching.
  const savedTmp = process.env.TMPDIR;
  process.env.TMPDIR = tmp;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: launchArgs,
      env: { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config'),
             XDG_CACHE_HOME: path.join(home, '.cache') },
    });
  } finally {
    if (savedTmp === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = savedTmp;
  }
  // A tab in the default setting is kept for the next test instead of
  // being closed with its context: a new context costs the browser a new
  // renderer process, about a second of a core here, which made up most of
  // the page tests' time. The kept tab starts the next test on about:blank
  // with the storage, cookies, routes, listeners and media settings of the
  // test before it gone. A test that changes what cannot be put back (a
  // page clock, an init script, a second tab) ends its tab for real.
  let spare = null;
  const defaultPermissions = ['clipboard-read', 'clipboard-write'];
  return {
    browser,
    async newPage({ permissions = defaultPermissions, reducedMotion = 'no-preference' } = {}) {
      const standard = permissions === defaultPermissions && reducedMotion === 'no-preference';
      if (standard && spare) {
        const page = spare;
        spare = null;
        return page;
      }
      const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: 'UTC', reducedMotion });
      if (permissions.length) await context.grantPermissions(permissions);
      const page = await context.newPage();
      // Generous: the suite runs the pages beside sanitized agents on two
      // cores, where a reload alone has been seen to take many seconds.
      page.setDefaultTimeout(30_000);
      const closeForReal = page.close.bind(page);
      const visited = new Set();
      // Our own listeners, put back after a kept tab has shed the test's.
      const listen = () => {
        page.on('close', () => { context.close().catch(() => {}); });
        page.on('framenavigated', (frame) => {
          const url = frame.url();
          if (/^https?:/.test(url)) visited.add(new URL(url).origin);
        });
        watchPage(page);
      };
      listen();
      if (!standard) return page;
      let keep = true;
      const clock = page.clock;
      for (const name of Object.getOwnPropertyNames(Object.getPrototypeOf(clock))) {
        if (name === 'constructor' || typeof clock[name] !== 'function') continue;
        const call = clock[name].bind(clock);
        clock[name] = (...args) => { keep = false; return call(...args); };
      }
      for (const name of ['addInitScript', 'exposeFunction', 'exposeBinding']) {
        const call = page[name].bind(page);
        page[name] = (...args) => { keep = false; return call(...args); };
      }
      page.close = async (options) => {
        // A second tab of the context (a test may open one) shares its storage.
        if (!keep || spare || page.isClosed() || context.pages().length !== 1) return closeForReal(options);
        try {
          page.removeAllListeners();
          await page.unrouteAll({ behavior: 'ignoreErrors' });
          await page.goto('about:blank');
          const cdp = await context.newCDPSession(page);
          for (const origin of visited) {
            await cdp.send('Storage.clearDataForOrigin', { origin, storageTypes: 'all' });
          }
          await cdp.detach();
          visited.clear();
          await context.clearCookies();
          await page.emulateMedia({ media: null, colorScheme: null, reducedMotion: 'no-preference' });
          await page.setViewportSize(viewport);
          listen();
          spare = page;
        } catch {
          await closeForReal(options).catch(() => {});
        }
      };
      return page;
    },
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Collects what a page reports about itself so a test can assert that nothing
// went wrong in the background: script errors and console errors (the browser
// logs Content-Security-Policy refusals there).
function watchPage(page) {
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // An HTTP error status that a test scripted on purpose is logged too;
    // that is the engine's answer, not the page's fault.
    if (msg.type() === 'error' && !/^Failed to load resource: the server responded with a status of/.test(msg.text())) {
      page.problems.push(`console error: ${msg.text()}`);
    }
  });
}
