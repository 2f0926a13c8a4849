/*
 * Page side of the call bridge. `call` stores a promise's resolve and reject under a fresh id and
 * posts a JSON message; the shell answers with a script that passes the same id to `_settle`.
 * Drag-region presses use the same handler but carry no id, so nothing is settled for them.
 */
#include "yolvara/app/shell_gtk/page_script.hpp"

namespace yolvara::app {

// `_settle` deletes the entry before settling, so a repeated or unknown id does nothing. The
// listener captures, so a page handler lower down that stops propagation cannot hide a press.
// `e.detail` counts clicks: a double click posts `drag`, then `toggle-max`.
const char* const kPageScript = R"JS((function () {
  'use strict';
  if (window.__yvNative) return;
  const handler = window.webkit.messageHandlers.yvNative;
  const pending = new Map();
  let nextId = 1;
  function post(message) { handler.postMessage(JSON.stringify(message)); }

  Object.defineProperty(window, '__yvNative', {
    value: Object.freeze({
      call(name, argsJsonText) {
        return new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject });
          try {
            post({ k: 'call', id, name: String(name), args: String(argsJsonText) });
          } catch (e) {
            pending.delete(id);
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        });
      },
      _settle(id, ok, text) {
        const entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        if (ok) entry.resolve(text); else entry.reject(new Error(text));
      },
    }),
  });

  // Controls inside a drag region keep their clicks.
  const NO_DRAG = 'button, input, select, textarea, a, [contenteditable], [data-yv-no-drag]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-yv-drag]');
    if (!region) return;
    const control = e.target.closest(NO_DRAG);
    if (control && region.contains(control)) return;
    if (e.detail === 2) post({ k: 'toggle-max' });
    else if (e.detail === 1) post({ k: 'drag' });
  }, true);
})();
)JS";

}  // namespace yolvara::app
