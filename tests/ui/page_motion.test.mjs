// Teleport, routes, speed, joystick and search through the user's own gestures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, emit, calls, record, shot, mapPointAt } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const at = (lat, lon, extra = {}) => ({ mode: 'static', paused: false, position: [lat, lon], speed: 0.0, heading: 0, ...extra });
const near = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;
const waitCall = (page, name, n = 1) =>
  page.waitForFunction(([name, n]) => window.__yvCalls.filter((c) => c.name === name).length >= n, [name, n]);
// Presses the mouse on the stick's centre and gives that centre.
async function grabStick(page) {
  const box = await page.locator('#stick').boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  return centre;
}

test('a map click teleports the selected ready phones to the clicked point, with its address', async () => {
  const devices = [record('A', { name: 'Ada', motion: at(41, 29) }), record('B', { name: 'Bora', motion: at(41, 29.01) }),
    record('C', { name: 'Can', status: 'offline' })];
  const { page } = await open(env, { devices, answers: { reverse: 'Galata Kulesi, Bereketzade, Beyoğlu, İstanbul' } });
  await page.click('#select-all');
  const where = await mapPointAt(page, 700, 300);
  await page.mouse.click(700, 300);
  await page.locator('.pop .addr', { hasText: 'Galata Kulesi' }).waitFor();
  const rev = (await calls(page, 'reverse'))[0].args;
  assert.ok(near(rev[0], where[0]) && near(rev[1], where[1]), 'reverse asks for the clicked point');
  await shot(page, '06-teleport-offer');
  await page.click('.pop button[data-act=teleport]');
  await waitCall(page, 'teleport');
  const [udids, lat, lon, natural] = (await calls(page, 'teleport'))[0].args;
  assert.deepEqual(udids, ['A', 'B']);
  assert.ok(near(lat, where[0]) && near(lon, where[1]), `teleported to ${lat},${lon}, clicked ${where}`);
  assert.equal(natural, true);

  // Natural motion off is passed on.
  await page.getByText('Doğal hareket').first().click();
  assert.equal(await page.isChecked('#tp-natural'), false);
  await page.mouse.click(500, 500);
  await page.click('.pop button[data-act=teleport]');
  await waitCall(page, 'teleport', 2);
  assert.equal((await calls(page, 'teleport'))[1].args[3], false);
  await page.context().close();
});

