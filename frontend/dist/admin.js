// The operator page: lists every user's backend through the admin API (what
// each does and costs, the start queue, recent events) and starts, restarts
// or stops one, stops and restarts only once confirmed. The token lives in
// this tab's session storage only. Everything shown goes in as text: uids,
// errors and event details are arbitrary.
"use strict";

const API = "/velmo-api";
const ADMIN = API + "/admin";
const TOKEN_KEY = "velmo-admin-token";
const REFRESH_MS = 3000;
const EVENTS_SHOWN = 100;
const BAD_TOKEN = "管理令牌无效";  // the admin API's own 401 message

const $ = (id) => document.getElementById(id);
const tbody = $("backends").tBodies[0];

// One column per field of a backend, in table order; each cell is marked
// with its field (data-field) so that a reader never counts columns.
const FIELDS = ["uid", "state", "addr", "pid", "uptime", "last_use", "reap", "memory", "cpu", "tasks",
  "connections", "tunnels", "last_error"];

let token = sessionStorage.getItem(TOKEN_KEY) || "";
let generation = 0;     // bumped when the token changes: older answers are dropped
let listing = false;    // one listing request at a time
let listAgain = false;  // a listing was asked for while one was under way
let gatewayInfo = null; // the gateway's info answer; null when it has none
let users = {};         // the latest list, for the confirmations
const busy = new Set(); // uids with an action under way

// One admin API call: the status, the text, and the body as JSON when it is JSON.
async function call(method, path) {
  const res = await fetch(ADMIN + path, {
    method,
    headers: { Authorization: "Bearer " + token },
    cache: "no-store",
  });
  const text = await res.text();
  let body = null;
  try { body = JSON.parse(text); } catch (_) { /* the errors are plain text */ }
  return { status: res.status, ok: res.ok, text, body };
}

// What the gateway says of itself (the mode, whether the admin API is on);
// null when it does not say (an older gateway, a front proxy in between).
async function loadInfo() {
  try {
    const res = await fetch(API + "/info", { cache: "no-store" });
    if (res.status !== 200) return null;
    const body = await res.json();
    return body && typeof body.admin === "boolean" ? body : null;
  } catch (_) {
    return null;
  }
}

// An error answer as the API gave it: the status and its message.
function describe(r) {
  const m = r.body && r.body.error && typeof r.body.error.message === "string" ? r.body.error.message : r.text.trim();
  return "HTTP " + r.status + (m ? ": " + m : "");
}

// Why an answer was a refusal, in the operator's terms.
function reason(r, forList) {
  const msg = r.body && r.body.error ? r.body.error.message : "";
  switch (r.status) {
    case 401:
      if (msg === BAD_TOKEN) return "The gateway refused this admin token: it is not the one in VELMO_ADMIN_TOKEN.";
      return "This reached the users' API, not the admin API: the admin API is off on this gateway (VELMO_ADMIN_TOKEN is not set).";
    case 403:
      return "Refused before the gateway, by a front proxy: call the admin API on the gateway itself.";
    case 409:
      return "This gateway forwards to a fixed upstream and manages no backends.";
    case 429:
      return "A limit was reached: the number of users (VELMO_MAX_USERS) or the port pool.";
    case 503:
      return "The backend could not be started now: its start failed, it is cooling down after a failed start, or the gateway is shutting down.";
    case 502:
      return "The gateway could not prepare the backend (its directories or its address).";
    case 400:
    case 405:
      return "The page sent a request the admin API does not take.";
    default:
      if (r.status >= 500) return "The gateway (or a proxy before it) failed to answer.";
      if (forList && r.status === 404) return "No admin API answered at " + ADMIN + "/.";
      return "";
  }
}

function say(el, text, cls) {
  el.textContent = text;
  el.className = cls || "";
  el.hidden = text === "";
}

function hint(el, text) {
  el.textContent = text;
  el.hidden = text === "";
}

