// The settings panel: opening and closing it by keyboard, overrides from the environment,
// address checks, saving, the notice about a settings file kept aside, and the phone
// card that sends the user here when no disk image source is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, open, calls, record, shot, SETTINGS } from './harness.mjs';

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings').open);
const field = (page, key) => page.locator(`#settings .field[data-key="${key}"]`);

test('the gear opens the panel from the keyboard; Escape closes it and gives the focus back', async () => {
  const saved = { ...SETTINGS, values: { ...SETTINGS.values, photonUrl: 'http://127.0.0.1:2322' } };
  const { page, errors } = await open(env, { settings: saved, devices: [record('A')] });
  await page.evaluate(() => window.YV.tab('joystick'));
  await page.locator('#settings-open').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('settings').open);
  assert.equal(await page.locator('#settings-title').innerText(), 'Ayarlar');
  // Focus lands in the first field; the saved value is shown, the default is the placeholder.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-ddiUrl');
  assert.equal(await page.locator('#set-photonUrl').inputValue(), 'http://127.0.0.1:2322');
  assert.equal(await page.locator('#set-osrmUrl').inputValue(), '');
  assert.equal(await page.locator('#set-osrmUrl').getAttribute('placeholder'), 'https://routing.openstreetmap.de');
  assert.match(await page.locator('#set-ddiUrl').getAttribute('placeholder'), /Yerleşik adres yok/);
  assert.deepEqual(await page.locator('#settings label').allInnerTexts(),
    ['Geliştirici disk imajı deposu', 'Yer arama hizmeti', 'Adres bulma hizmeti', 'Yol tarifi hizmeti']);
  await shot(page, 'settings-panel');

  // Tab moves through the fields; the keys of the joystick do nothing while the panel is open.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-photonUrl');
  await page.locator('#settings-cancel').focus();
  await page.keyboard.down('KeyW');
  await page.keyboard.up('KeyW');
  assert.equal((await calls(page, 'joystick')).length, 0);
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-open');
  assert.equal((await calls(page, 'settings_save')).length, 0);

  // The close button and "Vazgeç" close it too, without saving.
  for (const button of ['#settings-close', '#settings-cancel']) {
    await page.locator('#settings-open').click();
    await page.waitForFunction(() => document.getElementById('settings').open);
    await page.locator(button).click();
    assert.equal(await dialogOpen(page), false, button);
  }
  assert.equal((await calls(page, 'settings_save')).length, 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('an address from the environment is shown read-only, names its variable and is not sent', async () => {
  const settings = {
    ...SETTINGS,
    values: { ...SETTINGS.values, ddiUrl: 'https://eski.example/raw' },
    overrides: { ...SETTINGS.overrides, ddiUrl: { variable: 'YOLVARA_DDI_URL', value: 'http://127.0.0.1:9/imajlar' } },
  };
  const { page } = await open(env, { settings });
  await page.locator('#settings-open').click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  const ddi = page.locator('#set-ddiUrl');
  assert.equal(await ddi.inputValue(), 'http://127.0.0.1:9/imajlar');
  assert.equal(await ddi.evaluate((e) => e.readOnly), true);
  assert.match(await field(page, 'ddiUrl').locator('.field-note').innerText(), /YOLVARA_DDI_URL ortam değişkeni/);
  assert.equal(await field(page, 'photonUrl').locator('.field-note').isVisible(), false);
  // The focus skips the field that cannot be edited.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-photonUrl');
  await shot(page, 'settings-override');

  await page.locator('#settings-save').click();
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'settings_save'));
  const [save] = await calls(page, 'settings_save');
  assert.deepEqual(save.args, [{ photonUrl: '', nominatimUrl: '', osrmUrl: '' }]);
  await page.context().close();
});

test('a bad address is named under its field and nothing is saved', async () => {
  const { page } = await open(env);
  await page.locator('#settings-open').click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  const rows = [
    ['photon.example', 'Adres http:// ya da https:// ile başlamalı.'],
    ['ftp://photon.example', 'Adres http:// ya da https:// ile başlamalı.'],
    ['https://', 'Adreste sunucu adı eksik.'],
    ['http://127.0.0.1:99999', 'Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.'],
    ['https://yer ara.example', 'Adreste boşluk ya da denetim karakteri olamaz.'],
  ];
  const error = field(page, 'photonUrl').locator('.field-error');
  for (const [address, message] of rows) {
    await page.locator('#set-photonUrl').fill(address);
    await page.locator('#settings-save').click();
    assert.equal(await error.innerText(), message, address);
    assert.equal(await page.locator('#set-photonUrl').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'set-photonUrl');
  }
  await shot(page, 'settings-invalid');
  assert.equal((await calls(page, 'settings_save')).length, 0);
  assert.equal(await dialogOpen(page), true);
  // Editing the field takes the message away.
  await page.locator('#set-photonUrl').fill('https://photon.example');
  assert.equal(await error.isVisible(), false);
  await page.context().close();
});

