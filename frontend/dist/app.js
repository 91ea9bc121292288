// The start page: who the visitor is, whether the gateway is ready, and one
// request through the visitor's own backend.
const API = "/velmo-api";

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
    dd.textContent = v === "" ? "—" : v;
    el.append(dt, dd);
  }
}

async function getJSON(path) {
  const res = await fetch(API + path, { credentials: "same-origin" });
  let body = null;
  try { body = await res.json(); } catch (_) { /* not JSON */ }
  return { status: res.status, body };
}

async function whoami() {
  const el = document.getElementById("whoami");
  try {
    const { status, body } = await getJSON("/whoami");
    if (status === 401) {
      fillList(el, [["status", "not signed in"]]);
      const login = body && body.error && body.error.login_url;
      if (login) {
        const a = document.createElement("a");
        a.href = login;
        a.textContent = "sign in";
        el.append(document.createElement("dt"), a);
      }
      return null;
    }
    if (status !== 200 || !body) {
      fillList(el, [["status", "HTTP " + status]]);
      return null;
    }
    fillList(el, [["uid", body.uid], ["name", body.name], ["email", body.email]]);
    setText("addr", body.addr || "not started yet");
    return body;
  } catch (e) {
    fillList(el, [["status", String(e)]]);
    return null;
  }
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
    await whoami();  // the address is known once the backend runs
  } catch (e) {
    pre.textContent = String(e);
    pre.hidden = false;
  } finally {
    button.disabled = false;
  }
}

document.getElementById("call").addEventListener("click", callBackend);
whoami();
probes();
