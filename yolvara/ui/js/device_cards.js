// One card per phone in the left panel, built once and then updated in place per event.
(function () {
  'use strict';
  const { state, bus, fmt, api } = window.YV;
  const { el, setText, setHidden, notice } = window.YV.ui;

  const list = document.getElementById('devices');
  const empty = document.getElementById('devices-empty');
  const cards = new Map(); // udid -> element references

  // What the user can do about each error the phone's worker reports.
  function errorHelp(code, message) {
    switch (code) {
      case 'developer_mode':
        return {
          title: 'Geliştirici Modu kapalı',
          steps: [
            'iPhone\'da Ayarlar → Gizlilik ve Güvenlik → Geliştirici Modu\'nu açın.',
            'Telefon yeniden başlar; açılınca kilidini açın ve Geliştirici Modu\'nu onaylayın.',
            'Sonra “Tekrar dene”ye basın.',
          ],
        };
      case 'pairing':
        return {
          title: 'iPhone bu bilgisayara henüz güvenmiyor',
          steps: [
            'Telefonun kilidini açın.',
            '“Bu bilgisayara güvenilsin mi?” sorusuna “Güven” deyin.',
            'Sonra “Tekrar dene”ye basın.',
          ],
        };
      case 'image_source':
        return {
          title: 'Disk imajı kaynağı ayarlanmamış',
          text: 'Bu iPhone için bir geliştirici disk imajı indirilmeli, ama imajların indirileceği deponun ' +
            'adresi ayarlanmamış. Ayarlar\'dan deponun adresini girin, sonra “Tekrar dene”ye basın.',
          action: { label: 'Ayarları aç', run: () => window.YV.settings.open('ddiUrl') },
        };
      case 'disconnected':
        return {
          title: 'iPhone\'a ulaşılamıyor',
          text: 'Kabloyu ya da Wi-Fi bağlantısını denetleyin, sonra yeniden deneyin.',
        };
      default:
        return { title: 'Bağlantı hatası', text: message || 'Bilinmeyen bir hata oluştu.' };
    }
  }

  // The card's text and bar for the worker's progress: the fraction done, or null
  // for a bar that only shows that work goes on.
  function progressView(p) {
    const pct = fmt.percent(p.done, p.total);
    switch (p.stage) {
      case 'download':
        return {
          text: 'Disk imajı indiriliyor: ' + fmt.transferred(p.done, p.total) + (pct === null ? '' : '\u00a0(%' + pct + ')'),
          fraction: pct === null ? null : pct / 100,
        };
      case 'upload':
        return {
          text: 'Telefona yükleniyor: ' + (pct === null ? fmt.transferred(p.done, null) : '%' + pct),
          fraction: pct === null ? null : pct / 100,
        };
      default:
        return { text: 'Disk imajı bağlanıyor…', fraction: null };
    }
  }

  function renderProgress(c, p) {
    setHidden(c.prog, !p);
    if (!p) return;
    const v = progressView(p);
    setText(c.progText, v.text);
    const busy = v.fraction === null;
    if (c.progBar.classList.contains('busy') !== busy) c.progBar.classList.toggle('busy', busy);
    const transform = busy ? '' : 'scaleX(' + v.fraction + ')';
    if (c.progFill.style.transform !== transform) c.progFill.style.transform = transform;
    if (busy) c.progBar.removeAttribute('aria-valuenow');
    else c.progBar.setAttribute('aria-valuenow', String(Math.round(v.fraction * 100)));
  }

  function build(udid) {
    const pick = el('input.pick', { type: 'checkbox', 'aria-label': 'Seç' });
    const name = el('span.name');
    const badgeText = el('span');
    const spin = el('span.spin');
    const badge = el('span.badge', null, spin, badgeText);
    const demo = el('span.badge.demo', { hidden: true }, 'Tanıtım modu');
    const sub = el('span');
    const battery = el('b');
    const storage = el('b');
    const storageLead = el('span');
    const storageTail = el('span');
    const carrier = el('b');
    const conn = el('b');
    const batteryFact = el('span', { title: 'Pil' }, 'Pil ', battery);
    const storageFact = el('span', { title: 'Boş alan' }, storageLead, storage, storageTail);
    const unknownFact = el('span', { hidden: true }, 'Pil ve boş alan ', el('b', null, 'bilinmiyor'));
    // The operator and the connection wrap as one, so the connection never stands alone.
    const facts = el('div.facts', null, batteryFact, storageFact, unknownFact,
      el('span.pair', null, el('span', { title: 'Operatör' }, carrier), el('span', { title: 'Bağlantı' }, conn)));
    const stage = el('div.stage');
    const progText = el('div');
    const progFill = el('i');
    const progBar = el('div.bar', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, progFill);
    const prog = el('div.prog', { hidden: true }, progText, progBar);
    const errTitle = el('div.title');
    const errBody = el('div');
    const retry = el('button', { type: 'button' }, 'Tekrar dene');
    const errActions = el('div.actions-row', null, retry);
    const err = el('div.err', null, errTitle, errBody, errActions);
    const root = el('div.card', { 'data-udid': udid },
      pick, el('div.head', null, name, badge), el('div.sub', null, demo, sub), facts, stage, prog, err);

    root.addEventListener('click', (e) => {
      if (e.target === pick || e.target.closest('button')) return;
      if (e.ctrlKey || e.metaKey || e.shiftKey) window.YV.toggle(udid);
      else window.YV.select([udid], false);
    });
    pick.addEventListener('change', () => window.YV.toggle(udid));
    retry.addEventListener('click', async () => {
      retry.disabled = true;
      const r = await api('retry', udid);
      retry.disabled = false;
      if (r && r.ok === false) notice('Bu iPhone artık bağlı değil.', 'error');
    });
    return {
      root, pick, name, badge, badgeText, spin, demo, sub, battery, storage, storageLead, storageTail, carrier, conn,
      batteryFact, storageFact, unknownFact, facts, stage, prog, progText, progBar, progFill, err, errTitle, errBody,
      errActions, retry, errKey: null,
    };
  }

  function render(c, d) {
    setText(c.name, d.name || 'iPhone');
    const status = d.status || 'detected';
    if (c.badge.dataset.status !== status) {
      c.badge.dataset.status = status;
      c.badge.className = 'badge ' + status;
    }
    setText(c.badgeText, fmt.STATUS_TEXT[status] || status);
    setHidden(c.spin, status !== 'connecting');
    setHidden(c.demo, !(state.local && state.local.owns(d.udid)));
    setText(c.sub, [d.model, d.ios ? 'iOS ' + d.ios : ''].filter(Boolean).join(' · ') || 'Bilgiler bekleniyor…');
    // An unknown battery or storage says so in words; both unknown say it once.
    const batteryKnown = d.battery !== null && d.battery !== undefined;
    const storageKnown = d.freeBytes !== null && d.freeBytes !== undefined && isFinite(d.freeBytes);
    const neither = !batteryKnown && !storageKnown;
    setHidden(c.unknownFact, !neither);
    setHidden(c.batteryFact, neither);
    setHidden(c.storageFact, neither);
    setText(c.battery, batteryKnown ? '%' + d.battery + (d.charging ? ' ⚡' : '') : 'bilinmiyor');
    c.battery.title = d.charging ? 'Şarj oluyor' : '';
    setText(c.storageLead, storageKnown ? '' : 'Boş alan ');
    setText(c.storage, storageKnown ? fmt.bytes(d.freeBytes) : 'bilinmiyor');
    setText(c.storageTail, storageKnown ? ' boş' : '');
    setText(c.carrier, d.carrier || 'Operatör yok');
    setText(c.conn, fmt.connection(d.connection));
    setHidden(c.stage, status !== 'connecting' || !d.stage);
    setText(c.stage, d.stage);
    renderProgress(c, status === 'connecting' && d.progress ? d.progress : null);
    const showErr = status === 'error';
    setHidden(c.err, !showErr);
    const key = showErr ? d.errorCode + '\u0000' + d.errorMessage : null;
    if (key !== c.errKey) {
      c.errKey = key;
      if (showErr) {
        const h = errorHelp(d.errorCode, d.errorMessage);
        c.errTitle.textContent = h.title;
        c.errBody.replaceChildren(h.steps ? el('ol', null, ...h.steps.map((s) => el('li', null, s))) : el('p', null, h.text));
        c.errActions.replaceChildren(
          ...(h.action ? [el('button', { type: 'button', onclick: h.action.run }, h.action.label)] : []), c.retry);
      }
    }
    const sel = state.selected.has(d.udid);
    if (c.pick.checked !== sel) c.pick.checked = sel;
    if (c.root.classList.contains('sel') !== sel) c.root.classList.toggle('sel', sel);
  }

  bus.on('device', ({ record }) => {
    let c = cards.get(record.udid);
    if (!c) {
      c = build(record.udid);
      cards.set(record.udid, c);
      list.append(c.root);
      setHidden(empty, true);
    }
    render(c, record);
  });

  bus.on('selection', () => {
    for (const [udid, c] of cards) {
      const sel = state.selected.has(udid);
      c.pick.checked = sel;
      c.root.classList.toggle('sel', sel);
    }
  });

  document.getElementById('select-all').addEventListener('click', () => {
    window.YV.select([...state.devices.keys()], false);
  });

  // Service state: the top bar and, when the phone service is down, what to do about it.
  const serviceBox = document.getElementById('service');
  const serviceText = document.getElementById('service-text');
  const help = document.getElementById('service-help');
  // What to do about a service that cannot be reached, per platform.
  function serviceAdvice(platform) {
    if (platform === 'windows') {
      return [
        el('div', null, 'iPhone\'larla konuşmak için Apple Devices uygulaması gerekir. Uygulamayı yükleyip açın, sonra telefonu yeniden bağlayın.'),
        el('button', { type: 'button', onclick: () => api('open_apple_devices') }, 'Apple Devices uygulamasını aç'),
      ];
    }
    if (platform === 'linux') {
      return [el('div', null, 'iPhone\'larla konuşmak için usbmuxd hizmeti gerekir. Uçbirimde şu komutla kurun, sonra telefonu USB kablosuyla bağlayın:',
        el('code.cmd', null, 'sudo apt-get install usbmuxd'))];
    }
    return [el('div', null, 'Telefonu yeniden bağlayın; sorun sürerse bilgisayarı yeniden başlatın.')];
  }

  function renderService() {
    const ok = state.service;
    serviceBox.dataset.state = ok === true ? 'ok' : ok === false ? 'down' : 'unknown';
    setText(serviceText, ok === true ? 'iPhone hizmeti çalışıyor' : ok === false ? 'iPhone hizmetine ulaşılamıyor' : 'iPhone hizmeti denetleniyor…');
    setHidden(help, ok !== false);
    // Built for the platform and failure it was shown for: a "service" event can come
    // before the answer to `ui_ready` that names the platform.
    const key = state.platform + '\u0000' + state.serviceMessage;
    if (ok === false && help.dataset.key !== key) {
      help.dataset.key = key;
      help.replaceChildren(el('b', null, 'iPhone hizmetine ulaşılamıyor'), ...serviceAdvice(state.platform));
      if (state.serviceMessage) help.append(el('div.detail', null, 'Ayrıntı: ' + state.serviceMessage));
    }
  }
  bus.on('service', renderService);

  window.YV.cards = { cards, renderService };
})();
