// The application in its browser window (--browser-window), end to end on the
// simulated phone: Debian's Chromium shows the page that the application serves,
// the page calls the real bridge over HTTP and receives its events on the
// channel. Chromium runs headless with its debugging port open, and the test
// drives the very window the application opened.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const EXE = path.resolve(process.env.YOLVARA_EXE || 'build/yolvara');
const ARTEFACTS = path.resolve(process.env.YOLVARA_UI_ARTEFACTS || path.join(os.tmpdir(), 'yolvara-ui-shots'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// Starts the application on one simulated phone and connects to its window.
async function startApp(name) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'yolvara-bw-'));
  const home = path.join(work, 'home');
  fs.mkdirSync(home);
  const scenario = path.join(work, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ devices: [{ udid: 'SIM-BW', marketing_name: 'iPhone 15 Pro', values: { DeviceName: 'Test iPhone' } }] }));
  const env = {
    ...process.env,
    HOME: home,
    YOLVARA_DEVICE_SIMULATOR: scenario,
    YOLVARA_BROWSER: process.env.YOLVARA_CHROMIUM || '/usr/bin/chromium',
    YOLVARA_BROWSER_ARGS: '--headless=new --no-sandbox --disable-gpu --remote-debugging-port=0 ' +
      '--disable-background-networking --disable-component-update --disable-sync --disable-quic',
  };
  delete env.APPDATA;
  delete env.XDG_DATA_HOME;
  for (const variable of ['YOLVARA_DDI_URL', 'YOLVARA_PHOTON_URL', 'YOLVARA_NOMINATIM_URL', 'YOLVARA_OSRM_URL']) {
    delete env[variable];
  }
  const app = spawn(EXE, ['--browser-window'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  const portFile = path.join(home, '.local', 'share', 'yolvara', 'webview', 'EBWebView', 'DevToolsActivePort');
  const port = await until('the browser\'s debugging port', () =>
    fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').split('\n')[0]);
  const browser = await chromium.connectOverCDP('http://127.0.0.1:' + port);
  const page = await until('the application page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/.test(p.url())));
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // No network in tests: tiles answer empty, anything else off this machine is refused.
  await page.context().route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
    route.request().url().includes('tile.openstreetmap.org') ? route.fulfill({ status: 204, body: '' }) : route.abort());
  await page.setViewportSize({ width: 1320, height: 840 });
  const log = scenario + '.SIM-BW.log';
  const ops = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  return {
    app, exited, browser, page, errors, ops, home,
    async shot(step) {
      fs.mkdirSync(ARTEFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTEFACTS, `browser-window-${name}-${step}.png`) }).catch(() => {});
    },
    // The processes still running with this run's folder on their command line
    // (the browser and its helpers).
    leftovers() {
      try {
        return execFileSync('pgrep', ['-af', work], { encoding: 'utf8' }).trim().split('\n').filter((l) => !l.includes('pgrep'));
      } catch (e) {
        return [];
      }
    },
    cleanup() {
      if (app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
      // The browser's helper processes may still be writing its profile for a moment.
      fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    },
  };
}

async function teleportByClick(run) {
  const { page } = run;
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  const card = page.locator('.card[data-udid="SIM-BW"]');
  await card.waitFor();
  await page.locator('.card[data-udid="SIM-BW"] [data-status="ready"]').waitFor({ timeout: 30000 });
  // The map's first view is Istanbul; the offer's button teleports the selected phone.
  for (let attempt = 0; attempt < 10 && !run.ops().some((o) => o.op === 'set'); ++attempt) {
    await page.mouse.click(700, 330);
    await page.click('.pop button[data-act=teleport]', { timeout: 5000 }).catch(() => {});
    await until('a set', () => run.ops().some((o) => o.op === 'set'), 3000).catch(() => {});
  }
  const set = run.ops().find((o) => o.op === 'set');
  assert.ok(set, 'the phone was never set: ' + JSON.stringify(run.ops()));
  assert.ok(set.lat > 40.5 && set.lat < 41.5 && set.lon > 28.5 && set.lon < 29.5, JSON.stringify(set));
  await run.shot('teleported');
}

test('the page in the browser window drives the phone through the real bridge, and closing it ends the application', async () => {
  const run = await startApp('close');
  try {
    await teleportByClick(run);
    // The browser's frame has the window buttons: the page shows none of its own.
    assert.equal(await run.page.locator('#winbtns').isHidden(), true);
    // The device's live events arrived on the channel: the card shows the phone's name.
    assert.match(await run.page.locator('.card[data-udid="SIM-BW"]').innerText(), /Test iPhone/);
    // A reload is not a close: the page comes back, the application stays.
    await run.page.reload();
    await run.page.waitForFunction(() => document.body.dataset.ready === 'true');
    assert.equal(run.app.exitCode, null);
    // The window closes (the browser itself keeps running headless): past the
    // short grace the application shuts down, clearing the phone.
    await run.page.close();
    const { code, signal } = await run.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(run.ops().at(-1).op, 'clear', JSON.stringify(run.ops()));
    assert.deepEqual(run.errors, []);
    await until('the browser to end', () => run.leftovers().length === 0, 15000).catch(() => {
      assert.fail('left running: ' + run.leftovers().join('\n'));
    });
  } finally {
    run.cleanup();
  }
});

test('the page\'s own close call shuts the application down', async () => {
  const run = await startApp('page-close');
  try {
    await run.page.waitForFunction(() => document.body.dataset.ready === 'true');
    await run.page.locator('.card[data-udid="SIM-BW"] [data-status="ready"]').waitFor({ timeout: 30000 });
    await run.page.evaluate(() => { window.yvBridge.call('close').catch(() => {}); });
    const { code } = await run.exited;
    assert.equal(code, 0);
    assert.ok(run.ops().some((o) => o.op === 'clear'), JSON.stringify(run.ops()));
    await until('the browser to end', () => run.leftovers().length === 0, 15000).catch(() => {
      assert.fail('left running: ' + run.leftovers().join('\n'));
    });
  } finally {
    run.cleanup();
  }
});

// Every file named `name` under `folder`, wherever the data folder lies.
function findFiles(folder, name) {
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && e.name === name)
    .map((e) => path.join(e.parentPath || e.path, e.name));
}

test('an address saved in the settings panel reaches the settings file through the real bridge', async () => {
  const run = await startApp('settings');
  try {
    const { page } = run;
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await page.locator('#settings-open').click();
    await page.waitForFunction(() => document.getElementById('settings').open);
    assert.equal(await page.locator('#set-photonUrl').getAttribute('placeholder'), 'https://photon.komoot.io');
    await page.locator('#set-ddiUrl').fill('https://depo.example/raw/');
    await page.locator('#settings-save').click();
    await page.waitForFunction(() => !document.getElementById('settings').open);
    const files = findFiles(run.home, 'settings.json');
    assert.equal(files.length, 1, JSON.stringify(files));
    assert.deepEqual(JSON.parse(fs.readFileSync(files[0], 'utf8')), { ddiUrl: 'https://depo.example/raw' });
    await run.shot('settings-saved');
    await page.evaluate(() => { window.yvBridge.call('close').catch(() => {}); });
    assert.equal((await run.exited).code, 0);
    assert.deepEqual(run.errors, []);
    await until('the browser to end', () => run.leftovers().length === 0, 15000).catch(() => {
      assert.fail('left running: ' + run.leftovers().join('\n'));
    });
  } finally {
    run.cleanup();
  }
});
