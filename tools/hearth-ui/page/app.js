// The Hearth page. Every text from the agent or the disk is put into the page as text
// (textContent), never as markup: file and device names come from strangers.
'use strict';

const $ = (id) => document.getElementById(id);
const LOG_PAGE = 50;
const POLL_MS = 5000;  // changes show within this even when no push reaches hearth-ui
const IMAGE = /\.(jpe?g|png|gif)$/i;

const view = {
  running: null,    // null until the first answer
  root: '',
  path: '',         // folder of the share on show, device style: '' or '\\Photos\\2024'
  logPage: 0,
  seen: {},         // last answer text per view, so unchanged views are not rebuilt
  pickerPath: '',
};

class AgentDown extends Error {}

// ---- helpers --------------------------------------------------------------------------------

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'text') e.textContent = v;
    else if (k === 'className') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function size(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = Number(bytes) || 0, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[u];
}

// Made once: a formatter per call costs more than the rest of drawing a 1,000-row folder.
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
const byName = new Intl.Collator(undefined, { numeric: true }).compare;

function when(ms) {
  return ms > 0 ? timeFormat.format(new Date(ms)) : '–';
}

let messageTimer = 0;
function say(text, ok) {
  const m = $('message');
  m.textContent = text;
  m.classList.toggle('info', !!ok);
  m.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.hidden = true; }, 6000);
}

function setRunning(up) {
  if (view.running === up) return;
  view.running = up;
  const badge = $('agent-state');
  badge.textContent = up ? 'agent running' : 'agent not running';
  badge.className = 'badge ' + (up ? 'up' : 'down');
  $('down').hidden = up;
  $('controls').disabled = !up;
  if (!up) view.seen = {};  // everything is drawn afresh once it is back
}

// Fetches a JSON answer. Returns [parsed, text]; text lets a caller skip redrawing what did not
// change.
async function api(url, options) {
  const r = await fetch(url, Object.assign({ cache: 'no-store', credentials: 'same-origin' }, options));
  const text = await r.text();
  let body = null;
  try { body = JSON.parse(text); } catch (e) { body = null; }
  if (r.status === 503 && body && body.running === false) {
    setRunning(false);
    throw new AgentDown('the agent is not running');
  }
  if (r.status === 403) throw new Error('this page has lost its key: open the address hearth-ui printed');
  if (!r.ok) throw new Error((body && body.error) || ('the request failed (' + r.status + ')'));
  setRunning(true);
  return [body, text];
}

