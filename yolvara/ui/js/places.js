// Saved places, kept in the page's local storage (which the window keeps across updates).
(function () {
  'use strict';
  const { bus, fmt } = window.YV;
  const { el, setHidden, notice } = window.YV.ui;

  const STORAGE_KEY = 'yolvara.places';
  const list = document.getElementById('places');
  const empty = document.getElementById('places-empty');

  // Damaged or foreign storage content yields an empty list, never a broken panel.
  function load() {
    try {
      const v = JSON.parse(localStorage.getItem(STORAGE_KEY) || '[]');
      if (!Array.isArray(v)) return [];
      return v.filter((p) => p && typeof p.name === 'string' && isFinite(p.lat) && isFinite(p.lon));
    } catch (e) {
      return [];
    }
  }
  let places = load();

  function save() {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(places));
    } catch (e) {
      notice('Kayıtlı yerler saklanamadı.', 'error');
    }
  }

  function add(name, lat, lon) {
    const id = Date.now().toString(36) + Math.random().toString(36).slice(2, 6);
    places.push({ id, name: (name || '').trim() || fmt.coord(lat, lon), lat, lon });
    save();
    render();
    notice('Kaydedildi: ' + places[places.length - 1].name, 'ok');
  }

  function startRename(li, place) {
    const input = el('input', { type: 'text', value: place.name, 'aria-label': 'Yeni ad' });
    let done = false;
    const finish = (keep) => {
      if (done) return;
      done = true;
      const name = input.value.trim();
      if (keep && name) {
        place.name = name;
        save();
      }
      render();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') finish(true);
      if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(true));
    li.replaceChildren(input);
    input.focus();
    input.select();
  }

  function render() {
    list.replaceChildren(...places.map((p) => {
      const li = el('li', { 'data-id': p.id });
      const go = () => window.YV.teleport.offer([p.lat, p.lon], p.name, true);
      li.append(
        el('span.pname', { title: fmt.coord(p.lat, p.lon), onclick: go }, p.name),
        el('button.icon-btn', { type: 'button', title: 'Işınla', onclick: () => window.YV.teleport.to([p.lat, p.lon]) }, 'Işınla'),
        el('button.icon-btn', { type: 'button', title: 'Rotaya ekle', onclick: () => window.YV.routeEditor.addPoint([p.lat, p.lon], true) }, '+ Rota'),
        el('button.icon-btn', { type: 'button', title: 'Yeniden adlandır', 'aria-label': 'Yeniden adlandır', onclick: () => startRename(li, p) }, '✎'),
        el('button.icon-btn', {
          type: 'button', title: 'Sil', 'aria-label': 'Sil',
          onclick: () => {
            places = places.filter((q) => q !== p);
            save();
            render();
          },
        }, '✕'));
      return li;
    }));
    setHidden(empty, places.length > 0);
  }

  // Another window of the same page (or a reload) may have changed the list.
  window.addEventListener('storage', (e) => {
    if (e.key === STORAGE_KEY) {
      places = load();
      render();
    }
  });
  render();
  bus.emit('places', places);

  window.YV.places = { add, all: () => places.slice() };
})();
