// Both pages, as compiled into the agent, load in the real browser under the
// agent's Content-Security-Policy from 127.0.0.1 and from localhost, without a
// script error, a refused resource or a request to any other origin.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openBrowser } from './support/browser.mjs';
import { pageBytes } from './support/environment.mjs';
import { startEngine } from './support/fake_engine.mjs';

let browser;
let engine;

before(async () => {
  browser = await openBrowser();
  engine = await startEngine({ '/': pageBytes('main'), '/old': pageBytes('old') });
  engine.setState({ loggedIn: false, platform: 'mac', ver: '2.0 (4)', log: [], sel: { t: 'auto' },
                    refreshing: false, settings: { autoconnect: false }, canSplit: false,
                    update: '', conn: 'off', routes: [] });
});

after(async () => {
  await engine?.stop();
  await browser?.close();
});

// The main page's title also says whether the user is protected; the
// engine here has no state to tell, so it is not.
const cases = [
  { page: '/', title: 'Quorrel · Not protected' },
  { page: '/old', title: 'Quorrel' },
];

for (const { page: pagePath, title } of cases) {
  for (const host of ['url', 'localhostUrl']) {
    test(`${pagePath} from ${host === 'url' ? '127.0.0.1' : 'localhost'}`, async () => {
      const page = await browser.newPage();
      const origins = new Set();
      page.on('request', (req) => origins.add(new URL(req.url()).origin));
      const base = new URL(engine[host]);
      const response = await page.goto(new URL(pagePath, base).href);
      assert.equal(response.status(), 200);
      assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
      await page.waitForTimeout(1200);  // at least one poll cycle of a page that polls
      assert.equal(await page.title(), title);
      assert.deepEqual(page.problems, []);
      const foreign = [...origins].filter((o) => o !== base.origin && o !== 'null');
      assert.deepEqual(foreign, [], 'requests outside the page origin');
      await page.close();
    });
  }
}

// Guards the checks above: under the agent's policy a request to any other
// origin is refused, and the refusal reaches the page's problem list.
test('the policy refuses other origins and the refusal is reported', async () => {
  const page = await browser.newPage();
  await page.goto(engine.url);
  const refused = await page.evaluate(() => fetch('http://127.0.0.2:9/').then(() => false, () => true));
  assert.equal(refused, true);
  await page.waitForTimeout(100);
  assert.ok(page.problems.some((p) => /Content Security Policy/i.test(p)), page.problems.join('\n'));
  await page.close();
});
