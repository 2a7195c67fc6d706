// The legacy page at "/old" in the real browser against a scripted engine:
// every look of the state document (pictures at a phone's and a laptop's
// size), the power button's name, what each control sends, the questions
// before Log out and Quit, why the agent signed the account out, a sign-in
// form left empty by every sign-in and sign-out, the country selector's
// rules, text that stays text, and the quit page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import { openBrowser } from './support/browser.mjs';
import { artifactDir, pageBytes } from './support/environment.mjs';
import { startLegacyEngine } from './support/legacy_engine.mjs';
import { SHOT_SIZES } from './support/main_page.mjs';
import { SIGNED_OUT_BY_SERVICE } from './support/states.mjs';

let browser;
let engine;
let page;

const signedOut = (extra = {}) => ({
  state: 'idle', log: null, loggedIn: false, country: '', countries: ['Germany', 'USA'],
  routes: null, ...extra,
});

const routes = [
  { i: 0, title: 'via Relay North → Frankfurt · Shadowsocks', detail: '42 ms · loss 0% · latency 180 ms',
    result: 'working', reported: true, active: true },
  { i: 1, title: 'via Relay South → New York · Trojan', detail: '61 ms · loss 0% · ~12 ms · ~3.5 Mbit/s',
    result: 'untested', reported: true, active: false },
  // Nothing measured yet: the agent sends no figures at all.
  { i: 2, title: 'direct → Dallas · VMess', detail: '',
    result: 'untested', reported: false, active: false },
  { i: 3, title: 'direct → Zurich · VLESS-WS', detail: 'loss 100%',
    result: 'failed', reported: true, active: false },
  { i: 4, title: 'via Relay North → Amsterdam · VMess', detail: '~40 ms',
    result: 'unavailable', reported: false, active: false },
];

const signedIn = (extra = {}) => ({
  state: 'idle', log: ['20:01:02  Quorrel for Mac ready.'], loggedIn: true, country: '',
  countries: ['Germany', 'USA', 'Switzerland'], user: 'demo',
  info: 'No expiry  ·  1.2 GB used of unlimited', routes, ...extra,
});

const connected = (extra = {}) => signedIn({
  state: 'connected', active: routes[0].title,
  log: ['20:01:09  Connected: via Relay North → Frankfurt · Shadowsocks (proxy 127.0.0.1:10809)'],
  ...extra,
});

const noRoute = ['20:02:00  No working route right now. Try again in a minute.'];

