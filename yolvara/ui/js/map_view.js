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
  // second, a joystick step four times a second. Far jumps (teleports) are not animated,
  // nor is a step across the antimeridian: on the map the two sides lie a world apart,
  // and a glide between them would sweep the marker round the globe.
  const GLIDE_MS = { route: 1000, joystick: 250, static: 800 };
  const JUMP_M = 3000;

  const map = L.map('map', { zoomControl: false, attributionControl: false, worldCopyJump: true })
    .setView(START_VIEW.center, START_VIEW.zoom);
  L.control.zoom({ position: 'topright', zoomInTitle: 'Yakınlaştır', zoomOutTitle: 'Uzaklaştır' }).addTo(map);
  // Clicks on the controls that float over the map must not reach the map below them.
  const scale = L.control.scale({ imperial: false, position: 'bottomleft' }).addTo(map);
  L.DomEvent.disableClickPropagation(scale.getContainer());
  L.control.attribution({ prefix: false }).addAttribution(TILE_ATTRIBUTION).addTo(map);
  L.tileLayer(TILE_URL, { maxZoom: 19, crossOrigin: false }).addTo(map);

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
  // Gliding is a CSS transition on the marker's own transform, so the compositor animates
  // it and no script runs per frame. Leaflet's zoom animation moves markers too; while it
  // runs, markers carry no transition of their own.
  const markers = new Map(); // udid -> {marker, root, cone, label, heading}
  let zooming = false;
  let centred = false;
  map.on('zoomstart', () => {
    zooming = true;
    for (const m of markers.values()) glide(m, 0);
  });
  map.on('zoomend', () => { zooming = false; });

  function glide(m, ms) {
    const icon = m.marker.getElement();
    const t = ms ? 'transform ' + ms + 'ms linear' : '';
    if (icon && icon.style.transition !== t) icon.style.transition = t;
  }

  function makeMarker(record, pos) {
    const cone = el('div.cone');
    const label = el('div.label');
    const root = el('div.yv-mk', null, cone, el('div.dot'), label);
    const icon = L.divIcon({ html: root, className: '', iconSize: [0, 0] });
    const marker = L.marker(pos, { icon, keyboard: false, zIndexOffset: 1000 }).addTo(map);
    marker.on('click', (e) => {
      L.DomEvent.stopPropagation(e);
      window.YV.select([record.udid], e.originalEvent.ctrlKey || e.originalEvent.metaKey || e.originalEvent.shiftKey);
    });
    return { marker, root, cone, label, heading: null };
  }

  function moveTo(m, pos, mode) {
    const cur = m.marker.getLatLng();
    if (cur.lat === pos[0] && cur.lng === pos[1]) return;
    const far = geo.distanceM([cur.lat, cur.lng], pos) > JUMP_M ||
      Math.abs(pos[1] - cur.lng) > 180;
    glide(m, zooming || far ? 0 : GLIDE_MS[mode] || 0);
    m.marker.setLatLng(pos);
  }

  function updateDevice(record) {
    const motion = record.motion || {};
    const pos = Array.isArray(motion.position) ? [motion.position[0], motion.position[1]] : null;
    let m = markers.get(record.udid);
    if (!pos) {
      if (m) {
        m.marker.remove();
        markers.delete(record.udid);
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
    m.marker.setZIndexOffset(sel ? 2000 : 1000);
  }

  bus.on('selection', () => {
    for (const [udid, m] of markers) markSelected(m, state.selected.has(udid));
    refreshRoute();
  });

  window.YV.map = map;
  window.YV.mapView = { TILE_URL, setRoute, markers, refreshRoute };
})();
