// Live state of the focused phone in the action panel: mode, speed, heading, route progress, wait.
(function () {
  'use strict';
  const { state, bus, fmt } = window.YV;
  const { el, setText, setHidden } = window.YV.ui;

  const box = document.getElementById('live');
  const target = document.getElementById('target');
  const pauseBtn = document.getElementById('rt-pause');

  const cell = (k, cls) => {
    const v = el('span.v');
    const c = el('div.cell' + (cls || ''), null, el('span.k', null, k), v);
    box.append(c);
    return { c, v };
  };
  const mode = cell('Mod');
  const speed = cell('Hız');
  const heading = cell('Yön');
  // Route progress in one wide cell: covered / total, remaining time, the bar, and the wait.
  const progress = cell('Gidilen / Toplam', '.wide');
  const eta = el('span.eta');
  const bar = el('i');
  const wait = el('div.wait');
  progress.c.append(el('span.k.eta-k', null, 'Kalan süre ', eta), el('div.bar', null, bar), wait);

  function render() {
    const d = window.YV.focusDevice();
    const n = state.selected.size;
    setText(target, n === 0 ? 'iPhone seçilmedi' : n === 1 ? (d ? d.name : '') : n + ' iPhone seçili');
    setHidden(box, !d);
    if (!d) return;
    const m = d.motion || {};
    setText(mode.v, (fmt.MODE_TEXT[m.mode] || m.mode || '—') + (m.paused ? ' · duraklatıldı' : ''));
    setText(speed.v, fmt.speed(m.speed));
    setText(heading.v, (m.heading ?? 0) + '°');
    const r = m.mode === 'route' ? m.route : null;
    setHidden(progress.c, !r);
    if (r) {
      setText(progress.v, fmt.distance(r.traveled) + ' / ' + fmt.distance(r.total));
      const share = r.total > 0 ? Math.min(1, r.traveled / r.total) : 0;
      bar.style.transform = 'scaleX(' + share.toFixed(4) + ')';
      setText(eta, fmt.duration(r.eta));
      setHidden(wait, !(r.waiting > 0));
      setText(wait, r.waiting > 0 ? (r.waitReason || 'Bekliyor') + ' · ' + fmt.duration(r.waiting) : '');
    }
    setText(pauseBtn, m.paused ? 'Devam et' : 'Duraklat');
    pauseBtn.disabled = m.mode !== 'route';
  }

  bus.on('device', ({ record }) => {
    if (state.selected.has(record.udid) && window.YV.focusDevice() === record) render();
  });
  bus.on('selection', render);
  render();

  window.YV.live = { render };
})();
