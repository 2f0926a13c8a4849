// On-screen stick and arrow keys / WASD: `joystick` at a steady rate while held, once on release.
(function () {
  'use strict';
  const { commandTo } = window.YV;
  const { notice } = window.YV.ui;

  const SEND_MS = 250; // the motion engine steps the joystick four times a second
  const DEAD_ZONE = 0.2; // share of the stick's radius that counts as centred
  const stick = document.getElementById('stick');
  const knob = stick.querySelector('.knob');

  let heading = 0;
  let held = false;
  let timer = 0;

  // The application runs page calls concurrently, so a call still on its way could land
  // after the release and leave the phone moving: one call at a time, with only the
  // newest state waiting behind it.
  let inflight = false;
  let queued = null;
  function post(step) {
    if (inflight) {
      queued = step;
      return;
    }
    inflight = true;
    Promise.resolve(deliver(step)).finally(() => {
      inflight = false;
      const next = queued;
      queued = null;
      if (next) post(next);
    });
  }
  async function deliver({ moving, stopped, heading: h, speed }) {
    if (stopped.length) await commandTo(stopped, 'joystick', h, false, speed);
    if (moving.length) await commandTo(moving, 'joystick', h, true, speed);
  }

  // The phones the stick drives: those selected and ready at each send while it is held.
  // A phone that leaves the selection meanwhile is released at once, and the release of
  // the stick reaches every phone it drove, so none is left moving.
  let driven = [];
  function send(active) {
    const moving = active ? window.YV.selectedReady() : [];
    const stopped = driven.filter((u) => !moving.includes(u));
    driven = moving;
    post({ moving, stopped, heading, speed: window.YV.speed.get() });
  }

  let refused = false; // told once per gesture that no phone is ready, not at every move
  function press() {
    if (held) return;
    if (window.YV.selectedReady().length === 0) {
      if (!refused) notice('Önce hazır bir iPhone seçin.', 'error');
      refused = true;
      return;
    }
    held = true;
    send(true);
    timer = setInterval(() => send(true), SEND_MS);
  }
  function release() {
    refused = false;
    if (!held) return;
    held = false;
    clearInterval(timer);
    send(false);
  }

  // ---- the stick ---------------------------------------------------------------------
  let pointer = null;
  function fromPointer(e) {
    const r = stick.getBoundingClientRect();
    const rad = r.width / 2;
    let dx = e.clientX - (r.left + rad);
    let dy = e.clientY - (r.top + rad);
    const len = Math.hypot(dx, dy);
    const max = rad - 22;
    if (len > max) {
      dx = (dx / len) * max;
      dy = (dy / len) * max;
    }
    knob.style.transform = 'translate(' + dx + 'px,' + dy + 'px)';
    if (len < rad * DEAD_ZONE) return false;
    // Screen up is north; headings turn clockwise.
    heading = ((Math.atan2(dx, -dy) * 180) / Math.PI + 360) % 360;
    return true;
  }
  stick.addEventListener('pointerdown', (e) => {
    pointer = e.pointerId;
    stick.setPointerCapture(e.pointerId);
    stick.classList.add('held');
    if (fromPointer(e)) press();
  });
  stick.addEventListener('pointermove', (e) => {
    if (e.pointerId !== pointer) return;
    if (fromPointer(e)) press();
  });
  const up = (e) => {
    if (e.pointerId !== pointer) return;
    pointer = null;
    stick.classList.remove('held');
    knob.style.transform = '';
    release();
  };
  stick.addEventListener('pointerup', up);
  stick.addEventListener('pointercancel', up);

  // ---- keys --------------------------------------------------------------------------
  const KEYS = {
    ArrowUp: [0, 1], KeyW: [0, 1],
    ArrowDown: [0, -1], KeyS: [0, -1],
    ArrowLeft: [-1, 0], KeyA: [-1, 0],
    ArrowRight: [1, 0], KeyD: [1, 0],
  };
  const down = new Set();
  // Keys typed in a field, or inside an open dialog, are not the joystick's.
  const typing = (t) => t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable ||
    !!(t.closest && t.closest('dialog[open]')));

  function fromKeys() {
    let x = 0;
    let y = 0;
    for (const k of down) {
      x += KEYS[k][0];
      y += KEYS[k][1];
    }
    if (x === 0 && y === 0) return false;
    heading = ((Math.atan2(x, y) * 180) / Math.PI + 360) % 360;
    return true;
  }

  window.addEventListener('keydown', (e) => {
    if (!KEYS[e.code] || typing(e.target) || window.YV.tab() !== 'joystick') return;
    e.preventDefault();
    e.stopPropagation();
    down.add(e.code);
    if (fromKeys()) press();
  }, true);
  window.addEventListener('keyup', (e) => {
    if (!down.delete(e.code)) return;
    e.preventDefault();
    if (fromKeys()) return;
    release();
  }, true);
  window.addEventListener('blur', () => {
    down.clear();
    release();
  });
})();
