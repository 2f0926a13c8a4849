// Route points: added by map clicks in the route tab, dragged to move, removed; road preview; GPX.
(function () {
  'use strict';
  const { bus, api, lookup, fmt } = window.YV;
  const { el, setText, notice } = window.YV.ui;

  const PLAN_DEBOUNCE_MS = 400;
  const DEFAULT_NAME = 'Yeni rota';
  const listBox = document.getElementById('route-points');
  const nameBox = document.getElementById('route-name');
  const roads = document.getElementById('rt-roads');
  const modeSeg = document.getElementById('rt-mode');

  let points = []; // [lat, lon] pairs in route order
  let name = DEFAULT_NAME;
  let mode = 'once';
  let plan = null; // {key, path, speeds} of the last road plan for the current points
  let planTimer = 0;
  const markers = [];
  const draft = L.polyline([], { color: '#3d8bfd', weight: 3, opacity: 0.8, dashArray: '6 6', interactive: false });
  const road = L.polyline([], { color: '#8fb8ff', weight: 4, opacity: 0.85, interactive: false });

  const speedKmh = () => window.YV.speed.get();
  const planKey = () => JSON.stringify([points, fmt.profileFor(speedKmh())]);

  function pointIcon(i) {
    return L.divIcon({ className: '', html: '<div class="yv-pt">' + (i + 1) + '</div>', iconSize: [0, 0] });
  }

  // Long routes (a GPX track has thousands of points) are drawn as a line with their two
  // ends; one draggable marker per point would make the map slow.
  const MAX_EDIT_POINTS = 100;
  const ends = L.layerGroup();

  function redraw() {
    const map = window.YV.map;
    const editable = points.length <= MAX_EDIT_POINTS;
    const shown = editable ? points : [];
    while (markers.length > shown.length) markers.pop().remove();
    shown.forEach((p, i) => {
      let m = markers[i];
      if (!m) {
        m = L.marker(p, { draggable: true, icon: pointIcon(i), zIndexOffset: 500 }).addTo(map);
        m.on('dragend', () => {
          const ll = m.getLatLng();
          points[markers.indexOf(m)] = [ll.lat, ll.lng];
          changed();
        });
        m.on('contextmenu', (e) => {
          L.DomEvent.stopPropagation(e);
          remove(markers.indexOf(m));
        });
        m.on('click', (e) => L.DomEvent.stopPropagation(e));
        markers.push(m);
      } else {
        m.setLatLng(p);
        m.setIcon(pointIcon(i));
      }
    });
    ends.clearLayers().addTo(map);
    if (!editable) {
      ends.addLayer(L.marker(points[0], { icon: pointIcon(0), interactive: false }));
      ends.addLayer(L.marker(points[points.length - 1], { icon: pointIcon(points.length - 1), interactive: false }));
    }
    draft.setLatLngs(points).addTo(map);
    const usePlan = roads.checked && plan && plan.key === planKey();
    road.setLatLngs(usePlan ? plan.path : []).addTo(map);
    draft.setStyle({ opacity: usePlan ? 0.35 : 0.8 });
    if (editable) {
      listBox.replaceChildren(...points.map((p, i) => el('li', null,
        el('span.n', null, String(i + 1)),
        el('span.c', null, fmt.coord(p[0], p[1])),
        el('button.icon-btn', { type: 'button', title: 'Noktayı sil', 'aria-label': 'Noktayı sil', onclick: () => remove(i) }, '✕'))));
    } else {
      listBox.replaceChildren(el('li', null, el('span.c', null,
        points.length + ' nokta. Bu kadar uzun bir rota haritada nokta nokta düzenlenmez; yeni nokta eklenebilir.')));
    }
    setText(nameBox, name);
    document.getElementById('route-hint').hidden = points.length >= 2;
  }

  function changed() {
    redraw();
    schedulePlan();
  }

  function addPoint(pos, showTab) {
    points.push([pos[0], pos[1]]);
    if (showTab) window.YV.tab('route');
    changed();
  }
  function remove(i) {
    if (i < 0 || i >= points.length) return;
    points.splice(i, 1);
    changed();
  }
  function setPoints(list, newName) {
    points = list.map((p) => [Number(p[0]), Number(p[1])]);
    name = newName || DEFAULT_NAME;
    plan = null;
    changed();
    if (points.length) {
      // Keep the route clear of the action panel floating at the right.
      const panel = document.getElementById('actions');
      window.YV.map.fitBounds(L.latLngBounds(points), {
        paddingTopLeft: [60, 60], paddingBottomRight: [(panel ? panel.offsetWidth : 0) + 40, 60], maxZoom: 17, animate: false,
      });
    }
  }

  // Road plan for the current points and the profile the speed implies; reused when fresh.
  // Undefined when the call failed (its notice has said why), null when there is no road.
  async function roadPlan() {
    const key = planKey();
    if (plan && plan.key === key) return plan;
    const r = await lookup('plan_route', points, fmt.profileFor(speedKmh()));
    if (key !== planKey()) return null; // the points changed while the plan was on its way
    plan = r && Array.isArray(r.path) && r.path.length >= 2
      ? { key, path: r.path, speeds: Array.isArray(r.speeds) ? r.speeds : null } : null;
    redraw();
    return r === undefined ? undefined : plan;
  }

  function schedulePlan() {
    clearTimeout(planTimer);
    if (!roads.checked || points.length < 2) return;
    planTimer = setTimeout(roadPlan, PLAN_DEBOUNCE_MS);
  }

  // What a start drives: the road path with its speeds, or the points themselves.
  async function drivePlan() {
    if (!roads.checked) return { path: points.slice(), limits: null };
    clearTimeout(planTimer);
    const p = await roadPlan();
    if (!p) {
      notice(p === undefined ? 'Noktalar arasında düz gidilecek.' : 'Yol rotası bulunamadı; noktalar arasında düz gidilecek.', 'error');
      return { path: points.slice(), limits: null };
    }
    return { path: p.path, limits: p.speeds };
  }

  bus.on('mapclick', (pos) => {
    if (window.YV.tab() === 'route') addPoint(pos, false);
  });
  bus.on('speed', () => {
    if (roads.checked) changed();
  });
  roads.addEventListener('change', changed);
  modeSeg.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-mode]');
    if (!b) return;
    mode = b.dataset.mode;
    for (const x of modeSeg.children) x.classList.toggle('on', x === b);
  });
  document.getElementById('route-clear').addEventListener('click', () => setPoints([], DEFAULT_NAME));

  document.getElementById('gpx-import').addEventListener('click', async () => {
    const r = await api('gpx_import');
    if (!r) return;
    if (r.ok) {
      setPoints(r.points, r.name);
      window.YV.tab('route');
      notice('GPX içe aktarıldı: ' + r.name + ' (' + r.points.length + ' nokta)', 'ok');
    } else if (r.message) {
      notice(r.message, 'error');
    }
  });
  document.getElementById('gpx-export').addEventListener('click', async () => {
    if (points.length < 2) {
      notice('Dışa aktarmak için en az 2 noktalı bir rota gerekli.', 'error');
      return;
    }
    const usePlan = roads.checked && plan && plan.key === planKey();
    const exportName = name === DEFAULT_NAME ? 'Yolvara rotası' : name;
    const r = await api('gpx_export', usePlan ? plan.path : points, exportName);
    if (r && r.ok) notice('GPX kaydedildi: ' + r.path, 'ok');
    else if (r && r.message) notice(r.message, 'error');
  });

  redraw();
  window.YV.routeEditor = {
    addPoint, remove, setPoints, drivePlan,
    points: () => points.slice(),
    mode: () => mode,
  };
})();
