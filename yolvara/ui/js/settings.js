// The settings panel: the disk image repository's address and the three map services'
// addresses, read with `settings_get` and written with `settings_save`. An empty field
// means the built-in default; a value from an environment variable cannot be edited here.
(function () {
  'use strict';
  const { api } = window.YV;
  const { el, setHidden, notice } = window.YV.ui;

  const FIELDS = [
    {
      key: 'ddiUrl',
      group: 'iPhone',
      label: 'Geliştirici disk imajı deposu',
      help: 'iPhone\'a yüklenen geliştirici disk imajlarının indirildiği deponun adresi.',
    },
    {
      key: 'photonUrl',
      group: 'Harita hizmetleri',
      label: 'Yer arama hizmeti',
      help: 'Yer ara kutusunun önerileri aldığı hizmet.',
    },
    {
      key: 'nominatimUrl',
      group: 'Harita hizmetleri',
      label: 'Adres bulma hizmeti',
      help: 'Haritada seçilen noktanın adresini bulan hizmet.',
    },
    {
      key: 'osrmUrl',
      group: 'Harita hizmetleri',
      label: 'Yol tarifi hizmeti',
      help: 'Rotayı yollar üzerinden çizen hizmet.',
    },
  ];

  const NO_HOST = 'Adreste sunucu adı eksik.';

  // Why `text` cannot be a service address, or null: the same rule as the application's.
  function addressProblem(text) {
    if (/[\u0000-\u0020\u007f]/.test(text)) return 'Adreste boşluk ya da denetim karakteri olamaz.';
    const scheme = /^https?:\/\//i.exec(text);
    if (!scheme) return 'Adres http:// ya da https:// ile başlamalı.';
    let host = text.slice(scheme[0].length).split(/[/?#]/)[0];
    host = host.slice(host.lastIndexOf('@') + 1);
    let port = '';
    if (host.startsWith('[')) {
      const close = host.indexOf(']');
      if (close < 0) return NO_HOST;
      port = host.slice(close + 1);
      host = host.slice(0, close + 1);
      if (host === '[]') return NO_HOST;
    } else if (host.includes(':')) {
      port = host.slice(host.indexOf(':'));
      host = host.slice(0, host.indexOf(':'));
    }
    if (!host) return NO_HOST;
    if (port) {
      const n = /^:[0-9]{1,5}$/.test(port) ? Number(port.slice(1)) : 0;
      if (n < 1 || n > 65535) return 'Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.';
    }
    return null;
  }

  const dialog = document.getElementById('settings');
  const form = document.getElementById('settings-form');
  const box = document.getElementById('settings-fields');
  const formError = document.getElementById('settings-error');
  const saveButton = document.getElementById('settings-save');

  const fields = FIELDS.map((f) => {
    const id = 'set-' + f.key;
    const input = el('input', {
      id, type: 'url', inputmode: 'url', autocomplete: 'off', spellcheck: 'false',
      'aria-describedby': [id + '-help', id + '-note', id + '-error'].join(' '),
    });
    const note = el('p.field-note', { id: id + '-note', hidden: true });
    const error = el('p.field-error', { id: id + '-error', hidden: true });
    const root = el('div.field', { 'data-key': f.key },
      el('label', { for: id }, f.label), input, el('p.field-help', { id: id + '-help' }, f.help), note, error);
    input.addEventListener('input', () => showError(field, null));
    const field = { ...f, input, note, error, root, locked: false };
    return field;
  });
  let group = null;
  for (const f of fields) {
    if (f.group !== group) {
      group = f.group;
      box.append(el('h3', null, group));
    }
    box.append(f.root);
  }

  function showError(field, text) {
    field.error.textContent = text || '';
    setHidden(field.error, !text);
    if (text) field.input.setAttribute('aria-invalid', 'true');
    else field.input.removeAttribute('aria-invalid');
  }

  function showFormError(text) {
    formError.textContent = text || '';
    setHidden(formError, !text);
  }

  function fill(s) {
    const values = (s && s.values) || {};
    const defaults = (s && s.defaults) || {};
    const overrides = (s && s.overrides) || {};
    for (const f of fields) {
      const over = overrides[f.key];
      f.locked = !!(over && typeof over.variable === 'string');
      f.input.readOnly = f.locked;
      f.root.classList.toggle('locked', f.locked);
      f.input.value = f.locked ? String(over.value || '') : String(values[f.key] || '');
      f.input.placeholder = defaults[f.key] ? String(defaults[f.key]) : 'Yerleşik adres yok: bir adres girin';
      f.note.textContent = f.locked
        ? over.variable + ' ortam değişkeni bu ayarın yerine geçiyor; burada değiştirilemez.'
        : '';
      setHidden(f.note, !f.locked);
      showError(f, null);
    }
    showFormError(null);
  }

  let opener = null;
  let opening = false;

  // Opens the panel with the application's current values; `focusKey` picks the field
  // that gets the focus (the first one that can be edited otherwise).
  async function open(focusKey) {
    if (dialog.open || opening) return;
    opening = true;
    opener = document.activeElement;
    const s = await api('settings_get');
    opening = false;
    if (!s || typeof s !== 'object') return;
    fill(s);
    dialog.showModal();
    const wanted = fields.find((f) => f.key === focusKey && !f.locked) || fields.find((f) => !f.locked);
    (wanted ? wanted.input : saveButton).focus();
  }

  function close() {
    if (dialog.open) dialog.close();
  }
  dialog.addEventListener('close', () => {
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    opener = null;
  });
  // A click on the backdrop (the dialog element itself, outside its form) closes it.
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) close();
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const values = {};
    let firstBad = null;
    for (const f of fields) {
      if (f.locked) continue;
      const text = f.input.value.trim();
      const problem = text ? addressProblem(text) : null;
      showError(f, problem);
      if (problem && !firstBad) firstBad = f;
      values[f.key] = text;
    }
    showFormError(null);
    if (firstBad) {
      firstBad.input.focus();
      return;
    }
    saveButton.disabled = true;
    const r = await api('settings_save', values);
    saveButton.disabled = false;
    if (r && r.ok === true) {
      close();
      notice('Ayarlar kaydedildi.', 'ok');
    } else if (r && r.message) {
      showFormError(r.message);
    }
  });
  document.getElementById('settings-cancel').addEventListener('click', close);
  document.getElementById('settings-close').addEventListener('click', close);
  document.getElementById('settings-open').addEventListener('click', () => open());

  // A settings file that could not be read was kept aside: said once, until dismissed.
  const keptAside = document.getElementById('settings-notice');
  function showNotice(text) {
    keptAside.replaceChildren(
      el('b', null, 'Kaydedilmiş ayarlar kullanılamadı'),
      el('div.long', null, text),
      el('div.btns', null,
        el('button', { type: 'button', onclick: () => open() }, 'Ayarları aç'),
        el('button', { type: 'button', onclick: () => setHidden(keptAside, true) }, 'Tamam')));
    setHidden(keptAside, false);
  }

  window.YV.settings = { open, close, showNotice, addressProblem };
})();