test('a route built by clicks with roads on: plan_route, then route_start with its speeds', async () => {
  const devices = [record('A', { name: 'Ada', motion: at(41, 29) })];
  const path = [[41.0, 29.0], [41.0005, 29.0004], [41.001, 29.001], [41.002, 29.0012]];
  const { page } = await open(env, { devices, answers: { plan_route: { path, speeds: [4.1, 5.2, 6.3] } } });
  await page.click('button[data-tab=route]');
  const clicks = [[600, 250], [750, 330], [680, 450]];
  const expected = [];
  for (const [x, y] of clicks) {
    expected.push(await mapPointAt(page, x, y));
    await page.mouse.click(x, y);
  }
  assert.equal(await page.locator('#route-points li').count(), 3);
  assert.equal(await page.locator('.yv-pt').count(), 3);
  assert.equal((await calls(page, 'teleport')).length, 0, 'route clicks do not teleport');

  // Drag the second point, then remove the third by its list button.
  const box = await page.locator('.yv-pt').nth(1).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + 40, { steps: 8 });
  await page.mouse.up();
  const moved = await page.evaluate(() => window.YV.routeEditor.points()[1]);
  assert.ok(!near(moved[0], expected[1][0], 1e-6), 'the dragged point moved');
  await page.locator('#route-points li').nth(2).getByRole('button').click();
  assert.equal(await page.locator('#route-points li').count(), 2);
  await page.mouse.click(...clicks[2]);
  // A right click on a point removes it too, without adding one.
  await page.mouse.click(...clicks[2], { button: 'right' });
  assert.equal(await page.locator('#route-points li').count(), 2);
  await page.mouse.click(...clicks[2]);

  await page.getByText('Yollardan git', { exact: true }).click();
  await page.click('#speed-presets button[data-kmh="18"]');
  await page.click('#rt-mode button[data-mode=pingpong]');
  await page.click('#rt-start');
  await waitCall(page, 'route_start');
  const plans = await calls(page, 'plan_route');
  const points = await page.evaluate(() => window.YV.routeEditor.points());
  assert.deepEqual(plans[plans.length - 1].args, [points, 'bike']);
  assert.deepEqual((await calls(page, 'route_start'))[0].args, [['A'], path, 18, 'pingpong', true, [4.1, 5.2, 6.3]]);

  // While it runs: progress, ETA and the wait with its reason, and the covered part drawn.
  await emit(page, 'device', record('A', { name: 'Ada', motion: at(41.0005, 29.0004, { mode: 'route', speed: 17.9, heading: 31,
    route: { traveled: 250, total: 1200, eta: 190, waiting: 12, waitReason: 'Trafikte bekliyor' } }) }));
  const live = await page.locator('#live').innerText();
  for (const part of ['250 m / 1,2 km', '3 dk 10 sn', 'Trafikte bekliyor', '17,9 km/sa', '31°']) assert.ok(live.includes(part), `${part} in ${live}`);
  const drawn = await page.evaluate(() => {
    const lines = Object.values(window.YV.map._layers).filter((l) => l instanceof L.Polyline && l.options.weight === 5);
    return lines.map((l) => l.getLatLngs().length);
  });
  // 250 m lies on the third of the path's segments (about 64, 75 and 112 m long).
  assert.deepEqual(drawn.sort(), [4, 7], 'the pingpong cycle (7 points) and the covered part up to the phone');
  await shot(page, '07-route-running');

  // Speed change while running, pause and resume, stop, reset.
  await page.fill('#speed', '42');
  await page.press('#speed', 'Enter');
  await waitCall(page, 'set_speed');
  assert.deepEqual((await calls(page, 'set_speed'))[0].args, [['A'], 42]);
  await page.click('#rt-pause');
  await waitCall(page, 'route_pause');
  assert.deepEqual((await calls(page, 'route_pause'))[0].args, [['A'], true]);
  await emit(page, 'device', record('A', { name: 'Ada', motion: at(41.0005, 29.0004, { mode: 'route', paused: true,
    route: { traveled: 250, total: 1200, eta: 190, waiting: 0, waitReason: '' } }) }));
  assert.equal(await page.locator('#rt-pause').innerText(), 'Devam et');
  await page.click('#rt-pause');
  await waitCall(page, 'route_pause', 2);
  assert.deepEqual((await calls(page, 'route_pause'))[1].args, [['A'], false]);
  await page.click('#cmd-stop');
  await page.click('#cmd-reset');
  await waitCall(page, 'reset');
  assert.deepEqual((await calls(page, 'stop'))[0].args, [['A']]);
  await page.context().close();
});

test('across the antimeridian the covered route and the marker take the short way', async () => {
  const a = [41, 179.9995];
  const b = [41, -179.9995];
  const devices = [record('A', { name: 'Ada', motion: at(...a, { mode: 'route' }) })];
  const { page } = await open(env, { devices });
  // Points along the 84 m between them stay on it, on either side of the date line.
  const along = await page.evaluate(([a, b]) => {
    const g = window.YV.geo;
    const cum = g.cumulative([a, b]);
    return [0.25, 0.5, 0.75].map((f) => {
      const p = g.pointAt([a, b], cum, f * cum[1]).pos;
      return { f, total: cum[1], fromA: g.distanceM(a, p), lon: p[1] };
    });
  }, [a, b]);
  for (const { f, total, fromA, lon } of along) {
    assert.ok(total < 100, `${total} m apart`);
    assert.ok(near(fromA, f * total, 1e-3), `${fromA} m from the start at ${f}, longitude ${lon}`);
    assert.ok(Math.abs(lon) <= 180 && Math.abs(lon) > 179.999, `longitude ${lon}`);
  }
  // A step across it moves the marker without a glide round the world; the next glides.
  await page.evaluate(() => { window.YV.mapView.motionStyle.software = false; });
  const gliding = () => page.evaluate(() => window.YV.mapView.gliding('A'));
  await emit(page, 'device', record('A', { name: 'Ada', motion: at(41, -179.9998, { mode: 'route' }) }));
  assert.equal(await gliding(), false);
  await emit(page, 'device', record('A', { name: 'Ada', motion: at(41, -179.9996, { mode: 'route' }) }));
  assert.equal(await gliding(), true);
  await page.context().close();
});

