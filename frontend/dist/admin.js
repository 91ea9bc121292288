// The operator page: lists every user's backend through the admin API and
// starts, restarts or stops one. The token lives in this tab's session storage
// only. Everything shown goes in as text: uids and errors are arbitrary.
const ADMIN = "/velmo-api/admin";
const TOKEN_KEY = "velmo-admin-token";
const REFRESH_MS = 3000;

const $ = (id) => document.getElementById(id);
const tbody = $("backends").tBodies[0];

let token = sessionStorage.getItem(TOKEN_KEY) || "";
let generation = 0;     // bumped when the token changes: older answers are dropped
let listing = false;    // one listing request at a time
let listAgain = false;  // a listing was asked for while one was under way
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

// An error answer as the API gave it: the status and its message.
function describe(r) {
  const m = r.body && r.body.error && typeof r.body.error.message === "string" ? r.body.error.message : r.text.trim();
  return "HTTP " + r.status + (m ? ": " + m : "");
}

function say(el, text, cls) {
  el.textContent = text;
  el.className = cls || "";
  el.hidden = text === "";
}

function clearTable() {
  tbody.replaceChildren();
  $("backends").hidden = true;
  $("refreshed").textContent = "";
}

function cell(tr, i, text, cls) {
  const td = tr.cells[i];
  if (td.textContent !== text) td.textContent = text;
  td.className = cls || "";
}

function button(label, action, uid) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "small" + (action === "stop" ? " danger" : " secondary");
  b.textContent = label;
  b.dataset.action = action;
  b.addEventListener("click", () => act(action, uid));
  return b;
}

function newRow(uid) {
  const tr = document.createElement("tr");
  tr.dataset.uid = uid;
  for (let i = 0; i < 6; i++) tr.append(document.createElement("td"));
  tr.cells[5].className = "actions";
  tr.cells[5].append(button("Restart", "restart", uid), button("Stop", "stop", uid));
  return tr;
}

// Updates the rows in place (rows are kept, so a button under the pointer stays put).
function render(users) {
  const uids = Object.keys(users).sort();
  const rows = new Map();
  for (const tr of tbody.rows) rows.set(tr.dataset.uid, tr);
  uids.forEach((uid, i) => {
    const s = users[uid] || {};
    let tr = rows.get(uid);
    rows.delete(uid);
    if (!tr) tr = newRow(uid);
    if (tbody.rows[i] !== tr) tbody.insertBefore(tr, tbody.rows[i] || null);
    cell(tr, 0, uid, "uid");
    cell(tr, 1, String(s.addr || "—"));
    cell(tr, 2, s.pid ? String(s.pid) : "—");
    cell(tr, 3, s.running ? "yes" : "no", s.running ? "ok" : "bad");
    cell(tr, 4, String(s.last_error || "—"), s.last_error ? "wrap bad" : "wrap");
    for (const b of tr.cells[5].querySelectorAll("button")) b.disabled = busy.has(uid);
  });
  for (const tr of rows.values()) tr.remove();
  $("backends").hidden = uids.length === 0;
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
    const r = await call("GET", "/statuses");
    if (gen !== generation) return;
    if (!r.ok) {
      if (r.status === 401) clearTable();  // nothing of the list is ours to see
      say(status, describe(r), "bad");
      return;
    }
    if (!r.body || typeof r.body !== "object") {
      say(status, "unexpected answer: " + r.text.slice(0, 200), "bad");
      return;
    }
    if (!r.body.managed) {
      clearTable();
      say(status, "This gateway forwards to a fixed upstream: it manages no backends.");
      return;
    }
    const users = r.body.users || {};
    render(users);
    say(status, Object.keys(users).length ? "" : "No backends.");
    $("refreshed").textContent = "· updated " + new Date().toLocaleTimeString();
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

async function act(action, uid) {
  const out = $("action-result");
  if (!token) {
    say(out, "Enter the admin token first.", "bad");
    return;
  }
  busy.add(uid);
  for (const b of document.querySelectorAll("#backends tr button")) {
    if (b.closest("tr").dataset.uid === uid) b.disabled = true;
  }
  say(out, action + " " + uid + " …");
  try {
    const r = await call("POST", "/" + action + "?uid=" + encodeURIComponent(uid));
    if (!r.ok) {
      say(out, action + " " + uid + ": " + describe(r), "bad");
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

function useToken(value) {
  token = value;
  generation++;
  listAgain = false;
  clearTable();
  say($("action-result"), "");
  if (token) {
    sessionStorage.setItem(TOKEN_KEY, token);
    $("token").placeholder = "in use in this tab";
    say($("list-status"), "loading …");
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

setInterval(() => { if (!document.hidden) refresh(); }, REFRESH_MS);
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
if (token) useToken(token);
