// Event load on the page: 20 phones, each sending two "device" events a second, for
// BENCH_SECONDS (default 30) in real time. Prints the time per onEvent call and the
// heap and DOM size before and after. Run: node tests/ui/bench_events.mjs [build/ui]
import { launch, open, record } from './harness.mjs';

const PHONES = 20;
const PER_SECOND = 2;
const SECONDS = Number(process.env.BENCH_SECONDS || 30);

const env = await launch();
const devices = Array.from({ length: PHONES }, (_, i) => record('P' + i, {
  name: 'Telefon ' + (i + 1), model: 'iPhone 15', ios: '17.4.1', carrier: 'Turkcell', battery: 80, freeBytes: 5.2e10,
  motion: { mode: 'static', paused: false, position: [41.0 + i * 0.002, 28.97], speed: 0, heading: 0 },
}));
const { page } = await open(env, { devices });
await page.evaluate(() => window.YV.select(['P0'], false)); // the focused phone also draws its route
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function measure() {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  return { heapMB: heap.usedSize / 1e6, nodes: m.Nodes, listeners: m.JSEventListeners, script: m.ScriptDuration,
    task: m.TaskDuration, layout: m.LayoutDuration, style: m.RecalcStyleDuration };
}

// Feeds the events in real time from inside the page, timing each onEvent call.
const run = (seconds) => page.evaluate(({ phones, perSecond, seconds }) => new Promise((resolve) => {
  const path = [];
  for (let k = 0; k < 200; k++) path.push([41 + k * 1e-4, 28.97 + k * 1e-4]);
  window.YV.mapView.setRoute(['P0'], path, 'loop');
  const times = [];
  const intervalMs = 1000 / (phones * perSecond);
  const total = phones * perSecond * seconds;
  let n = 0;
  const timer = setInterval(() => {
    const i = n % phones;
    const step = Math.floor(n / phones);
    const data = JSON.parse(JSON.stringify(window.__yvFake.devices.get('P' + i)));
    data.battery = 80 - (step % 20);
    data.motion = { mode: 'route', paused: false, position: [41 + i * 0.002 + step * 1e-5, 28.97 + step * 1e-5], speed: 5.2,
      heading: step % 360, route: { traveled: step * 1.4, total: 2000, eta: 2000 - step * 1.4, waiting: 0, waitReason: '' } };
    const t0 = performance.now();
    window.yv.onEvent({ type: 'device', data });
    times.push(performance.now() - t0);
    if (++n >= total) {
      clearInterval(timer);
      resolve(times);
    }
  }, intervalMs);
}), { phones: PHONES, perSecond: PER_SECOND, seconds });

await run(3); // warm-up
const before = await measure();
const times = await run(SECONDS);
const after = await measure();
times.sort((a, b) => a - b);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
const mean = times.reduce((a, b) => a + b, 0) / times.length;
const busy = ((after.task - before.task) / SECONDS) * 100;
const share = (k) => (((after[k] - before[k]) / SECONDS) * 100).toFixed(1);
const scripting = share('script');
console.log(`events: ${times.length} (${PHONES} phones x ${PER_SECOND}/s x ${SECONDS} s)`);
console.log(`onEvent ms: mean ${mean.toFixed(3)}  p50 ${q(0.5).toFixed(3)}  p95 ${q(0.95).toFixed(3)}  p99 ${q(0.99).toFixed(3)}  max ${times.at(-1).toFixed(3)}`);
console.log(`main thread busy: ${busy.toFixed(1)} %: script ${scripting} %, style ${share('style')} %, layout ${share('layout')} %, the rest paint and compositing`);
console.log(`heap after GC MB: ${before.heapMB.toFixed(2)} -> ${after.heapMB.toFixed(2)}`);
console.log(`DOM nodes: ${before.nodes} -> ${after.nodes}; listeners: ${before.listeners} -> ${after.listeners}`);
await env.close();
