#!/usr/bin/env node
// A small OAuth2 identity server for the tests of the sso mode: the
// authorization-code grant of @node-oauth/oauth2-server with an in-memory
// model, one client and a few users, on the paths the gateway calls.
//
//   GET  /login/oauth/authorize?client_id&redirect_uri&response_type=code&scope&state
//        a login form (#username, #password, #login); its POST to the same URL
//        signs the user in and redirects (302) to redirect_uri?code=..&state=..
//   POST /api/login/oauth/access_token   form with grant_type=authorization_code,
//        code, redirect_uri, client_id, client_secret: {"access_token": ...}
//   GET  /api/userinfo   with "Authorization: Bearer <token>":
//        {"sub": "sub-<login>", "id": "<login>", "name": ..., "email": ...}
//        ("email" left out for a user without one)
//
// Usage: node idp-server.js [--port N] [--client-id ID] [--client-secret S]
//                           [--redirect-uri URI] [--user login:password[:name[:email]]]...
// or the environment: IDP_PORT, IDP_CLIENT_ID, IDP_CLIENT_SECRET, IDP_REDIRECT_URI.
// Port 0 (the default) takes any free port. Without --user there are two users:
// alice/alice-pw ("Alice", alice@example.test) and bob/bob-pw ("Bob", no e-mail).
//
// Prints "idp listening on http://127.0.0.1:<port>" once it accepts connections;
// exits with status 0 on SIGTERM or SIGINT.
'use strict';

const http = require('node:http');
const OAuth2Server = require('@node-oauth/oauth2-server');

const { Request, Response, OAuthError } = OAuth2Server;

function parseArgs(argv) {
  const opts = {
    port: process.env.IDP_PORT || '0',
    clientId: process.env.IDP_CLIENT_ID || 'velmo',
    clientSecret: process.env.IDP_CLIENT_SECRET || 'velmo-secret',
    redirectUri: process.env.IDP_REDIRECT_URI || 'http://127.0.0.1:7700/velmo-api/auth/callback',
    users: [],
  };
  const names = {
    '--port': 'port',
    '--client-id': 'clientId',
    '--client-secret': 'clientSecret',
    '--redirect-uri': 'redirectUri',
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = argv[i + 1];
    if (value === undefined || !(arg in names || arg === '--user')) {
      throw new Error(`bad argument ${JSON.stringify(arg)}`);
    }
    i++;
    if (arg === '--user') {
      const [login, password, name = login, email = ''] = value.split(':');
      if (!login || !password) throw new Error(`--user wants login:password[:name[:email]], got ${JSON.stringify(value)}`);
      opts.users.push({ login, password, name, email });
    } else {
      opts[names[arg]] = value;
    }
  }
  if (opts.users.length === 0) {
    opts.users.push({ login: 'alice', password: 'alice-pw', name: 'Alice', email: 'alice@example.test' });
    opts.users.push({ login: 'bob', password: 'bob-pw', name: 'Bob', email: '' });
  }
  if (!/^\d+$/.test(String(opts.port))) throw new Error(`bad port ${JSON.stringify(opts.port)}`);
  return opts;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  console.error(`idp: ${e.message}`);
  process.exit(2);
}

const client = {
  id: opts.clientId,
  redirectUris: [opts.redirectUri],
  grants: ['authorization_code'],
};

// Codes and tokens live as long as the process; a code is gone once exchanged.
const codes = new Map();
const tokens = new Map();

const model = {
  async getClient(clientId, clientSecret) {
    if (clientId !== client.id) return null;
    // The authorize step asks without a secret (null); the token step with one.
    if (clientSecret !== null && clientSecret !== opts.clientSecret) return null;
    return client;
  },
  async saveAuthorizationCode(code, c, user) {
    const saved = { ...code, client: { id: c.id }, user };
    codes.set(code.authorizationCode, saved);
    return saved;
  },
  async getAuthorizationCode(authorizationCode) {
    return codes.get(authorizationCode) || null;
  },
  async revokeAuthorizationCode(code) {
    return codes.delete(code.authorizationCode);
  },
  async saveToken(token, c, user) {
    const saved = { ...token, client: { id: c.id }, user };
    tokens.set(token.accessToken, saved);
    return saved;
  },
  async getAccessToken(accessToken) {
    return tokens.get(accessToken) || null;
  },
};

const oauth = new OAuth2Server({ model });