function clearTable() {
  tbody.replaceChildren();
  users = {};
  $("backends").hidden = true;
  $("refreshed").textContent = "";
  hint($("queue"), "");
  $("events-section").hidden = true;
}

function cell(tr, field, text, cls, title) {
  const td = tr.cells[FIELDS.indexOf(field)];
  if (td.textContent !== text) td.textContent = text;
  td.className = cls || "";
  if (title) td.title = title; else td.removeAttribute("title");
}

function button(label, action, uid) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "small" + (action === "stop" ? " danger" : " secondary");
  b.textContent = label;
  b.dataset.action = action;
  b.addEventListener("click", () => confirmThen(action, uid));
  return b;
}

function newRow(uid) {
  const tr = document.createElement("tr");
  tr.dataset.uid = uid;
  for (const f of FIELDS) {
    const td = document.createElement("td");
    td.dataset.field = f;
    tr.append(td);
  }
  const actions = document.createElement("td");
  actions.className = "actions";
  actions.append(button("Restart", "restart", uid), button("Stop", "stop", uid));
  tr.append(actions);
  return tr;
}

const num = (v) => (typeof v === "number" && isFinite(v) ? v : null);

function stateOf(s) {
  return typeof s.state === "string" ? s.state : s.running ? "running" : "down";
}

// One backend's row, from its entry in the list.
function fill(tr, uid, s) {
  const state = stateOf(s);
  tr.dataset.state = state;
  const retry = num(s.retry_in_ms);
  cell(tr, "uid", uid, "uid");
  cell(tr, "state", state + (state === "down" && retry > 0 ? " (retry in " + fmtDuration(retry) + ")" : ""),
    state === "running" ? "ok" : state === "down" ? "bad" : "");
  cell(tr, "addr", String(s.addr || "—"));
  cell(tr, "pid", s.pid ? String(s.pid) : "—", "num");
  cell(tr, "uptime", state === "running" ? fmtDuration(num(s.uptime_ms)) : "—", "num",
    s.started_at ? "since " + fmtTime(s.started_at) : "");
  let lastUse;
  if (state === "starting") lastUse = "starting";
  else if (num(s.connections) > 0) lastUse = "in use";
  else lastUse = num(s.idle_ms) === null ? "—" : fmtDuration(s.idle_ms) + " ago";
  cell(tr, "last_use", lastUse, "num");
  const reap = num(s.reap_in_ms);
  cell(tr, "reap", reap === null ? "never" : "in " + fmtDuration(reap), "num",
    reap === null ? "this gateway stops no idle backend" : "stopped by the reaper's first round after this much more idle time");
  cell(tr, "memory", fmtBytes(num(s.memory_bytes)), "num");
  cell(tr, "cpu", fmtCpu(num(s.cpu_usec)), "num");
  cell(tr, "tasks", num(s.tasks) === null ? "—" : String(s.tasks), "num");
  cell(tr, "connections", num(s.connections) === null ? "—" : String(s.connections), "num");
  cell(tr, "tunnels", num(s.tunnels) === null ? "—" : String(s.tunnels), "num");
  cell(tr, "last_error", String(s.last_error || "—"), s.last_error ? "wrap bad" : "wrap");
  for (const b of tr.querySelectorAll("button")) b.disabled = busy.has(uid);
}

// Updates the rows in place (rows are kept, so a button under the pointer stays put).
function render(list) {
  const uids = Object.keys(list).sort();
  const rows = new Map();
  for (const tr of tbody.rows) rows.set(tr.dataset.uid, tr);
  uids.forEach((uid, i) => {
    let tr = rows.get(uid);
    rows.delete(uid);
    if (!tr) tr = newRow(uid);
    if (tbody.rows[i] !== tr) tbody.insertBefore(tr, tbody.rows[i] || null);
    fill(tr, uid, list[uid] || {});
  });
  for (const tr of rows.values()) tr.remove();
  $("backends").hidden = uids.length === 0;
}

