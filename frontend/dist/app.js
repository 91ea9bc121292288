// The start page: who the visitor is, what kind of gateway this is, the state
// of the visitor's own backend, and one request through it. Opening the page
// never starts a backend: it asks only the gateway's own routes (info,
// whoami, the probes); the backend starts with the button's request.
"use strict";

const API = "/velmo-api";
const POLL_MS = 5000;

const MODES = {
  single: "single: one local user",
  header: "header: the user named by the front proxy",
  sso: "sso: single sign-on",
};

let info = null;      // the gateway's info answer, once had
let signedIn = false; // whoami named the visitor

function setText(id, text, cls) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = cls || "";
}

function fillList(el, entries) {
  el.replaceChildren();
  for (const [k, v] of entries) {
    const dt = document.createElement("dt");
    dt.textContent = k;
    const dd = document.createElement("dd");
    dd.textContent = v === "" || v === undefined || v === null ? "—" : String(v);
    el.append(dt, dd);
  }
}

// The answer's status and JSON body (null when not JSON); text is the body as
// sent, for the gateway's plain-text errors.
async function getJSON(path) {
  const res = await fetch(API + path, { credentials: "same-origin", cache: "no-store" });
  const text = await res.text();
  let body = null;
  try { body = JSON.parse(text); } catch (_) { /* not JSON */ }
  return { status: res.status, body, text };
}

function statusLine(r) {
  return "HTTP " + r.status + (!r.body && r.text.trim() ? ": " + r.text.trim() : "");
}

// What kind of gateway this is. A failure (a front proxy's 503 while the
// session store is down) is said where the visitor looks first.
async function loadInfo() {
  const r = await getJSON("/info");
  if (r.status !== 200 || !r.body || typeof r.body.mode !== "string") {
    fillList(document.getElementById("whoami"), [["status", statusLine(r)]]);
    setText("mode", "unknown (" + statusLine(r) + ")", "bad");
    return null;
  }
  const i = r.body;
  if (!i.managed) {
    setText("mode", "fixed upstream: every API call goes to one server");
  } else {
    setText("mode", MODES[i.mode] || i.mode || "managed");
  }
  return i;
}

async function whoami() {
  const el = document.getElementById("whoami");
  const session = document.getElementById("session");
  session.replaceChildren();
  signedIn = false;
  if (!info.managed) {
    // whoami would be forwarded to the upstream here: not asked.
    fillList(el, [["status", "nobody is identified on this gateway"]]);
    return;
  }
  const r = await getJSON("/whoami");
  if (r.status === 401) {
    fillList(el, [["status", "not signed in"]]);
    const login = info.login_url || (r.body && r.body.login_url);
    if (login) {
      const a = document.createElement("a");
      a.id = "login";
      a.href = login;
      a.textContent = "Log in";
      session.append(a);
    }
    return;
  }
  if (r.status !== 200 || !r.body) {
    // A plain-text error says why (503: the session store is down).
    fillList(el, [["status", statusLine(r)]]);
    return;
  }
  const u = r.body;
  signedIn = true;
  fillList(el, [["uid", u.uid], ["name", u.name], ["email", u.email]]);
  if (info.mode === "sso") showSession(session, u);
}

// With a login session: who is logged in, and a way out.
function showSession(session, u) {
  const who = document.createElement("span");
  who.id = "me";
  who.textContent = "Logged in as " + (u.name || u.uid) + (u.email ? " <" + u.email + ">" : "");
  const out = document.createElement("button");
  out.id = "logout";
  out.textContent = "Log out";
  out.addEventListener("click", async () => {
    out.disabled = true;
    try {
      await fetch(API + "/auth/logout", { method: "POST", credentials: "same-origin" });
    } finally {
      location.reload();
    }
  });
  session.append(who, " ", out);
}

