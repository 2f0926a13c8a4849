// Start-up contract, window controls, service state and device cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, emit, calls, record, shot } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const PHONE = record('SIM-0001', {
  name: 'Deniz\'in iPhone\'u', model: 'iPhone 15 Pro', ios: '17.4.1', carrier: 'Turkcell',
  battery: 81, charging: true, freeBytes: 52000000000, connection: 'WiFi',
  motion: { mode: 'static', paused: false, position: [41.0256, 28.9741], speed: 0.0, heading: 45 },
});

test('ui_ready state is rendered: cards, marker, service, window buttons on windows', async () => {
  const { page, errors } = await open(env, { devices: [PHONE, record('SIM-0002', { name: 'Ece', status: 'offline' })] });
  const c = await calls(page, 'ui_ready');
  assert.equal(c.length, 1);
  assert.deepEqual(c[0].args, []);
  const card = page.locator('.card[data-udid="SIM-0001"]');
  const text = await card.innerText();
  for (const part of ['Deniz\'in iPhone\'u', 'iPhone 15 Pro', 'iOS 17.4.1', 'Turkcell', '%81 ⚡', '52,0 GB', 'Wi-Fi', 'Hazır']) {
    assert.ok(text.includes(part), `card shows ${part}: ${text}`);
  }
  assert.match(await page.locator('.card[data-udid="SIM-0002"] .badge.offline').innerText(), /Çevrimdışı/);
  assert.equal(await page.locator('.yv-mk').count(), 1, 'only the phone with a position has a marker');
  assert.equal(await page.locator('.yv-mk .label').innerText(), 'Deniz\'in iPhone\'u');
  assert.equal(await page.locator('.yv-mk .cone').evaluate((e) => e.style.transform), 'rotate(45deg)');
  assert.equal(await page.locator('#service').getAttribute('data-state'), 'ok');
  // The first phone to appear is selected, so commands have a target at once.
  assert.ok(await card.evaluate((e) => e.classList.contains('sel')));
  // Window: buttons on windows, drag region on the bar but not on its controls.
  assert.ok(await page.locator('#winbtns').isVisible());
  assert.equal(await page.locator('#topbar').getAttribute('data-yv-drag'), '');
  assert.equal(await page.locator('#topbar button[data-yv-drag], #topbar input[data-yv-drag]').count(), 0);
  for (const [id, name] of [['#win-min', 'minimize'], ['#win-max', 'toggle_maximize'], ['#win-close', 'close']]) {
    await page.click(id);
    await page.waitForFunction((n) => window.__yvCalls.some((c) => c.name === n), name);
  }
  await shot(page, '01-start');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('mac: no own window buttons and room for the system buttons', async () => {
  const { page } = await open(env, { platform: 'mac' });
  assert.ok(!(await page.locator('#winbtns').isVisible()));
  assert.equal(await page.locator('#topbar').evaluate((e) => getComputedStyle(e).paddingLeft), '80px');
  await page.context().close();
});

// What the help says on each system when the service cannot be reached (and no failure text came).
const SERVICE_HELP = {
  windows: 'iPhone hizmetine ulaşılamıyor\niPhone\'larla konuşmak için Apple Devices uygulaması gerekir. Uygulamayı yükleyip açın, sonra telefonu yeniden bağlayın.\nApple Devices uygulamasını aç',
  mac: 'iPhone hizmetine ulaşılamıyor\nTelefonu yeniden bağlayın; sorun sürerse bilgisayarı yeniden başlatın.',
};

test('service down: the notice, and the Apple Devices button only on windows', async () => {
  for (const platform of ['windows', 'mac']) {
    const { page } = await open(env, { platform, service: false });
    assert.match(await page.locator('#service-text').innerText(), /iPhone hizmetine ulaşılamıyor/);
    assert.ok(await page.locator('#service-help').isVisible());
    assert.equal(await page.locator('#service-help').innerText(), SERVICE_HELP[platform]);
    const button = page.locator('#service-help button');
    if (platform === 'windows') {
      await shot(page, '02-service-down');
      await button.click();
      await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'open_apple_devices'));
    } else {
      assert.equal(await button.count(), 0);
    }
    // The service coming back clears the notice.
    await emit(page, 'service', { ok: true });
    assert.ok(!(await page.locator('#service-help').isVisible()));
    assert.equal(await page.locator('#service').getAttribute('data-state'), 'ok');
    await page.context().close();
  }
});