function renderQueue(q) {
  const el = $("queue");
  if (!q || typeof q !== "object") {
    hint(el, "");
    return;
  }
  el.dataset.queued = String(q.queued);
  el.dataset.running = String(q.running);
  hint(el, "Start queue: " + q.queued + " waiting, " + q.running + " being started; " + q.workers +
    (q.workers === 1 ? " start worker" : " start workers") + " so far, at most " + q.concurrency + " starts at a time.");
}

// The recent events, newest first; the section stays hidden where the
// gateway keeps none (the route answers 404, or with the admin index).
async function refreshEvents(gen) {
  const section = $("events-section");
  let r;
  try {
    r = await call("GET", "/events");
  } catch (_) {
    return;
  }
  if (gen !== generation) return;
  const events = r.ok && r.body && Array.isArray(r.body.events) ? r.body.events : null;
  if (!events) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  const body = $("events").tBodies[0];
  const shown = events.slice(-EVENTS_SHOWN).reverse();
  const rows = shown.map((e) => {
    const tr = document.createElement("tr");
    for (const [text, cls] of [[fmtTime(e.at), ""], [String(e.kind || ""), ""], [String(e.uid || ""), "uid"],
      [String(e.detail || ""), "wrap"]]) {
      const td = document.createElement("td");
      td.textContent = text;
      td.className = cls;
      tr.append(td);
    }
    if (e.at) tr.cells[0].title = String(e.at);
    return tr;
  });
  body.replaceChildren(...rows);
  $("events").hidden = rows.length === 0;
  say($("events-status"), rows.length ? (events.length > EVENTS_SHOWN ? "The latest " + EVENTS_SHOWN + " of " +
    events.length + "." : "") : "No events yet.", "hint");
}

async function refresh() {
  if (!token) return;
  if (listing) {
    listAgain = true;
    return;
  }
  listing = true;
  const gen = generation;
  const status = $("list-status");
  try {
    if (gatewayInfo && !gatewayInfo.admin) {
      // Below the admin path the users' API would answer (and could start a backend): not asked.
      clearTable();
      say(status, "The admin API is off on this gateway.", "bad");
      hint($("list-hint"), "It is mounted only when the gateway runs with VELMO_ADMIN_TOKEN set; then use that token here.");
      return;
    }
    const r = await call("GET", "/statuses");
    if (gen !== generation) return;
    if (!r.ok) {
      if (r.status === 401) clearTable();  // nothing of the list is ours to see
      say(status, describe(r), "bad");
      hint($("list-hint"), reason(r, true));
      return;
    }
    if (!r.body || typeof r.body !== "object" || typeof r.body.managed !== "boolean") {
      say(status, "unexpected answer: " + r.text.slice(0, 200), "bad");
      hint($("list-hint"), "This is not the admin API's list: is the admin API on (VELMO_ADMIN_TOKEN)?");
      return;
    }
    if (!r.body.managed) {
      clearTable();
      say(status, "This gateway forwards every API call to one fixed upstream (VELMO_UPSTREAM): it starts no backends, so there are none to list.");
      hint($("list-hint"), "");
      return;
    }
    users = r.body.users || {};
    render(users);
    renderQueue(r.body.queue);
    say(status, Object.keys(users).length ? "" : "No backends.");
    hint($("list-hint"), "");
    $("refreshed").textContent = "· updated " + new Date().toLocaleTimeString();
    await refreshEvents(gen);
  } catch (e) {
    if (gen === generation) say(status, "request failed: " + e.message, "bad");
  } finally {
    listing = false;
    if (listAgain) {
      listAgain = false;
      refresh();
    }
  }
}

