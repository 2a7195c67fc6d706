// Speed figures of the main page in headless chromium; prints them and
// exits 1 when one is over its budget. Not part of the test suite: run it
// with scripts/bench-page.
//   document size            under 150 KB
//   first render             under 100 ms (the page's bytes arriving to its
//                            first screen in the view; the home screen from
//                            the first state is printed too)
//   one unchanged poll       under 2 ms of script time (60 routes, 200 log
//                            lines: JSON parse plus onState)
//   heap over 10 minutes     flat: 667 polls at 900 ms (BENCH_POLLS sets
//                            another count) played on the page clock through
//                            the real HTTP bridge, garbage collected before
//                            each reading; the last two thirds must not grow
import { openBrowser } from './support/browser.mjs';
import { pageBytes } from './support/environment.mjs';
import { startEngine } from './support/fake_engine.mjs';
import { connected, route } from './support/states.mjs';

const KB = 1024;
const results = [];
function report(name, value, unit, budget, ok) {
  results.push(ok);
  console.log(`${name.padEnd(34)} ${String(value).padStart(10)} ${unit.padEnd(3)} budget ${budget}  ${ok ? 'ok' : 'OVER'}`);
}

function bigState(tick = 0) {
  const routes = [];
  const codes = ['DE', 'US', 'NL', 'CH', 'FI', 'TR', 'GB', 'AE', 'FR', 'SE'];
  for (let i = 0; i < 60; i++) {
    const st = i % 7 === 0 ? 'na' : i % 5 === 0 ? 'nt' : 'ok';
    routes.push(route(`Relay ${i % 4}|Exit ${i % 12}|${['ss', 'vmess', 'trojan', 'vless'][i % 4]}`, codes[i % 10], st,
      st === 'ok' ? { ms: 40 + i + (i === 1 ? tick % 3 : 0), loss: i % 3, mb: 20 + i } : {}));
  }
  const log = [];
  for (let i = 0; i < 200; i++) log.push(`19:${String(i % 60).padStart(2, '0')}:00  Route check ${i} finished.`);
  return connected({ routes, log, active: routes[1].id, since: Date.now() - 60_000 });
}

const page0 = pageBytes('main');
report('document size', (page0.length / KB).toFixed(1), 'KB', '150 KB', page0.length < 150 * KB);

const browser = await openBrowser();
const engine = await startEngine({ '/': page0 });
try {
  // First render: from the page's bytes arriving to its first screen in the
  // view, and on to the home screen drawn from the first state; median of
  // five loads in one tab.
  engine.setState(bigState());
  const page1 = await browser.newPage();
  await page1.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (window.firstView === undefined && document.querySelector('#view > *')) window.firstView = performance.now();
      if (document.querySelector('.home')) { window.firstHome = performance.now(); obs.disconnect(); }
    }).observe(document, { childList: true, subtree: true });
  });
  const views = [];
  const homes = [];
  for (let i = 0; i < 6; i++) {
    await page1.goto(engine.url);
    await page1.waitForFunction(() => window.firstHome !== undefined);
    const t = await page1.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return [window.firstView - nav.responseEnd, window.firstHome - nav.responseEnd];
    });
    if (i === 0) continue;  // the first load also starts the renderer
    views.push(t[0]);
    homes.push(t[1]);
  }
  await page1.close();
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  report('first render (page bytes to screen)', median(views).toFixed(1), 'ms', '100 ms', median(views) < 100);
  console.log(`  home from the first state, 60 routes: ${median(homes).toFixed(1)} ms after the page bytes`);

  // One poll's handling when nothing changed, as the bridge does it.
  const page = await browser.newPage();
  await page.goto(engine.url);
  await page.locator('.home').waitFor();
  const perPoll = await page.evaluate((doc) => {
    const text = JSON.stringify(doc);
    onState(JSON.parse(text));
    const runs = 500;
    const t0 = performance.now();
    for (let i = 0; i < runs; i++) onState(JSON.parse(text));
    return (performance.now() - t0) / runs;
  }, bigState());
  report('unchanged poll, 60 routes, 200 log', perPoll.toFixed(3), 'ms', '2 ms', perPoll < 2);
  await page.close();

  // Ten minutes of polling on the page clock, the list changing every poll.
  const long = await browser.newPage();
  const cdp = await long.context().newCDPSession(long);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  };
  await long.clock.install();
  await long.goto(engine.url);
  await long.locator('.home').waitFor();
  await long.clock.pauseAt(Date.now() + 60_000);
  // Requests of the tabs closed above may never have been answered.
  engine.clearRequests();
  let tick = 0;
  const polls = Number(process.env.BENCH_POLLS || 667);
  const playPoll = async () => {
    engine.setState(bigState(++tick));
    const before = engine.polls().length;
    // A tick that finds the previous poll still being read is skipped by the
    // page (no overlap), so tick again until this poll has gone out.
    for (let tries = 0; engine.polls().length === before; tries++) {
      if (tries === 20) throw new Error(`poll ${tick} never came`);
      await long.clock.runFor(900);
      const wait = Date.now() + 250;
      while (engine.polls().length === before && Date.now() < wait) await new Promise((r) => setTimeout(r, 1));
    }
    while (engine.polls().at(-1).end === null) await new Promise((r) => setTimeout(r, 1));
    // A round trip into the page lets it handle the answer (its own timers
    // are frozen by the page clock, so no timer can be awaited there).
    await long.evaluate(() => document.querySelectorAll('.row').length);
  };
  for (let i = 0; i < 100; i++) await playPoll();  // warm up
  // Read at each third: a leak grows in every third, a settling heap does not.
  const readings = [await heap()];
  for (let third = 0; third < 3; third++) {
    for (let i = 0; i < Math.round(polls / 3); i++) await playPoll();
    readings.push(await heap());
  }
  const growth = (readings[3] - readings[1]) / KB;
  report(`heap growth, last 2/3 of ${polls} polls`, growth.toFixed(1), 'KB', '< 128 KB', growth < 128);
  console.log(`  heap readings: ${readings.map((r) => (r / KB).toFixed(0) + ' KB').join(' -> ')}`);
  await long.close();
} finally {
  await engine.stop();
  await browser.close();
}
process.exit(results.every(Boolean) ? 0 : 1);
