// Place search in the top bar: suggestions while typing, near the map centre.
(function () {
  'use strict';
  const { lookup } = window.YV;
  const { el } = window.YV.ui;

  const DEBOUNCE_MS = 300;
  const input = document.getElementById('search');
  const box = document.getElementById('search-results');
  let timer = 0;
  let seq = 0; // answers to older queries are dropped
  let items = [];
  let active = -1;

  function close() {
    box.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    active = -1;
  }

  function show(list) {
    items = list;
    active = -1;
    if (!list.length) {
      box.replaceChildren(el('li.none', null, 'Sonuç bulunamadı'));
    } else {
      box.replaceChildren(...list.map((s, i) => el('li', {
        role: 'option',
        onmousedown: (e) => {
          e.preventDefault();
          choose(i);
        },
      }, el('span.t', null, s.title), s.subtitle ? el('span.s', null, s.subtitle) : null)));
    }
    box.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  }

  async function run(q) {
    const mine = ++seq;
    const c = window.YV.map.getCenter();
    const r = await lookup('suggest', q, c.lat, c.lng);
    if (mine !== seq || input.value.trim() !== q.trim()) return;
    // A failed call has said why in a notice: no "nothing found" for it.
    if (r === undefined) {
      close();
      return;
    }
    show(Array.isArray(r) ? r.filter((s) => s && isFinite(s.lat) && isFinite(s.lon)) : []);
  }

  function choose(i) {
    const s = items[i];
    if (!s) return;
    close();
    // The place is on the map and in the offer; the box is free for the next search.
    items = [];
    input.value = '';
    input.blur();
    window.YV.teleport.offer([Number(s.lat), Number(s.lon)], s.name || s.title, true);
  }

  function highlight(i) {
    const lis = box.querySelectorAll('li[role=option]');
    if (!lis.length) return;
    active = (i + lis.length) % lis.length;
    lis.forEach((li, k) => li.classList.toggle('on', k === active));
  }

  input.addEventListener('input', () => {
    clearTimeout(timer);
    items = []; // Enter must not pick a result of an earlier text
    const q = input.value;
    if (!q.trim()) {
      seq++;
      close();
      return;
    }
    timer = setTimeout(() => run(q), DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') highlight(active + 1);
    else if (e.key === 'ArrowUp') highlight(active - 1);
    else if (e.key === 'Enter') choose(active >= 0 ? active : 0);
    else if (e.key === 'Escape') close();
    else return;
    e.preventDefault();
  });
  input.addEventListener('blur', () => setTimeout(close, 150));
  input.addEventListener('focus', () => {
    if (items.length && input.value.trim()) show(items);
  });
})();
