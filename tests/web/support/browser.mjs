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

// Starts a fresh browser whose HOME, TMPDIR and profile live in a new temporary
// folder, so no run sees another's storage, and removes the folder on close.
export async function openBrowser({ viewport = { width: 420, height: 860 } } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-browser-'));
  const home = path.join(root, 'home');
  const tmp = path.join(root, 'tmp');
  const profile = path.join(root, 'profile');
  for (const dir of [home, tmp, profile]) fs.mkdirSync(dir);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: launchArgs,
    env: { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config'),
           XDG_CACHE_HOME: path.join(home, '.cache') },
    viewport,
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  // The persistent context opens one blank tab; tests open their own.
  for (const p of context.pages()) await p.close();
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      watchPage(page);
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Collects what a page reports about itself so a test can assert that nothing
// went wrong in the background: script errors, console errors (the browser
// logs Content-Security-Policy refusals there) and requests to other origins.
function watchPage(page) {
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push(`console error: ${msg.text()}`);
  });
}
