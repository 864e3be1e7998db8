// zeb serve's page: the board's nodes, locks, users, check and a chat, kept
// live by the server's event stream. Board text (names, subjects, chat) is
// outside input: it only ever reaches the page as textContent, never as
// markup.
'use strict';

const state = {
  csrf: null,
  readOnly: false,
  node: null,        // the server's own node in chats
  fields: [],        // what zeb set changes
  userQuery: null,   // the search shown in the users table (null: none yet)
  usersAsked: 0,     // the users table shows only the answer to the last question
  editing: null,     // the user number in the form
  editUser: null,    // the user document the form was filled from
  editDirty: false,
  source: null,
  partnerLine: null, // the chat partner's line being received
};

const MAX_USER_ROWS = 200;

function $(id) { return document.getElementById(id); }

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function cell(row, text, className) {
  const td = el('td', text, className);
  row.appendChild(td);
  return td;
}

function note(id, text, isError) {
  const p = $(id);
  p.textContent = text || '';
  p.classList.toggle('error', !!isError);
}

function setStatus(text, live) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('live', live === true);
  s.classList.toggle('down', live === false);
}

async function api(path, options = {}) {
  const method = options.method || 'GET';
  const headers = { Accept: 'application/json' };
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && state.csrf) headers['X-Zeb-CSRF'] = state.csrf;
  const response = await fetch(path, {
    method,
    headers,
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    credentials: 'same-origin',
    cache: 'no-store',
  });
  let doc = null;
  try { doc = await response.json(); } catch (e) { doc = null; }
  if (!response.ok) {
    const error = new Error(doc && doc.error ? doc.error : 'HTTP ' + response.status);
    error.status = response.status;
    throw error;
  }
  return doc;
}

function showRefused() {
  $('app').hidden = true;
  $('refused').hidden = false;
  setStatus('not signed in', false);
  if (state.source) state.source.close();
}

// --- Nodes ------------------------------------------------------------------

function renderWho(doc) {
  const body = $('who').tBodies[0];
  const rows = [];
  const chatNodes = [];
  for (const n of doc.nodes) {
    const row = el('tr');
    row.dataset.node = n.Node;
    cell(row, n.Node);
    if (!n.Record) {
      cell(row, '(no record)');
      cell(row, '-'); cell(row, '-'); cell(row, '-');
    } else {
      cell(row, n.Name === '' ? '(nobody)' : n.Name, 'text name');
      cell(row, n.ChatStatus);
      cell(row, n.NodeChattingWith);
      cell(row, n.ChatWaiting === null ? 'damaged ring' : n.ChatWaiting);
    }
    const actions = cell(row, '');
    if (n.Record && n.Node !== state.node && state.node !== null && !state.readOnly) {
      const b = el('button', 'Chat');
      b.type = 'button';
      b.setAttribute('aria-label', 'Chat with node ' + n.Node);
      b.addEventListener('click', () => {
        $('chat-node').value = String(n.Node);
        $('chat-text').focus();
      });
      actions.appendChild(b);
      chatNodes.push(n);
    }
    rows.push(row);
  }
  body.replaceChildren(...rows);
  let text = '';
  if (doc.TotalNodes <= 0) text = 'The system record counts no nodes; WHOSON.DAT holds ' + doc.WhosonRecords + ' records.';
  else if (doc.WhosonRecords < doc.TotalNodes) text = 'WHOSON.DAT holds ' + doc.WhosonRecords + ' records for ' + doc.TotalNodes + ' nodes.';
  note('who-note', text);
  fillChatNodes(chatNodes);
}

function fillChatNodes(nodes) {
  const select = $('chat-node');
  const chosen = select.value;
  const options = nodes.map((n) => {
    const o = el('option', 'node ' + n.Node + (n.Name ? ' (' + n.Name + ')' : ''));
    o.value = String(n.Node);
    return o;
  });
  select.replaceChildren(...options);
  if (nodes.some((n) => String(n.Node) === chosen)) select.value = chosen;
}

// --- Locks ------------------------------------------------------------------

function renderLocks(doc) {
  const rows = doc.locks.map((lock) => {
    const row = el('tr');
    cell(row, lock.file, 'text');
    cell(row, lock.meaning, 'text');
    cell(row, lock.lock);
    cell(row, lock.kind === 'ofd' ? 'OFD' : 'classic');
    const holders = lock.holders.length === 0 ? '(not visible: another user\u2019s process)'
      : lock.holders.map((h) => h.pid + (h.program ? ' ' + h.program : '') + (h.state === 'T' ? ' (stopped)' : h.state === 'D' ? ' (waiting on a file system)' : '')).join(', ');
    cell(row, holders, 'text');
    return row;
  });
  $('lock-table').tBodies[0].replaceChildren(...rows);
  note('locks-note', doc.locks.length === 0 ? 'No locks on the board\u2019s files.' : doc.locks.length + (doc.locks.length === 1 ? ' lock' : ' locks'));
}

