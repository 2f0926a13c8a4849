// Shared fixture of the page tests: a static server over the built page folder,
// Debian's Chromium through playwright-core, and a fake of the window shell's bridge
// that records every call and answers like the application does.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { chromium } from 'playwright-core';

export const PAGE_DIR = path.resolve(process.env.YOLVARA_PAGE_DIR || 'build/ui');
export const ARTEFACTS = path.resolve(process.env.YOLVARA_UI_ARTEFACTS || path.join(os.tmpdir(), 'yolvara-ui-shots'));
const CHROMIUM = process.env.YOLVARA_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.ico': 'image/x-icon', '.map': 'application/json' };

function serve(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A DeviceRecord with the sixteen keys in their order; `over` replaces any of them.
export function record(udid, over = {}) {
  return {
    udid, name: 'iPhone', model: '', ios: '', carrier: null, battery: null, charging: false, freeBytes: null,
    connection: 'USB', status: 'ready', stage: 'Hazır', stageKey: '', errorCode: null, errorMessage: '',
    motion: { mode: 'idle', paused: false, position: null, speed: 0.0, heading: 0 },
    progress: null,
    ...over,
  };
}

// What `settings_get` answers when a test gives nothing else: nothing saved, no override.
export const SETTINGS = {
  values: { ddiUrl: '', photonUrl: '', nominatimUrl: '', osrmUrl: '' },
  defaults: { ddiUrl: '', photonUrl: 'https://photon.komoot.io', nominatimUrl: 'https://nominatim.openstreetmap.org', osrmUrl: 'https://routing.openstreetmap.de' },
  overrides: { ddiUrl: null, photonUrl: null, nominatimUrl: null, osrmUrl: null },
};

// Runs in the page before its scripts. `cfg.devices` mirrors the application's sessions,
// so device calls answer "ok" exactly when one addressed device is ready; `cfg.settings`
// is what the application's settings are, kept in step by `settings_save`.
function installFake(cfg) {
  const devices = new Map(cfg.devices.map((d) => [d.udid, d]));
  const settings = JSON.parse(JSON.stringify(cfg.settings));
  window.__yvCalls = [];
  window.__yvFake = {
    devices,
    answers: cfg.answers || {},
    fail: cfg.fail || {},
    hold: {}, // name -> resolver list, for calls a test wants to keep pending
  };
  const anyReady = (udids) => udids.some((u) => devices.has(u) && devices.get(u).status === 'ready');
  const real = {
    ui_ready: () => ({ version: '1.0.0', platform: cfg.platform, service: cfg.service, devices: [...devices.values()], demo: !!cfg.demo, serviceMessage: cfg.serviceMessage, settingsNotice: cfg.settingsNotice }),
    state: () => ({ version: '1.0.0', platform: cfg.platform, service: cfg.service, devices: [...devices.values()], serviceMessage: cfg.serviceMessage }),
    retry: (udid) => ({ ok: devices.has(udid) }),
    teleport: (udids) => ({ ok: anyReady(udids) }),
    route_start: (udids, points) => (points.length < 2 ? { ok: false, message: 'Rota için en az 2 nokta gerekli.' } : { ok: anyReady(udids) }),
    route_pause: () => ({ ok: true }),
    set_speed: () => ({ ok: true }),
    joystick: () => ({ ok: true }),
    stop: () => ({ ok: true }),
    reset: () => ({ ok: true }),
    suggest: () => [],
    reverse: () => null,
    plan_route: () => null,
    gpx_import: () => ({ ok: false }),
    gpx_export: () => ({ ok: false }),
    settings_get: () => settings,
    settings_save: (values) => {
      Object.assign(settings.values, values);
      return { ok: true };
    },
  };
  window.__yvNative = {
    call(name, argsText) {
      const args = JSON.parse(argsText);
      window.__yvCalls.push({ name, args });
      const fake = window.__yvFake;
      if (fake.fail[name]) return Promise.reject(new Error(fake.fail[name]));
      let result = null;
      if (name in fake.answers) result = fake.answers[name];
      else if (real[name]) result = real[name](...args);
      return Promise.resolve(JSON.stringify(result));
    },
  };
}

export async function launch() {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  if (!fs.existsSync(path.join(PAGE_DIR, 'vendor/leaflet/leaflet.js'))) {
    throw new Error('built page folder without Leaflet: ' + PAGE_DIR + ' (build target yolvara_page after `npm ci`)');
  }
  const server = await serve(PAGE_DIR);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  const base = 'http://127.0.0.1:' + server.address().port + '/';
  return {
    base,
    browser,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

// One dark pixel: what every map tile shows in tests.
const TILE_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGMQUXEBAADMAH2DKRZTAAAAAElFTkSuQmCC', 'base64');

// A fresh page in a fresh context (own local storage) with the fake bridge installed.
// `tiles.fail` (from `cfg.tilesFail`, changeable while the page runs) refuses the tiles.
export async function open(env, cfg = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1320, height: 840 }, locale: 'tr-TR' });
  // No network in tests: tiles answer a pixel, anything else off this machine is refused.
  const tiles = { fail: !!cfg.tilesFail };
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
    route.request().url().includes('tile.openstreetmap.org') && !tiles.fail
      ? route.fulfill({ status: 200, contentType: 'image/png', body: TILE_PNG }) : route.abort());
  const full = { platform: 'windows', service: true, serviceMessage: null, devices: [], demo: false, settings: SETTINGS, settingsNotice: null, ...cfg };
  await context.addInitScript(installFake, full);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(env.base);
  await page.waitForFunction(() => window.__yvCalls && window.__yvCalls.some((c) => c.name === 'ui_ready'));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  return { page, context, errors, tiles };
}

// Delivers an event the way the application does, keeping the fake's sessions in step.
export async function emit(page, type, data) {
  await page.evaluate(({ type, data }) => {
    if (type === 'device') window.__yvFake.devices.set(data.udid, data);
    window.yv && window.yv.onEvent({ type, data });
  }, { type, data });
}

export const calls = (page, name) => page.evaluate((n) => window.__yvCalls.filter((c) => !n || c.name === n), name);

export async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTEFACTS, name + '.png') });
}

// Page coordinates of a map point, and the map point under a page coordinate.
export const mapPointAt = (page, x, y) => page.evaluate(({ x, y }) => {
  const r = document.getElementById('map').getBoundingClientRect();
  const ll = window.YV.map.containerPointToLatLng([x - r.left, y - r.top]);
  return [ll.lat, ll.lng];
}, { x, y });