test('linux: usbmuxd help without a store button, the failure as a detail, window buttons as on windows', async () => {
  const { page } = await open(env, { platform: 'linux', service: false, serviceMessage: 'iPhone bağlantı hizmeti (usbmuxd) kurulu değil' });
  const help = page.locator('#service-help');
  assert.ok(await help.isVisible());
  const text = await help.innerText();
  for (const part of ['usbmuxd hizmeti gerekir', 'sudo apt-get install usbmuxd', 'USB kablosuyla bağlayın',
    'Ayrıntı: iPhone bağlantı hizmeti (usbmuxd) kurulu değil']) {
    assert.ok(text.includes(part), `help shows ${part}: ${text}`);
  }
  assert.ok(!text.includes('Apple Devices'), text);
  assert.equal(await help.locator('button').count(), 0, 'no store button on linux');
  assert.ok(await page.locator('#winbtns').isVisible(), 'the GTK window is frameless: the page draws its buttons');
  await shot(page, '02-linux-service-help');

  // A new failure text replaces the detail; the service answering with no phone is the calm state.
  await emit(page, 'service', { ok: false, message: 'iPhone bağlantı hizmetine (usbmuxd) ulaşılamadı (-1)' });
  await help.locator('.detail', { hasText: 'ulaşılamadı (-1)' }).waitFor();
  await emit(page, 'service', { ok: true, message: null });
  assert.ok(!(await help.isVisible()));
  assert.equal(await page.locator('#service').getAttribute('data-state'), 'ok');
  // A multiplexer that udev never started looks the same from here: the way to start it.
  assert.match(await page.locator('#devices-empty').innerText(), /Bağlı iPhone yok[^]*sudo systemctl restart usbmuxd/);
  await shot(page, '02-no-iphone-connected');
  await page.context().close();
});

test('the failure text comes with the ui_ready answer too, on every system', async () => {
  for (const platform of ['windows', 'mac', 'linux']) {
    const { page } = await open(env, { platform, service: false, serviceMessage: 'usbmuxd yanıt vermiyor' });
    assert.equal(await page.locator('#service-help .detail').innerText(), 'Ayrıntı: usbmuxd yanıt vermiyor', platform);
    assert.equal(await page.locator('#devices-empty .linux-only').isVisible(), platform === 'linux', platform);
    await page.context().close();
  }
});

test('service null until the first poll: neither ok nor down', async () => {
  const { page } = await open(env, { service: null });
  assert.equal(await page.locator('#service').getAttribute('data-state'), 'unknown');
  assert.ok(!(await page.locator('#service-help').isVisible()));
  await page.context().close();
});

test('an event that overtakes the ui_ready answer is not undone by it', async () => {
  const ctx = await env.browser.newContext();
  await ctx.route(/^https?:\/\/(?!127\.0\.0\.1)/, (r) => r.fulfill({ status: 204, body: '' }));
  // The bridge answers ui_ready with an old record only after a newer event has arrived.
  await ctx.addInitScript(() => {
    window.__yvCalls = [];
    window.__yvNative = {
      call(name, argsText) {
        window.__yvCalls.push({ name, args: JSON.parse(argsText) });
        if (name !== 'ui_ready') return Promise.resolve('{"ok": true}');
        const base = { udid: 'A', name: 'Eski', model: '', ios: '', carrier: null, battery: null, charging: false,
          freeBytes: null, connection: 'USB', status: 'connecting', stage: 'Bağlanıyor', stageKey: 'starting',
          errorCode: null, errorMessage: '', motion: { mode: 'idle', paused: false, position: null, speed: 0, heading: 0 } };
        window.yv.onEvent({ type: 'device', data: { ...base, name: 'Yeni', status: 'ready', stage: 'Hazır' } });
        window.yv.onEvent({ type: 'service', data: { ok: true } });
        return Promise.resolve(JSON.stringify({ version: '1.0.0', platform: 'windows', service: null, devices: [base], demo: false }));
      },
    };
  });
  const page = await ctx.newPage();
  await page.goto(env.base);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await page.locator('.card .name').innerText(), 'Yeni');
  assert.match(await page.locator('.card .badge.ready').innerText(), /Hazır/);
  assert.equal(await page.locator('#service').getAttribute('data-state'), 'ok');
  await ctx.close();
});

test('mac: a service event before the ui_ready answer still gets the mac help', async () => {
  const ctx = await env.browser.newContext();
  await ctx.route(/^https?:\/\/(?!127\.0\.0\.1)/, (r) => r.fulfill({ status: 204, body: '' }));
  await ctx.addInitScript(() => {
    window.__yvNative = {
      call(name) {
        if (name !== 'ui_ready') return Promise.resolve('null');
        window.yv.onEvent({ type: 'service', data: { ok: false } });
        return Promise.resolve(JSON.stringify({ version: '1.0.0', platform: 'mac', service: null, devices: [], demo: false }));
      },
    };
  });
  const page = await ctx.newPage();
  await page.goto(env.base);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.ok(await page.locator('#service-help').isVisible());
  assert.equal(await page.locator('#service-help button').count(), 0, 'no Apple Devices button on mac');
  await ctx.close();
});
