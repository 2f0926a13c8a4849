// Device events: cards and markers updated in place, error help, retry, selection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, emit, calls, record, shot } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const at = (lat, lon, extra = {}) => ({ mode: 'static', paused: false, position: [lat, lon], speed: 0.0, heading: 0, ...extra });

test('events update the same card and marker in place', async () => {
  const { page } = await open(env, { devices: [record('A', { name: 'Ada', status: 'connecting', stage: 'Bağlanıyor', stageKey: 'starting' })] });
  const card = page.locator('.card[data-udid="A"]');
  assert.ok(await card.locator('.spin').isVisible(), 'connecting shows a spinner');
  assert.equal(await card.locator('.stage').innerText(), 'Bağlanıyor');
  await page.evaluate(() => { window.__cardNode = document.querySelector('.card[data-udid="A"]'); });

  await emit(page, 'device', record('A', { name: 'Ada', status: 'connecting', stage: 'Güvenli bağlantı kuruluyor', stageKey: 'tunnel' }));
  assert.equal(await card.locator('.stage').innerText(), 'Güvenli bağlantı kuruluyor');
  await shot(page, '03-connecting');

  await emit(page, 'device', record('A', { name: 'Ada', battery: 40, freeBytes: 1500000000, motion: at(41.01, 29.0, { heading: 270 }) }));
  assert.ok(!(await card.locator('.stage').isVisible()), 'the stage text goes once ready');
  assert.ok(!(await card.locator('.spin').isVisible()));
  assert.match(await card.innerText(), /%40(?! ⚡)/);
  assert.match(await card.innerText(), /1,5 GB/);
  const first = await page.evaluate(() => window.YV.mapView.markers.get('A').marker.getLatLng());
  assert.deepEqual([first.lat, first.lng], [41.01, 29.0]);

  await emit(page, 'device', record('A', { name: 'Ada', battery: 40, motion: at(41.0101, 29.0, { mode: 'route', heading: 0 }) }));
  // The marker glides to the new position rather than being rebuilt.
  await page.waitForFunction(() => window.YV.mapView.markers.get('A').marker.getLatLng().lat === 41.0101);
  assert.equal(await page.locator('.yv-mk .cone').evaluate((e) => e.style.transform), 'rotate(0deg)');
  assert.ok(await page.evaluate(() => window.__cardNode === document.querySelector('.card[data-udid="A"]')));
  assert.equal(await page.locator('.card').count(), 1);
  assert.equal(await page.locator('.yv-mk').count(), 1);

  // Reset to the real location: no position, no marker.
  await emit(page, 'device', record('A', { name: 'Ada', motion: { mode: 'idle', paused: false, position: null, speed: 0, heading: 0 } }));
  assert.equal(await page.locator('.yv-mk').count(), 0);
  await page.context().close();
});

test('card facts: unknown battery and storage said in words, the connection kept with its neighbour', async () => {
  const devices = [
    record('K', { name: 'Bilinen', carrier: 'Vodafone TR', battery: 5, charging: false, freeBytes: 1.2e9, connection: 'USB' }),
    record('N', { name: 'Yeni', status: 'connecting', stage: 'Bağlanıyor', carrier: 'Türk Telekom', connection: 'USB' }),
    record('P', { name: 'Yarım', battery: 64, freeBytes: null, carrier: null, connection: 'WiFi' }),
    record('S', { name: 'Diğer yarım', battery: null, freeBytes: 3e9, carrier: 'Turkcell', connection: 'USB' }),
  ];
  const { page } = await open(env, { devices });
  const facts = (udid) => page.locator(`.card[data-udid="${udid}"] .facts`).innerText();
  const rows = [
    ['K', /^Pil %5\s+1,2 GB boş\s+Vodafone TR\s+USB$/],
    ['N', /^Pil ve boş alan bilinmiyor\s+Türk Telekom\s+USB$/],
    ['P', /^Pil %64\s+Boş alan bilinmiyor\s+Operatör yok\s+Wi-Fi$/],
    ['S', /^Pil bilinmiyor\s+3,0 GB boş\s+Turkcell\s+USB$/],
  ];
  for (const [udid, re] of rows) {
    const text = await facts(udid);
    assert.match(text, re, udid);
    assert.ok(!text.includes('—'), `${udid}: no dash for an unknown value: ${text}`);
  }
  // At the card's real width the connection shares its line with the operator.
  for (const udid of ['K', 'N', 'P', 'S']) {
    const card = page.locator(`.card[data-udid="${udid}"]`);
    const top = (title) => card.locator(`.facts span[title="${title}"]`).evaluate((e) => e.getBoundingClientRect().top);
    assert.equal(await top('Bağlantı'), await top('Operatör'), udid);
  }
  // The section title reads as written, not upper-cased into "İPHONE'LAR".
  assert.equal(await page.locator('.side-head h2').first().innerText(), 'iPhone\'lar');
  await shot(page, '03-card-facts');
  await page.context().close();
});

