// The map: tiles, one marker per phone with its heading and name, and the focused phone's route.
(function () {
  'use strict';
  const { state, bus, geo } = window.YV;
  const { el } = window.YV.ui;

  // The one place that names the tile source; its attribution is plain text because
  // links must not navigate the application window away from the page.
  const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
  const TILE_ATTRIBUTION = '© OpenStreetMap katkıcıları';
  const START_VIEW = { center: [41.0082, 28.9784], zoom: 13 };

  // Markers glide between reports instead of jumping: a route step comes about once a
  // second, a joystick step four times a second. Far jumps (teleports) are not glided.
  const GLIDE_MS = { route: 1000, joystick: 250, static: 800 };
  const JUMP_M = 3000;
  // The screen follows the markers in frames drawn by script, one frame for every marker
  // at once, rather than by a transition the compositor draws at full rate: without a GPU
  // that alone costs more than a core. A glide draws a few frames a second; stepping draws
  // each marker at its new place in the next frame, at most four frames a second, however
  // many phones report.
  const FRAME_MS = { glide: 125, step: 250 };
  const GLIDE_MAX_MOVING = 8; // more phones moving at once: stepping
  const MOVING_MS = 2000; // a phone that moved this recently counts as moving

  const map = L.map('map', { zoomControl: false, attributionControl: false, worldCopyJump: true })
    .setView(START_VIEW.center, START_VIEW.zoom);
  L.control.zoom({ position: 'topright', zoomInTitle: 'Yakınlaştır', zoomOutTitle: 'Uzaklaştır' }).addTo(map);
  // Clicks on the controls that float over the map must not reach the map below them.
  const scale = L.control.scale({ imperial: false, position: 'bottomleft' }).addTo(map);
  L.DomEvent.disableClickPropagation(scale.getContainer());
  L.control.attribution({ prefix: false }).addAttribution(TILE_ATTRIBUTION).addTo(map);
  // Tiles that cannot be loaded (no connection) are told once, quietly, after a few
  // failures without a success between them; the word goes when a tile loads again.
  const TILE_FAILURES_TOLD = 3;
  const tileNote = el('div.map-note', { role: 'status', hidden: true },
    'Harita görüntüleri yüklenemiyor. İnternet bağlantınızı denetleyin.');
  document.getElementById('mapwrap').append(tileNote);
  function watchTiles(layer) {
    let failures = 0;
    layer.on('tileerror', () => {
      failures += 1;
      if (failures >= TILE_FAILURES_TOLD) tileNote.hidden = false;
    });
    layer.on('tileload', () => {
      failures = 0;
      tileNote.hidden = true;
    });
    return layer;
  }
  watchTiles(L.tileLayer(TILE_URL, { maxZoom: 19, crossOrigin: false })).addTo(map);

  const Legend = L.Control.extend({
    onAdd() {
      const row = (cls, style, text) => el('div', null, el('i' + cls, { style }), text);
      const box = el('div.legend', null,
        row('', 'background:var(--ok)', 'Hazır'),
        row('', 'background:var(--warn)', 'Bağlanıyor'),
        row('', 'background:var(--err)', 'Hata'),
        row('', 'background:var(--grey)', 'Çevrimdışı'),
        row('.line', 'background:var(--accent)', 'Rota'),
        row('.line', 'background:#7f8bab', 'Gidilen'));
      L.DomEvent.disableClickPropagation(box);
      return box;
    },
  });
  new Legend({ position: 'topleft' }).addTo(map);

  // The second click of a double click (which zooms) is not a second point; a click on a
  // copy of the world beside the first names the same place with a longitude in range.
  map.on('click', (e) => {
    if (e.originalEvent && e.originalEvent.detail > 1) return;
    const lng = e.latlng.lng < -180 || e.latlng.lng > 180 ? e.latlng.wrap().lng : e.latlng.lng;
    bus.emit('mapclick', [e.latlng.lat, lng]);
  });

  // ---- device markers --------------------------------------------------------------
  const markers = new Map(); // udid -> {marker, root, cone, label, heading, movedAt}
  // How the screen follows markers; `software` may be set by whoever knows better.
  const renderer = rendererName();
  const motionStyle = { renderer, software: softwareRendering(renderer), glideMaxMoving: GLIDE_MAX_MOVING };
  const glides = new Map(); // marker entry -> {from: L.Point, t0, ms}: the screen catching up
  let frameTimer = null;
  let lastFrame = -Infinity;
  let zooming = false;
  let centred = false;
  // Leaflet's zoom animation places markers itself; glides in progress end where they are.
  map.on('zoomstart', () => {
    zooming = true;
    glides.clear();
  });
  map.on('zoomend', () => { zooming = false; });

  // What draws the page, as the engine names it ('' when it cannot say).
  function rendererName() {
    try {
      const gl = document.createElement('canvas').getContext('webgl');
      if (!gl) return '';
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
      const lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext();
      return name;
    } catch (e) {
      return '';
    }
  }
  // Without a GPU (as the shell or the engine says) markers step without gliding.
  function softwareRendering(name) {
    if (window.yvBridge && window.yvBridge.softwareRendering) return true;
    return name === '' || /llvmpipe|softpipe|swiftshader|software|swrast/i.test(name);
  }

  function stepping(now) {
    if (motionStyle.software) return true;
    let moving = 0;
    for (const m of markers.values()) if (now - m.movedAt < MOVING_MS) moving++;
    return moving > motionStyle.glideMaxMoving;
  }

  // Frames wait for the page to be drawn at all: none comes while the window is hidden or
  // minimised, and the first one after shows every marker where it is.
  function requestFrame(now) {
    if (frameTimer !== null) return;
    const every = stepping(now) ? FRAME_MS.step : FRAME_MS.glide;
    frameTimer = setTimeout(() => requestAnimationFrame(drawFrame), Math.max(0, lastFrame + every - now));
  }

  function drawFrame() {
    frameTimer = null;
    const now = performance.now();
    lastFrame = now;
    for (const [m, g] of glides) {
      const icon = m.marker.getElement();
      if (!icon || !map.hasLayer(m.marker)) {
        glides.delete(m);
        continue;
      }
      const to = map.latLngToLayerPoint(m.marker.getLatLng()).round();
      const f = g.ms > 0 ? Math.min(1, (now - g.t0) / g.ms) : 1;
      m.marker._yvDraw(f >= 1 ? to : g.from.add(to.subtract(g.from).multiplyBy(f)).round());
      if (f >= 1) glides.delete(m);
    }
    if (glides.size) requestFrame(now);
  }

  // A marker whose icon is drawn by the frames: moving it changes where it is at once
  // but leaves the screen alone until the next frame draws it.
  const FramedMarker = L.Marker.extend({
    _setPos(pos) {
      if (this._yvFramed) return;
      L.Marker.prototype._setPos.call(this, pos);
    },
    _yvDraw(pos) {
      L.Marker.prototype._setPos.call(this, pos);
    },
  });

  function makeMarker(record, pos) {
    const cone = el('div.cone');
    const label = el('div.label');
    const root = el('div.yv-mk', null, cone, el('div.dot'), label);
    const icon = L.divIcon({ html: root, className: '', iconSize: [0, 0] });
    const marker = new FramedMarker(pos, { icon, keyboard: false, zIndexOffset: 1000 }).addTo(map);
    marker.on('click', (e) => {
      L.DomEvent.stopPropagation(e);
      window.YV.select([record.udid], e.originalEvent.ctrlKey || e.originalEvent.metaKey || e.originalEvent.shiftKey);
    });
    return { marker, root, cone, label, heading: null, movedAt: -Infinity };
  }

  // The marker's place is the new one at once; the screen catches up in the next frames.
  function moveTo(m, pos, mode) {
    const cur = m.marker.getLatLng();
    if (cur.lat === pos[0] && cur.lng === pos[1]) return;
    const now = performance.now();
    m.movedAt = now;
    const far = geo.distanceM([cur.lat, cur.lng], pos) > JUMP_M ||
      Math.abs(pos[1] - cur.lng) > 180;
    const icon = m.marker.getElement();
    const shown = icon && L.DomUtil.getPosition(icon);
    if (!shown || zooming || far) {
      glides.delete(m);
      m.marker.setLatLng(pos); // drawn where it now is with the next paint
      return;
    }
    m.marker._yvFramed = true;
    m.marker.setLatLng(pos);
    m.marker._yvFramed = false;
    glides.set(m, { from: shown, t0: now, ms: stepping(now) ? 0 : GLIDE_MS[mode] || 0 });
    requestFrame(now);
  }

  // Whether the screen is still catching up with a phone's marker.
  function gliding(udid) {
    const m = markers.get(udid);
    return !!m && glides.has(m) && glides.get(m).ms > 0;
  }

  function updateDevice(record) {
    const motion = record.motion || {};
    const pos = Array.isArray(motion.position) ? [motion.position[0], motion.position[1]] : null;
    let m = markers.get(record.udid);
    if (!pos) {
      if (m) {
        m.marker.remove();
        markers.delete(record.udid);
        glides.delete(m);
      }
      return;
    }
    if (!m) {
      m = makeMarker(record, pos);
      markers.set(record.udid, m);
      // The first phone on the map brings the view to it, once per page life.
      if (!centred) {
        centred = true;
        map.setView(pos, Math.max(map.getZoom(), 15), { animate: false });
        // Keep it clear of the action panel that floats over the right of the map.
        const panel = document.getElementById('actions');
        if (panel) map.panBy([Math.round((panel.offsetWidth + 12) / 2), 0], { animate: false });
      }
    } else {
      moveTo(m, pos, motion.mode);
    }
    if (m.label.textContent !== record.name) m.label.textContent = record.name;
    if (m.root.dataset.status !== record.status) m.root.dataset.status = record.status;
    const heading = Number(motion.heading) || 0;
    if (m.heading !== heading) {
      m.heading = heading;
      m.cone.style.transform = 'rotate(' + heading + 'deg)';
    }
    const sel = state.selected.has(record.udid);
    if (m.root.classList.contains('sel') !== sel) markSelected(m, sel);
    if (record.udid === routeOwner) drawCovered(record);
  }

  // ---- the focused phone's route -----------------------------------------------------
  const routes = new Map(); // udid -> {cycle, cum}, the routes this page started
  const routeFull = L.polyline([], { color: '#3d8bfd', weight: 5, opacity: 0.9, interactive: false }).addTo(map);
  const routeDone = L.polyline([], { color: '#7f8bab', weight: 5, opacity: 0.95, interactive: false }).addTo(map);
  let routeOwner = null;

  function setRoute(udids, path, mode) {
    const cycle = geo.cycleFor(path, mode);
    const entry = { cycle, cum: geo.cumulative(cycle) };
    for (const u of udids) routes.set(u, entry);
    refreshRoute();
  }

  function drawCovered(record) {
    const r = routes.get(record.udid);
    const motion = record.motion || {};
    if (!r || motion.mode !== 'route' || !motion.route) {
      routeFull.setLatLngs([]);
      routeDone.setLatLngs([]);
      return;
    }
    if (routeFull.getLatLngs().length !== r.cycle.length) routeFull.setLatLngs(r.cycle);
    routeDone.setLatLngs(geo.prefix(r.cycle, r.cum, Number(motion.route.traveled) || 0));
  }

  function refreshRoute() {
    const focus = window.YV.focusDevice();
    routeOwner = focus ? focus.udid : null;
    routeFull.setLatLngs([]);
    routeDone.setLatLngs([]);
    if (focus) drawCovered(focus);
  }

  bus.on('device', ({ record }) => updateDevice(record));
  // Selected phones are drawn above the others, so their names stay readable.
  function markSelected(m, sel) {
    m.root.classList.toggle('sel', sel);
    m.marker.setZIndexOffset(sel ? 2000 : 1000); // which also draws it where it is
    glides.delete(m);
  }

  bus.on('selection', () => {
    for (const [udid, m] of markers) markSelected(m, state.selected.has(udid));
    refreshRoute();
  });

  window.YV.map = map;
  window.YV.mapView = { TILE_URL, setRoute, markers, refreshRoute, gliding, motionStyle, watchTiles };
})();