test('the page draws nothing while no phone moves, and a few frames a second while one does', async () => {
  const devices = [record('A', { name: 'Ada', motion: at(41.01, 29.0) }), record('B', { name: 'Bora', status: 'connecting' })];
  const { page } = await open(env, { devices });
  // Frames the page asks for, and animations running, over a while.
  const frames = (ms) => page.evaluate((ms) => new Promise((resolve) => {
    let n = 0;
    const ask = window.requestAnimationFrame;
    window.requestAnimationFrame = (fn) => { n++; return ask.call(window, fn); };
    setTimeout(() => { window.requestAnimationFrame = ask; resolve(n); }, ms);
  }), ms);
  const animations = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
  // Only the connecting phone's spinner turns; once it is ready, nothing does.
  assert.equal(await animations(), 1);
  await emit(page, 'device', record('B', { name: 'Bora', motion: at(41.02, 29.0) }));
  assert.equal(await animations(), 0);
  assert.equal(await frames(1000), 0);

  // A phone on a route: its marker glides a few frames a second, never at full rate,
  // and nothing is drawn once it stands still.
  await page.evaluate(() => { window.YV.mapView.motionStyle.software = false; });
  const steps = [41.0101, 41.0102, 41.0103, 41.0104];
  const counted = frames(2000);
  for (const lat of steps) {
    await emit(page, 'device', record('A', { name: 'Ada', motion: at(lat, 29.0, { mode: 'route' }) }));
    await new Promise((r) => setTimeout(r, 400));
  }
  const n = await counted;
  assert.ok(n > 0 && n <= 20, `${n} frames in 2 s`);
  assert.equal(await animations(), 0);
  await page.waitForFunction(() => !window.YV.mapView.gliding('A'));
  assert.equal(await frames(1000), 0);
  // Where the marker is drawn is where the phone is.
  const drawn = await page.evaluate(() => {
    const m = window.YV.mapView.markers.get('A').marker;
    const p = L.DomUtil.getPosition(m.getElement());
    const q = window.YV.map.latLngToLayerPoint(m.getLatLng()).round();
    return [p.x - q.x, p.y - q.y];
  });
  assert.deepEqual(drawn, [0, 0]);
  await page.context().close();
});

test('clicks on the legend or the scale add no route point; a double click adds one', async () => {
  const { page } = await open(env);
  await page.click('button[data-tab=route]');
  const count = () => page.evaluate(() => window.YV.routeEditor.points().length);
  await page.click('.legend');
  await page.click('.leaflet-control-scale');
  assert.equal(await count(), 0);
  await page.mouse.dblclick(600, 300);
  assert.equal(await count(), 1);
  await page.context().close();
});

test('roads off sends the points with no limits; a failed plan falls back to the points', async () => {
  const devices = [record('A', { motion: at(41, 29) })];
  for (const roads of [false, true]) {
    const { page } = await open(env, { devices, answers: { plan_route: null } });
    await page.click('button[data-tab=route]');
    await page.mouse.click(600, 300);
    await page.mouse.click(700, 400);
    if (roads) await page.getByText('Yollardan git', { exact: true }).click();
    await page.click('#rt-mode button[data-mode=loop]');
    await page.click('#rt-start');
    await waitCall(page, 'route_start');
    const points = await page.evaluate(() => window.YV.routeEditor.points());
    assert.deepEqual((await calls(page, 'route_start'))[0].args, [['A'], points, 5, 'loop', true, null]);
    assert.equal((await calls(page, 'plan_route')).length > 0, roads);
    await page.context().close();
  }
});