test('each error tells what to do and offers a retry', async () => {
  const rows = [
    { code: 'developer_mode', message: 'Geliştirici Modu kapalı', expect: [/Geliştirici Modu kapalı/, /Ayarlar → Gizlilik ve Güvenlik → Geliştirici Modu/, /yeniden başlar/] },
    { code: 'pairing', message: 'PairingDialogResponsePending', expect: [/kilidini açın/, /Bu bilgisayara güvenilsin mi\?/, /Güven/] },
    { code: 'disconnected', message: 'MuxError', expect: [/Kabloyu ya da Wi-Fi/] },
    { code: 'unknown', message: 'Beklenmeyen yanıt: 0xE8000015', expect: [/Beklenmeyen yanıt: 0xE8000015/] },
  ];
  const devices = rows.map((r, i) => record('E' + i, { name: 'Telefon ' + i, status: 'error', errorCode: r.code, errorMessage: r.message }));
  const { page } = await open(env, { devices });
  for (const [i, r] of rows.entries()) {
    const card = page.locator(`.card[data-udid="E${i}"]`);
    assert.match(await card.locator('.badge.error').innerText(), /Hata/);
    const text = await card.locator('.err').innerText();
    for (const re of r.expect) assert.match(text, re, `${r.code}: ${text}`);
    await card.getByRole('button', { name: 'Tekrar dene' }).click();
    await page.waitForFunction((u) => window.__yvCalls.some((c) => c.name === 'retry' && c.args[0] === u), 'E' + i);
  }
  await shot(page, '04-errors');
  // An error that clears (a retry led to "ready") hides the help.
  await emit(page, 'device', record('E0', { name: 'Telefon 0' }));
  assert.ok(!(await page.locator('.card[data-udid="E0"] .err').isVisible()));
  await page.context().close();
});

test('selection: click, modifier click, check box and select all; commands reach only ready ones', async () => {
  const devices = [
    record('R1', { name: 'Bir', motion: at(41, 29) }),
    record('R2', { name: 'İki', motion: at(41.001, 29.001) }),
    record('C3', { name: 'Üç', status: 'connecting', stage: 'Bağlanıyor' }),
  ];
  const { page } = await open(env, { devices });
  const selected = () => page.evaluate(() => [...window.YV.state.selected]);
  assert.deepEqual(await selected(), ['R1']);
  await page.locator('.card[data-udid="R2"] .name').click();
  assert.deepEqual(await selected(), ['R2']);
  await page.locator('.card[data-udid="R1"] .name').click({ modifiers: ['Control'] });
  assert.deepEqual((await selected()).sort(), ['R1', 'R2']);
  await page.locator('.card[data-udid="R2"] .pick').click();
  assert.deepEqual(await selected(), ['R1']);
  await page.click('#select-all');
  assert.deepEqual((await selected()).sort(), ['C3', 'R1', 'R2']);
  await page.click('#cmd-stop');
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'stop'));
  assert.deepEqual((await calls(page, 'stop'))[0].args, [['R1', 'R2']]);

  // Only a phone that is not ready: nothing is sent, the user is told why.
  await page.locator('.card[data-udid="C3"] .name').click();
  await page.click('#cmd-stop');
  await page.locator('.notice', { hasText: 'Seçili iPhone hazır değil.' }).waitFor();
  assert.equal((await calls(page, 'stop')).length, 1);
  await page.context().close();
});

