// The sign-in screen in both modes: the neutral look before the first state,
// checks made before sending, the wait, banners from the engine's answers,
// an unreachable engine, why the service signed the account out (and the
// traffic it left held back), the switch to home once the engine reports the
// sign-in, and a form left empty by every sign-in and sign-out.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { assertAction, mainPageSuite, recordAnnouncements, waitForAction } from './support/main_page.mjs';
import { SIGNED_OUT_BY_SERVICE, blocked, signedIn, signedOut } from './support/states.mjs';

const ctx = mainPageSuite({ before, after, beforeEach, afterEach });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

const form = (page) => page.evaluate(() => ({
  banner: document.querySelector('.banner')?.textContent ?? null,
  errors: [...document.querySelectorAll('.err')].map((e) => e.textContent),
  inputs: [...document.querySelectorAll('.login input')].map((i) => [i.type, i.value]),
  waiting: !!document.querySelector('.signin .spin'),
}));

async function linkMode(page) {
  await page.getByRole('button', { name: 'Use subscription link' }).click();
  await page.getByText('Paste your subscription link').waitFor();
}

describe('before the first state', () => {
  // A slow first answer: what the page shows meanwhile, and that the
  // sign-in form never shows to a user who is signed in.
  const cases = [
    { name: 'signed in', state: signedIn(), then: (page) => page.locator('.home').waitFor() },
    { name: 'signed out', state: signedOut(), then: (page) => page.locator('.login').waitFor() },
  ];
  for (const c of cases) {
    test(`a neutral screen until the first state, then the right one (${c.name})`, async () => {
      const { engine, browser } = ctx;
      engine.setState(c.state);
      engine.holdStates();
      const page = await browser.newPage();
      ctx.page = page;
      await page.addInitScript(() => {
        window.seen = new Set();
        new MutationObserver(() => {
          for (const sel of ['.login', '.home', '.boot']) if (document.querySelector(sel)) window.seen.add(sel);
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(engine.url);
      await page.getByRole('status', { name: 'Loading' }).waitFor();
      await settle(700);
      assert.equal(await page.locator('.login, .home').count(), 0);
      engine.releaseStates();
      await c.then(page);
      const seen = await page.evaluate(() => [...window.seen].sort());
      assert.deepEqual(seen, c.name === 'signed in' ? ['.boot', '.home'] : ['.boot', '.login']);
    });
  }

  test('an agent that never answers with a state: the neutral screen says it is not running', async () => {
    const { engine } = ctx;
    // No state scripted: every poll fails.
    const page = await ctx.open(null, { waitFor: (p) => p.locator('.boot').waitFor() });
    await page.locator('.boot', { hasText: "Quorrel isn't running" }).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('.login').count(), 0);
    engine.setState(signedOut());
    await page.locator('.login').waitFor({ timeout: 15_000 });
  });
});

describe('checks before sending', () => {
  const usernames = [
    { u: '   ', p: '' },
    { u: '', p: 'secret' },
    { u: '\t ', p: 'secret' },
  ];
  for (const { u, p } of usernames) {
    test(`username ${JSON.stringify(u)} with password ${JSON.stringify(p)} is not sent`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedOut());
      await page.getByLabel('Username').fill(u);
      await page.getByLabel('Password', { exact: true }).fill(p);
      await page.getByLabel('Username').press('Enter');
      await page.getByText('Enter your username').waitFor();
      await settle(300);
      assert.equal(engine.actions().length, 0);
      assert.equal((await form(page)).waiting, false);
    });
  }

  const hex = '071c19d033b0a56137b92c269818154a';
  const links = [
    { link: `https://quorrel.test/sub/${hex.toUpperCase()}`, sent: `https://quorrel.test/sub/${hex.toUpperCase()}` },
    { link: `  quorrel://import?token=${hex}&name=home \n`, sent: `quorrel://import?token=${hex}&name=home` },
    { link: `https://quorrel.test/sub/${hex.slice(1)}`, sent: null },
    { link: `https://quorrel.test/sub/${hex.slice(0, 16)}-${hex.slice(16)}`, sent: null },
    { link: `https://quorrel.test/sub/${hex.slice(1)}g`, sent: null },
  ];
  for (const { link, sent } of links) {
    test(`link ${JSON.stringify(link)} ${sent ? 'is sent trimmed' : 'is refused'}`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedOut());
      await linkMode(page);
      await page.getByLabel('Link').fill(link);
      await page.getByRole('button', { name: 'Sign in' }).click();
      if (sent) {
        assertAction(await waitForAction(engine, 'loginSub'), 'loginSub', { link: sent });
      } else {
        await page.getByText('Paste the full subscription link').waitFor();
        await settle(300);
        assert.equal(engine.actions().length, 0);
      }
    });
  }
});

