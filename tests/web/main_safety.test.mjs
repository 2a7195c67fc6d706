// Every text that comes from the engine reaches the page as text: hostile
// route, relay, exit and user names, log lines, error texts and the update
// notice show literally and run nothing.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { expectToast, mainPageSuite, openGroup } from './support/main_page.mjs';
import { connected, route, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });

// Each sets window.pwned when it gets to run; the relative image source is
// answered by the engine (with the page), so an injected onerror would fire.
const evil = {
  img: '<img src=x onerror="window.pwned=\'img\'">',
  script: '</script><script>window.pwned="script"</script>',
  attr: '"><svg onload="window.pwned=\'attr\'">',
  quote: "'); window.pwned='quote'; ('",
};

function hostileState(extra = {}) {
  return connected({
    user: evil.img,
    log: [evil.script, evil.attr],
    update: evil.attr,
    sel: { t: 'route', id: `${evil.img}|${evil.script}|ss` },
    active: `${evil.img}|${evil.script}|ss`,
    routes: [
      route(`${evil.img}|${evil.script}|ss`, 'DE', 'ok', { p: evil.quote, srv: evil.attr, ms: 40, loss: 0 }),
      route(`${evil.attr}|Exit two|vmess`, 'DE', 'nt'),
      route(`${evil.quote}|Exit three|ss`, evil.img, 'ok', { ms: 30 }),
    ],
    ...extra,
  });
}

async function assertInert(page) {
  await page.waitForTimeout(300);
  const found = await page.evaluate(() => ({
    pwned: window.pwned ?? null,
    injected: document.querySelectorAll('#view img, #view script, #view svg[onload], #view [onerror], #view [onclick]').length,
  }));
  assert.deepEqual(found, { pwned: null, injected: 0 });
}

test('hostile names on home, the route list and favorites show literally', async () => {
  const page = await ctx.open(hostileState());
  await openGroup(page, 'Germany');
  await page.locator('.notice', { hasText: evil.attr }).waitFor();
  // The waiting build's name, as text inside the notice's own sentence.
  assert.equal(await page.locator('#update-q').textContent(), `Quorrel ${evil.attr} is ready to install.`);
  const names = await page.locator('.routes .row .name .nm').allTextContents();
  assert.ok(names.includes(evil.script), names.join('\n'));
  assert.ok(names.includes(evil.img), 'an unknown country code shows as itself');
  assert.ok((await page.locator('.routes .row .name .tag').allTextContents()).includes(evil.quote), 'the method as its tag');
  // The exit cities' headings, and the stars named with what they star.
  assert.deepEqual(await page.locator('.routes .city').allTextContents(), [`${evil.script} · Working`, 'Exit two · Not tested']);
  const star = page.locator('.routes .row.child .star').first();
  assert.equal(await star.getAttribute('aria-label'), `Add to favorites: ${evil.script}, Germany, via ${evil.img}, ${evil.quote}`);
  await star.click();
  await page.getByRole('tab', { name: /^Favorites/ }).click();
  assert.equal(await page.locator('.routes .sub').first().textContent(), `Germany · via ${evil.img} · Working`);
  // Hostile names found by the search show as text too.
  await page.getByRole('tab', { name: 'All' }).click();
  await page.getByRole('combobox').fill('<img');
  assert.deepEqual(await page.getByRole('option').locator('.name .nm').allTextContents(), [evil.img, evil.script]);
  await assertInert(page);
});

test('hostile texts on details, settings and in copied text', async () => {
  const page = await ctx.open(hostileState());
  await page.locator('.strip').click();
  const values = await page.locator('.item .v').allTextContents();
  assert.ok(values.includes(evil.attr), 'server');
  assert.ok(values.includes(evil.quote), 'protocol');
  await page.getByRole('button', { name: 'Copy details' }).click();
  await expectToast(page, 'Connection details copied');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^User: <img src=x onerror=/m);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.locator('.acct .name').textContent(), evil.img);
  assert.equal(await page.locator('.avatar').textContent(), '<');
  await page.getByRole('button', { name: 'Copy diagnostics' }).click();
  await expectToast(page, 'Diagnostics copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    `Quorrel 2.0 (4) · mac · ${evil.img}\n${evil.script}\n${evil.attr}`);
  await assertInert(page);
});

test('hostile error texts in the banner, a toast and the phase line', async () => {
  const { engine } = ctx;
  engine.onAction('login', { answer: { error: evil.script } });
  engine.onAction('connect', { answer: { error: evil.img } });
  const page = await ctx.open(signedOut());
  await page.getByLabel('Username').fill(evil.attr);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.banner').waitFor();
  assert.equal(await page.locator('.banner').textContent(), evil.script);
  assert.equal(await page.getByLabel('Username').inputValue(), evil.attr);
  await assertInert(page);

  engine.setState(hostileState({ conn: 'ing', phase: evil.img }));
  await page.locator('.hero .phase').waitFor();
  await openGroup(page, 'Germany');
  assert.equal(await page.locator('.hero .phase').textContent(), evil.img);
  await page.locator('.routes .row.child .main').nth(1).click();
  await expectToast(page, evil.img);
  // A failure is told in the hero's reason line (and said once), not a toast.
  engine.setState(hostileState({ conn: 'off', fail: 'x', failMsg: evil.attr }));
  await page.locator('.hero .reason', { hasText: evil.attr }).waitFor();
  assert.equal(await page.locator('.hero .reason').textContent(), evil.attr);
  await assertInert(page);
});