test('the road profile follows the speed; each bound belongs to the slower profile', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })] });
  await page.click('button[data-tab=route]');
  await page.mouse.click(600, 300);
  await page.mouse.click(700, 400);
  await page.getByText('Yollardan git', { exact: true }).click();
  const rows = [[5, 'walk'], [7, 'walk'], [8, 'run'], [14, 'run'], [15, 'bike'], [30, 'bike'], [31, 'car'], [60, 'car']];
  for (const [i, [kmh, profile]] of rows.entries()) {
    await page.fill('#speed', String(kmh));
    await page.press('#speed', 'Enter');
    await page.click('#rt-start');
    await waitCall(page, 'route_start', i + 1);
    const plans = await calls(page, 'plan_route');
    assert.equal(plans.at(-1).args[1], profile, `${kmh} km/h`);
    assert.equal((await calls(page, 'route_start')).at(-1).args[2], kmh);
  }
  await page.context().close();
});

test('joystick: stick drag and keys send heading, active and speed; release sends active false once', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })] });
  await page.click('button[data-tab=joystick]');
  await page.click('#speed-presets button[data-kmh="10"]');
  const { x: cx, y: cy } = await grabStick(page);
  await page.mouse.move(cx + 40, cy, { steps: 4 }); // east
  await waitCall(page, 'joystick', 3); // a steady stream while held
  await shot(page, '08-joystick');
  await page.mouse.up();
  await page.waitForFunction(() => window.__yvCalls.at(-1).args[2] === false);
  let js = (await calls(page, 'joystick')).map((c) => c.args);
  assert.ok(js.slice(0, -1).every(([u, h, a, s]) => u[0] === 'A' && near(h, 90, 1e-6) && a === true && s === 10), JSON.stringify(js));
  assert.deepEqual(js.at(-1), [['A'], 90, false, 10]);
  const count = js.length;
  await page.waitForTimeout(600); // nothing more may follow the release
  assert.equal((await calls(page, 'joystick')).length, count);

  // Keys: up is north, up+right is north-east, right alone is east, release stops.
  await page.keyboard.down('ArrowUp');
  await page.waitForFunction((n) => window.__yvCalls.filter((c) => c.name === 'joystick').length > n, count);
  await page.keyboard.down('KeyD');
  await page.waitForFunction(() => window.__yvCalls.at(-1).args[1] === 45);
  await page.keyboard.up('ArrowUp');
  await page.keyboard.up('KeyD');
  await page.waitForFunction(() => window.__yvCalls.at(-1).args[2] === false);
  js = (await calls(page, 'joystick')).slice(count).map((c) => c.args);
  assert.deepEqual(js[0], [['A'], 0, true, 10]);
  assert.ok(js.some((a) => a[1] === 45 && a[2] === true));
  assert.deepEqual(js.at(-1), [['A'], 90, false, 10]);
  await page.context().close();
});

test('joystick calls never overlap, so the release is the last one the application runs', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })] });
  // Joystick answers are held back until the test lets each one go.
  await page.evaluate(() => {
    const real = window.__yvNative.call;
    window.__yvHeld = [];
    window.__yvNative.call = (name, argsText) => (name !== 'joystick' ? real(name, argsText)
      : new Promise((resolve) => window.__yvHeld.push({ args: JSON.parse(argsText), go: () => resolve(real(name, argsText)) })));
  });
  const held = () => page.evaluate(() => window.__yvHeld.map((h) => h.args));
  await page.click('button[data-tab=joystick]');
  await page.keyboard.down('ArrowUp');
  await page.waitForFunction(() => window.__yvHeld.length === 1);
  await page.waitForTimeout(600); // several send periods pass while the first call is unanswered
  await page.keyboard.up('ArrowUp');
  assert.equal((await held()).length, 1, 'no second call while one is on its way');
  await page.evaluate(() => window.__yvHeld[0].go());
  await page.waitForFunction(() => window.__yvHeld.length === 2);
  assert.deepEqual((await held())[1], [['A'], 0, false, 5]);
  await page.evaluate(() => window.__yvHeld[1].go());
  await page.waitForTimeout(300);
  assert.equal((await held()).length, 2);
  await page.context().close();
});

