// Speed choice and the commands that run, pause, stop and reset the selected phones.
(function () {
  'use strict';
  const { state, bus, command, fmt } = window.YV;
  const { setText, notice } = window.YV.ui;

  const MIN_KMH = 1;
  const MAX_KMH = 200;
  const input = document.getElementById('speed');
  const presets = document.getElementById('speed-presets');
  const profile = document.getElementById('profile');
  let kmh = 5;

  const inRoute = () => window.YV.selectedReady().some((u) => {
    const m = state.devices.get(u).motion;
    return m && m.mode === 'route';
  });

  function setSpeed(v, fromInput) {
    if (!isFinite(v)) return;
    kmh = Math.min(MAX_KMH, Math.max(MIN_KMH, v));
    if (!fromInput) input.value = String(kmh);
    for (const b of presets.children) b.classList.toggle('on', Number(b.dataset.kmh) === kmh);
    setText(profile, fmt.PROFILE_TEXT[fmt.profileFor(kmh)]);
    bus.emit('speed', kmh);
    // A running route takes the new speed at once.
    if (inRoute()) command('set_speed', kmh);
  }

  presets.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-kmh]');
    if (b) setSpeed(Number(b.dataset.kmh), false);
  });
  input.addEventListener('change', () => {
    const v = Number(input.value);
    if (input.value.trim() === '' || !isFinite(v) || v <= 0) {
      input.value = String(kmh);
      return;
    }
    setSpeed(v, false);
  });

  const start = document.getElementById('rt-start');
  start.addEventListener('click', async () => {
    const editor = window.YV.routeEditor;
    if (editor.points().length < 2) {
      notice('Rota için en az 2 nokta gerekli.', 'error');
      return;
    }
    if (window.YV.selectedReady().length === 0) {
      notice('Önce hazır bir iPhone seçin.', 'error');
      return;
    }
    start.disabled = true;
    try {
      const mode = editor.mode();
      const { path, limits } = await editor.drivePlan();
      const natural = document.getElementById('rt-natural').checked;
      const r = await command('route_start', path, kmh, mode, natural, limits);
      if (r && r.ok) window.YV.mapView.setRoute(r.udids, path, mode);
      else if (r) notice('Rota başlatılamadı: seçili iPhone\'lardan hiçbiri hazır değil.', 'error');
    } finally {
      start.disabled = false;
    }
  });

  document.getElementById('rt-pause').addEventListener('click', () => {
    const d = window.YV.focusDevice();
    const paused = !!(d && d.motion && d.motion.paused);
    command('route_pause', !paused);
  });
  document.getElementById('cmd-stop').addEventListener('click', () => command('stop'));
  document.getElementById('cmd-reset').addEventListener('click', () => command('reset'));

  setSpeed(kmh, false);
  window.YV.speed = { get: () => kmh, set: (v) => setSpeed(v, false) };
})();
