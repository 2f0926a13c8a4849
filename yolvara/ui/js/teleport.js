// Teleport: a clicked point, a search result or a saved place opens an offer to go there.
(function () {
  'use strict';
  const { bus, lookup, command, fmt } = window.YV;
  const { el, notice } = window.YV.ui;

  const natural = document.getElementById('tp-natural');
  const popup = L.popup({ className: 'pop', maxWidth: 320, autoPanPadding: [40, 40] });
  const pin = L.marker([0, 0], { icon: L.divIcon({ className: '', html: '<div class="yv-pin"></div>', iconSize: [0, 0] }), interactive: false });
  let reverseSeq = 0;
  let offerNatural = null; // the open offer's switch
  natural.addEventListener('change', () => { if (offerNatural) offerNatural.checked = natural.checked; });

  async function to(pos) {
    const r = await command('teleport', pos[0], pos[1], natural.checked);
    if (r && !r.ok) notice('Işınlanamadı: seçili iPhone\'lardan hiçbiri hazır değil.', 'error');
    if (r && r.ok) window.YV.map.closePopup(popup);
    return r;
  }

  // name: a known name (search result, saved place); otherwise the address is looked up.
  function offer(pos, name, fly) {
    const map = window.YV.map;
    if (fly) map.setView(pos, Math.max(map.getZoom(), 16));
    const addr = el('div.addr', null, name || 'Adres alınıyor…');
    // The offer carries the natural-motion switch itself, whichever tab is open; it is
    // the same setting as the teleport tab's.
    const nat = el('input', { type: 'checkbox', 'data-act': 'natural' });
    nat.checked = natural.checked;
    nat.addEventListener('change', () => { natural.checked = nat.checked; });
    offerNatural = nat;
    const content = el('div', null,
      addr,
      el('div.coords', null, fmt.coord(pos[0], pos[1])),
      el('div.btns', null,
        el('button.primary', { type: 'button', 'data-act': 'teleport', onclick: () => to(pos) }, 'Işınla'),
        el('button', { type: 'button', 'data-act': 'route', onclick: () => { window.YV.routeEditor.addPoint(pos, true); map.closePopup(popup); } }, 'Rotaya ekle'),
        // Saved before the address has come: named by its coordinates, not by the waiting text.
        el('button', { type: 'button', 'data-act': 'save', onclick: () => { window.YV.places.add(addr.dataset.name || '', pos[0], pos[1]); map.closePopup(popup); } }, 'Kaydet')),
      // Below the buttons: the window test finds "Işınla" as the first accent-coloured area above the point.
      el('label.switch', { style: 'margin-top:8px' }, nat, el('span'), 'Doğal hareket'));
    pin.setLatLng(pos).addTo(map);
    popup.setLatLng(pos).setContent(content).openOn(map);
    if (name) {
      addr.dataset.name = name;
      return;
    }
    const mine = ++reverseSeq;
    lookup('reverse', pos[0], pos[1]).then((text) => {
      if (mine !== reverseSeq) return;
      if (typeof text === 'string' && text) {
        addr.textContent = text;
        addr.dataset.name = text.split(',').slice(0, 2).join(',').trim();
      } else {
        // A failed call (undefined) has said why in a notice; null is "no address here".
        addr.textContent = text === undefined ? 'Adres alınamadı' : 'Adres bulunamadı';
        addr.dataset.name = fmt.coord(pos[0], pos[1]);
      }
    });
  }

  bus.on('mapclick', (pos) => {
    if (window.YV.tab() !== 'route') offer(pos);
  });
  window.YV.map.on('popupclose', (e) => {
    if (e.popup === popup) pin.remove();
  });

  window.YV.teleport = { offer, to };
})();
