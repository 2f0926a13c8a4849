// Saved places in local storage, the map services out of reach, and the demonstration device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, calls, record, shot } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const at = (lat, lon) => ({ mode: 'static', paused: false, position: [lat, lon], speed: 0.0, heading: 0 });

test('saved places: add, rename, survive a reload, teleport and route from them, delete', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })], answers: { reverse: 'Moda Sahili, Kadıköy, İstanbul' } });
  await page.mouse.click(650, 350);
  await page.locator('.pop .addr', { hasText: 'Moda Sahili' }).waitFor();
  await page.click('.pop button[data-act=save]');
  await page.locator('#places li .pname', { hasText: 'Moda Sahili, Kadıköy' }).waitFor();
  const saved = await page.evaluate(() => window.YV.places.all()[0]);

  await page.click('#places li button[title="Yeniden adlandır"]');
  await page.fill('#places li input', 'Sahil');
  await page.press('#places li input', 'Enter');
  await page.locator('#places li .pname', { hasText: 'Sahil' }).waitFor();

  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.deepEqual(await page.locator('#places li .pname').allInnerTexts(), ['Sahil']);
  await shot(page, '11-places');

  await page.click('#places li button[title="Işınla"]');
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'teleport'));
  assert.deepEqual((await calls(page, 'teleport'))[0].args, [['A'], saved.lat, saved.lon, true]);
  await page.click('#places li button[title="Rotaya ekle"]');
  assert.deepEqual(await page.evaluate(() => window.YV.routeEditor.points()), [[saved.lat, saved.lon]]);
  assert.ok(await page.locator('[data-body=route]').isVisible(), 'adding to the route opens the route tab');

  await page.click('#places li button[title="Sil"]');
  assert.equal(await page.locator('#places li').count(), 0);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await page.locator('#places li').count(), 0);
  await page.context().close();
});

test('a place saved before its address has come is named by its coordinates', async () => {
  const { page } = await open(env);
  await page.evaluate(() => {
    const real = window.__yvNative.call;
    window.__yvNative.call = (name, argsText) => (name === 'reverse' ? new Promise(() => {}) : real(name, argsText));
  });
  await page.mouse.click(650, 350);
  await page.locator('.pop .addr', { hasText: 'Adres alınıyor…' }).waitFor();
  await page.click('.pop button[data-act=save]');
  assert.match(await page.evaluate(() => window.YV.places.all()[0].name), /^-?\d+,\d{5}, -?\d+,\d{5}$/);
  await page.context().close();
});

const OFFLINE = {
  suggest: 'Arama hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.',
  reverse: 'Adres hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.',
  plan_route: 'Yol tarifi hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.',
};

// Each map service once failing (the application's message in a notice) and once
// answering nothing (the page's own "nothing found" words, no notice).
test('map services out of reach say so; an empty answer still reads as nothing found', async () => {
  for (const failing of [true, false]) {
    const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })], fail: failing ? OFFLINE : {} });
    const notices = () => page.locator('#notices .notice').allInnerTexts();

    // Search: typed twice while offline, one notice; the results box stays shut.
    await page.click('#search');
    await page.keyboard.type('Moda');
    await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'suggest'));
    if (failing) {
      await page.locator('.notice.error', { hasText: OFFLINE.suggest }).waitFor();
      await page.keyboard.type(' Sahili');
      await page.waitForFunction(() => window.__yvCalls.filter((c) => c.name === 'suggest').length === 2);
      await page.waitForTimeout(100);
      assert.deepEqual(await notices(), [OFFLINE.suggest]);
      assert.ok(!(await page.locator('#search-results').isVisible()));
      await shot(page, '12-offline-search');
    } else {
      await page.locator('#search-results li.none', { hasText: 'Sonuç bulunamadı' }).waitFor();
    }
    await page.fill('#search', '');

    // The address of a clicked point.
    await page.mouse.click(650, 350);
    await page.locator('.pop .addr', { hasText: failing ? 'Adres alınamadı' : 'Adres bulunamadı' }).waitFor();
    if (failing) await page.locator('.notice.error', { hasText: OFFLINE.reverse }).waitFor();
    await page.evaluate(() => window.YV.map.closePopup());
    // The popup fades out for a moment and catches clicks while it does.
    await page.locator('.leaflet-popup').waitFor({ state: 'detached' });

    // A road route: the start goes straight between the points either way, saying why.
    await page.click('button[data-tab=route]');
    await page.mouse.click(600, 300);
    await page.mouse.click(700, 400);
    await page.getByText('Yollardan git', { exact: true }).click();
    await page.click('#rt-start');
    await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'route_start'));
    await page.locator('.notice.error', { hasText: failing ? /^Noktalar arasında düz gidilecek\.$/ : 'Yol rotası bulunamadı; noktalar arasında düz gidilecek.' }).waitFor();
    const texts = await notices();
    assert.equal(texts.includes(OFFLINE.plan_route), failing, texts.join(' | '));
    if (!failing) assert.ok(!texts.some((t) => t.includes('ulaşılamadı')), texts.join(' | '));
    await page.context().close();
  }
});