test('a connecting card shows the image download, upload and mount under its stage', async () => {
  const preparing = { status: 'connecting', stage: 'Geliştirici paketi hazırlanıyor (ilk seferde biraz sürebilir)', stageKey: 'mounting' };
  const { page } = await open(env, { devices: [record('A', { name: 'Ada', ...preparing })] });
  const card = page.locator('.card[data-udid="A"]');
  const prog = card.locator('.prog');
  assert.ok(!(await prog.isVisible()), 'no progress before the worker reports any');
  const view = () => prog.evaluate((p) => {
    const bar = p.querySelector('.bar');
    // No-break spaces keep an amount on one line; compared here as plain spaces.
    return { text: p.firstChild.textContent.replace(/\u00a0/g, ' '), busy: bar.classList.contains('busy'), now: bar.getAttribute('aria-valuenow'),
      fill: p.querySelector('.bar i').style.transform };
  });
  const rows = [
    [{ stage: 'download', done: 12400000, total: 180000000 }, 'Disk imajı indiriliyor: 12,4 / 180 MB (%6)', '6'],
    [{ stage: 'download', done: 0, total: 180000000 }, 'Disk imajı indiriliyor: 0,0 / 180 MB (%0)', '0'],
    [{ stage: 'download', done: 179999999, total: 180000000 }, 'Disk imajı indiriliyor: 180 / 180 MB (%99)', '99'],
    [{ stage: 'download', done: 1234567890, total: 2000000000 }, 'Disk imajı indiriliyor: 1,2 / 2,0 GB (%61)', '61'],
    [{ stage: 'download', done: 512, total: 900 }, 'Disk imajı indiriliyor: 512 / 900 B (%56)', '56'],
    [{ stage: 'download', done: 7, total: 7 }, 'Disk imajı indiriliyor: 7 / 7 B (%100)', '100'],
    // A size the server did not declare: bytes only, and a bar without a measure.
    [{ stage: 'download', done: 12400000, total: null }, 'Disk imajı indiriliyor: 12,4 MB', null],
    [{ stage: 'upload', done: 81000000, total: 180000000 }, 'Telefona yükleniyor: %45', '45'],
    [{ stage: 'mount', done: 0, total: null }, 'Disk imajı bağlanıyor…', null],
  ];
  for (const [progress, text, now] of rows) {
    await emit(page, 'device', record('A', { name: 'Ada', ...preparing, progress }));
    const v = await view();
    assert.equal(v.text, text);
    assert.equal(v.now, now, text);
    assert.equal(v.busy, now === null, text);
    assert.equal(v.fill, now === null ? '' : 'scaleX(' + Number(now) / 100 + ')', text);
    assert.ok(await prog.isVisible());
    assert.equal(await card.locator('.stage').innerText(), preparing.stage, 'the stage stays above');
  }

  // Three phones at each step, for a look.
  await emit(page, 'device', record('A', { name: 'Ada', ...preparing, progress: { stage: 'download', done: 12400000, total: 180000000 } }));
  await emit(page, 'device', record('B', { name: 'Berk', ...preparing, progress: { stage: 'upload', done: 81000000, total: 180000000 } }));
  await emit(page, 'device', record('C', { name: 'Cem', ...preparing, progress: { stage: 'mount', done: 0, total: null } }));
  await shot(page, '06-image-progress');

  // Ready (or anything but connecting) shows no progress, even one left in the record.
  await emit(page, 'device', record('A', { name: 'Ada', progress: { stage: 'mount', done: 0, total: null } }));
  assert.ok(!(await prog.isVisible()));
  await emit(page, 'device', record('A', { name: 'Ada', ...preparing }));
  assert.ok(!(await prog.isVisible()), 'a cleared progress hides the bar');
  await page.context().close();
});

test('a failed call shows its message and leaves the controls usable', async () => {
  const { page } = await open(env, { devices: [record('A', { motion: at(41, 29) })], fail: { retry: 'İşçi süreci başlatılamadı' } });
  await emit(page, 'device', record('A', { status: 'error', errorCode: 'unknown', errorMessage: 'x' }));
  const button = page.locator('.card .err button');
  await button.click();
  await page.locator('.notice.error', { hasText: 'İşçi süreci başlatılamadı' }).waitFor();
  assert.ok(await button.isEnabled());
  await shot(page, '05-failed-call');
  await page.context().close();
});

test('20 phones at 2 events a second: the page keeps its size', async () => {
  const devices = Array.from({ length: 20 }, (_, i) => record('P' + i, { name: 'Telefon ' + i, motion: at(41 + i * 0.001, 29) }));
  const { page } = await open(env, { devices });
  const size = () => page.evaluate(() => ({
    nodes: document.getElementsByTagName('*').length,
    cards: document.querySelectorAll('.card').length,
    markers: document.querySelectorAll('.yv-mk').length,
    layers: Object.keys(window.YV.map._layers).length,
  }));
  const feed = (rounds) => page.evaluate((rounds) => {
    for (let r = 0; r < rounds; r++) {
      for (let i = 0; i < 20; i++) {
        const d = window.__yvFake.devices.get('P' + i);
        const rec = JSON.parse(JSON.stringify(d));
        rec.battery = 50 + (r % 10);
        rec.motion = { mode: 'route', paused: false, position: [41 + i * 0.001 + r * 1e-5, 29 + r * 1e-5], speed: 5.0, heading: r % 360,
          route: { traveled: r, total: 1000, eta: 1000 - r, waiting: r % 7 === 0 ? 3 : 0, waitReason: r % 7 === 0 ? 'Mola veriyor' : '' } };
        window.yv.onEvent({ type: 'device', data: rec });
      }
    }
  }, rounds);
  await feed(10);
  const before = await size();
  await feed(200);
  const after = await size();
  assert.deepEqual(after, before);
  assert.equal(after.cards, 20);
  assert.equal(after.markers, 20);
  await page.context().close();
});
