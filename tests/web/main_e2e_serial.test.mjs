// The main page served by the real agent against the local service replica:
// sign in as the demo account through the page, connect, read the details,
// retest, disconnect, read the daily usage, log out, and quit the agent from
// the page. The agent and the replica bind fixed ports, so CTest runs this
// under the fixed_ports lock.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openBrowser } from './support/browser.mjs';
import { agentPath, pageBytes, sanitizerSettings, sourceDir } from './support/environment.mjs';
import { expectToast } from './support/main_page.mjs';

const PAGE = 'http://127.0.0.1:47321/';
const replica = path.join(sourceDir, 'tests/testbed/replica');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work;
let agent;
let browser;

async function control(pathname, init) {
  const res = await fetch(new URL(pathname, PAGE), { ...init, signal: AbortSignal.timeout(3000) });
  return { status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer()) };
}

before(async () => {
  const started = spawnSync(replica, ['ensure'], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(started.status, 0, `the replica did not start: ${started.stderr}; see /tmp/quorrel-replica/replica.log`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-e2e-'));
  fs.mkdirSync(path.join(work, 'home'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  // The agent opens its page at start; here that goes nowhere.
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  await startAgent();
  browser = await openBrowser();
});

// Starts the agent (again) on the same home folder and waits until it serves.
async function startAgent() {
  const env = { HOME: path.join(work, 'home'), PATH: `${path.join(work, 'bin')}:/usr/bin:/bin`, ...sanitizerSettings() };
  agent = spawn(agentPath(), [], { env, stdio: 'ignore' });
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      if ((await control('/')).status === 200) break;
    } catch { /* not serving yet */ }
    assert.ok(Date.now() < deadline && agent.exitCode === null, 'the agent did not serve its page');
    await sleep(100);
  }
}

after(async () => {
  await browser?.close();
  if (agent && agent.exitCode === null) {
    // The agent's own quit takes its tunnel down with it.
    await control('/quit', { method: 'POST', headers: { 'X-Quorrel': '1' } }).catch(() => {});
    for (let i = 0; i < 50 && agent.exitCode === null; i++) await sleep(100);
    if (agent.exitCode === null) agent.kill('SIGKILL');
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the agent serves the page scripts/build-page writes', async () => {
  const page = await control('/');
  assert.ok(page.body.equals(pageBytes('main')), 'the page at / differs from what scripts/build-page writes');
});

// A new tab on the agent's page, signed in as the replica's demo account.
async function signedInPage() {
  const page = await browser.newPage();
  await page.goto(PAGE);
  await page.getByLabel('Username').fill('demo');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.home').waitFor({ timeout: 30_000 });
  return page;
}

test('sign in, connect, details, retest, disconnect and log out through the page', async () => {
  const page = await signedInPage();

  // Auto-connect is on for a new sign-in; take whatever it does down first,
  // so the connect below is the page's own.
  const power = page.locator('.power');
  const headline = page.locator('.headline');
  await page.waitForFunction(() => ['Connected', 'Not connected'].includes(document.querySelector('.headline')?.textContent),
    null, { timeout: 120_000 });
  if ((await headline.textContent()) === 'Connected') {
    await power.click();
    await headline.filter({ hasText: /^Not connected$/ }).waitFor({ timeout: 30_000 });
  }
  await power.click();
  await headline.filter({ hasText: /^Connected$/ }).waitFor({ timeout: 120_000 });
  assert.equal(await power.getAttribute('aria-label'), 'Disconnect');
  assert.match(await page.locator('.hero .line2').textContent(), /^\d\d:\d\d:\d\d · .+/);

  const state = JSON.parse((await control('/v2/state')).body.toString());
  assert.equal(state.conn, 'on');
  assert.equal(state.checking, undefined, '"Connected" is shown only once the connection was checked');
  const live = state.routes.find((r) => r.id === state.active);
  assert.ok(live, 'the active route is in the list');
  // The hero names the route in use, not only its country.
  const via = await page.locator('.hero .via').textContent();
  const how = live.via.toLowerCase() === 'direct' ? 'Direct' : 'via ' + live.via;
  assert.equal(via, live.exit + ' · ' + live.p + ' · ' + how);

  await page.locator('.strip').click();
  await page.getByRole('heading', { name: 'Connection details' }).waitFor();
  const rows = await page.locator('.group .item').evaluateAll((items) =>
    Object.fromEntries(items.map((i) => [i.querySelector('.k').textContent, i.querySelector('.v').textContent])));
  assert.equal(rows.Status, 'Working');
  assert.equal(rows.Protocol, live.p);
  assert.equal(rows.Server, live.srv);
  assert.ok(rows.Route.startsWith(live.via + ' → '), rows.Route);

  await page.getByRole('button', { name: 'Test this route again' }).click();
  await expectToast(page, 'Testing…');
  await page.waitForFunction(() => /^Route (works · \d+ ms|did not answer)$/.test(document.getElementById('toast').textContent),
    null, { timeout: 30_000 });

  await page.getByRole('button', { name: 'Back' }).click();
  await power.click();
  await headline.filter({ hasText: /^Not connected$/ }).waitFor({ timeout: 30_000 });

  // The account's daily figures as the service reports them, drawn.
  await page.locator('.pill').click();
  await page.locator('.chart rect[role="img"]').first().waitFor({ timeout: 30_000 });
  const daily = JSON.parse((await control('/v2/state')).body.toString()).acct.daily;
  assert.equal(await page.locator('.chart rect[role="img"]').count(), daily.length);
  await page.getByRole('button', { name: 'Back' }).click();

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Log out' }).click();
  await page.getByText('Sign in to your account').waitFor({ timeout: 15_000 });
  const out = JSON.parse((await control('/v2/state')).body.toString());
  assert.equal(out.loggedIn, false);
  assert.deepEqual(page.problems, []);
});

test('the page says when the agent has gone, and comes back with it', async () => {
  const page = await browser.newPage();
  await page.goto(PAGE);
  await page.getByText('Sign in to your account').waitFor({ timeout: 15_000 });
  // Ended as the system ends it at log-out: in order, with status 0.
  const ended = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));
  agent.kill('SIGTERM');
  assert.equal(await ended, 0);
  await page.getByText("Quorrel isn't running").first().waitFor({ timeout: 15_000 });
  assert.equal(await page.getByRole('button', { name: 'Sign in' }).getAttribute('aria-disabled'), 'true');

  await startAgent();
  await page.getByText("Quorrel isn't running").first().waitFor({ state: 'detached', timeout: 15_000 });
  await page.getByText('Sign in to your account').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sign in' }).getAttribute('aria-disabled'), null);
  // The polls the browser could not deliver while nothing listened are
  // logged as console errors; nothing else may be.
  assert.deepEqual(page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p)), []);
});

test('Quit in the settings ends the agent and the page says so', async () => {
  const page = await signedInPage();
  const ended = new Promise((resolve) => agent.once('exit', (code, signal) => resolve({ code, signal })));
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Quit Quorrel' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Quit' }).click();
  await page.getByText('Quorrel has quit and your proxy settings were restored. You can close this tab.').waitFor();
  assert.deepEqual(await Promise.race([ended, sleep(5000).then(() => 'still running')]), { code: 0, signal: null });
  assert.deepEqual(page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p)), []);
});
