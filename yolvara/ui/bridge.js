// Page side of the window shell's call channel; this adapter is the only place
// that knows its shape. Two shells:
//  - a native web view injects window.__yvNative.call(name, argsJsonText),
//    which answers a promise of the result's JSON text;
//  - the browser window serves the page over HTTP: a call is a POST to
//    "call/<name>" beside the page (whose address carries the run's secret),
//    and scripts for the page arrive on the event stream "events".
(function () {
  'use strict';

  const LOST = 'Uygulamayla bağlantı kurulamadı.';

  function httpNative() {
    if (window.__yvNative || (location.protocol !== 'http:' && location.protocol !== 'https:')) return null;
    const channel = new EventSource('events');
    let opened;
    const open = new Promise((resolve) => { opened = resolve; });
    channel.onopen = () => opened();
    channel.onmessage = (e) => {
      try {
        (0, eval)(e.data); // eslint-disable-line no-eval
      } catch (err) {
        console.error(err);
      }
    };
    return {
      nativeFrame: true,
      call(name, argsJsonText) {
        // Calls wait for the channel, so that no event after their answer is lost.
        return open
          .then(() => fetch('call/' + encodeURIComponent(name), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: argsJsonText,
            cache: 'no-store',
          }))
          .catch(() => { throw new Error(LOST); })
          .then((response) => response.text().then((text) => {
            if (response.ok) return text;
            throw new Error(response.status === 422 && text ? text : LOST);
          }));
      },
    };
  }

  const http = httpNative();
  const native = () => window.__yvNative || http;

  function call(name, ...args) {
    const target = native();
    if (!target || typeof target.call !== 'function') {
      return Promise.reject(new Error(LOST));
    }
    return new Promise((resolve, reject) => {
      Promise.resolve(target.call(name, JSON.stringify(args))).then((text) => {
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
  window.yvBridge = {
    call,
    softwareRendering: window.__yvSoftwareRendering === true,
    nativeFrame: !!http,
  };
})();