test('map tiles that cannot be loaded are told once, and the word goes when they load', async () => {
  const { page, tiles } = await open(env, { tilesFail: true });
  const note = page.locator('.map-note');
  await note.waitFor();
  assert.equal(await note.innerText(), 'Harita görüntüleri yüklenemiyor. İnternet bağlantınızı denetleyin.');
  assert.equal(await page.locator('.map-note').count(), 1);
  assert.equal(await page.locator('#notices .notice').count(), 0, 'no notice in the strip for tiles');
  await shot(page, '13-offline-tiles');
  tiles.fail = false;
  await page.evaluate(() => window.YV.map.setZoom(window.YV.map.getZoom() + 1, { animate: false }));
  await note.waitFor({ state: 'hidden' });
  await page.context().close();
});

test('the page measures distances on the motion engine\'s Earth (6371000 m)', async () => {
  const { page } = await open(env);
  // One degree along a meridian is 6371000 · π / 180 m.
  const metres = await page.evaluate(() => window.YV.geo.distanceM([0, 0], [1, 0]));
  assert.ok(Math.abs(metres - 111194.93) < 0.01, String(metres));
  await page.context().close();
});

test('damaged saved-place storage gives an empty list, not a broken page', async () => {
  const { page, errors } = await open(env);
  await page.evaluate(() => localStorage.setItem('yolvara.places', '{"not": "a list"'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await page.locator('#places li').count(), 0);
  assert.ok(await page.locator('#places-empty').isVisible());
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('demo mode: a marked demonstration phone that the page drives itself', async () => {
  const { page } = await open(env, { demo: true, devices: [record('A', { name: 'Gerçek', motion: at(41, 29) })] });
  const demo = page.locator('.card[data-udid="yolvara-demo"]');
  assert.ok(await demo.locator('.badge.demo', { hasText: 'Tanıtım modu' }).isVisible());
  assert.equal(await page.locator('.card[data-udid="A"] .badge.demo').isVisible(), false);
  await demo.locator('.name').click();

  await page.click('button[data-tab=route]');
  await page.mouse.click(600, 300);
  await page.mouse.click(640, 330);
  await page.click('#speed-presets button[data-kmh="60"]');
  await page.click('#rt-start');
  // The demonstration phone moves along the route, with progress, and never reaches the bridge.
  await page.waitForFunction(() => {
    const d = window.YV.state.devices.get('yolvara-demo');
    return d.motion.mode === 'route' && d.motion.route.traveled > 0;
  });
  assert.match(await page.locator('#live').innerText(), /Gidilen \/ Toplam/);
  await shot(page, '12-demo-route');
  assert.equal((await calls(page, 'route_start')).length, 0);

  // Mixed selection: the real phone gets the command, the demo phone answers itself.
  await page.locator('.card[data-udid="A"] .name').click({ modifiers: ['Control'] });
  await page.click('#cmd-stop');
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'stop'));
  assert.deepEqual((await calls(page, 'stop'))[0].args, [['A']]);
  await page.waitForFunction(() => window.YV.state.devices.get('yolvara-demo').motion.mode === 'static');
  await page.click('#cmd-reset');
  await page.waitForFunction(() => window.YV.state.devices.get('yolvara-demo').motion.position === null);
  await page.context().close();
});

test('no demo phone without demo mode', async () => {
  const { page } = await open(env, { demo: false });
  assert.equal(await page.locator('.card').count(), 0);
  assert.ok(await page.locator('#devices-empty').isVisible());
  await shot(page, '13-no-phone');
  await page.context().close();
});

test('the action panel folds to its tabs and a tab opens it again', async () => {
  const { page } = await open(env);
  await page.click('#actions-fold');
  assert.ok(!(await page.locator('#speed-row').isVisible()));
  assert.ok(await page.locator('button[data-tab=route]').isVisible());
  await shot(page, '14-panel-folded');
  await page.click('button[data-tab=route]');
  assert.ok(await page.locator('[data-body=route]').isVisible());
  assert.ok(await page.locator('#speed-row').isVisible());
  await page.context().close();
});