const MAX_BODY = 64 * 1024;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// First value of each key, as the OAuth2 library expects plain objects.
function firstValues(params) {
  const out = {};
  for (const [k, v] of params) if (!(k in out)) out[k] = v;
  return out;
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function loginPage(action, message) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<h1>Sign in</h1>
${message ? `<p id="error">${escapeHtml(message)}</p>` : ''}
<form method="post" action="${escapeHtml(action)}">
<p><label for="username">Username</label> <input id="username" name="username" autocomplete="username"></p>
<p><label for="password">Password</label> <input id="password" name="password" type="password" autocomplete="current-password"></p>
<p><button id="login" type="submit">Sign in</button></p>
</form>
</body></html>
`;
}

function send(res, status, headers, body) {
  res.writeHead(status, headers);
  res.end(body);
}

function sendJson(res, status, obj, extraHeaders = {}) {
  send(res, status, { 'Content-Type': 'application/json', ...extraHeaders }, JSON.stringify(obj));
}

// The library's answer (status, headers, body) as it stands after a call.
function sendOAuthResponse(res, response) {
  const headers = { ...response.headers };
  if (response.body && Object.keys(response.body).length > 0) {
    sendJson(res, response.status, response.body, headers);
  } else {
    send(res, response.status, headers, '');
  }
}

function sendOAuthError(res, response, e) {
  if (!(e instanceof OAuthError)) throw e;
  const headers = { ...response.headers };
  if (headers.location) {
    send(res, 302, headers, '');
  } else {
    sendJson(res, e.code || 400, { error: e.name, error_description: e.message }, headers);
  }
}

function oauthRequest(req, url, body) {
  return new Request({ method: req.method, headers: req.headers, query: firstValues(url.searchParams), body });
}

async function authorize(req, res, url) {
  const action = url.pathname + url.search;
  if (req.method === 'GET') {
    send(res, 200, { 'Content-Type': 'text/html; charset=utf-8' }, loginPage(action, ''));
    return;
  }
  if (req.method !== 'POST') {
    send(res, 405, { Allow: 'GET, POST' }, '');
    return;
  }
  const form = firstValues(new URLSearchParams(await readBody(req)));
  const user = opts.users.find((u) => u.login === form.username && u.password === form.password);
  if (!user) {
    send(res, 401, { 'Content-Type': 'text/html; charset=utf-8' }, loginPage(action, 'Wrong username or password.'));
    return;
  }
  const request = oauthRequest(req, url, form);
  const response = new Response();
  try {
    await oauth.authorize(request, response, { authenticateHandler: { handle: () => user } });
    sendOAuthResponse(res, response);
  } catch (e) {
    sendOAuthError(res, response, e);
  }
}

async function accessToken(req, res, url) {
  const request = oauthRequest(req, url, firstValues(new URLSearchParams(await readBody(req))));
  const response = new Response();
  try {
    await oauth.token(request, response);
    sendOAuthResponse(res, response);
  } catch (e) {
    sendOAuthError(res, response, e);
  }
}

async function userinfo(req, res, url) {
  const request = oauthRequest(req, url, {});
  const response = new Response();
  let token;
  try {
    token = await oauth.authenticate(request, response);
  } catch (e) {
    sendOAuthError(res, response, e);
    return;
  }
  const u = token.user;
  const profile = { sub: `sub-${u.login}`, id: u.login, name: u.name };
  if (u.email) profile.email = u.email;
  sendJson(res, 200, profile);
}

const routes = {
  '/login/oauth/authorize': authorize,
  '/api/login/oauth/access_token': accessToken,
  '/api/userinfo': userinfo,
};

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://idp.invalid');
  const route = routes[url.pathname];
  try {
    if (!route) {
      send(res, 404, { 'Content-Type': 'text/plain' }, 'not found\n');
    } else {
      await route(req, res, url);
    }
  } catch (e) {
    console.error(`idp: ${req.method} ${url.pathname}: ${e.stack || e}`);
    if (!res.headersSent) send(res, 500, { 'Content-Type': 'text/plain' }, 'internal error\n');
    else res.destroy();
  }
  // Method and path only: the query and the answer carry codes and tokens.
  if (process.env.IDP_LOG) console.error(`idp: ${req.method} ${url.pathname} ${res.statusCode}`);
});

function stop() {
  server.close();
  server.closeAllConnections();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(Number(opts.port), '127.0.0.1', () => {
  console.log(`idp listening on http://127.0.0.1:${server.address().port}`);
});
