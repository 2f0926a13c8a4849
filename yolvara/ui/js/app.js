// Start-up: window controls, tabs, the event receiver, then `ui_ready` and its state.
(function () {
  'use strict';
  const { state, bus, api, setDevice } = window.YV;
  const { notice } = window.YV.ui;

  const READY_RETRY_MS = 3000;

  // ---- tabs --------------------------------------------------------------------------
  // The action panel folds down to its tab row to show more of the map; a tab opens it again.
  const actions = document.getElementById('actions');
  const fold = document.getElementById('actions-fold');
  function setFolded(folded) {
    actions.classList.toggle('folded', folded);
    fold.setAttribute('aria-expanded', String(!folded));
    fold.title = folded ? 'Paneli aç' : 'Paneli küçült';
  }
  fold.addEventListener('click', () => setFolded(!actions.classList.contains('folded')));
  let current = 'teleport';
  const tabs = document.querySelectorAll('.tabs button[data-tab]');
  function tab(name) {
    if (name === undefined) return current;
    current = name;
    setFolded(false);
    tabs.forEach((b) => {
      b.classList.toggle('on', b.dataset.tab === name);
      b.setAttribute('aria-selected', String(b.dataset.tab === name));
    });
    document.querySelectorAll('.tab-body').forEach((b) => { b.hidden = b.dataset.body !== name; });
    document.querySelectorAll('[data-for=route]').forEach((b) => { b.hidden = name !== 'route'; });
    document.getElementById('map').style.cursor = name === 'route' ? 'crosshair' : '';
    return current;
  }
  tabs.forEach((b) => b.addEventListener('click', () => tab(b.dataset.tab)));
  window.YV.tab = tab;
  tab('teleport');

  // ---- window ------------------------------------------------------------------------
  function applyPlatform(platform) {
    state.platform = platform === 'mac' || platform === 'linux' ? platform : 'windows';
    document.body.classList.toggle('mac', state.platform === 'mac');
    document.body.classList.toggle('linux', state.platform === 'linux');
    // On mac the system draws its own three buttons at the top left; a browser
    // window has them in its own frame; the Windows and Linux windows are frameless.
    const framed = !!(window.yvBridge && window.yvBridge.nativeFrame);
    document.getElementById('winbtns').hidden = state.platform === 'mac' || framed;
  }
  document.getElementById('win-min').addEventListener('click', () => api('minimize'));
  document.getElementById('win-max').addEventListener('click', () => api('toggle_maximize'));
  document.getElementById('win-close').addEventListener('click', () => api('close'));

  // Links must never navigate the application window away from the page.
  document.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href]');
    if (a && !a.getAttribute('href').startsWith('#')) {
      e.preventDefault();
      if (a.href.startsWith('https://')) api('open_url', a.href);
    }
  }, true);

  // Nothing animates while the window is hidden or minimised.
  const onVisibility = () => document.documentElement.classList.toggle('page-hidden', document.hidden);
  document.addEventListener('visibilitychange', onVisibility);
  onVisibility();

  // ---- events ------------------------------------------------------------------------
  // Events can overtake the answer to `ui_ready`; what an event said is newer than the answer.
  let readyAnswered = false;
  const overtaken = new Set();
  let serviceOvertaken = false;

  function onDevice(record) {
    if (!record || typeof record.udid !== 'string') return;
    if (!readyAnswered) overtaken.add(record.udid);
    const isNew = !state.devices.has(record.udid);
    setDevice(record);
    // A phone that appears while nothing is chosen becomes the chosen one.
    if (isNew && state.selected.size === 0) window.YV.select([record.udid], false);
  }
  function onService(data) {
    if (!readyAnswered) serviceOvertaken = true;
    state.service = data && typeof data.ok === 'boolean' ? data.ok : null;
    state.serviceMessage = data && typeof data.message === 'string' ? data.message : '';
    bus.emit('service');
  }

  window.yv = window.yv || {};
  window.yv.onEvent = function (ev) {
    try {
      if (!ev || typeof ev !== 'object') return;
      if (ev.type === 'device') onDevice(ev.data);
      else if (ev.type === 'service') onService(ev.data);
    } catch (e) {
      // One bad event must not stop the next ones from arriving.
      console.error(e);
    }
  };

  function applyState(s) {
    applyPlatform(s.platform);
    if (!serviceOvertaken) {
      state.service = typeof s.service === 'boolean' ? s.service : null;
      state.serviceMessage = typeof s.serviceMessage === 'string' ? s.serviceMessage : '';
    }
    bus.emit('service');
    readyAnswered = true;
    for (const d of Array.isArray(s.devices) ? s.devices : []) {
      if (d && typeof d.udid === 'string' && !overtaken.has(d.udid)) onDevice(d);
    }
    if (s.demo === true && !state.local) {
      state.demo = true;
      state.local = window.YV.demo.create((record) => onDevice(record));
      notice('Tanıtım modu: telefonsuz deneme için bir tanıtım iPhone\'u eklendi.');
    }
    if (typeof s.settingsNotice === 'string' && s.settingsNotice) window.YV.settings.showNotice(s.settingsNotice);
    document.body.dataset.ready = 'true';
  }

  async function ready() {
    const s = await api('ui_ready');
    if (s && typeof s === 'object') applyState(s);
    else setTimeout(ready, READY_RETRY_MS);
  }
  applyPlatform('windows');
  ready();
})();