// What a stop or restart of uid cuts off, as the latest list tells it.
function consequences(action, uid) {
  const s = users[uid] || {};
  const parts = [];
  if (num(s.connections) > 0) parts.push(s.connections + (s.connections === 1 ? " request" : " requests") + " under way");
  if (num(s.tunnels) > 0) parts.push(s.tunnels + (s.tunnels === 1 ? " tunnel" : " tunnels"));
  const cut = parts.length ? " " + parts.join(" and ") + " will be cut off." : "";
  const proc = s.pid ? " (pid " + s.pid + ")" : "";
  if (action === "stop") {
    return "Stop the backend of " + uid + "? Its process" + proc + " is ended and the user is forgotten." + cut +
      " The user's next request starts it again.";
  }
  return "Restart the backend of " + uid + "? Its process" + proc + " is ended and a new one is started." + cut;
}

// Asks in the page's own dialog; true when confirmed.
function ask(text, okLabel) {
  const dialog = $("confirm");
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = okLabel;
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.showModal();
    $("confirm-cancel").focus();  // Enter alone never stops a backend
  });
}

async function confirmThen(action, uid) {
  if (busy.has(uid) || $("confirm").open) return;
  const ok = await ask(consequences(action, uid), action === "stop" ? "Stop" : "Restart");
  if (ok) {
    act(action, uid);
  } else {
    say($("action-result"), action + " " + uid + ": cancelled");
    hint($("action-hint"), "");
  }
}

async function act(action, uid) {
  const out = $("action-result");
  const why = $("action-hint");
  if (!token) {
    say(out, "Enter the admin token first.", "bad");
    return;
  }
  if (gatewayInfo && !gatewayInfo.admin) {
    say(out, action + " " + uid + ": the admin API is off on this gateway.", "bad");
    hint(why, "It is mounted only when the gateway runs with VELMO_ADMIN_TOKEN set.");
    return;
  }
  busy.add(uid);
  for (const b of document.querySelectorAll("#backends tr button")) {
    if (b.closest("tr").dataset.uid === uid) b.disabled = true;
  }
  say(out, action + " " + uid + " …");
  hint(why, "");
  try {
    const r = await call("POST", "/" + action + "?uid=" + encodeURIComponent(uid));
    if (!r.ok) {
      say(out, action + " " + uid + ": " + describe(r), "bad");
      hint(why, reason(r, false));
    } else if (action === "stop") {
      say(out, "stopped " + uid, "ok");
    } else {
      const b = r.body || {};
      say(out, (action === "start" ? "started " : "restarted ") + uid + " at " + String(b.addr) +
          " (pid " + String(b.pid) + ", running " + (b.running ? "yes" : "no") + ")", b.running ? "ok" : "bad");
    }
  } catch (e) {
    say(out, action + " " + uid + ": request failed: " + e.message, "bad");
  } finally {
    busy.delete(uid);
    refresh();
  }
}

async function useToken(value) {
  token = value;
  generation++;
  listAgain = false;
  clearTable();
  say($("action-result"), "");
  hint($("action-hint"), "");
  hint($("list-hint"), "");
  if (token) {
    sessionStorage.setItem(TOKEN_KEY, token);
    $("token").placeholder = "in use in this tab";
    say($("list-status"), "loading …");
    const gen = generation;
    const i = await loadInfo();
    if (gen !== generation) return;
    gatewayInfo = i;
    refresh();
  } else {
    sessionStorage.removeItem(TOKEN_KEY);
    $("token").placeholder = "";
    say($("list-status"), "Enter the admin token to see the backends.");
  }
}

$("token-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const input = $("token");
  const value = input.value.trim();  // a pasted token often brings a line break
  input.value = "";                  // the secret stays out of the page once used
  if (value) useToken(value);
});
$("forget").addEventListener("click", () => useToken(""));
$("start-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const uid = $("start-uid").value;  // uids are taken as typed: blanks are part of them
  if (uid !== "") act("start", uid);
});

setInterval(() => { if (!document.hidden && !$("confirm").open) refresh(); }, REFRESH_MS);
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
if (token) useToken(token);