// --- Users ------------------------------------------------------------------

async function loadUsers(query) {
  state.userQuery = query;
  const asked = ++state.usersAsked;
  try {
    const doc = await api('/api/v1/users' + (query ? '?q=' + encodeURIComponent(query) : ''));
    if (asked !== state.usersAsked) return;  // a later search is on its way
    renderUsers(doc.users);
  } catch (e) {
    if (e.status === 401) return showRefused();
    note('users-note', e.message, true);
  }
}

function renderUsers(users) {
  const shown = users.slice(0, MAX_USER_ROWS);
  const rows = shown.map((u) => {
    const row = el('tr');
    cell(row, u.RecordNumber);
    cell(row, u.Name, 'text name');
    cell(row, u.Alias, 'text');
    cell(row, u.SecurityLevel);
    cell(row, u.NumberOfCalls);
    cell(row, u.DateAndTimeOfLastCall, 'text');
    cell(row, [u.LockedOut ? 'locked' : '', u.MarkedForDeletion ? 'deleted' : ''].filter(Boolean).join(','));
    const b = el('button', 'Edit');
    b.type = 'button';
    b.setAttribute('aria-label', 'Edit user ' + u.RecordNumber);
    b.addEventListener('click', () => openEdit(u.RecordNumber));
    cell(row, '').appendChild(b);
    return row;
  });
  $('user-table').tBodies[0].replaceChildren(...rows);
  let text = users.length === 1 ? '1 user' : users.length + ' users';
  if (users.length > shown.length) text += '; the first ' + shown.length + ' are shown (search to narrow)';
  note('users-note', text);
}

function fieldInputId(name) { return 'field-' + name; }

function buildEditFields() {
  const box = $('edit-fields');
  const items = state.fields.map((f) => {
    const label = el('label', f.name, 'field');
    const input = document.createElement('input');
    input.id = fieldInputId(f.name);
    input.name = f.name;
    if (f.kind === 'flag' || f.kind === 'network') {
      input.type = 'checkbox';
    } else {
      input.type = 'number';
      input.min = String(f.min);
      input.max = String(f.max);
      input.step = '1';
      input.required = true;
    }
    input.addEventListener('input', () => { state.editDirty = true; });
    input.disabled = state.readOnly;
    label.appendChild(input);
    return label;
  });
  box.replaceChildren(...items);
}

function fieldValue(user, f) {
  if (f.kind === 'network') return user.NetworkFlags.includes(Number(f.name.slice('Network'.length)));
  return user[f.name];
}

function fillEdit(user) {
  state.editUser = user;
  state.editDirty = false;
  $('edit-title').textContent = 'User ' + user.RecordNumber + ': ' + user.Name;
  for (const f of state.fields) {
    const input = $(fieldInputId(f.name));
    const value = fieldValue(user, f);
    if (input.type === 'checkbox') input.checked = !!value;
    else input.value = String(value);
  }
}

async function openEdit(number) {
  try {
    const user = await api('/api/v1/users/' + number);
    state.editing = number;
    $('edit').hidden = false;
    fillEdit(user);
    note('edit-note', state.readOnly ? 'The server serves the board for reading only.' : '');
    $(fieldInputId(state.fields[0].name)).focus();
  } catch (e) {
    if (e.status === 401) return showRefused();
    note('users-note', e.message, true);
  }
}

async function saveEdit(event) {
  event.preventDefault();
  if (state.editing === null || state.readOnly) return;
  const changes = {};
  for (const f of state.fields) {
    const input = $(fieldInputId(f.name));
    const value = input.type === 'checkbox' ? input.checked : Number(input.value);
    if (input.type !== 'checkbox' && (!Number.isInteger(value) || input.value.trim() === '')) {
      note('edit-note', f.name + ' needs a whole number from ' + f.min + ' to ' + f.max, true);
      input.focus();
      return;
    }
    const old = fieldValue(state.editUser, f);
    if (input.type === 'checkbox' ? value !== !!old : value !== old) changes[f.name] = value;
  }
  if (Object.keys(changes).length === 0) {
    note('edit-note', 'Nothing changed.');
    return;
  }
  try {
    const user = await api('/api/v1/users/' + state.editing, { method: 'PATCH', body: changes });
    fillEdit(user);
    note('edit-note', 'Saved: ' + Object.keys(changes).join(', ') + '.');
    if (state.userQuery !== null) loadUsers(state.userQuery);
  } catch (e) {
    if (e.status === 401) return showRefused();
    note('edit-note', e.message, true);
  }
}

function usersChanged() {
  if (state.userQuery !== null) loadUsers(state.userQuery);
  if (state.editing === null) return;
  if (state.editDirty) {
    note('edit-note', 'The user file changed on disk since this form was filled; saving still checks the record again under its lock.');
    return;
  }
  api('/api/v1/users/' + state.editing).then(fillEdit).catch(() => {});
}

// --- Check ------------------------------------------------------------------