const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Keeps a picture of the look at each size and checks it with axe: no
// critical or serious finding (contrast, names, labels).
async function shot(name) {
  const was = page.viewportSize();
  for (const size of SHOT_SIZES) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(artifactDir(), `old_${name}-${size.width}x${size.height}.png`), fullPage: true });
    const result = await new AxeBuilder({ page }).analyze();
    const bad = result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
    assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`), [], name);
  }
  await page.setViewportSize(was);
}

async function open(doc) {
  engine.setState(doc);
  engine.clearRequests();
  page = await browser.newPage();
  await page.goto(new URL('/old', engine.url).href);
  await page.waitForFunction(() => !document.getElementById('signin').hidden ||
                                   !document.getElementById('home').hidden);
  return page;
}

// Waits until the page has drawn a document that `engine` started to serve.
async function nextDraw() {
  const polls = engine.polls().length;
  await engine.waitForRequest(() => engine.polls().length > polls + 1, 15_000);
  await settle(100);
}

function assertPost(record, body) {
  assert.equal(record.method, 'POST');
  assert.equal(record.headers['x-quorrel'], '1');
  assert.equal(record.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(record.body), body);
}

// A POST to `pathname` and, right after its answer, a fresh "/state".
async function assertActionThenRefresh(pathname, body) {
  const action = await engine.waitForRequest((r) => r.path === pathname);
  assertPost(action, body);
  const refresh = await engine.waitForRequest((r) => r.path === '/state' && r.start >= action.end, 800);
  assert.ok(refresh.start - action.end < 500, 'the state is fetched at once, not at the next tick');
}

const visible = (selector) => page.locator(selector).isVisible();
const text = (selector) => page.locator(selector).textContent();

before(async () => {
  browser = await openBrowser();
  engine = await startLegacyEngine({ '/': pageBytes('main'), '/old': pageBytes('old') });
});

after(async () => {
  await engine?.stop();
  await browser?.close();
});

beforeEach(() => {
  engine.actionRules.clear();
});

afterEach(async () => {
  if (page) assert.deepEqual(page.problems, [], 'the page reported problems');
  await page?.close();
  page = null;
});

describe('looks', () => {
  test('signed out: header, sign-in card, details link and footer only', async () => {
    await open(signedOut());
    assert.equal(await page.title(), 'Quorrel');
    assert.equal(await text('h1'), 'Quorrel');
    assert.equal(await visible('#signin'), true);
    assert.equal(await visible('#home'), false);
    assert.equal(await page.getByRole('button', { name: 'Log out' }).isVisible(), false);
    assert.equal(await page.getByRole('heading', { name: 'Sign in' }).isVisible(), true);
    assert.equal(await page.getByText('Use the same username as your VPN account.').isVisible(), true);
    assert.match(await page.getByLabel('Username').getAttribute('placeholder'), /\S/);
    assert.equal(await page.getByLabel('Password (only if you were given one)').getAttribute('type'), 'password');
    assert.equal(await visible('#login-error'), false);
    assert.equal(await page.getByRole('button', { name: 'Show details' }).isVisible(), true);
    assert.equal(await page.getByText('Mac: browsers and most apps use the VPN while connected.').isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Quit' }).isVisible(), true);
    // A column of at most 460 px, centred, on a dark background.
    await page.setViewportSize({ width: 1000, height: 800 });
    const box = await page.locator('main').boundingBox();
    assert.ok(box.width <= 460, `column ${box.width} px wide`);
    assert.ok(Math.abs(box.x - (1000 - box.width) / 2) <= 1, 'column centred');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 150, `background ${bg} is dark`);
    await shot('signed_out');
  });

  const green = 'rgb(34, 197, 94)';
  const amber = 'rgb(245, 158, 11)';
  const yellow = 'rgb(250, 204, 21)';
  const red = 'rgb(248, 113, 113)';
  // name: the power button's name, what a press will do.
  const looks = [
    { name: 'connected', doc: connected(), power: 'Disconnect', named: 'Disconnect', colour: green, pulse: false,
      status: 'Connected', statusColour: green, sub: routes[0].title },
    { name: 'searching', doc: signedIn({ state: 'searching' }), power: 'Connecting…', named: 'Connecting…', colour: amber,
      pulse: true, status: 'Finding the best route…', statusColour: amber,
      sub: 'This takes up to 20 seconds', selectDisabled: true },
    { name: 'connecting', doc: signedIn({ state: 'connecting' }), power: 'Connecting…', named: 'Cancel connecting', colour: amber,
      pulse: true, status: 'Connecting…', statusColour: amber, sub: 'This takes up to 20 seconds' },
    { name: 'idle', doc: signedIn(), power: 'Connect', named: 'Connect', colour: yellow, pulse: false,
      status: 'Not connected', sub: 'Click the button to find the fastest route' },
    { name: 'no_route', doc: signedIn({ log: noRoute }), power: 'Connect', colour: yellow, pulse: false,
      status: 'No working route right now', statusColour: 'rgb(248, 113, 113)',
      sub: 'Try again in a minute.' },
    { name: 'country_unavailable', doc: signedIn({ log: noRoute, country: 'Switzerland' }),
      power: 'Connect', colour: yellow, pulse: false,
      status: 'Switzerland is not available right now', statusColour: 'rgb(248, 113, 113)',
      sub: 'Try again in a minute, or choose another country.' },
    // The country text only after a failed search that ended idle.
    { name: 'country_searching_again', doc: signedIn({ log: noRoute, country: 'Switzerland', state: 'searching' }),
      power: 'Connecting…', colour: amber, pulse: true, status: 'Finding the best route…',
      statusColour: amber, sub: 'This takes up to 20 seconds', selectDisabled: true },
    // A connection in trouble: "state" still says connected, the page never
    // looks it; the button still disconnects.
    { name: 'reconnecting', doc: connected({ reconnecting: true }), power: 'Disconnect', named: 'Disconnect', colour: amber,
      pulse: true, status: 'Reconnecting…', statusColour: amber,
      sub: 'Quorrel is moving you to a working server. Pages may pause for a few seconds.' },
    { name: 'offline', doc: connected({ offline: true }), power: 'Disconnect', named: 'Disconnect', colour: yellow,
      pulse: false, status: 'No internet connection', statusColour: red,
      sub: 'Your Mac has no network. Quorrel reconnects by itself when it comes back.' },
    { name: 'offline_idle', doc: signedIn({ offline: true }), power: 'Connect', named: 'Connect', colour: yellow,
      pulse: false, status: 'No internet connection', statusColour: red,
      sub: 'Your Mac has no network. Connect again once it is back.' },
    // Held back after a loss: "state" is idle; before the no-route words.
    { name: 'blocked', doc: signedIn({ blocked: true, log: noRoute, country: 'Switzerland' }), power: 'Connect', named: 'Connect',
      colour: yellow, pulse: false, status: 'Traffic blocked — press the power button to reconnect', statusColour: red,
      sub: 'To keep you protected, nothing goes out until Quorrel connects again.' },
  ];
  for (const look of looks) {
    test(`state look: ${look.name}`, async () => {
      await open(look.doc);
      const power = page.locator('#power');
      assert.equal(await power.textContent(), look.power);
      if (look.named) assert.equal(await page.getByRole('button', { name: look.named, exact: true }).getAttribute('id'), 'power');
      const style = await power.evaluate((el) => {
        const s = getComputedStyle(el);
        return { bg: s.backgroundColor, animation: s.animationName, radius: s.borderRadius };
      });
      assert.equal(style.bg, look.colour);
      assert.equal(style.animation, look.pulse ? 'pulse' : 'none');
      assert.equal(style.radius, '50%');
      assert.equal(await text('#status'), look.status);
      assert.equal(await page.locator('#status').getAttribute('aria-live'), 'polite');
      if (look.statusColour) {
        assert.equal(await page.locator('#status').evaluate((el) => getComputedStyle(el).color), look.statusColour);
      }
      assert.equal(await text('#substatus'), look.sub);
      assert.equal(await page.getByLabel('Country').isDisabled(), look.selectDisabled === true);
      assert.equal(await page.getByRole('button', { name: 'Log out' }).isVisible(), true);
      assert.equal(await visible('#signin'), false);
      assert.equal(await text('#user'), 'demo');
      assert.equal(await text('#info'), 'No expiry  ·  1.2 GB used of unlimited');
      assert.equal(await page.getByRole('heading', { name: 'Routes' }).isVisible(), true);
      assert.equal(await page.getByText('Click a route to use it instead.').isVisible(), true);
      await shot(`state_${look.name}`);
    });
  }

  test('signed out with traffic held back: the sign-in card says so until the agent lets it go', async () => {
    await open(signedOut({ blocked: true, loginError: SIGNED_OUT_BY_SERVICE }));
    const held = page.locator('#held');
    assert.equal(await held.isVisible(), true);
    assert.equal(await held.textContent(), 'Traffic blocked: to keep you protected, nothing goes out until you log in and connect.');
    assert.equal(await text('#login-error'), SIGNED_OUT_BY_SERVICE);
    await shot('signed_out_blocked');
    engine.setState(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
    await held.waitFor({ state: 'hidden' });
  });

  test('the busy button does not pulse for a user who prefers reduced motion', async () => {
    page = await browser.newPage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    engine.setState(signedIn({ state: 'searching' }));
    await page.goto(new URL('/old', engine.url).href);
    const power = page.locator('#power');
    await page.waitForFunction(() => document.getElementById('power').textContent === 'Connecting…');
    assert.equal(await power.evaluate((el) => getComputedStyle(el).animationName), 'none');
    assert.equal(await power.evaluate((el) => getComputedStyle(el).backgroundColor), amber);
  });

  test('route buttons: title, detail (none without figures), badge, the active route, and a click sends /use', async () => {
    await open(connected());
    const rows = await page.locator('#routes button').evaluateAll((buttons) => buttons.map((b) => ({
      title: b.querySelector('.title').textContent,
      bold: Number(getComputedStyle(b.querySelector('.title')).fontWeight) >= 600,
      detail: [...b.querySelectorAll('.detail')].map((d) => d.textContent),
      badge: b.querySelector('.badge').textContent,
      background: getComputedStyle(b).backgroundColor,
    })));
    assert.deepEqual(rows.map((r) => r.title), routes.map((r) => r.title));
    // A route without figures has no detail line, not an empty one.
    assert.deepEqual(rows.map((r) => r.detail), routes.map((r) => (r.detail ? [r.detail] : [])));
    assert.deepEqual(rows.map((r) => r.badge), ['Working', 'Server OK', 'Not tested', 'Unavailable', 'Unavailable']);
    assert.ok(rows.every((r) => r.bold));
    assert.equal(rows[0].background, 'rgb(20, 83, 45)');
    assert.ok(rows.slice(1).every((r) => r.background !== rows[0].background));

    await page.getByRole('button', { name: /New York/ }).click();
    await assertActionThenRefresh('/use', { I: 1 });
  });

  // The route in use, while the connection is in trouble and back.
  const troubles = [
    { name: 'reconnecting', doc: connected({ reconnecting: true }), badge: 'Reconnecting…' },
    { name: 'offline', doc: connected({ offline: true }), badge: 'No internet' },
  ];
  for (const t of troubles) {
    test(`the route in use does not look working while ${t.name}, and does again after`, async () => {
      await open(t.doc);
      const first = page.locator('#routes button').first();
      const look = () => first.evaluate((b) => [b.querySelector('.badge').textContent, getComputedStyle(b).backgroundColor]);
      const [badge, background] = await look();
      assert.equal(badge, t.badge);
      assert.notEqual(background, 'rgb(20, 83, 45)');
      engine.setState(connected());
      await page.locator('#status', { hasText: /^Connected$/ }).waitFor();
      await nextDraw();
      assert.deepEqual(await look(), ['Working', 'rgb(20, 83, 45)']);
    });
  }

  test('a route keeps the keyboard focus across polls, and Enter on it sends /use', async () => {
    await open(connected());
    await page.locator('#routes button').nth(2).focus();
    await nextDraw();
    await nextDraw();
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.title')?.textContent),
      routes[2].title);
    engine.clearRequests();
    await page.keyboard.press('Enter');
    await assertActionThenRefresh('/use', { I: 2 });
  });
});

describe('actions', () => {
  test('sign-in sends what was typed; Enter submits from either field; errors show verbatim', async () => {
    engine.onAction('login', { answer: { error: 'Wrong username or password.' }, held: true });
    await open(signedOut());
    await page.getByLabel('Username').fill(' demo ');
    await page.getByLabel('Password (only if you were given one)').fill(' pw ');
    await page.getByLabel('Password (only if you were given one)').press('Enter');
    const button = page.locator('#login');
    await page.waitForFunction(() => document.getElementById('login').textContent === 'Logging in…');
    assert.equal(await button.isDisabled(), true);
    assertPost(await engine.waitForRequest((r) => r.path === '/login'), { Username: ' demo ', Password: ' pw ' });
    engine.release('login');
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(await text('#login-error'), 'Wrong username or password.');
    assert.equal(await button.textContent(), 'Log in & connect');
    assert.equal(await button.isDisabled(), false);
    await shot('signin_error');

    // Success from the username field: the password is cleared and the
    // state fetched at once.
    engine.onAction('login', { answer: {} });
    engine.clearRequests();
    await page.getByLabel('Username').press('Enter');
    await assertActionThenRefresh('/login', { Username: ' demo ', Password: ' pw ' });
    await page.waitForFunction(() => document.getElementById('password').value === '');
    assert.equal(await visible('#login-error'), false);
    assert.equal(engine.requestsTo('/login').length, 1);
  });

  test('why the agent signed the account out shows until the next sign-in; the page\'s own answer comes first', async () => {
    engine.onAction('login', { answer: { error: 'Wrong username or password.' } });
    await open(signedIn());
    engine.setState(signedOut({ loginError: SIGNED_OUT_BY_SERVICE }));
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(await text('#login-error'), SIGNED_OUT_BY_SERVICE);
    await shot('signed_out_by_service');
    await page.getByRole('button', { name: 'Log in & connect' }).click();
    await page.locator('#login-error', { hasText: 'Wrong username or password.' }).waitFor();
    await nextDraw();
    assert.equal(await text('#login-error'), 'Wrong username or password.');
    engine.setState(signedIn());
    await page.locator('#home').waitFor({ state: 'visible' });
    // A sign-out the user asked for: the agent sends no reason, none shows.
    engine.setState(signedOut());
    await page.locator('#signin').waitFor({ state: 'visible' });
    await nextDraw();
    assert.equal(await visible('#login-error'), false);
  });

  test('sign-in with no agent answering says "Quorrel is not running."', async () => {
    await open(signedOut());
    await page.route('**/login', (route) => route.abort('connectionrefused'));
    await page.getByRole('button', { name: 'Log in & connect' }).click();
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(await text('#login-error'), 'Quorrel is not running.');
    // The failed request is the browser's own console error, not the page's.
    page.problems = page.problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(p));
  });

  const posts = [
    { name: 'power', press: () => page.getByRole('button', { name: 'Disconnect' }).click(), path: '/power' },
    { name: 'log out', press: async () => {
      page.once('dialog', (d) => d.accept());
      await page.getByRole('button', { name: 'Log out' }).click();
    }, path: '/logout' },
  ];
  for (const { name, press, path: pathname } of posts) {
    test(`${name} posts an empty object and fetches the state at once`, async () => {
      await open(connected());
      await press();
      await assertActionThenRefresh(pathname, {});
    });
  }

  test('details: the log lines, newest first, shown and hidden', async () => {
    const log = ['20:01:09  Connected: x', '20:01:02  Quorrel for Mac ready.'];
    await open(connected({ log }));
    const toggle = page.locator('#details');
    assert.equal(await toggle.textContent(), 'Show details');
    assert.equal(await visible('#log'), false);
    await toggle.click();
    assert.equal(await toggle.textContent(), 'Hide details');
    assert.equal(await visible('#log'), true);
    assert.equal(await text('#log'), log.join('\n'));
    await shot('details');
    await toggle.click();
    assert.equal(await toggle.textContent(), 'Show details');
    assert.equal(await visible('#log'), false);
  });

  test('quit replaces the page, and later polls change nothing', async () => {
    engine.onAction('quit', { delayMs: 300 });
    await open(connected());
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Quit' }).click();
    assertPost(await engine.waitForRequest((r) => r.path === '/quit'), {});
    await page.getByText('Quorrel has quit and your proxy settings were restored. You can close this tab.').waitFor();
    engine.setState(signedOut());
    await nextDraw();
    assert.equal(await page.locator('main').evaluate((m) => m.innerText.trim()),
      'Quorrel\n\nQuorrel has quit and your proxy settings were restored. You can close this tab.');
    assert.equal(await page.locator('button').count(), 0);
    await shot('quit');
  });

  // The browser's question first; declined, nothing is sent.
  const questions = [
    { button: 'Log out', question: 'Log out of Quorrel?', path: '/logout' },
    { button: 'Quit', question: 'Quit Quorrel? The VPN disconnects and your proxy settings are restored.', path: '/quit' },
  ];
  for (const q of questions) {
    test(`${q.button} asks first and sends nothing when declined`, async () => {
      await open(connected());
      const asked = [];
      page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
      await page.getByRole('button', { name: q.button }).click();
      await settle(300);
      assert.deepEqual(asked, [q.question]);
      assert.equal(engine.requestsTo(q.path).length, 0);
      assert.equal(await visible('#home'), true);
    });
  }

  test('a sign-in and a sign-out leave the form empty: no name, no password, no old error', async () => {
    engine.onAction('login', { answer: { error: 'Unknown username. Check it and try again.' } });
    await open(signedOut());
    await page.getByLabel('Username').fill('casey');
    await page.getByLabel('Password (only if you were given one)').fill('hunter2');
    await page.getByRole('button', { name: 'Log in & connect' }).click();
    await page.locator('#login-error', { hasText: 'Unknown username' }).waitFor();
    // Signed in (from the main page, say), then out again, twice.
    for (let i = 0; i < 2; i++) {
      engine.setState(signedIn());
      await page.locator('#home').waitFor({ state: 'visible' });
      engine.setState(signedOut());
      await page.locator('#signin').waitFor({ state: 'visible' });
      await nextDraw();
      assert.equal(await page.getByLabel('Username').inputValue(), '');
      assert.equal(await page.getByLabel('Password (only if you were given one)').inputValue(), '');
      assert.equal(await visible('#login-error'), false);
    }
  });

  test('polls /state about once a second and keeps the last look when a poll fails', async () => {
    await open(connected());
    await settle(3200);
    const polls = engine.polls();
    assert.ok(polls.length >= 3 && polls.length <= 5, `${polls.length} polls in about 3 s`);
    assert.ok(polls.every((p) => p.method === 'GET'));
    engine.setState(null);  // the engine answers 503 with no document
    await nextDraw();
    assert.equal(await text('#status'), 'Connected');
    assert.equal(await visible('#home'), true);
  });
});

describe('country selector', () => {
  test('lists "Automatic (fastest)" and every country; a choice is posted as its name or ""', async () => {
    await open(connected({ country: 'USA' }));
    const select = page.getByLabel('Country');
    const options = await select.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['', 'Automatic (fastest)'], ['Germany', 'Germany'], ['USA', 'USA'],
                               ['Switzerland', 'Switzerland']]);
    assert.equal(await select.inputValue(), 'USA');

    await select.selectOption('Switzerland');
    await assertActionThenRefresh('/country', { Country: 'Switzerland' });
    engine.clearRequests();
    await select.selectOption('');
    await assertActionThenRefresh('/country', { Country: '' });
  });

  test('a focused selector keeps the user\'s value; it follows the state again after', async () => {
    await open(connected({ country: '' }));
    const select = page.getByLabel('Country');
    await select.focus();
    engine.setState(connected({ country: 'Germany' }));
    await nextDraw();
    await nextDraw();
    assert.equal(await select.inputValue(), '');
    await page.locator('#user').click();  // focus leaves the selector
    await nextDraw();
    assert.equal(await select.inputValue(), 'Germany');
  });

  test('is rebuilt only when the list of countries changes', async () => {
    await open(connected());
    const mark = () => page.locator('#country option').nth(1).evaluate((o) => { o.dataset.seen = '1'; });
    const marked = () => page.locator('#country option[data-seen]').count();
    await mark();
    engine.setState(connected({ log: ['20:03:00  something else'], countries: ['Germany', 'USA', 'Switzerland'] }));
    await nextDraw();
    assert.equal(await marked(), 1, 'same list, same options');
    engine.setState(connected({ countries: ['Germany', 'Finland'] }));
    await nextDraw();
    assert.equal(await marked(), 0, 'a new list, new options');
    assert.deepEqual(await page.locator('#country option').allTextContents(),
      ['Automatic (fastest)', 'Germany', 'Finland']);
  });
});

test('every text from the engine reaches the page as text, never as markup', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  engine.onAction('login', { answer: { error: `Bad ${hostile}` } });
  await open(signedOut({ log: [`20:00:00  ${hostile}`], loginError: hostile }));
  await page.locator('#login-error').waitFor({ state: 'visible' });
  assert.equal(await text('#login-error'), hostile);
  await page.getByRole('button', { name: 'Log in & connect' }).click();
  await page.locator('#login-error').waitFor({ state: 'visible' });
  assert.equal(await text('#login-error'), `Bad ${hostile}`);

  engine.setState(connected({
    user: hostile, info: hostile, active: hostile, log: [`20:00:00  ${hostile}`],
    countries: [hostile, 'USA'], country: hostile,
    routes: [{ i: 0, title: hostile, detail: hostile, result: hostile, reported: false, active: true }],
  }));
  await page.locator('#home').waitFor({ state: 'visible' });
  await page.locator('#details').click();
  for (const selector of ['#user', '#info', '#substatus', '#routes .title', '#routes .detail', '#log']) {
    assert.equal(await text(selector), selector === '#log' ? `20:00:00  ${hostile}` : hostile, selector);
  }
  assert.equal(await page.locator('#country option').nth(1).textContent(), hostile);
  assert.equal(await page.locator('#country').inputValue(), hostile);
  assert.equal(await page.locator('img, b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shot('hostile_text');
});
