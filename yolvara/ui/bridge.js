// Page side of the window shell's call channel. The shell injects
// window.__yvNative.call(name, argsJsonText) -> Promise<result JSON text>;
// this adapter is the only place that knows that shape.
(function () {
  'use strict';

  function call(name, ...args) {
    const native = window.__yvNative;
    if (!native || typeof native.call !== 'function') {
      return Promise.reject(new Error('Uygulamayla bağlantı kurulamadı.'));
    }
    return new Promise((resolve, reject) => {
      Promise.resolve(native.call(name, JSON.stringify(args))).then((text) => {
        // Calls that answer nothing may come back as an empty text.
        if (text === undefined || text === null || text === '') {
          resolve(null);
          return;
        }
        try {
          resolve(JSON.parse(text));
        } catch (e) {
          reject(new Error('Uygulamadan okunamayan yanıt: ' + name));
        }
      }, (err) => reject(err instanceof Error ? err : new Error(String(err))));
    });
  }

  // The shell says so when the page is drawn without a GPU: motion then costs a
  // full redraw per frame, and the page draws as few as it can.
  window.yvBridge = { call, softwareRendering: window.__yvSoftwareRendering === true };
})();