describe('answers', () => {
  const refusals = [
    { mode: 'username', rule: { answer: { error: 'Unknown username. Check it and try again.' } },
      banner: 'Unknown username. Check it and try again.' },
    { mode: 'username', rule: { status: 500, raw: 'engine broke' }, banner: "Quorrel isn't responding. Restart Quorrel and try again." },
    { mode: 'username', rule: { raw: '<html>' }, banner: "Quorrel isn't responding. Restart Quorrel and try again." },
    { mode: 'link', rule: { answer: { error: 'This subscription link is not valid.' } }, banner: 'This subscription link is not valid.' },
    { mode: 'link', rule: { status: 502, raw: '' }, banner: "Quorrel isn't responding." },
  ];
  for (const r of refusals) {
    test(`${r.mode} sign-in: ${r.banner}`, async () => {
      const { engine } = ctx;
      engine.onAction(r.mode === 'link' ? 'loginSub' : 'login', { ...r.rule, held: true });
      const page = await ctx.open(signedOut());
      if (r.mode === 'link') {
        await linkMode(page);
        await page.getByLabel('Link').fill('https://quorrel.test/sub/071c19d033b0a56137b92c269818154a');
        await page.getByLabel('Link').press('Enter');
      } else {
        await page.getByLabel('Username').fill('casey');
        await page.getByLabel('Password', { exact: true }).fill('correct horse');
        await page.getByLabel('Password', { exact: true }).press('Enter');
      }
      await page.getByRole('status', { name: 'Signing in' }).waitFor();
      // A second press while waiting sends nothing more.
      await page.keyboard.press('Enter');
      await waitForAction(engine, r.mode === 'link' ? 'loginSub' : 'login');
      engine.release(r.mode === 'link' ? 'loginSub' : 'login');
      await page.locator('.banner').waitFor();
      const f = await form(page);
      assert.equal(f.banner, r.banner);
      assert.equal(f.waiting, false);
      // What was typed stays, the password included.
      assert.deepEqual(f.inputs, r.mode === 'link'
        ? [['text', 'https://quorrel.test/sub/071c19d033b0a56137b92c269818154a']]
        : [['text', 'casey'], ['password', 'correct horse']]);
      assert.equal(engine.actions().length, 1);
    });
  }

  test('an accepted sign-in clears the password and waits for the signed-in state', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedOut());
    await page.getByLabel('Username').fill('casey');
    await page.getByLabel('Password', { exact: true }).fill('correct horse');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForAction(engine, 'login');
    await settle(1200);
    const f = await form(page);
    assert.equal(f.waiting, true);
    assert.deepEqual(f.inputs, [['text', 'casey'], ['password', '']]);
    engine.setState(signedIn({ user: 'casey' }));
    await page.locator('.home').waitFor();
  });

  test('an empty error counts as accepted; a "loginError" in the state ends the wait', async () => {
    const { engine } = ctx;
    engine.onAction('login', { answer: { error: '' } });
    const page = await ctx.open(signedOut());
    await page.getByLabel('Username').fill('demo');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForAction(engine, 'login');
    await settle(1200);
    assert.equal((await form(page)).waiting, true);
    engine.setState(signedOut({ loginError: 'Your account is suspended' }));
    await page.locator('.banner', { hasText: 'Your account is suspended' }).waitFor();
    assert.equal((await form(page)).waiting, false);
  });
});

