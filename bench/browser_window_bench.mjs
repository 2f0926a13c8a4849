// Start-up and memory of the application in its browser window
// (--browser-window), on one simulated phone: time from start to the page
// ready (the page has the application's state), then, after a few quiet
// seconds, the proportional memory (PSS) of the application, of its worker and
// of the browser's processes.
// Usage (from the repository):
//   node bench/browser_window_bench.mjs [runs] [headless|window]
// "window" shows a real window and needs a display: xvfb-run -a node ...
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const runs = Number(process.argv[2] || 5);
const mode = process.argv[3] || 'headless';
const exe = path.resolve(process.env.YOLVARA_EXE || 'build/yolvara');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function children() {
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  return parents;
}
function descendants(root) {
  const parents = children();
  const out = [];
  const walk = (p) => { for (const [c, pp] of parents) if (pp === p) { out.push(c); walk(c); } };
  walk(root);
  return out;
}
function pssKb(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}
const cmdline = (pid) => { try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { return ''; } };

// One start; `work` is kept between starts when given, as a user's profile is.
async function once(keep) {
  const work = keep || fs.mkdtempSync(path.join(os.tmpdir(), 'yolvara-bwb-'));
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  const scenario = path.join(work, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ devices: [{ udid: 'SIM-BENCH', marketing_name: 'iPhone 15 Pro' }] }));
  const args = ['--no-sandbox', '--remote-debugging-port=0', '--disable-background-networking', '--disable-component-update'];
  if (mode === 'headless') args.push('--headless=new');
  const env = { ...process.env, HOME: home, YOLVARA_DEVICE_SIMULATOR: scenario,
    YOLVARA_BROWSER_ARGS: args.join(' ') };
  delete env.XDG_DATA_HOME;
  const start = process.hrtime.bigint();
  const app = spawn(exe, ['--browser-window'], { env, stdio: 'ignore' });
  const portFile = path.join(home, '.local/share/yolvara/webview/EBWebView/DevToolsActivePort');
  fs.rmSync(portFile, { force: true });
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').includes('\n')) await sleep(10);
  const debugMs = Number(process.hrtime.bigint() - start) / 1e6;
  const browser = await chromium.connectOverCDP('http://127.0.0.1:' + fs.readFileSync(portFile, 'utf8').split('\n')[0]);
  let page;
  while (!(page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('/index.html')))) await sleep(10);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { polling: 10 });
  const readyMs = Number(process.hrtime.bigint() - start) / 1e6;
  await sleep(5000);
  const kids = descendants(app.pid);
  const worker = kids.filter((p) => cmdline(p).includes('--worker'));
  const others = kids.filter((p) => !worker.includes(p));
  const figures = {
    readyMs: Math.round(readyMs),
    debugMs: Math.round(debugMs),
    appMb: pssKb(app.pid) / 1024,
    workerMb: worker.reduce((s, p) => s + pssKb(p), 0) / 1024,
    browserMb: others.reduce((s, p) => s + pssKb(p), 0) / 1024,
    browserProcesses: others.length,
  };
  await page.evaluate(() => { window.yvBridge.call('close').catch(() => {}); });
  await new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
  await browser.close().catch(() => {});
  if (!keep) fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  return figures;
}

// The first start makes the browser's profile; the later ones find it, as a
// user's starts after the first do.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'yolvara-bwb-'));
const first = await once(profile);
console.log(`first start (new profile): ready ${first.readyMs} ms`);
const all = [];
for (let i = 0; i < runs; ++i) {
  const f = await once(profile);
  all.push(f);
  console.log(`run ${i + 1}: browser listening ${f.debugMs} ms, ready ${f.readyMs} ms, PSS app ${f.appMb.toFixed(1)} MB, worker ${f.workerMb.toFixed(1)} MB, ` +
    `browser ${f.browserMb.toFixed(1)} MB in ${f.browserProcesses} processes`);
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
console.log(`median (${mode}, ${runs} runs): ready ${median(all.map((f) => f.readyMs))} ms; PSS app ` +
  `${median(all.map((f) => f.appMb)).toFixed(1)} MB, worker ${median(all.map((f) => f.workerMb)).toFixed(1)} MB, ` +
  `browser ${median(all.map((f) => f.browserMb)).toFixed(1)} MB`);
fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
process.exit(0);