async function runCheck() {
  note('check-note', 'Checking…');
  $('check-problems').replaceChildren();
  try {
    const doc = await api('/api/v1/check');
    note('check-note', doc.clean ? 'The board is clean.' : doc.problems.length + (doc.problems.length === 1 ? ' problem' : ' problems') + ' found.');
    $('check-problems').replaceChildren(...doc.problems.map((p) => el('li', p.message)));
  } catch (e) {
    if (e.status === 401) return showRefused();
    note('check-note', e.message, true);
  }
}

// --- Chat -------------------------------------------------------------------

function chatLine(prefix, className) {
  const line = el('div', null, className);
  line.appendChild(el('span', prefix));
  const text = el('span', '');
  line.appendChild(text);
  $('chat-log').appendChild(line);
  return text;
}

// Text of a chat event: "\n" ends a line, "\b" takes a character back.
function chatArrived(event) {
  const log = $('chat-log');
  const mine = event.From === state.node;
  const prefix = event.Earlier ? 'earlier: ' : mine ? 'you: ' : 'node ' + event.From + ': ';
  const className = event.Earlier ? 'earlier' : mine ? 'mine' : 'theirs';
  if (mine) {
    for (const line of event.Text.split('\n')) {
      if (line !== '') chatLine(prefix, className).textContent = line;
    }
  } else {
    for (const c of event.Text) {
      if (c === '\n') {
        state.partnerLine = null;
      } else if (c === '\b') {
        if (state.partnerLine) state.partnerLine.textContent = state.partnerLine.textContent.slice(0, -1);
      } else {
        if (!state.partnerLine) state.partnerLine = chatLine(prefix, className);
        state.partnerLine.textContent += c;
      }
    }
  }
  log.scrollTop = log.scrollHeight;
}

async function sendChat(event) {
  event.preventDefault();
  const node = $('chat-node').value;
  const input = $('chat-text');
  if (!node) {
    note('chat-note', 'No node to chat with.', true);
    return;
  }
  if (input.value === '') return;
  try {
    await api('/api/v1/chat/' + node, { method: 'POST', body: { text: input.value } });
    input.value = '';
    note('chat-note', 'Chatting with node ' + node + '.');
  } catch (e) {
    if (e.status === 401) return showRefused();
    note('chat-note', e.message, true);
  }
}

async function endChat() {
  try {
    await api('/api/v1/chat', { method: 'DELETE' });
    state.partnerLine = null;
    note('chat-note', 'The chat ended.');
  } catch (e) {
    note('chat-note', e.message, true);
  }
}

// --- Start ------------------------------------------------------------------

function parsed(handler) {
  return (e) => {
    let doc;
    try { doc = JSON.parse(e.data); } catch (err) { return; }
    handler(doc);
  };
}

function connectEvents() {
  const source = new EventSource('/api/v1/events');
  state.source = source;
  source.addEventListener('open', () => setStatus('live', true));
  source.addEventListener('error', () => {
    if (source.readyState === EventSource.CLOSED) {
      // Refused, not cut: see whether the session is still good.
      api('/api/v1/session').then(() => { setStatus('reconnecting…', false); setTimeout(connectEvents, 2000); })
        .catch((e) => (e.status === 401 ? showRefused() : setStatus('the server does not answer', false)));
    } else {
      setStatus('reconnecting…', false);
    }
  });
  source.addEventListener('who', parsed(renderWho));
  source.addEventListener('locks', parsed(renderLocks));
  source.addEventListener('users', parsed(usersChanged));
  source.addEventListener('chat', parsed(chatArrived));
}

async function start() {
  let session;
  try {
    session = await api('/api/v1/session');
  } catch (e) {
    if (e.status === 401) return showRefused();
    setStatus('the server does not answer: ' + e.message, false);
    return;
  }
  state.csrf = session.csrf;
  state.readOnly = session.readOnly;
  state.node = session.node;
  $('app').hidden = false;
  try {
    state.fields = (await api('/api/v1/fields')).fields;
  } catch (e) {
    state.fields = [];
  }
  buildEditFields();
  if (state.readOnly) {
    $('edit-save').hidden = true;
    for (const e of $('chat-form').elements) e.disabled = true;
    note('chat-note', 'The server serves the board for reading only.');
  } else if (state.node === null) {
    for (const e of $('chat-form').elements) e.disabled = true;
    note('chat-note', 'The server has no node of its own to chat from (start it with --node).');
  }
  $('search').addEventListener('submit', (e) => { e.preventDefault(); loadUsers($('search-text').value); });
  $('edit').addEventListener('submit', saveEdit);
  $('edit-close').addEventListener('click', () => { $('edit').hidden = true; state.editing = null; });
  $('check-run').addEventListener('click', runCheck);
  $('chat-form').addEventListener('submit', sendChat);
  $('chat-end').addEventListener('click', endChat);
  connectEvents();
  loadUsers('');
}

document.addEventListener('DOMContentLoaded', start);