// Every error marks and focuses the field it is about, described by the
// banner, or, about none, puts the focus on the banner itself, which reads
// it out; never a field that is not to blame.
describe('the field an error is about', () => {
  const unreachable = 'Could not reach the server. Check your internet and try again.';
  const disabled = 'This account has been disabled. Write to support@quorrel.test for help.';
  const errors = [
    { name: 'a wrong password', rule: { answer: { error: 'Wrong password. Try again.' } }, bad: ['lg-p'], focus: 'lg-p' },
    { name: 'an unknown username', rule: { answer: { error: 'Unknown username. Check it and try again.' } }, bad: ['lg-u'], focus: 'lg-u' },
    { name: 'a refusal naming both', rule: { answer: { error: 'Wrong username or password' } }, bad: ['lg-u', 'lg-p'], focus: 'lg-u' },
    { name: 'an empty username', username: ' ', err: 'Enter your username', bad: ['lg-u'], focus: 'lg-u' },
    { name: 'an unreachable server', rule: { answer: { error: unreachable } }, bad: [], focus: 'lg-banner' },
    { name: 'an agent that does not answer', rule: { status: 500, raw: 'engine broke' },
      banner: "Quorrel isn't responding. Restart Quorrel and try again.", bad: [], focus: 'lg-banner' },
    { name: 'a disabled account', rule: { answer: { error: disabled } }, bad: [], focus: 'lg-banner' },
    { name: 'a link that is not valid', link: true, rule: { answer: { error: 'This subscription link is not valid.' } },
      bad: ['lg-link'], focus: 'lg-link' },
    { name: 'a link cut short', link: 'https://quorrel.test/sub/12', err: 'Paste the full subscription link', bad: ['lg-link'], focus: 'lg-link' },
    { name: 'a link sign-in that reaches no server', link: true, rule: { answer: { error: unreachable } }, bad: [], focus: 'lg-banner' },
  ];
  const marks = (page) => page.evaluate(() => ({
    invalid: [...document.querySelectorAll('.login input[aria-invalid="true"]')].map((i) => i.id),
    looks: [...document.querySelectorAll('.input.bad input')].map((i) => i.id),
    describedBy: Object.fromEntries([...document.querySelectorAll('.login input')].map((i) => [i.id, i.getAttribute('aria-describedby')])),
    focus: document.activeElement?.getAttribute('data-k') ?? null,
    bannerTabindex: document.querySelector('.banner')?.getAttribute('tabindex') ?? null,
  }));
  for (const e of errors) {
    test(e.name, async () => {
      const { engine } = ctx;
      if (e.rule) engine.onAction(e.link ? 'loginSub' : 'login', e.rule);
      const page = await ctx.open(signedOut());
      if (e.link) {
        await linkMode(page);
        await page.getByLabel('Link').fill(typeof e.link === 'string' ? e.link : 'https://quorrel.test/sub/071c19d033b0a56137b92c269818154a');
      } else {
        await page.getByLabel('Username').fill(e.username ?? 'casey');
        await page.getByLabel('Password', { exact: true }).fill('correct horse');
      }
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.locator(e.err ? '.err:not(:empty)' : '.banner').waitFor();
      const f = await form(page);
      const m = await marks(page);
      assert.deepEqual(m.invalid, e.bad);
      assert.deepEqual(m.looks, e.bad);
      assert.equal(m.focus, e.focus);
      for (const [id, by] of Object.entries(m.describedBy)) {
        // Its own error line always; the banner too when that is about it.
        assert.equal(by, id + '-err' + (e.bad.includes(id) && !e.err ? ' lg-banner' : ''), id);
      }
      if (e.err) {
        assert.equal(f.banner, null);
        assert.ok(f.errors.includes(e.err));
      } else {
        assert.equal(f.banner, e.banner ?? e.rule.answer.error);
        assert.equal(m.bannerTabindex, '-1');
      }
    });
  }

  test('a field corrected and sent again loses the mark of the error before', async () => {
    const { engine } = ctx;
    engine.onAction('login', { answer: { error: 'Wrong password. Try again.' } });
    const page = await ctx.open(signedOut());
    await page.getByLabel('Username').fill('casey');
    await page.getByLabel('Password', { exact: true }).fill('nope');
    await page.getByLabel('Password', { exact: true }).press('Enter');
    await page.locator('.banner').waitFor();
    assert.deepEqual((await marks(page)).invalid, ['lg-p']);
    engine.onAction('login', { answer: { error: 'Could not reach the server. Check your internet and try again.' } });
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    await page.locator('.banner', { hasText: 'Could not reach' }).waitFor();
    const m = await marks(page);
    assert.deepEqual(m.invalid, []);
    assert.equal(m.focus, 'lg-banner');
  });
});

