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
  return {
    browser,
    async newPage({ permissions = ['clipboard-read', 'clipboard-write'], reducedMotion = 'no-preference' } = {}) {
      const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: 'UTC', reducedMotion });
      if (permissions.length) await context.grantPermissions(permissions);
      const page = await context.newPage();
      // Generous: the suite runs the pages beside sanitized agents on two
      // cores, where a reload alone has been seen to take many seconds.
      page.setDefaultTimeout(30_000);
      page.on('close', () => { context.close().catch(() => {}); });
      watchPage(page);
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