function post(what, body) {
  return api('/api/' + what, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
}

function changed(key, text) {
  if (view.seen[key] === text) return false;
  view.seen[key] = text;
  return true;
}

// ---- views ----------------------------------------------------------------------------------

function setInput(input, value) {
  // Never under the user's fingers.
  if (document.activeElement !== input && input.value !== value) input.value = value;
}

async function loadState() {
  const [s, text] = await api('/api/state');
  if (!changed('state', text)) return;
  $('relay').textContent = s.relay;
  $('free').textContent = size(s.freeSpace);
  const online = $('online');
  online.replaceChildren(...s.online.map((n) => el('li', { text: n })));
  $('online-none').hidden = s.online.length > 0;
  setInput($('account'), s.account);
  setInput($('name'), s.name);
  // The token is never sent back: only whether one is stored.
  $('token').placeholder = s.tokenStored ? 'a token is stored (type a new one to replace it)'
                                         : 'no token stored';
  if (view.root !== s.root) {
    view.root = s.root;
    view.path = '';
    delete view.seen.files;
  }
  $('root').textContent = s.root || 'none';
  drawTraffic(s.traffic, s.stat);
}

function drawTraffic(t, stat) {
  const rows = [];
  const bar = (label, used, total, figure) => {
    const p = el('progress', { max: String(Math.max(total, 1)), value: String(Math.min(used, Math.max(total, 1))) });
    p.setAttribute('aria-label', label);
    rows.push(el('span', { text: label }), p, el('span', { className: 'figure', text: figure }));
  };
  bar('Bought', t.BuyUsed || 0, t.BuyTraffic || 0,
      size(t.BuyUsed) + ' of ' + size(t.BuyTraffic));
  bar('Subscription', t.SubUsed || 0, t.SubTraffic || 0,
      size(t.SubUsed) + ' of ' + size(t.SubTraffic) + (t.EndTime ? ', until ' + when(t.EndTime) : ''));
  const up = Math.max(t.Upload || 0, stat.Upload || 0);
  const down = Math.max(t.Download || 0, stat.Download || 0);
  const most = Math.max(up, down, 1);
  bar('Uploaded', up, most, size(up));
  bar('Downloaded', down, most, size(down));
  $('traffic').replaceChildren(...rows);
}

function childPath(name) { return view.path + '\\' + name; }

function drawCrumbs() {
  const parts = view.path.split('\\').filter((p) => p !== '');
  const crumbs = [el('button', { type: 'button', className: 'link', text: 'top', onclick: () => openFolder('') })];
  let path = '';
  for (const p of parts) {
    path += '\\' + p;
    const target = path;
    crumbs.push(el('span', { className: 'sep', text: '\\' }),
                el('button', { type: 'button', className: 'link', text: p, onclick: () => openFolder(target) }));
  }
  $('crumbs').replaceChildren(...crumbs);
}

function openFolder(path) {
  view.path = path;
  delete view.seen.files;
  loadFiles().catch(report);
}

async function loadFiles() {
  const body = $('files').tBodies[0];
  const note = $('files-note');
  if (!view.root) {
    if (changed('files', '')) {
      body.replaceChildren();
      $('crumbs').replaceChildren();
      note.textContent = 'No folder is shared yet: choose one under “This computer”.';
      note.hidden = false;
    }
    return;
  }
  let answer;
  try {
    answer = await api('/api/list?path=' + encodeURIComponent(view.path));
  } catch (e) {
    if (e instanceof AgentDown || view.path === '') throw e;
    openFolder('');  // the folder went away: back to the top
    return;
  }
  const [list, text] = answer;
  if (!changed('files', text)) return;
  drawCrumbs();
  const entries = list.entries.slice().sort((a, b) =>
    (b.IsDir - a.IsDir) || byName(a.Name, b.Name));
  note.hidden = entries.length > 0;
  note.textContent = 'This folder is empty.';
  const rows = document.createDocumentFragment();
  for (const e of entries) {
    const thumb = el('td', { className: 'thumb' });
    if (!e.IsDir && IMAGE.test(e.Name)) {
      const img = el('img', { alt: '', loading: 'lazy', width: '72', height: '72',
                              src: '/api/thumb?path=' + encodeURIComponent(childPath(e.Name)) });
      img.addEventListener('error', () => img.remove());
      thumb.append(img);
    }
    const name = e.IsDir
      ? el('button', { type: 'button', className: 'link', text: e.Name + '\\', onclick: () => openFolder(childPath(e.Name)) })
      : document.createTextNode(e.Name);
    const row = el('tr', {}, thumb, el('td', {}, name),
                   el('td', { className: 'num', text: e.IsDir ? '' : size(e.Size) }),
                   el('td', { text: when(e.Time) }));
    row.dataset.name = e.Name;
    rows.append(row);
  }
  body.replaceChildren(rows);
}

async function loadLog() {
  const [log, text] = await api('/api/log?size=' + LOG_PAGE + '&page=' + view.logPage);
  if (!changed('log', text)) return;
  view.logPage = log.page;
  const rows = document.createDocumentFragment();
  for (const e of log.entries) {
    rows.append(el('tr', {}, el('td', { text: when(e.Time) }), el('td', { text: e.Operation || '' }),
                   el('td', { text: e.Device || '' }), el('td', { text: e.Name || '' })));
  }
  $('log').tBodies[0].replaceChildren(rows);
  $('log-pages').textContent = log.total === 0 ? 'no activity yet'
    : 'page ' + (log.page + 1) + ' of ' + log.pages + ' (' + log.total + ' entries, newest first)';
  $('log-newer').disabled = log.page === 0;
  $('log-older').disabled = log.page + 1 >= log.pages;
}

async function loadShares() {
  const [shares, text] = await api('/api/shares');
  if (!changed('shares', text)) return;
  $('shares').tBodies[0].replaceChildren(...shares.entries.map((s) =>
    el('tr', {}, el('td', { text: when(s.Time) }), el('td', { text: s.Path || '' }))));
}

function report(e) {
  if (e instanceof AgentDown) return;
  say(e.message || String(e));
}

// One refresh of everything; a refresh asked for while one runs is done once after it.
let refreshing = null, again = false;
function refresh() {
  if (refreshing) { again = true; return refreshing; }
  refreshing = (async () => {
    try {
      await loadState();  // first: it tells which folder is shared
      await Promise.all([loadFiles(), loadLog(), loadShares()]);
    } catch (e) {
      report(e);
    } finally {
      refreshing = null;
      if (again) { again = false; refresh(); }
    }
  })();
  return refreshing;
}

// ---- actions --------------------------------------------------------------------------------

async function act(fn, done) {
  try {
    await fn();
    if (done) say(done, true);
  } catch (e) {
    report(e);
  }
  refresh();
}

function onSubmit(id, fn) {
  $(id).addEventListener('submit', (ev) => { ev.preventDefault(); fn(); });
}

onSubmit('account-form', () => act(() => post('account', { value: $('account').value.trim() }), 'Account saved.'));
onSubmit('name-form', () => act(() => post('name', { value: $('name').value.trim() }), 'Machine name saved.'));
onSubmit('token-form', () => act(async () => {
  await post('token', { token: $('token').value, location: $('location').value.trim() });
  $('token').value = '';
}, 'Token stored.'));

for (const action of ['start', 'stop', 'restart', 'signout']) {
  $(action).addEventListener('click', () => act(async () => {
    const [r] = await post(action);
    say('Relay: ' + r.relay + '.', r.ok);
  }));
}

$('log-newer').addEventListener('click', () => { view.logPage = Math.max(0, view.logPage - 1); loadLog().catch(report); });
$('log-older').addEventListener('click', () => { view.logPage++; loadLog().catch(report); });

// ---- the folder picker (folders of this computer, listed by hearth-ui) ------------------------

async function pickerLoad(path) {
  const note = $('picker-note');
  try {
    const [f] = await api('/api/folders?path=' + encodeURIComponent(path));
    view.pickerPath = f.path;
    $('picker-path').value = f.path;
    $('picker-up').disabled = !f.parent;
    $('picker-up').dataset.parent = f.parent;
    const join = (name) => (f.path === '/' ? '' : f.path) + '/' + name;
    $('picker-list').replaceChildren(...f.folders.map((name) =>
      el('li', {}, el('button', { type: 'button', text: name, onclick: () => pickerLoad(join(name)) }))));
    note.hidden = !(f.folders.length === 0 || f.truncated);
    note.textContent = f.truncated ? 'Only the first folders are shown.' : 'No folders inside.';
  } catch (e) {
    note.textContent = e.message;
    note.hidden = false;
  }
}

$('choose').addEventListener('click', () => {
  $('picker').showModal();
  pickerLoad(view.root || '');
});
$('picker-up').addEventListener('click', () => pickerLoad($('picker-up').dataset.parent || '/'));
onSubmit('picker-go', () => pickerLoad($('picker-path').value.trim()));
$('picker-cancel').addEventListener('click', () => $('picker').close());
$('picker-use').addEventListener('click', () => act(async () => {
  await post('root', { path: view.pickerPath });
  $('picker').close();
}, 'Shared folder set.'));

// ---- staying current ------------------------------------------------------------------------

function listen() {
  const events = new EventSource('/api/events');
  events.addEventListener('change', (ev) => {
    document.body.dataset.changes = String(Number(document.body.dataset.changes || 0) + 1);
    let running = true;
    try { running = JSON.parse(ev.data).running; } catch (e) { /* keep */ }
    if (!running) setRunning(false);
    refresh();
  });
}

refresh().then(() => {
  document.body.dataset.ready = '1';
  performance.mark('hearth-ready');
});
listen();
setInterval(refresh, POLL_MS);