// The visitor's backend as the gateway reports it.
function showBackend() {
  const fields = ["addr", "backend-uptime", "backend-idle", "backend-reap", "backend-error"];
  const clear = () => { for (const id of fields) setText(id, "—"); };
  const hint = (t) => setText("backend-hint", t, "hint");
  if (!info) {
    setText("backend-state", "unknown", "bad");
    clear();
    hint("");
    return;
  }
  if (!info.managed) {
    setText("backend-state", "none: this gateway forwards every request to its fixed upstream");
    clear();
    hint("");
    return;
  }
  if (!("backend" in info)) {
    setText("backend-state", signedIn ? "unknown" : "—");
    clear();
    hint(signedIn ? "" : "Sign in to see your backend.");
    return;
  }
  const b = info.backend;
  if (b === null) {
    setText("backend-state", "not started");
    clear();
    hint("Your backend starts with your first request.");
    return;
  }
  const state = String(b.state || (b.running ? "running" : "down"));
  setText("backend-state", state, state === "running" ? "ok" : state === "down" ? "bad" : "");
  setText("addr", b.addr || "—");
  setText("backend-uptime", state === "running" ? fmtDuration(b.uptime_ms) : "—");
  if (state === "starting") {
    setText("backend-idle", "in use now (starting)");
  } else if (b.connections > 0) {
    setText("backend-idle", "in use now (" + b.connections + (b.connections === 1 ? " request" : " requests") + " under way)");
  } else {
    setText("backend-idle", fmtDuration(b.idle_ms) + " ago");
  }
  if (b.reap_in_ms === null || b.reap_in_ms === undefined) {
    setText("backend-reap", "never: this gateway stops no idle backend");
  } else if (state === "running") {
    setText("backend-reap", "stopped after " + fmtDuration(b.reap_in_ms) + " more without use");
  } else {
    setText("backend-reap", "—");
  }
  setText("backend-error", b.last_error || "—", b.last_error ? "wrap bad" : "wrap");
  if (state === "down" && b.last_error) {
    hint(b.retry_in_ms > 0
      ? "The last start failed. The gateway tries again no sooner than in " + fmtDuration(b.retry_in_ms) + "; until then a request is refused."
      : "The last start failed. Your next request tries again.");
  } else if (state === "down") {
    hint("Not running. Your next request starts it.");
  } else {
    hint("");
  }
}

async function refreshBackend() {
  try {
    const i = await loadInfo();
    if (i) info = i;
  } catch (_) { /* keep what is shown; the next poll tries again */ }
  showBackend();
}

async function probes() {
  for (const [id, path] of [["live", "/healthz"], ["ready", "/healthz/ready"]]) {
    try {
      const { status, body } = await getJSON(path);
      const ok = status === 200 && body && body.ok === true;
      setText(id, ok ? "yes" : "no" + (body && body.reason ? " (" + body.reason + ")" : ""), ok ? "ok" : "bad");
    } catch (e) {
      setText(id, String(e), "bad");
    }
  }
}

async function callBackend() {
  const button = document.getElementById("call");
  const pre = document.getElementById("answer");
  button.disabled = true;
  const started = performance.now();
  try {
    const res = await fetch(API + "/v1/hello?from=start-page", { credentials: "same-origin" });
    const text = await res.text();
    const ms = Math.round(performance.now() - started);
    pre.textContent = "HTTP " + res.status + " in " + ms + " ms\n\n" + text;
    pre.hidden = false;
  } catch (e) {
    pre.textContent = String(e);
    pre.hidden = false;
  } finally {
    button.disabled = false;
  }
  await refreshBackend();  // the start's outcome, a failure's cause included
}

async function main() {
  try {
    info = await loadInfo();
    if (info) await whoami();
  } catch (e) {
    fillList(document.getElementById("whoami"), [["status", String(e)]]);
  }
  showBackend();
  setInterval(() => { if (!document.hidden && info && info.managed) refreshBackend(); }, POLL_MS);
}

document.getElementById("call").addEventListener("click", callBackend);
main();
probes();
