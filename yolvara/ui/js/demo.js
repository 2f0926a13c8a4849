// Demonstration device: a phone the page animates itself, so every control can be tried
// without an iPhone. It answers the same commands and produces the same records.
(function () {
  'use strict';
  const { geo, fmt } = window.YV;

  const UDID = 'yolvara-demo';
  const TICK_MS = 250;
  const ROUTE_EVERY = 4; // route positions once a second, like the motion engine
  const START = [41.0256, 28.9741];

  function create(setDevice) {
    const record = {
      udid: UDID, name: 'Tanıtım iPhone\'u', model: 'iPhone 15 Pro', ios: '17.4.1', carrier: 'Turkcell',
      battery: 81, charging: true, freeBytes: 52000000000, connection: 'USB', status: 'ready',
      stage: 'Hazır', stageKey: '', errorCode: null, errorMessage: '',
      motion: { mode: 'static', paused: false, position: START.slice(), speed: 0, heading: 0 },
    };
    let route = null; // {cycle, cum, mode, kmh}
    let joy = { heading: 0, active: false, kmh: 5 };
    let ticks = 0;

    const push = () => setDevice(JSON.parse(JSON.stringify(record)));
    const m = record.motion;
    const setMode = (mode) => {
      m.mode = mode;
      if (mode !== 'route') delete m.route;
      if (mode !== 'joystick') delete m.joystick;
    };

    function stepRoute() {
      if (m.paused) return;
      const total = route.cum[route.cum.length - 1];
      const v = route.kmh / 3.6;
      let along = m.route.traveled + v;
      if (along >= total) {
        if (route.mode === 'loop' || route.mode === 'pingpong') along = 0;
        else {
          const end = route.cycle[route.cycle.length - 1];
          setMode('static');
          m.position = end.slice();
          m.speed = 0;
          return;
        }
      }
      const at = geo.pointAt(route.cycle, route.cum, along);
      m.position = at.pos;
      m.heading = Math.round(at.heading) % 360;
      m.speed = Math.round(route.kmh * 10) / 10;
      m.route = { traveled: along, total, eta: (total - along) / v, waiting: 0, waitReason: '' };
    }

    function stepJoystick() {
      if (!joy.active) {
        m.speed = 0;
        return;
      }
      m.position = geo.offset(m.position, joy.heading, (joy.kmh / 3.6) * (TICK_MS / 1000));
      m.heading = Math.round(joy.heading) % 360;
      m.speed = joy.kmh;
      m.joystick = { heading: joy.heading, active: joy.active };
    }

    setInterval(() => {
      ticks += 1;
      if (m.mode === 'route' && route && ticks % ROUTE_EVERY === 0) {
        stepRoute();
        push();
      } else if (m.mode === 'joystick' && joy.active) {
        stepJoystick();
        push();
      }
    }, TICK_MS);

    const handlers = {
      teleport(lat, lon) {
        setMode('static');
        Object.assign(m, { paused: false, position: [lat, lon], speed: 0 });
        return { ok: true };
      },
      route_start(points, kmh, mode) {
        if (!Array.isArray(points) || points.length < 2) return { ok: false };
        const cycle = geo.cycleFor(points, mode);
        route = { cycle, cum: geo.cumulative(cycle), mode, kmh: Math.max(0.5, kmh) };
        setMode('route');
        m.paused = false;
        m.position = cycle[0].slice();
        m.heading = Math.round(geo.bearingDeg(cycle[0], cycle[1])) % 360;
        m.speed = 0;
        const total = route.cum[route.cum.length - 1];
        m.route = { traveled: 0, total, eta: total / (route.kmh / 3.6), waiting: 0, waitReason: '' };
        return { ok: true };
      },
      route_pause(paused) {
        m.paused = !!paused;
        return { ok: true };
      },
      set_speed(kmh) {
        if (route) route.kmh = Math.max(0.5, kmh);
        return { ok: true };
      },
      joystick(heading, active, kmh) {
        if (!m.position) return { ok: true };
        setMode('joystick');
        joy = { heading: ((heading % 360) + 360) % 360, active: !!active, kmh: Math.max(0.5, kmh) };
        m.joystick = { heading: joy.heading, active: joy.active };
        if (!active) m.speed = 0;
        return { ok: true };
      },
      stop() {
        if (m.mode === 'route' || m.mode === 'joystick') setMode('static');
        Object.assign(m, { paused: false, speed: 0 });
        return { ok: true };
      },
      reset() {
        setMode('idle');
        Object.assign(m, { paused: false, position: null, speed: 0 });
        return { ok: true };
      },
    };

    // First record once the caller has registered this device as its own.
    queueMicrotask(push);
    return {
      udid: UDID,
      owns: (u) => u === UDID,
      handle(name, udids, ...args) {
        const h = handlers[name];
        if (!h) return null;
        const r = h(...args);
        push();
        return r;
      },
      profile: () => fmt.profileFor(route ? route.kmh : joy.kmh),
    };
  }

  window.YV.demo = { create, UDID };
})();