test('joystick: a phone deselected while the stick is held is released at once; the release reaches the phones driven', async () => {
  const devices = [record('A', { motion: at(41, 29) }), record('B', { motion: at(41.001, 29.001) })];
  const { page } = await open(env, { devices });
  await page.click('button[data-tab=joystick]');
  await page.keyboard.down('ArrowUp');
  await waitCall(page, 'joystick');
  await page.locator('.card[data-udid="B"] .name').click();
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'joystick' && c.args[0][0] === 'B'));
  await page.keyboard.up('ArrowUp');
  await page.waitForFunction(() => {
    const last = window.__yvCalls.filter((c) => c.name === 'joystick').at(-1);
    return last.args[0][0] === 'B' && last.args[2] === false;
  });
  const js = (await calls(page, 'joystick')).map((c) => c.args);
  const aStop = js.findIndex(([u, , active]) => u[0] === 'A' && active === false);
  const bFirst = js.findIndex(([u]) => u[0] === 'B');
  assert.ok(aStop >= 0 && aStop < bFirst, JSON.stringify(js));
  assert.ok(js.slice(aStop + 1).every(([u]) => u.length === 1 && u[0] === 'B'), JSON.stringify(js));
  assert.deepEqual(js.at(-1), [['B'], 0, false, 5]);
  await page.context().close();
});

test('joystick with no ready phone: one notice per gesture, no call', async () => {
  const { page } = await open(env, { devices: [record('C', { status: 'connecting', stage: 'Bağlanıyor' })] });
  await page.click('button[data-tab=joystick]');
  const { x: cx, y: cy } = await grabStick(page);
  await page.mouse.move(cx + 40, cy, { steps: 8 });
  await page.mouse.up();
  const told = page.locator('.notice', { hasText: 'Önce hazır bir iPhone seçin.' });
  assert.equal(await told.count(), 1);
  await grabStick(page);
  await page.mouse.move(cx, cy - 40, { steps: 4 });
  await page.mouse.up();
  assert.equal(await told.count(), 2, 'a new gesture is told again');
  assert.equal((await calls(page, 'joystick')).length, 0);
  await page.context().close();
});

test('search: debounced suggest near the centre, title and subtitle, pick moves the map', async () => {
  const suggest = [
    { title: 'Galata Kulesi', subtitle: 'Beyoğlu, İstanbul, Türkiye', name: 'Galata Kulesi, Beyoğlu, İstanbul, Türkiye', kind: 'attraction', lat: 41.0256, lon: 28.9741 },
    { title: 'Galatasaray', subtitle: '', name: 'Galatasaray', kind: 'suburb', lat: 41.033, lon: 28.978 },
  ];
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })], answers: { suggest } });
  const center = await page.evaluate(() => { const c = window.YV.map.getCenter(); return [c.lat, c.lng]; });
  await page.click('#search');
  await page.keyboard.type('Galata', { delay: 30 });
  await page.locator('#search-results li[role=option]').first().waitFor();
  const s = await calls(page, 'suggest');
  // Debounced: far fewer requests than keystrokes (one, unless the machine stalls between keys).
  assert.ok(s.length < 'Galata'.length, `${s.length} requests`);
  assert.deepEqual(s.at(-1).args, ['Galata', center[0], center[1]]);
  assert.match(await page.locator('#search-results').innerText(), /Galata Kulesi\s+Beyoğlu, İstanbul, Türkiye\s+Galatasaray/);
  await shot(page, '09-search');
  await page.locator('#search-results li[role=option]').first().click();
  assert.equal(await page.inputValue('#search'), '', 'the box is cleared once a place is chosen');
  const now = await page.evaluate(() => { const c = window.YV.map.getCenter(); return [c.lat, c.lng]; });
  assert.ok(near(now[0], 41.0256, 1e-4) && near(now[1], 28.9741, 1e-4), `map centred on the place: ${now}`);
  await page.locator('.pop .addr', { hasText: 'Galata Kulesi, Beyoğlu' }).waitFor();
  await page.click('.pop button[data-act=teleport]');
  await waitCall(page, 'teleport');
  assert.deepEqual((await calls(page, 'teleport'))[0].args, [['A'], 41.0256, 28.9741, true]);

  // From another tab the offer carries the natural-motion switch itself.
  await page.click('button[data-tab=route]');
  await page.click('#search');
  await page.keyboard.type('Galata');
  await page.locator('#search-results li[role=option]').first().click();
  await page.click('.pop label.switch');
  await page.click('.pop button[data-act=teleport]');
  await waitCall(page, 'teleport', 2);
  assert.equal((await calls(page, 'teleport'))[1].args[3], false);
  await page.context().close();
});

