// Page state (devices, selection, service) and the one road for calls to the application.
(function () {
  'use strict';
  const { notice } = window.YV.ui;

  const listeners = {};
  const bus = {
    on(kind, fn) {
      (listeners[kind] = listeners[kind] || []).push(fn);
    },
    emit(kind, payload) {
      for (const fn of listeners[kind] || []) fn(payload);
    },
  };

  const state = {
    platform: 'windows',
    service: null,
    serviceMessage: '', // why the service cannot be reached, as the application says it
    demo: false,
    devices: new Map(), // udid -> latest DeviceRecord, in the order first seen
    selected: new Set(),
    local: null, // the demonstration device's command handler, when demo mode is on
  };

  // Any page call; a failure shows its message and yields undefined, so no control stays stuck.
  async function api(name, ...args) {
    try {
      return await window.yvBridge.call(name, ...args);
    } catch (e) {
      notice((e && e.message) || 'İşlem başarısız oldu.', 'error');
      return undefined;
    }
  }

  // A map-service call (search, address, road route): as `api`, but while a service stays
  // out of reach its message shows once, renewed, however often the page asks.
  async function lookup(name, ...args) {
    try {
      return await window.yvBridge.call(name, ...args);
    } catch (e) {
      notice((e && e.message) || 'İşlem başarısız oldu.', 'error', { renew: true });
      return undefined;
    }
  }

  const isReady = (udid) => {
    const d = state.devices.get(udid);
    return !!d && d.status === 'ready';
  };
  const selectedReady = () => [...state.selected].filter(isReady);

  // Device commands go to the selected ready phones; the demonstration device is
  // answered by the page itself and never reaches the application.
  async function command(name, ...args) {
    const udids = selectedReady();
    if (udids.length === 0) {
      notice(state.selected.size ? 'Seçili iPhone hazır değil.' : 'Önce hazır bir iPhone seçin.', 'error');
      return null;
    }
    return commandTo(udids, name, ...args);
  }

  // A device command for the given phones, whatever is selected now.
  async function commandTo(udids, name, ...args) {
    const local = state.local ? udids.filter((u) => state.local.owns(u)) : [];
    const remote = udids.filter((u) => !local.includes(u));
    let ok = false;
    let answered = false;
    if (local.length) {
      const r = state.local.handle(name, local, ...args);
      if (r) {
        answered = true;
        ok = ok || r.ok;
      }
    }
    if (remote.length) {
      const r = await api(name, remote, ...args);
      if (r && typeof r === 'object') {
        answered = true;
        ok = ok || r.ok === true;
        if (r.ok === false && r.message) notice(r.message, 'error');
      }
    }
    return answered ? { ok, udids } : null;
  }

  function setDevice(record) {
    const isNew = !state.devices.has(record.udid);
    state.devices.set(record.udid, record);
    bus.emit('device', { record, isNew });
  }

  function select(udids, additive) {
    if (!additive) state.selected.clear();
    for (const u of udids) state.selected.add(u);
    bus.emit('selection', state.selected);
  }
  function toggle(udid) {
    if (state.selected.has(udid)) state.selected.delete(udid);
    else state.selected.add(udid);
    bus.emit('selection', state.selected);
  }

  // The phone whose live state the action panel shows: the first selected one.
  function focusDevice() {
    for (const u of state.selected) {
      const d = state.devices.get(u);
      if (d) return d;
    }
    return null;
  }

  Object.assign(window.YV, { bus, state, api, lookup, command, commandTo, setDevice, select, toggle, focusDevice, selectedReady });
})();
