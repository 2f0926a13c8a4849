// Turkish number, size, distance and duration texts shown on the page.
(function () {
  'use strict';
  const nf1 = new Intl.NumberFormat('tr-TR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const nf0 = new Intl.NumberFormat('tr-TR', { maximumFractionDigits: 0 });
  const nf5 = new Intl.NumberFormat('tr-TR', { minimumFractionDigits: 5, maximumFractionDigits: 5 });

  const STATUS_TEXT = {
    detected: 'Algılandı',
    connecting: 'Bağlanıyor',
    ready: 'Hazır',
    error: 'Hata',
    offline: 'Çevrimdışı',
  };
  const MODE_TEXT = { idle: 'Boşta', static: 'Sabit', route: 'Rota', joystick: 'Joystick' };

  // Storage in decimal units, as the phone itself reports them.
  function bytes(n) {
    if (n === null || n === undefined || !isFinite(n)) return '—';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n);
    let i = 0;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i += 1;
    }
    return (i >= 3 ? nf1.format(v) : nf0.format(v)) + ' ' + units[i];
  }

  // The bytes of a transfer in one unit, the larger amount's: "12,4 / 180 MB", or
  // "12,4 MB" alone when the total is not known; no-break spaces keep it on one line.
  function transferred(done, total) {
    const known = total !== null && total !== undefined && isFinite(total);
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const top = Math.max(Number(done) || 0, known ? Number(total) : 0);
    let scale = 1;
    let i = 0;
    while (top / scale >= 1000 && i < units.length - 1) {
      scale *= 1000;
      i += 1;
    }
    const amount = (n) => {
      const v = (Number(n) || 0) / scale;
      return i === 0 || v >= 100 ? nf0.format(v) : nf1.format(v);
    };
    return (known ? amount(done) + '\u00a0/\u00a0' + amount(total) : amount(done)) + '\u00a0' + units[i];
  }

  // Whole percent done, never 100 before the end; null when the total is not known.
  function percent(done, total) {
    if (total === null || total === undefined || !isFinite(total) || total < 0) return null;
    if (total === 0 || done >= total) return 100;
    return Math.floor((Math.max(0, done) * 100) / total);
  }

  function distance(m) {
    if (m === null || m === undefined || !isFinite(m)) return '—';
    if (m < 1000) return nf0.format(Math.round(m)) + ' m';
    return nf1.format(m / 1000) + ' km';
  }

  function duration(s) {
    if (s === null || s === undefined || !isFinite(s) || s < 0) return '—';
    const t = Math.round(s);
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const sec = t % 60;
    if (h > 0) return h + ' sa ' + String(m).padStart(2, '0') + ' dk';
    if (m > 0) return m + ' dk ' + String(sec).padStart(2, '0') + ' sn';
    return sec + ' sn';
  }

  const speed = (kmh) => nf1.format(Number(kmh) || 0) + ' km/sa';
  const coord = (lat, lon) => nf5.format(lat) + ', ' + nf5.format(lon);
  const connection = (c) => (c === 'WiFi' ? 'Wi-Fi' : c || '—');

  // Movement profile that the motion engine picks for a speed; each bound belongs to the slower one.
  function profileFor(kmh) {
    if (kmh <= 7) return 'walk';
    if (kmh <= 14) return 'run';
    if (kmh <= 30) return 'bike';
    return 'car';
  }
  const PROFILE_TEXT = { walk: 'Yürüyüş', run: 'Koşu', bike: 'Bisiklet', car: 'Araç' };

  window.YV = window.YV || {};
  window.YV.fmt = {
    bytes, transferred, percent, distance, duration, speed, coord, connection, profileFor,
    STATUS_TEXT, MODE_TEXT, PROFILE_TEXT,
  };
})();
