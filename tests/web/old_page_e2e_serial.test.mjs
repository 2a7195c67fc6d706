// The legacy page served by the real agent against the local service
// replica, driven only through the page: sign in as the demo account (which
// connects), switch off and on, pick a route by clicking it, choose a
// country, log out and quit. The agent and the replica bind fixed ports, so
// CTest runs this under the fixed_ports lock.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openBrowser } from './support/browser.mjs';
import { agentPath, artifactDir, pageBytes, sanitizerSettings, sourceDir } from './support/environment.mjs';

const BASE = 'http://127.0.0.1:47321/';
const replica = path.join(sourceDir, 'tests/testbed/replica');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work;
let agent;
let agentExit;
let browser;

async function control(pathname, init) {
  const res = await fetch(new URL(pathname, BASE), { ...init, signal: AbortSignal.timeout(3000) });
  return { status: res.status, body: Buffer.from(await res.arrayBuffer()) };
}

const legacyState = async () => JSON.parse((await control('/state')).body.toString());

before(async () => {
  const started = spawnSync(replica, ['ensure'], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(started.status, 0, `the replica did not start: ${started.stderr}; see /tmp/quorrel-replica/replica.log`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-old-e2e-'));
  const home = path.join(work, 'home');
  const bin = path.join(work, 'bin');
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  // The agent opens its page at start; here that goes nowhere.
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  agent = spawn(agentPath(), [], { env: { HOME: home, PATH: `${bin}:/usr/bin:/bin`, ...sanitizerSettings() }, stdio: 'ignore' });
  agentExit = new Promise((resolve) => agent.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      if ((await control('/old')).status === 200) break;
    } catch { /* not serving yet */ }
    assert.ok(Date.now() < deadline && agent.exitCode === null, 'the agent did not serve its page');
    await sleep(100);
  }
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    await control('/quit', { method: 'POST', headers: { 'X-Quorrel': '1' } }).catch(() => {});
    for (let i = 0; i < 50 && agent.exitCode === null; i++) await sleep(100);
    if (agent.exitCode === null) agent.kill('SIGKILL');
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the agent serves the legacy page it embeds', async () => {
  const page = await control('/old');
  assert.ok(page.body.equals(pageBytes('old')), 'the page at /old differs from the embedded one');
});

test('sign in, switch off and on, pick a route, choose a country, log out and quit', async () => {
  const page = await browser.newPage();
  const shot = (name) => page.screenshot({ path: path.join(artifactDir(), `old_e2e_${name}.png`), fullPage: true });
  const status = page.locator('#status');
  const sub = page.locator('#substatus');
  const power = page.locator('#power');
  const connected = () => status.filter({ hasText: /^Connected$/ }).waitFor({ timeout: 120_000 });

  await page.goto(new URL('/old', BASE).href);
  await page.getByLabel('Username').fill('demo');
  await page.getByLabel('Username').press('Enter');
  await page.locator('#home').waitFor({ timeout: 15_000 });
  assert.equal(await page.locator('#user').textContent(), 'demo');
  await connected();
  assert.equal(await power.textContent(), 'Disconnect');
  assert.equal(await power.getAttribute('aria-label'), 'Disconnect');
  let state = await legacyState();
  assert.equal(state.state, 'connected');
  assert.equal(await sub.textContent(), state.active);
  await shot('connected');

  // Off, then on again: a fresh search and connect.
  await power.click();
  await status.filter({ hasText: /^Not connected$/ }).waitFor({ timeout: 30_000 });
  assert.equal((await legacyState()).state, 'idle');
  await power.click();
  await connected();

  // Pick another confirmed route by clicking it.
  state = await legacyState();
  const pick = state.routes.find((r) => !r.active && r.detail.includes('latency'));
  assert.ok(pick, `no other confirmed route in ${JSON.stringify(state.routes)}`);
  await page.locator('#routes button').nth(pick.i).click();
  await page.waitForFunction((title) => document.getElementById('substatus').textContent === title &&
    document.getElementById('status').textContent === 'Connected', pick.title, { timeout: 60_000 });
  assert.match(await page.locator('#routes button').nth(pick.i).getAttribute('class'), /\bactive\b/);
  assert.equal((await legacyState()).active, pick.title);
  await shot('picked');

  // A country: the search keeps to it and connects one of its exits.
  await page.getByLabel('Country').selectOption('USA');
  await page.waitForFunction(() => /(New York|Dallas) ·/.test(document.getElementById('substatus').textContent) &&
    document.getElementById('status').textContent === 'Connected', null, { timeout: 120_000 });
  state = await legacyState();
  assert.equal(state.country, 'USA');
  assert.equal(await page.getByLabel('Country').inputValue(), 'USA');
  assert.ok(state.routes.every((r) => /→ (New York|Dallas) ·/.test(r.title)), 'only routes of that country');
  await shot('country');

  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('#signin').waitFor({ timeout: 15_000 });
  state = await legacyState();
  assert.equal(state.loggedIn, false);
  assert.equal(state.state, 'idle');
  assert.equal(state.routes, null);
  await shot('logged_out');

  page.once('dialog', (d) => d.accept());
  const asked = Date.now();
  await page.getByRole('button', { name: 'Quit' }).click();
  await page.getByText('Quorrel has quit and your proxy settings were restored. You can close this tab.').waitFor();
  const ended = await Promise.race([agentExit, sleep(5000).then(() => null)]);
  assert.ok(ended, 'the agent still runs 5 s after the quit');
  assert.deepEqual(ended, { code: 0, signal: null });
  assert.ok(Date.now() - asked < 3000, `the agent took ${Date.now() - asked} ms to end`);
  await shot('quit');
  // The browser's own reports of the polls that now fail are expected.
  const problems = page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p));
  assert.deepEqual(problems, []);
});
