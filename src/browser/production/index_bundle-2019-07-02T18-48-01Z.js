/* The vorex browser: log in, buckets, objects, uploads, downloads, shared
   links and prefix policies, over the server's "Web" JSON-RPC service and its
   upload, download and ZIP routes under /vorex. Plain JavaScript, no build
   step: this file is served as it stands. */
(function () {
  'use strict';

  var UI_VERSION = window.currentUiVersion || '';
  var TOKEN_KEY = 'vorex.webToken';
  var UPLOADS_AT_ONCE = 4;

  // ---- the application's own styles --------------------------------------

  var CSS = [
    ':root{--accent:#c8372c;--accent-dark:#a52b22;--line:#e3e5e8;--muted:#7a7f87;--bg:#f4f5f7;--panel:#fff;}',
    '*{box-sizing:border-box}',
    'body{font-size:14px}',
    'button{font:inherit;cursor:pointer;border:1px solid var(--line);background:#fff;color:#30333a;border-radius:4px;padding:6px 12px}',
    'button:hover:not(:disabled){border-color:#c4c7cc}',
    'button:disabled{opacity:.45;cursor:default}',
    'button.primary{background:var(--accent);border-color:var(--accent);color:#fff}',
    'button.primary:hover:not(:disabled){background:var(--accent-dark)}',
    'button.link{border:0;background:none;padding:0;color:var(--accent)}',
    'input,select{font:inherit;border:1px solid var(--line);border-radius:4px;padding:7px 9px;background:#fff}',
    'input:focus,select:focus{outline:2px solid rgba(200,55,44,.25);border-color:var(--accent)}',
    '.login{min-height:100vh;display:flex;align-items:center;justify-content:center}',
    '.login form{background:var(--panel);width:330px;padding:30px;border-radius:6px;box-shadow:0 2px 12px rgba(0,0,0,.08)}',
    '.login img{display:block;width:46px;margin:0 auto 18px}',
    '.login label{display:block;font-size:12px;color:var(--muted);margin:12px 0 4px}',
    '.login input{width:100%}',
    '.login button{width:100%;margin-top:20px;padding:9px}',
    '.error{color:#b3261e;font-size:13px;margin-top:12px;min-height:1em}',
    '.app{display:grid;grid-template-columns:240px 1fr;grid-template-rows:52px 1fr;height:100vh}',
    '.top{grid-column:1/3;display:flex;align-items:center;gap:14px;padding:0 18px;background:#fff;border-bottom:1px solid var(--line)}',
    '.top img{height:30px}.top .title{font-weight:700;font-size:17px;margin-right:auto}',
    '.storage{font-size:12px;color:var(--muted);display:flex;align-items:center;gap:8px}',
    '.storage .bar{width:120px;height:6px;background:var(--line);border-radius:3px;overflow:hidden}',
    '.storage .bar span{display:block;height:100%;background:var(--accent)}',
    '.sidebar{background:#30333a;color:#dfe1e4;overflow:auto;padding:14px 0}',
    '.sidebar .head{display:flex;align-items:center;justify-content:space-between;padding:0 14px 10px}',
    '.sidebar h2{font-size:12px;text-transform:uppercase;letter-spacing:.06em;margin:0;color:#a9adb3}',
    '.sidebar .head button{background:none;color:#dfe1e4;border-color:#545861;padding:2px 9px}',
    '.sidebar input{width:calc(100% - 28px);margin:0 14px 10px;background:#3b3e46;border-color:#4a4e57;color:#fff;padding:5px 8px}',
    '.sidebar ul{list-style:none;margin:0;padding:0}',
    '.sidebar li{display:flex;align-items:center;padding:7px 14px;cursor:pointer;gap:6px}',
    '.sidebar li:hover{background:#3b3e46}.sidebar li.active{background:var(--accent);color:#fff}',
    '.sidebar li .name{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}',
    '.sidebar li button{visibility:hidden;background:none;border:0;color:inherit;padding:0 4px}',
    '.sidebar li:hover button{visibility:visible}',
    '.sidebar .none{padding:7px 14px;color:#8b9097;font-size:13px}',
    '.content{overflow:auto;padding:18px 24px;position:relative}',
    '.content.drop{outline:3px dashed var(--accent);outline-offset:-10px}',
    '.crumbs{font-size:16px;margin-bottom:14px;display:flex;flex-wrap:wrap;gap:4px;align-items:center}',
    '.crumbs a{color:var(--accent);cursor:pointer;text-decoration:none}.crumbs .sep{color:var(--muted)}',
    '.toolbar{display:flex;gap:8px;flex-wrap:wrap;margin-bottom:14px}',
    'table{width:100%;border-collapse:collapse;background:#fff;border-radius:6px;overflow:hidden}',
    'th,td{text-align:left;padding:9px 12px;border-bottom:1px solid var(--line)}',
    'th{font-size:12px;color:var(--muted);font-weight:600;background:#fafbfc}',
    'td.size,td.date{color:var(--muted);white-space:nowrap}th.check,td.check{width:34px}',
    'tr.folder-row td.name a,tr.object-row td.name a{cursor:pointer;color:#30333a;text-decoration:none}',
    'tr.folder-row td.name a:hover,tr.object-row td.name a:hover{color:var(--accent)}',
    'td.name a::before{content:"";display:inline-block;margin-right:9px;vertical-align:-2px;border-radius:2px}',
    'tr.folder-row td.name a::before{width:15px;height:12px;background:#e3b341}',
    'tr.object-row td.name a::before{width:11px;height:14px;background:#c4c8ce}',
    '.empty{padding:48px 0;text-align:center;color:var(--muted)}',
    '.uploads{position:fixed;right:18px;bottom:18px;width:340px;background:#fff;border-radius:6px;box-shadow:0 2px 14px rgba(0,0,0,.15);max-height:45vh;overflow:auto}',
    '.uploads .uh{display:flex;justify-content:space-between;align-items:center;padding:9px 12px;border-bottom:1px solid var(--line);font-weight:600}',
    '.upload{padding:8px 12px;border-bottom:1px solid var(--line);font-size:13px}',
    '.upload .un{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}',
    '.upload progress{width:100%;height:6px;accent-color:var(--accent)}',
    '.upload .us{font-size:12px;color:var(--muted)}.upload.failed .us{color:#b3261e}',
    '.toast{position:fixed;left:50%;top:16px;transform:translateX(-50%);background:#30333a;color:#fff;padding:9px 16px;border-radius:5px;z-index:50;max-width:70vw}',
    '.toast.bad{background:#b3261e}',
    '.veil{position:fixed;inset:0;background:rgba(20,22,26,.45);display:flex;align-items:center;justify-content:center;z-index:40}',
    '.dialog{background:#fff;border-radius:6px;min-width:380px;max-width:620px;padding:22px}',
    '.dialog h3{margin:0 0 14px}.dialog .row{margin:10px 0}.dialog .row label{display:block;font-size:12px;color:var(--muted);margin-bottom:4px}',
    '.dialog input,.dialog select{width:100%}.dialog .actions{display:flex;justify-content:flex-end;gap:8px;margin-top:18px}',
    '.dialog dl{display:grid;grid-template-columns:auto 1fr;gap:6px 14px;margin:0;font-size:13px}.dialog dt{color:var(--muted)}',
    '.dialog dd{margin:0;word-break:break-all}.dialog .url{font-family:monospace;font-size:12px}',
    '.dialog table td,.dialog table th{padding:5px 8px;font-size:13px}'
  ].join('\n');

  // ---- small helpers ------------------------------------------------------

  function h(tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k.slice(0, 2) === 'on') el.addEventListener(k.slice(2), v);
        else if (k === 'text') el.textContent = v;
        else if (k === 'value') el.value = v;
        else if (k === 'checked' || k === 'disabled') el[k] = !!v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }
  function append(el, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(el, c); }); return; }
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }

  function humanSize(n) {
    if (!(n > 0)) return '0 B';
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    var i = Math.min(Math.floor(Math.log(n) / Math.log(1024)), units.length - 1);
    var v = n / Math.pow(1024, i);
    return (i === 0 ? String(n) : v.toFixed(v < 10 ? 1 : 0)) + ' ' + units[i];
  }
  function humanDate(text) {
    var d = new Date(text);
    if (isNaN(d.getTime()) || d.getUTCFullYear() < 1971) return '';
    return d.toLocaleString();
  }
  // A path for the upload and download routes: each element URI-encoded.
  function encodePath(p) { return p.split('/').map(encodeURIComponent).join('/'); }
  function baseName(key) {
    var k = key.replace(/\/$/, '');
    return k.slice(k.lastIndexOf('/') + 1);
  }

  function UIError(message, expired) { this.message = message; this.expired = !!expired; }
  UIError.prototype = Object.create(Error.prototype);

  // ---- state --------------------------------------------------------------

  var state = {
    token: null,
    buckets: [],
    bucketFilter: '',
    bucket: '',
    prefix: '',
    objects: [],
    writable: false,
    selected: {},   // full name -> true
    uploads: [],
    listSeq: 0
  };
  try { state.token = window.localStorage.getItem(TOKEN_KEY); } catch (e) { state.token = null; }

  function saveToken(t) {
    state.token = t;
    try {
      if (t) window.localStorage.setItem(TOKEN_KEY, t);
      else window.localStorage.removeItem(TOKEN_KEY);
    } catch (e) { /* a private window keeps the token in memory only */ }
  }

  // ---- the service --------------------------------------------------------

  var rpcId = 0;

  function checkVersion(result) {
    var v = result && result.uiVersion;
    if (typeof v !== 'string' || isNaN(Date.parse(v))) throw new UIError('The server answered without a valid interface version.');
    if (UI_VERSION && v !== UI_VERSION) {
      // The server carries another interface: load it.
      window.location.reload();
      throw new UIError('The interface was updated; reloading.');
    }
  }

  function rpc(method, params, opts) {
    var headers = { 'Content-Type': 'application/json' };
    if (state.token && !(opts && opts.anonymous)) headers.Authorization = 'Bearer ' + state.token;
    var body = JSON.stringify({ jsonrpc: '2.0', method: 'Web.' + method, params: params || {}, id: ++rpcId });
    return fetch('/vorex/webrpc', { method: 'POST', headers: headers, body: body, credentials: 'same-origin' })
      .catch(function (e) { throw new UIError('The server cannot be reached (' + e.message + ').'); })
      .then(function (res) {
        if (res.status === 401) throw new UIError('Your session has expired. Please log in again.', true);
        return res.text().then(function (text) {
          var answer;
          try { answer = JSON.parse(text); } catch (e) {
            throw new UIError('Unexpected answer from the server (HTTP ' + res.status + ').');
          }
          if (answer.error) {
            var msg = answer.error.message || 'The request failed.';
            throw new UIError(msg, /token|expired|authentication failed/i.test(msg) && method !== 'Login');
          }
          checkVersion(answer.result);
          return answer.result;
        });
      });
  }

  // A short-lived token for the routes the browser opens itself.
  function urlToken() { return rpc('CreateURLToken').then(function (r) { return r.token; }); }

  // ---- messages, dialogs --------------------------------------------------

  var toastTimer = null;
  function toast(message, bad) {
    var old = document.getElementById('toast');
    if (old) old.remove();
    var el = h('div', { id: 'toast', class: 'toast' + (bad ? ' bad' : ''), role: 'status', text: message });
    document.body.appendChild(el);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.remove(); }, bad ? 6000 : 3000);
  }

  function failed(err) {
    if (err && err.expired) { logout(err.message); return; }
    toast((err && err.message) || String(err), true);
  }

  function dialog(title, body, actions) {
    closeDialog();
    var veil = h('div', { class: 'veil', id: 'dialog-veil', onclick: function (e) { if (e.target === veil) closeDialog(); } },
      h('div', { class: 'dialog', id: 'dialog', role: 'dialog', 'aria-label': title },
        h('h3', { text: title }), body,
        h('div', { class: 'actions' }, actions || h('button', { id: 'dialog-close', text: 'Close', onclick: closeDialog }))));
    document.body.appendChild(veil);
    var first = veil.querySelector('input,select');
    if (first) first.focus();
    return veil;
  }
  function closeDialog() { var d = document.getElementById('dialog-veil'); if (d) d.remove(); }
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeDialog(); });

  function confirmDialog(title, text, okText) {
    return new Promise(function (resolve) {
      dialog(title, h('p', { text: text }), [
        h('button', { text: 'Cancel', onclick: function () { closeDialog(); resolve(false); } }),
        h('button', { class: 'primary', id: 'confirm-ok', text: okText || 'OK', onclick: function () { closeDialog(); resolve(true); } })
      ]);
    });
  }

  // ---- log in and out -----------------------------------------------------

  var root = null;

  function showLogin(message) {
    clear(root);
    var access = h('input', { id: 'login-access', name: 'username', autocomplete: 'username', required: true });
    var secret = h('input', { id: 'login-secret', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
    var error = h('div', { class: 'error', id: 'login-error', text: message || '' });
    var submit = h('button', { class: 'primary', id: 'login-submit', type: 'submit', text: 'Log in' });
    var form = h('form', {
      id: 'login-form',
      onsubmit: function (e) {
        e.preventDefault();
        submit.disabled = true;
        error.textContent = '';
        rpc('Login', { username: access.value, password: secret.value }, { anonymous: true })
          .then(function (r) { saveToken(r.token); showApp(); })
          .catch(function (err) { error.textContent = err.message; submit.disabled = false; secret.select(); });
      }
    },
      h('img', { src: '/vorex/logo.svg', alt: 'vorex' }),
      h('label', { for: 'login-access', text: 'Access key' }), access,
      h('label', { for: 'login-secret', text: 'Secret key' }), secret,
      submit, error);
    root.appendChild(h('div', { class: 'login' }, form));
    access.focus();
  }

  function logout(message) {
    saveToken(null);
    closeDialog();
    state.bucket = '';
    state.prefix = '';
    state.buckets = [];
    state.objects = [];
    showLogin(message);
  }

  // ---- the main view ------------------------------------------------------

  var els = {};

  function showApp() {
    clear(root);
    els.storage = h('div', { class: 'storage', id: 'storage' });
    els.bucketList = h('ul', { id: 'bucket-list' });
    els.crumbs = h('nav', { class: 'crumbs', id: 'breadcrumbs', 'aria-label': 'path' });
    els.toolbar = h('div', { class: 'toolbar', id: 'toolbar' });
    els.listing = h('div', { id: 'listing' });
    els.fileInput = h('input', { id: 'upload-input', type: 'file', multiple: true, style: 'display:none', onchange: function () {
      uploadFiles(Array.prototype.slice.call(els.fileInput.files));
      els.fileInput.value = '';
    } });
    els.content = h('main', { class: 'content', id: 'content' }, els.crumbs, els.toolbar, els.listing, els.fileInput);
    wireDrop(els.content);
    var filter = h('input', { id: 'bucket-filter', placeholder: 'Filter buckets', value: state.bucketFilter, oninput: function () {
      state.bucketFilter = filter.value;
      renderBuckets();
    } });
    root.appendChild(h('div', { class: 'app' },
      h('header', { class: 'top' },
        h('img', { src: '/vorex/logo.svg', alt: '' }), h('span', { class: 'title', text: 'vorex' }),
        els.storage,
        h('button', { id: 'btn-info', text: 'Server info', onclick: showServerInfo }),
        h('button', { id: 'btn-logout', text: 'Log out', onclick: function () { logout(); } })),
      h('aside', { class: 'sidebar' },
        h('div', { class: 'head' }, h('h2', { text: 'Buckets' }),
          h('button', { id: 'btn-make-bucket', title: 'Make a bucket', text: '+', onclick: makeBucket })),
        filter, els.bucketList),
      els.content));
    els.uploads = null;
    renderUploads();
    refreshStorage();
    loadBuckets();
  }

  function refreshStorage() {
    rpc('StorageInfo').then(function (r) {
      var s = r.storageInfo || {};
      var total = s.Total || 0, used = s.Used || 0;
      clear(els.storage);
      if (total > 0) {
        var pct = Math.min(100, Math.round(used * 100 / total));
        append(els.storage, [h('span', { text: humanSize(used) + ' of ' + humanSize(total) + ' used' }),
          h('div', { class: 'bar' }, h('span', { style: 'width:' + pct + '%' }))]);
      }
    }).catch(failed);
  }

  function loadBuckets(select) {
    return rpc('ListBuckets').then(function (r) {
      state.buckets = (r.buckets || []).map(function (b) { return b.name; }).sort();
      var want = select || state.bucket;
      if (want && state.buckets.indexOf(want) < 0) want = '';
      if (!want && state.buckets.length) want = state.buckets[0];
      renderBuckets();
      openPrefix(want, want === state.bucket ? state.prefix : '');
    }).catch(failed);
  }

  function renderBuckets() {
    clear(els.bucketList);
    var shown = state.buckets.filter(function (b) { return b.indexOf(state.bucketFilter) >= 0; });
    if (!shown.length) {
      els.bucketList.appendChild(h('li', { class: 'none', text: state.buckets.length ? 'No bucket matches.' : 'No buckets yet.' }));
      return;
    }
    shown.forEach(function (b) {
      els.bucketList.appendChild(h('li', { class: 'bucket' + (b === state.bucket ? ' active' : ''), 'data-bucket': b,
        onclick: function () { openPrefix(b, ''); } },
        h('span', { class: 'name', text: b }),
        h('button', { class: 'bucket-delete', title: 'Remove bucket', text: '\u2715', onclick: function (e) {
          e.stopPropagation();
          removeBucket(b);
        } })));
    });
  }

  function makeBucket() {
    var name = h('input', { id: 'bucket-name', placeholder: 'bucket-name' });
    var create = function () {
      var n = name.value.trim();
      if (!n) return;
      rpc('MakeBucket', { bucketName: n }).then(function () {
        closeDialog();
        toast('Bucket ' + n + ' made.');
        loadBuckets(n);
      }).catch(failed);
    };
    name.addEventListener('keydown', function (e) { if (e.key === 'Enter') create(); });
    dialog('Make a bucket', h('div', { class: 'row' }, h('label', { text: 'Name' }), name), [
      h('button', { text: 'Cancel', onclick: closeDialog }),
      h('button', { class: 'primary', id: 'bucket-create', text: 'Make', onclick: create })
    ]);
  }

  function removeBucket(b) {
    confirmDialog('Remove bucket', 'Remove the bucket ' + b + '? Only an empty bucket can be removed.', 'Remove')
      .then(function (ok) {
        if (!ok) return;
        return rpc('DeleteBucket', { bucketName: b }).then(function () {
          toast('Bucket ' + b + ' removed.');
          if (state.bucket === b) state.bucket = '';
          loadBuckets();
        });
      }).catch(failed);
  }

  // ---- objects ------------------------------------------------------------

  function openPrefix(bucket, prefix) {
    state.bucket = bucket;
    state.prefix = prefix || '';
    state.selected = {};
    Array.prototype.forEach.call(els.bucketList.children, function (li) {
      li.classList.toggle('active', li.getAttribute('data-bucket') === bucket);
    });
    renderCrumbs();
    renderToolbar();
    if (!bucket) {
      clear(els.listing).appendChild(h('div', { class: 'empty', id: 'empty-state',
        text: state.buckets.length ? 'Choose a bucket.' : 'There are no buckets yet: make one with the + button.' }));
      return Promise.resolve();
    }
    return listObjects();
  }

  function listObjects() {
    var seq = ++state.listSeq;
    var bucket = state.bucket, prefix = state.prefix;
    clear(els.listing).appendChild(h('div', { class: 'empty', text: 'Loading\u2026' }));
    return rpc('ListObjects', { bucketName: bucket, prefix: prefix, marker: '' }).then(function (r) {
      if (seq !== state.listSeq) return;  // another folder was opened meanwhile
      state.objects = (r.objects || []).filter(function (o) { return o.name !== prefix; });
      state.writable = !!r.writable;
      renderObjects();
      renderToolbar();
    }).catch(function (err) {
      if (seq !== state.listSeq) return;
      clear(els.listing).appendChild(h('div', { class: 'empty', text: err.message }));
      failed(err);
    });
  }

  function renderCrumbs() {
    clear(els.crumbs);
    if (!state.bucket) return;
    var parts = state.prefix.split('/').filter(Boolean);
    els.crumbs.appendChild(h('a', { 'data-prefix': '', text: state.bucket, onclick: function () { openPrefix(state.bucket, ''); } }));
    var acc = '';
    parts.forEach(function (p) {
      acc += p + '/';
      var target = acc;
      els.crumbs.appendChild(h('span', { class: 'sep', text: '/' }));
      els.crumbs.appendChild(h('a', { 'data-prefix': target, text: p, onclick: function () { openPrefix(state.bucket, target); } }));
    });
  }

  function selectedNames() { return Object.keys(state.selected).filter(function (k) { return state.selected[k]; }); }

  function renderToolbar() {
    clear(els.toolbar);
    if (!state.bucket) return;
    var sel = selectedNames();
    var oneObject = sel.length === 1 && sel[0].slice(-1) !== '/';
    append(els.toolbar, [
      h('button', { class: 'primary', id: 'btn-upload', text: 'Upload', onclick: function () { els.fileInput.click(); } }),
      h('button', { id: 'btn-zip', text: 'Download as ZIP', disabled: !sel.length, onclick: function () { downloadZip(sel); } }),
      h('button', { id: 'btn-share', text: 'Share link', disabled: !oneObject, onclick: function () { shareObject(sel[0]); } }),
      h('button', { id: 'btn-delete', text: 'Delete', disabled: !sel.length, onclick: function () { removeObjects(sel); } }),
      h('button', { id: 'btn-policy', text: 'Access policy', onclick: showPolicy }),
      h('button', { id: 'btn-refresh', text: 'Refresh', onclick: listObjects })
    ]);
  }

  function renderObjects() {
    clear(els.listing);
    if (!state.objects.length) {
      els.listing.appendChild(h('div', { class: 'empty', id: 'empty-state',
        text: 'This folder is empty. Drop files here or use Upload.' }));
      return;
    }
    var folders = state.objects.filter(function (o) { return o.name.slice(-1) === '/'; });
    var files = state.objects.filter(function (o) { return o.name.slice(-1) !== '/'; });
    var all = h('input', { type: 'checkbox', id: 'select-all', 'aria-label': 'select all', onchange: function () {
      state.objects.forEach(function (o) { state.selected[o.name] = all.checked; });
      renderObjects();
      renderToolbar();
    } });
    all.checked = state.objects.every(function (o) { return state.selected[o.name]; });
    var body = h('tbody');
    folders.concat(files).forEach(function (o) {
      var folder = o.name.slice(-1) === '/';
      var box = h('input', { type: 'checkbox', 'aria-label': 'select ' + o.name, checked: state.selected[o.name], onchange: function () {
        state.selected[o.name] = box.checked;
        renderToolbar();
      } });
      var label = o.name.slice(state.prefix.length);
      body.appendChild(h('tr', { class: folder ? 'folder-row' : 'object-row', 'data-name': o.name },
        h('td', { class: 'check' }, box),
        h('td', { class: 'name' }, h('a', { text: label, title: folder ? 'Open' : 'Download', onclick: function () {
          if (folder) openPrefix(state.bucket, o.name); else downloadObject(o.name);
        } })),
        h('td', { class: 'size', text: folder ? '' : humanSize(o.size) }),
        h('td', { class: 'date', text: folder ? '' : humanDate(o.lastModified) })));
    });
    els.listing.appendChild(h('table', { id: 'objects' },
      h('thead', null, h('tr', null, h('th', { class: 'check' }, all), h('th', { text: 'Name' }),
        h('th', { text: 'Size' }), h('th', { text: 'Last modified' }))),
      body));
  }

  function removeObjects(names) {
    var what = names.length === 1 ? names[0] : names.length + ' items';
    confirmDialog('Delete', 'Delete ' + what + '? Folders are deleted with everything in them.', 'Delete')
      .then(function (ok) {
        if (!ok) return;
        return rpc('RemoveObject', { bucketname: state.bucket, objects: names }).then(function () {
          toast('Deleted ' + what + '.');
          listObjects();
          refreshStorage();
        });
      }).catch(failed);
  }

  // ---- downloads ----------------------------------------------------------

  function saveAs(href, name) {
    var a = h('a', { href: href, download: name || '', style: 'display:none' });
    document.body.appendChild(a);
    a.click();
    setTimeout(function () { a.remove(); }, 1000);
  }

  function downloadObject(name) {
    urlToken().then(function (t) {
      saveAs('/vorex/download/' + encodePath(state.bucket) + '/' + encodePath(name) + '?token=' + encodeURIComponent(t),
        baseName(name));
    }).catch(failed);
  }

  function downloadZip(names) {
    var bucket = state.bucket, prefix = state.prefix;
    var objects = names.map(function (n) { return n.slice(prefix.length); });
    toast('Preparing the archive\u2026');
    urlToken().then(function (t) {
      return fetch('/vorex/zip?token=' + encodeURIComponent(t), {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ bucketname: bucket, prefix: prefix, objects: objects })
      });
    }).then(function (res) {
      if (!res.ok) return res.text().then(function (text) { throw new UIError(text || ('The archive failed (HTTP ' + res.status + ').')); });
      return res.blob();
    }).then(function (blob) {
      var url = URL.createObjectURL(blob);
      saveAs(url, (prefix ? baseName(prefix) : bucket) + '.zip');
      setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
    }).catch(failed);
  }

  function shareObject(name) {
    var expiry = h('select', { id: 'share-expiry' },
      h('option', { value: '3600', text: '1 hour' }), h('option', { value: '86400', text: '1 day' }),
      h('option', { value: '604799', text: '7 days' }));
    expiry.value = '86400';
    var out = h('input', { id: 'share-url', class: 'url', readonly: true, placeholder: 'The link appears here' });
    var make = function () {
      rpc('PresignedGet', { host: window.location.host, bucket: state.bucket, object: name, expiry: Number(expiry.value) })
        .then(function (r) {
          out.value = window.location.protocol + '//' + r.url;
          out.select();
        }).catch(failed);
    };
    expiry.addEventListener('change', make);
    dialog('Share ' + baseName(name), [
      h('p', { text: 'Anyone with this link can download the object until it expires.' }),
      h('div', { class: 'row' }, h('label', { text: 'Valid for' }), expiry),
      h('div', { class: 'row' }, h('label', { text: 'Link' }), out)
    ], [
      h('button', { text: 'Copy', id: 'share-copy', onclick: function () {
        out.select();
        var done = function () { toast('Link copied.'); };
        if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(out.value).then(done, function () {});
        else if (document.execCommand('copy')) done();
      } }),
      h('button', { class: 'primary', text: 'Done', onclick: closeDialog })
    ]);
    make();
  }

  // ---- uploads ------------------------------------------------------------

  function wireDrop(el) {
    el.addEventListener('dragover', function (e) {
      if (!state.bucket) return;
      e.preventDefault();
      el.classList.add('drop');
    });
    el.addEventListener('dragleave', function (e) { if (e.target === el) el.classList.remove('drop'); });
    el.addEventListener('drop', function (e) {
      e.preventDefault();
      el.classList.remove('drop');
      if (state.bucket && e.dataTransfer) uploadFiles(Array.prototype.slice.call(e.dataTransfer.files));
    });
  }

  function uploadFiles(files) {
    files.forEach(function (f) {
      state.uploads.push({ file: f, bucket: state.bucket, object: state.prefix + f.name, loaded: 0, status: 'waiting' });
    });
    pumpUploads();
    renderUploads();
  }

  function pumpUploads() {
    var running = state.uploads.filter(function (u) { return u.status === 'sending'; }).length;
    state.uploads.forEach(function (u) {
      if (running >= UPLOADS_AT_ONCE || u.status !== 'waiting') return;
      running++;
      sendUpload(u);
    });
  }

  function sendUpload(u) {
    u.status = 'sending';
    var xhr = new XMLHttpRequest();
    u.xhr = xhr;
    xhr.open('PUT', '/vorex/upload/' + encodePath(u.bucket) + '/' + encodePath(u.object));
    if (state.token) xhr.setRequestHeader('Authorization', 'Bearer ' + state.token);
    xhr.setRequestHeader('Content-Type', u.file.type || 'application/octet-stream');
    xhr.upload.onprogress = function (e) { u.loaded = e.loaded; renderUploads(); };
    xhr.onload = function () {
      if (xhr.status === 200) {
        u.status = 'done';
        u.loaded = u.file.size;
        if (u.bucket === state.bucket) listObjects();
      } else if (xhr.status === 401) {
        u.status = 'failed';
        u.error = 'Your session has expired. Please log in again.';
      } else {
        u.status = 'failed';
        u.error = (xhr.responseText || '').trim() || ('HTTP ' + xhr.status);
      }
      finishUpload();
    };
    xhr.onerror = function () { u.status = 'failed'; u.error = 'The upload was interrupted.'; finishUpload(); };
    xhr.onabort = function () { u.status = 'failed'; u.error = 'Cancelled.'; finishUpload(); };
    xhr.send(u.file);
  }

  function finishUpload() {
    pumpUploads();
    renderUploads();
    if (!state.uploads.some(function (u) { return u.status === 'sending' || u.status === 'waiting'; })) refreshStorage();
  }

  function renderUploads() {
    if (!root || !document.body.contains(root)) return;
    if (!state.uploads.length) { if (els.uploads) { els.uploads.remove(); els.uploads = null; } return; }
    if (!els.uploads) {
      els.uploads = h('div', { class: 'uploads', id: 'uploads' });
      document.body.appendChild(els.uploads);
    }
    clear(els.uploads);
    var busy = state.uploads.some(function (u) { return u.status === 'sending' || u.status === 'waiting'; });
    els.uploads.appendChild(h('div', { class: 'uh' }, h('span', { text: busy ? 'Uploading\u2026' : 'Uploads' }),
      h('button', { class: 'link', id: 'uploads-clear', text: busy ? 'Cancel all' : 'Clear', onclick: function () {
        state.uploads.forEach(function (u) {
          if (u.status === 'waiting') { u.status = 'failed'; u.error = 'Cancelled.'; }
          if (u.status === 'sending' && u.xhr) u.xhr.abort();
        });
        if (!busy) state.uploads = [];
        renderUploads();
      } })));
    state.uploads.forEach(function (u) {
      var pct = u.file.size ? Math.round(u.loaded * 100 / u.file.size) : (u.status === 'done' ? 100 : 0);
      var status = u.status === 'done' ? 'Done' : u.status === 'failed' ? u.error :
        u.status === 'waiting' ? 'Waiting' : pct + ' % of ' + humanSize(u.file.size);
      els.uploads.appendChild(h('div', { class: 'upload ' + u.status, 'data-object': u.object },
        h('div', { class: 'un', text: u.object }),
        h('progress', { max: '100', value: String(pct) }),
        h('div', { class: 'us', text: status })));
    });
  }

  // ---- policies and information --------------------------------------------

  var POLICIES = [['none', 'Private (none)'], ['readonly', 'Read only'], ['writeonly', 'Write only'], ['readwrite', 'Read and write']];

  function showPolicy() {
    var bucket = state.bucket, prefix = state.prefix;
    var select = h('select', { id: 'policy-select' }, POLICIES.map(function (p) { return h('option', { value: p[0], text: p[1] }); }));
    var list = h('div', { id: 'policy-list' });
    var apply = h('button', { class: 'primary', id: 'policy-apply', text: 'Apply', onclick: function () {
      apply.disabled = true;
      rpc('SetBucketPolicy', { bucketName: bucket, prefix: prefix, policy: select.value }).then(function () {
        toast('Anonymous access to ' + bucket + '/' + prefix + ' is now ' + select.options[select.selectedIndex].text.toLowerCase() + '.');
        loadList();
      }).catch(failed).then(function () { apply.disabled = false; });
    } });
    function loadList() {
      rpc('ListAllBucketPolicies', { bucketName: bucket }).then(function (r) {
        clear(list);
        var ps = r.policies || [];
        if (!ps.length) { list.appendChild(h('p', { text: 'No prefix of this bucket is open to anonymous access.' })); return; }
        list.appendChild(h('table', null, h('thead', null, h('tr', null, h('th', { text: 'Prefix' }), h('th', { text: 'Policy' }))),
          h('tbody', null, ps.map(function (p) {
            return h('tr', null, h('td', { text: (p.prefix || '') + '*' }), h('td', { text: p.policy }));
          }))));
      }).catch(function () { clear(list); /* only the owner may list every policy */ });
    }
    dialog('Access policy', [
      h('p', { text: 'What anonymous users may do with objects under ' + bucket + '/' + prefix + '*:' }),
      h('div', { class: 'row' }, h('label', { text: 'Policy' }), select),
      list
    ], [h('button', { text: 'Close', onclick: closeDialog }), apply]);
    rpc('GetBucketPolicy', { bucketName: bucket, prefix: prefix }).then(function (r) {
      if (r.policy) select.value = r.policy;
    }).catch(failed);
    loadList();
  }

  function showServerInfo() {
    var info = h('dl', { id: 'server-info' }, h('dt', { text: 'Loading' }), h('dd', { text: '\u2026' }));
    dialog('Server information', info);
    Promise.all([rpc('ServerInfo'), rpc('StorageInfo')]).then(function (rs) {
      var s = rs[0], st = rs[1].storageInfo || {}, b = st.Backend || {};
      var rows = [
        ['Version', s.VorexVersion], ['Platform', s.VorexPlatform], ['Runtime', s.VorexRuntime], ['Memory', s.VorexMemory],
        ['Storage', humanSize(st.Used) + ' used of ' + humanSize(st.Total) + ', ' + humanSize(st.Available) + ' free'],
        ['Backend', b.Type === 2 ? 'erasure-coded, ' + (b.OnlineDisks || 0) + ' drives online, ' + (b.OfflineDisks || 0) + ' offline'
          : 'one directory']
      ];
      clear(info);
      rows.forEach(function (r) { append(info, [h('dt', { text: r[0] }), h('dd', { text: String(r[1] === undefined ? '' : r[1]) })]); });
    }).catch(function (err) { closeDialog(); failed(err); });
  }

  // ---- start --------------------------------------------------------------

  function start() {
    var style = h('style', { text: CSS });
    document.head.appendChild(style);
    root = document.getElementById('root');
    var loader = document.getElementById('loader');
    if (loader) loader.classList.add('pl-hidden');
    if (state.token) showApp(); else showLogin();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