test('GPX: import sets the route and its name, its messages are shown; export sends the route', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })] });
  await page.click('button[data-tab=route]');
  const setAnswer = (name, value) => page.evaluate(([n, v]) => { window.__yvFake.answers[n] = v; }, [name, value]);

  await setAnswer('gpx_import', { ok: false, message: 'GPX okunamadı: satır 3: kapanmayan etiket' });
  await page.click('#gpx-import');
  await page.locator('.notice.error', { hasText: 'GPX okunamadı: satır 3: kapanmayan etiket' }).waitFor();
  await setAnswer('gpx_import', { ok: false, message: 'Dosyada rota bulunamadı.' });
  await page.click('#gpx-import');
  await page.locator('.notice.error', { hasText: 'Dosyada rota bulunamadı.' }).waitFor();
  await setAnswer('gpx_import', { ok: false }); // cancelled: nothing to say
  await page.click('#gpx-import');

  const points = [[41.01, 28.97], [41.015, 28.975], [41.02, 28.98]];
  await setAnswer('gpx_import', { ok: true, points, name: 'Sahil yürüyüşü' });
  await page.click('#gpx-import');
  await page.locator('#route-name', { hasText: 'Sahil yürüyüşü' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.YV.routeEditor.points()), points);
  assert.equal(await page.locator('#route-points li').count(), 3);
  assert.equal(await page.locator('.notice.error').count(), 2, 'a cancelled dialog adds no notice');
  await shot(page, '10-gpx-imported');

  // A long track stays one line on the map with its two ends, not thousands of markers.
  const track = Array.from({ length: 2500 }, (_, k) => [41 + k * 1e-5, 29 + k * 1e-5]);
  await setAnswer('gpx_import', { ok: true, points: track, name: 'Uzun iz' });
  await page.click('#gpx-import');
  await page.locator('#route-name', { hasText: 'Uzun iz' }).waitFor();
  assert.equal(await page.locator('.yv-pt').count(), 2);
  assert.equal(await page.evaluate(() => window.YV.routeEditor.points().length), 2500);
  await page.click('#rt-start');
  await waitCall(page, 'route_start');
  assert.equal((await calls(page, 'route_start'))[0].args[1].length, 2500);
  await setAnswer('gpx_import', { ok: true, points, name: 'Sahil yürüyüşü' });
  await page.click('#gpx-import');
  await page.locator('#route-name', { hasText: 'Sahil yürüyüşü' }).waitFor();
  assert.equal(await page.locator('.yv-pt').count(), 3);

  await setAnswer('gpx_export', { ok: true, path: '/home/deniz/yolvara-rota.gpx' });
  await page.click('#gpx-export');
  await page.locator('.notice.ok', { hasText: '/home/deniz/yolvara-rota.gpx' }).waitFor();
  assert.deepEqual((await calls(page, 'gpx_export'))[0].args, [points, 'Sahil yürüyüşü']);
  await page.evaluate(() => { window.__yvFake.fail.gpx_export = 'Dosya yazılamadı: izin yok'; });
  await page.click('#gpx-export');
  await page.locator('.notice.error', { hasText: 'Dosya yazılamadı: izin yok' }).waitFor();
  await page.context().close();
});