test('saving sends every editable field, closes and says so; a refusal stays open with its message', async () => {
  const { page } = await open(env);
  await page.locator('#settings-open').click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  await page.locator('#set-ddiUrl').fill('  https://depo.example/raw  ');
  await page.locator('#set-osrmUrl').press('Enter');  // Enter in a field submits
  await page.waitForFunction(() => !document.getElementById('settings').open);
  const [save] = await calls(page, 'settings_save');
  assert.deepEqual(save.args, [{ ddiUrl: 'https://depo.example/raw', photonUrl: '', nominatimUrl: '', osrmUrl: '' }]);
  assert.match(await page.locator('.notice.ok').innerText(), /Ayarlar kaydedildi/);

  // Opened again, the panel shows what the application now holds.
  await page.locator('#settings-open').click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  assert.equal(await page.locator('#set-ddiUrl').inputValue(), 'https://depo.example/raw');

  await page.evaluate(() => {
    window.__yvFake.answers.settings_save = { ok: false, message: 'Ayarlar kaydedilemedi: /salt/okunur/settings.json yazılamadı.' };
  });
  await page.locator('#settings-save').click();
  await page.waitForFunction(() => !document.getElementById('settings-error').hidden);
  assert.match(await page.locator('#settings-error').innerText(), /Ayarlar kaydedilemedi/);
  assert.equal(await dialogOpen(page), true);
  await page.context().close();
});

test('a settings file kept aside is told once, with a way to the panel', async () => {
  const text = 'Ayarlar dosyası okunamadı (geçerli bir JSON değil). Dosya “/ev/.local/share/yolvara/settings.json.bad-20250101-120000” adıyla bir kenara alındı; varsayılan adresler kullanılıyor.';
  const { page } = await open(env, { settingsNotice: text });
  const box = page.locator('#settings-notice');
  assert.ok(await box.isVisible());
  assert.match(await box.innerText(), /settings\.json\.bad-20250101-120000/);
  await shot(page, 'settings-kept-aside');
  await box.getByRole('button', { name: 'Ayarları aç' }).click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  await page.keyboard.press('Escape');
  await box.getByRole('button', { name: 'Tamam' }).click();
  assert.equal(await box.isVisible(), false);

  // No notice, no box.
  const { page: other } = await open(env);
  assert.equal(await other.locator('#settings-notice').isVisible(), false);
  await page.context().close();
  await other.context().close();
});

test('a phone without a disk image source says so; its button opens the panel at that field', async () => {
  const device = record('N', {
    name: 'Deniz\'in iPhone\'u', model: 'iPhone 12', ios: '16.7', status: 'error', errorCode: 'image_source',
    errorMessage: 'Geliştirici disk imajı deposunun adresi ayarlanmamış: Ayarlar\'dan deponun adresini girin.',
  });
  const { page } = await open(env, { devices: [device, record('R', { name: 'Başka' })] });
  const card = page.locator('.card[data-udid="N"]');
  assert.equal(await card.locator('.err .title').innerText(), 'Disk imajı kaynağı ayarlanmamış');
  assert.match(await card.locator('.err').innerText(), /deponun adresi ayarlanmamış/);
  await page.locator('.card[data-udid="R"] .name').click();
  await shot(page, 'card-image-source');

  await card.getByRole('button', { name: 'Ayarları aç' }).click();
  await page.waitForFunction(() => document.getElementById('settings').open);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-ddiUrl');
  // The button is not a click on the card: the selection stays.
  assert.deepEqual(await page.evaluate(() => [...window.YV.state.selected]), ['R']);

  await page.locator('#set-ddiUrl').fill('https://depo.example/raw');
  await page.locator('#settings-save').click();
  await page.waitForFunction(() => !document.getElementById('settings').open);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Ayarları aç');
  await card.getByRole('button', { name: 'Tekrar dene' }).click();
  await page.waitForFunction(() => window.__yvCalls.some((c) => c.name === 'retry' && c.args[0] === 'N'));
  await page.context().close();
});