describe('signed out by the service', () => {
  test('the reason shows in both modes while the agent keeps it; typing survives it going', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    engine.setState(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
    await page.locator('.banner').waitFor();
    assert.equal((await form(page)).banner, SIGNED_OUT_BY_SERVICE);
    await linkMode(page);
    assert.equal((await form(page)).banner, SIGNED_OUT_BY_SERVICE);
    await page.getByRole('button', { name: 'Use username instead' }).click();
    await page.getByLabel('Username').fill('cas');
    await page.getByLabel('Username').press('End');
    engine.setState(signedOut());
    await page.locator('.banner').waitFor({ state: 'detached' });
    await page.keyboard.type('ey');
    assert.deepEqual((await form(page)).inputs, [['text', 'casey'], ['password', '']]);
  });

  // The service's own words for why (a disabled account, where to turn):
  // shown as text, about no field, with the focus on them; said once.
  test('an account the service disabled: its words, no field blamed, the focus on them', async () => {
    const { engine } = ctx;
    const why = 'The service ended your sign-in: This account has been disabled. Write to <support@quorrel.test> for help.';
    const page = await ctx.open(signedIn());
    await recordAnnouncements(page);
    engine.setState(signedOut({ loginError: why }));
    await page.locator('.banner').waitFor();
    assert.equal((await form(page)).banner, why);
    assert.equal(await page.locator('.banner *').count(), 0, 'text, never markup');
    assert.equal(await page.locator('[aria-invalid]').count(), 0);
    assert.equal(await page.locator('.input.bad').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-k')), 'lg-banner');
    assert.equal(await page.locator('.banner').getAttribute('role'), null, 'the focus reads it: no alert says it again');
    await settle(1000);
    assert.deepEqual(await page.evaluate(() => window.said), []);
    // Typing starts where the user clicks, and the words stay.
    await page.getByLabel('Username').fill('casey');
    await settle(1000);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'lg-u');
    assert.equal((await form(page)).banner, why);
  });

  test('gone after signing in, and not shown after a sign-out the user asked for', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
    assert.equal((await form(page)).banner, SIGNED_OUT_BY_SERVICE);
    engine.setState(signedIn());
    await page.locator('.home').waitFor();
    engine.setState(signedOut());
    await page.locator('.login').waitFor();
    await settle(1000);
    assert.equal((await form(page)).banner, null);
  });

  // A sign-in sent while the reason shows: the reason still in the states
  // is no answer to it; what the agent does next is.
  const next = [
    { name: 'the reason stays until the account is in', then: [signedIn()], home: true },
    { name: 'the reason goes, then the sign-in fails',
      then: [signedOut(), signedOut({ loginError: 'Your account is suspended' })], banner: 'Your account is suspended' },
    { name: 'the reason gives way to another error',
      then: [signedOut({ loginError: 'Your account is suspended' })], banner: 'Your account is suspended' },
    { name: 'the same reason again after it went', then: [signedOut(), signedOut({ loginError: SIGNED_OUT_BY_SERVICE })],
      banner: SIGNED_OUT_BY_SERVICE },
  ];
  for (const n of next) {
    test(`a sign-in sent while the reason shows: ${n.name}`, async () => {
      const { engine } = ctx;
      const page = await ctx.open(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
      await page.getByLabel('Username').fill('casey');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await waitForAction(engine, 'login');
      await settle(1200);
      assert.equal((await form(page)).waiting, true);
      engine.play(...n.then);
      if (n.home) {
        await page.locator('.home').waitFor();
        return;
      }
      await page.locator('.signin .wide').waitFor();
      const f = await form(page);
      assert.equal(f.banner, n.banner);
      assert.equal(f.waiting, false);
    });
  }

  test('traffic held back when the sign-in ended: said, and let go without signing in', async () => {
    const { engine } = ctx;
    const held = signedOut({ loginError: SIGNED_OUT_BY_SERVICE, blocked: true });
    engine.onAction('disconnect', { answer: () => { engine.setState({ ...held, blocked: undefined }); return {}; } });
    const page = await ctx.open(blocked());
    await recordAnnouncements(page);
    engine.setState(held);
    const notice = page.getByRole('region', { name: 'Traffic blocked' });
    await notice.waitFor();
    assert.equal(await notice.locator('p').textContent(),
      'To keep you protected, nothing goes out until you sign in and connect again.');
    assert.equal((await form(page)).banner, SIGNED_OUT_BY_SERVICE);
    await page.waitForFunction(() => window.said.length > 0);
    assert.deepEqual(await page.evaluate(() => window.said),
      ['Traffic blocked. To keep you protected, nothing goes out until you sign in and connect again.']);
    await page.getByLabel('Username').fill('casey');
    await notice.getByRole('button', { name: 'Allow unprotected traffic' }).click();
    assertAction(await waitForAction(engine, 'disconnect'), 'disconnect', {});
    await notice.waitFor({ state: 'detached' });
    // What was typed and why the sign-in ended are still there.
    const f = await form(page);
    assert.deepEqual(f.inputs, [['text', 'casey'], ['password', '']]);
    assert.equal(f.banner, SIGNED_OUT_BY_SERVICE);
    assert.equal(engine.requestsTo('/v2/login').length, 0);
  });

  test('the answer to the user\'s own sign-in shows instead of the reason', async () => {
    const { engine } = ctx;
    engine.onAction('login', { answer: { error: 'Unknown username. Check it and try again.' } });
    const page = await ctx.open(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
    await page.getByLabel('Username').fill('casey');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.banner', { hasText: 'Unknown username' }).waitFor();
    await settle(1200);
    assert.deepEqual(await page.locator('.banner').allTextContents(), ['Unknown username. Check it and try again.']);
  });
});

describe('form', () => {
  test('Show and Hide keep both texts; switching modes clears the banner and the error', async () => {
    const { engine } = ctx;
    engine.onAction('login', { answer: { error: 'Unknown username. Check it and try again.' } });
    const page = await ctx.open(signedOut());
    await page.getByLabel('Username').fill('demo');
    await page.getByLabel('Password', { exact: true }).fill('pa ss');
    await page.getByRole('button', { name: 'Show password' }).click();
    assert.deepEqual((await form(page)).inputs, [['text', 'demo'], ['text', 'pa ss']]);
    await page.getByRole('button', { name: 'Hide password' }).click();
    assert.deepEqual((await form(page)).inputs, [['text', 'demo'], ['password', 'pa ss']]);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.banner').waitFor();
    await linkMode(page);
    await page.getByRole('button', { name: 'Sign in' }).click();
    assert.deepEqual((await form(page)).errors, ['Paste the full subscription link']);
    await page.getByRole('button', { name: 'Use username instead' }).click();
    const f = await form(page);
    assert.equal(f.banner, null);
    assert.deepEqual(f.errors, ['', '']);
    assert.deepEqual(f.inputs, [['text', 'demo'], ['password', 'pa ss']]);
  });

  // A sign-in and a sign-out later, whatever the form held before: no
  // password, in clear or not, no name, no link, no error.
  const leftovers = [
    { name: 'a password shown in clear after a refused sign-in', fill: async (page) => {
      await page.getByLabel('Username').fill('casey');
      await page.getByLabel('Password', { exact: true }).fill('hunter2');
      await page.getByRole('button', { name: 'Show password' }).click();
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.locator('.banner').waitFor();
    } },
    { name: 'an empty username error', fill: async (page) => {
      await page.getByLabel('Password', { exact: true }).fill('hunter2');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByText('Enter your username').waitFor();
    } },
    { name: 'a link in link mode', fill: async (page) => {
      await page.getByRole('button', { name: 'Use subscription link' }).click();
      await page.getByLabel('Link').fill('https://quorrel.test/sub/12');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByText('Paste the full subscription link').waitFor();
    } },
  ];
  for (const l of leftovers) {
    test(`signing in and out leaves an empty form: ${l.name}`, async () => {
      const { engine } = ctx;
      engine.onAction('login', { answer: { error: 'Unknown username. Check it and try again.' } });
      const page = await ctx.open(signedOut());
      await l.fill(page);
      // Signed in (here from elsewhere), then out again.
      engine.setState(signedIn());
      await page.locator('.home').waitFor();
      engine.setState(signedOut());
      await page.getByText('Sign in to your account').waitFor();
      const f = await form(page);
      assert.deepEqual(f, { banner: null, errors: ['', ''], inputs: [['text', ''], ['password', '']], waiting: false });
      assert.equal(await page.getByRole('button', { name: 'Show password' }).textContent(), 'Show');
      assert.equal(await page.locator('[aria-invalid]').count(), 0);
    });
  }

  test('signing out from the engine side brings the sign-in screen back from any screen', async () => {
    const { engine } = ctx;
    const page = await ctx.open(signedIn());
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.acct').click();
    engine.setState(signedOut());
    await page.getByText('Sign in to your account').waitFor();
    engine.setState(signedIn());
    await page.locator('.home').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Back' }).count(), 0, 'the stack starts empty');
  });
});
