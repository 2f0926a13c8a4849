// Small DOM helpers and the notice strip used by every part of the page.
(function () {
  'use strict';

  // el('div.card', {title: 'x'}, child, 'text') — children may be nodes or texts.
  function el(selector, attrs, ...children) {
    const [tag, ...classes] = selector.split('.');
    const node = document.createElement(tag || 'div');
    if (classes.length) node.className = classes.join(' ');
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  // Writes only on change, so per-event updates touch the DOM as little as possible.
  function setText(node, text) {
    const t = text === null || text === undefined ? '' : String(text);
    if (node.textContent !== t) node.textContent = t;
  }
  function setHidden(node, hidden) {
    if (node.hidden !== !!hidden) node.hidden = !!hidden;
  }

  const NOTICE_MS = 5000;
  // options.renew: a notice with the same words that still shows is replaced, not stacked.
  function notice(text, kind, options) {
    const box = document.getElementById('notices');
    if (!box || !text) return;
    if (options && options.renew) {
      for (const shown of [...box.children]) if (shown.textContent === text) shown.remove();
    }
    const n = el('div.notice', { role: kind === 'error' ? 'alert' : 'status' }, text);
    if (kind) n.classList.add(kind);
    box.append(n);
    while (box.children.length > 4) box.firstChild.remove();
    setTimeout(() => n.remove(), NOTICE_MS);
  }

  window.YV.ui = { el, setText, setHidden, notice };
})();
