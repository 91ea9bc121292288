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

// The answer's status and JSON body (null when not JSON); text is the body as
// sent, for the gateway's plain-text errors.
async function getJSON(path) {
  const res = await fetch(API + path, { credentials: "same-origin" });
  const text = await res.text();
  let body = null;
  try { body = JSON.parse(text); } catch (_) { /* not JSON */ }
  return { status: res.status, body, text };
}

async function whoami() {
  const el = document.getElementById("whoami");
  try {
    const { status, body, text } = await getJSON("/whoami");
    const session = document.getElementById("session");
    session.replaceChildren();
    if (status === 401) {
      fillList(el, [["status", "not signed in"]]);
      const login = body && body.login_url;
      if (login) {
        // A mode with a login of its own (single sign-on).
        const a = document.createElement("a");
        a.id = "login";
        a.href = login;
        a.textContent = "Log in";
        session.append(a);
      }
      return null;
    }
    if (status !== 200 || !body) {
      // A plain-text error says why (503: the session store is down).
      fillList(el, [["status", "HTTP " + status + (!body && text.trim() ? ": " + text.trim() : "")]]);
      return null;
    }
    fillList(el, [["uid", body.uid], ["name", body.name], ["email", body.email]]);
    setText("addr", body.addr || "not started yet");
    await showSession(session);
    return body;
  } catch (e) {
    fillList(el, [["status", String(e)]]);
    return null;
  }
}

// With a login session (single sign-on), who is logged in and a way out. The
// other modes have no such route (404) and show nothing here.
async function showSession(session) {
  const { status, body } = await getJSON("/auth/me");
  if (status !== 200 || !body) return;
  const who = document.createElement("span");
  who.id = "me";
  who.textContent = "Logged in as " + (body.name || body.uid) + (body.email ? " <" + body.email + ">" : "");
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
