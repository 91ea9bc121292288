#!/usr/bin/env node
// The operator page (frontend/dist/admin.html) in headless chromium against
// the real gateway in header mode with three users, one of whose starts
// failed: every backend with its state, uptime, last use, idle stop, usage,
// connections, tunnels and last error as the admin list reports them; the
// start queue; the recent events (rendered as text, and hidden where the
// gateway keeps none); stop and restart only once confirmed; and each refusal
// with its reason: a wrong token, an action the gateway refuses, the admin
// API off, a gateway with a fixed upstream. A screenshot of the page goes to
// the test's output folder.
//
// Exits 77 (skipped) only when there is no chromium to drive. Leaves nothing
// running: every gateway gets SIGTERM and is waited for, or is killed on any exit.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, outputDir, pidAlive,
  request, requireBrowser, stopGateways, zbBrokenForOne,
} = require('./kit');

const NAME = 'operator_page';
const chromium = requireBrowser(NAME);

// A backend's row as shown, by field; null when not listed.
function rowOf(page, uid) {
  return page.evaluate((u) => {
    const tr = [...document.querySelectorAll('#backends tbody tr')].find((r) => r.dataset.uid === u);
    if (!tr || document.getElementById('backends').hidden) return null;
    const out = { dataState: tr.dataset.state };
    for (const td of tr.querySelectorAll('td[data-field]')) out[td.dataset.field] = td.textContent;
    out.errorClass = tr.querySelector('td[data-field="last_error"]').className;
    return out;
  }, uid);
}

const text = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el.hidden ? '' : el.textContent;
}, id);

// A request whose answer keeps coming (server-sent events, one every 100 ms)
// and a WebSocket, both to uid's backend and left open: an exchange and a tunnel.
function holdOpen(port, uid) {
  const held = [];
  const sse = http.get({ host: '127.0.0.1', port, path: '/velmo-api/v1/sse?n=100000&interval_ms=100',
    headers: { 'X-PLX-UID': uid } }, (res) => res.resume());
  sse.on('error', () => {});
  held.push(() => sse.destroy());
  const ws = http.request({ host: '127.0.0.1', port, path: '/velmo-api/v1/ws', headers: {
    'X-PLX-UID': uid, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') } });
  const upgraded = new Promise((resolve, reject) => {
    ws.on('upgrade', (res, socket) => {
      socket.on('error', () => {});
      held.push(() => socket.destroy());
      resolve(socket);
    });
    ws.on('response', (res) => reject(new Error(`no upgrade: HTTP ${res.statusCode}`)));
    ws.on('error', reject);
  });
  ws.end();
  return { upgraded, close: () => held.forEach((f) => f()) };
}

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-operator-page-'));
  const shots = outputDir(NAME);
  const token = crypto.randomBytes(18).toString('base64url');
  const tools = path.join(dir, 'tools');
  fs.mkdirSync(tools);
  const zb = zbBrokenForOne(tools);

  const gateways = [];
  process.on('exit', () => { for (const g of gateways) g.killNow(); });
  async function gateway(name, env) {
    const gdir = path.join(dir, name);
    fs.mkdirSync(gdir);
    const gw = new Gateway({
      ADDR: `127.0.0.1:${await freePort()}`,
      VELMO_DATA: path.join(gdir, 'data'),
      VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
      ...env,
    }, gdir);
    gateways.push(gw);
    await gw.start();
    gw.base = `http://127.0.0.1:${gw.port}`;
    return gw;
  }

  const portMin = await freePortRange(5);
  let held = null;
  let browser;
  let failed = null;
  const pageErrors = [];
  try {
    const gw = await gateway('header', {
      VELMO_IDENTITY: 'header',
      VELMO_BIN: zb,
      VELMO_PORT_MIN: String(portMin),
      VELMO_PORT_MAX: String(portMin + 4),
      VELMO_ADMIN_TOKEN: token,
      VELMO_SANDBOX_READ: `${tools}:${process.env.ZB_BIN_PATH}`,
    });
    const api = async (method, p) => {
      const r = await request(gw.port, method, '/velmo-api/admin' + p, { Authorization: `Bearer ${token}` });
      return { ...r, json: r.status === 200 ? JSON.parse(r.body) : null };
    };
    const listed = async () => (await api('GET', '/statuses')).json.users;

    await check('three users: alice and bob run (bob with a stream and a tunnel open), broken failed to start', async () => {
      for (const uid of ['alice', 'bob']) {
        const r = await request(gw.port, 'GET', '/velmo-api/v1/echo', { 'X-PLX-UID': uid });
        assert.equal(r.status, 200, r.body);
      }
      const r = await request(gw.port, 'GET', '/velmo-api/v1/echo', { 'X-PLX-UID': 'broken' });
      assert.equal(r.status, 503, r.body);
      held = holdOpen(gw.port, 'bob');
      await held.upgraded;
      const users = await eventually('bob busy', listed, (u) => u.bob && u.bob.tunnels === 1 && u.bob.connections >= 2);
      assert.deepEqual(Object.keys(users), ['alice', 'bob', 'broken']);
      assert.equal(users.broken.state, 'down');
    });

    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    const page = await browser.newPage({ viewport: { width: 1500, height: 900 } });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const events = [];
    page.on('request', (q) => { if (new URL(q.url()).pathname === '/velmo-api/admin/events') events.push(q.method()); });

    await check('every backend is shown with its fields as the admin list reports them', async () => {
      await page.goto(gw.base + '/admin.html');
      await page.fill('#token', token);
      await page.click('#token-form button[type=submit]');
      await eventually('three rows', async () => [await rowOf(page, 'alice'), await rowOf(page, 'bob'),
        await rowOf(page, 'broken')], (rows) => rows.every((r) => r !== null));
      // Read back in one go, the list and the page, until they agree on what changes
      // with time (both are refreshed every few seconds).
      const agreeing = async () => {
        const users = await listed();
        const rows = {};
        for (const uid of Object.keys(users)) rows[uid] = await rowOf(page, uid);
        return { users, rows };
      };
      const { users, rows } = await eventually('the page to show the latest list', agreeing, ({ users: u, rows: r }) =>
        Object.keys(u).every((uid) => r[uid] && r[uid].pid === (u[uid].pid ? String(u[uid].pid) : '—')
          && r[uid].connections === String(u[uid].connections) && r[uid].tunnels === String(u[uid].tunnels)));
      const usage = (v, re) => (v === null ? /^—$/ : re);
      for (const uid of ['alice', 'bob', 'broken']) {
        const s = users[uid];
        const row = rows[uid];
        assert.equal(row.uid, uid);
        assert.equal(row.dataState, s.state);
        assert.equal(row.addr, s.addr);
        assert.equal(row.last_error, s.last_error || '—');
        assert.match(row.memory, usage(s.memory_bytes, /^[\d.]+ (B|KiB|MiB|GiB)$/), uid);
        assert.match(row.cpu, usage(s.cpu_usec, /^\d+\.\d\d s$/), uid);
        assert.equal(row.tasks, s.tasks === null ? '—' : String(s.tasks), uid);
        assert.match(row.reap, /^in (29|30) min( \d+ s)?$/, uid);  // idle time 30 min, the default
      }
      for (const uid of ['alice', 'bob']) {
        assert.equal(rows[uid].state, 'running');
        assert.match(rows[uid].uptime, /^\d+ s$/);
      }
      assert.match(rows.alice.last_use, /^\d+ s ago$/);
      assert.equal(rows.bob.last_use, 'in use');
      assert.equal(rows.bob.tunnels, '1');
      assert.match(rows.broken.state, /^down \(retry in \d+ s\)$/);
      assert.equal(rows.broken.pid, '—');
      assert.equal(rows.broken.uptime, '—');
      assert.match(rows.broken.last_error, /^zb server 进程已退出/);
      assert.match(rows.broken.errorClass, /\bbad\b/);
      assert.match(await text(page, 'queue'),
        /^Start queue: 0 waiting, 0 being started; (1 start worker|\d+ start workers) so far, at most \d+ starts at a time\.$/);
    });

    await check('recent events are listed newest first, as text; without the route the section stays hidden', async () => {
      // What this gateway answers for them now decides the section.
      const own = await api('GET', '/events');
      const offered = own.json && Array.isArray(own.json.events);
      await eventually('the page to ask', () => events.length, (n) => n > 0);
      assert.equal(await page.isVisible('#events-section'), offered);
      const given = [
        { at: '2027-01-03T10:00:00Z', detail: 'started on 127.0.0.1:1', kind: 'start', uid: 'alice' },
        { at: '2027-01-03T10:00:01Z', detail: '<img src=x onerror="window.__hit=1">', kind: 'start_failed', uid: 'broken' },
        { at: '2027-01-03T10:00:02Z', detail: 'idle', kind: 'stop', uid: 'carol' },
      ];
      await page.route('**/velmo-api/admin/events', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ events: given }) }));
      const shown = () => page.evaluate(() => (document.getElementById('events-section').hidden ? null
        : [...document.querySelectorAll('#events tbody tr')].map((tr) => [...tr.cells].slice(1).map((c) => c.textContent))));
      const rows = await eventually('the events', shown, (r) => r && r.length === 3);
      assert.deepEqual(rows, given.slice().reverse().map((e) => [e.kind, e.uid, e.detail]));
      assert.equal(await page.evaluate(() => window.__hit === undefined && !document.querySelector('#events img')), true);
      const file = path.join(shots, 'operator-page.png');
      await page.screenshot({ path: file, fullPage: true });
      console.log(`# screenshot: ${file}`);
      await page.route('**/velmo-api/admin/events', (route) => route.fulfill({ status: 200, contentType: 'application/json',
        body: '{"events":[]}' }));
      await eventually('"No events yet."', () => text(page, 'events-status'), (t) => t === 'No events yet.');
      await page.route('**/velmo-api/admin/events', (route) => route.fulfill({ status: 404, contentType: 'text/plain',
        body: '404 page not found\n' }));
      await eventually('the section hidden', () => page.isHidden('#events-section'));
      await page.unrouteAll();
    });

    await check('stop asks first: Cancel (and Escape) leave the backend alone', async () => {
      const before = (await listed()).bob.pid;
      await page.locator('#backends tbody tr[data-uid="bob"] button[data-action=stop]').click();
      await page.locator('#confirm').waitFor({ state: 'visible' });
      const asked = await page.locator('#confirm-text').textContent();
      assert.match(asked, new RegExp(`^Stop the backend of bob\\? Its process \\(pid ${before}\\) is ended`));
      assert.match(asked, /1 tunnel will be cut off/);
      assert.equal(await page.locator('#confirm-ok').textContent(), 'Stop');
      await page.click('#confirm-cancel');
      await page.locator('#confirm').waitFor({ state: 'hidden' });
      await eventually('the cancel', () => text(page, 'action-result'), (t) => t === 'stop bob: cancelled');
      await page.locator('#backends tbody tr[data-uid="bob"] button[data-action=stop]').click();
      await page.locator('#confirm').waitFor({ state: 'visible' });
      await page.keyboard.press('Escape');
      await page.locator('#confirm').waitFor({ state: 'hidden' });
      const bob = (await listed()).bob;
      assert.equal(bob.pid, before);
      assert.equal(bob.tunnels, 1);
    });

    await check('restart asks first; confirmed, the backend gets a new process', async () => {
      const before = (await listed()).alice.pid;
      await page.locator('#backends tbody tr[data-uid="alice"] button[data-action=restart]').click();
      await page.locator('#confirm').waitFor({ state: 'visible' });
      assert.match(await page.locator('#confirm-text').textContent(),
        new RegExp(`^Restart the backend of alice\\? Its process \\(pid ${before}\\) is ended and a new one is started\\.$`));
      assert.equal(await page.locator('#confirm-ok').textContent(), 'Restart');
      await page.click('#confirm-ok');
      await eventually('the restart answer', () => text(page, 'action-result'), (t) => t.startsWith('restarted alice at '));
      const after = (await listed()).alice;
      assert.notEqual(after.pid, before);
      await eventually('the new pid on the page', () => rowOf(page, 'alice'), (r) => r && r.pid === String(after.pid));
      await eventually('the old process to end', () => !pidAlive(before));
    });

    await check('a confirmed stop ends the backend and its tunnel', async () => {
      const pid = (await listed()).bob.pid;
      const socket = await held.upgraded;
      const closed = new Promise((resolve) => socket.once('close', resolve));
      await page.locator('#backends tbody tr[data-uid="bob"] button[data-action=stop]').click();
      await page.click('#confirm-ok');
      await eventually('the stop answer', () => text(page, 'action-result'), (t) => t === 'stopped bob');
      await eventually('bob gone from the page', () => rowOf(page, 'bob'), (r) => r === null);
      assert.equal((await listed()).bob, undefined);
      await closed;
      await eventually(`bob's backend (pid ${pid}) to end`, () => !pidAlive(pid));
    });

    await check('an action the gateway refuses says why (a restart whose start fails: 503)', async () => {
      await page.locator('#backends tbody tr[data-uid="broken"] button[data-action=restart]').click();
      await page.click('#confirm-ok');
      const said = await eventually('the answer', () => text(page, 'action-result'), (t) => t.startsWith('restart broken: HTTP'));
      assert.match(said, /^restart broken: HTTP 503: zb server 启动失败: zb server 进程已退出/);
      assert.match(await text(page, 'action-hint'), /^The backend could not be started now/);
    });

    await check('a wrong token: the 401 text and the reason, no list', async () => {
      await page.click('#forget');
      await page.fill('#token', 'not-the-token');
      await page.click('#token-form button[type=submit]');
      await eventually('the 401 text', () => text(page, 'list-status'), (t) => t === 'HTTP 401: 管理令牌无效');
      assert.equal(await text(page, 'list-hint'), 'The gateway refused this admin token: it is not the one in VELMO_ADMIN_TOKEN.');
      assert.equal(await rowOf(page, 'alice'), null);
    });

    const fixedPort = await freePort();  // nothing listens there
    const fixed = await gateway('fixed', { VELMO_UPSTREAM: `http://127.0.0.1:${fixedPort}`, VELMO_ADMIN_TOKEN: token });
    await check('a fixed upstream: the page says so, and a start is refused as not managed', async () => {
      await page.goto(fixed.base + '/admin.html');
      await page.fill('#token', token);
      await page.click('#token-form button[type=submit]');
      await eventually('the reason', () => text(page, 'list-status'), (t) => t.includes('fixed upstream'));
      assert.equal(await page.isHidden('#backends'), true);
      await page.fill('#start-uid', 'x');
      await page.click('#start-form button[type=submit]');
      await eventually('the 409', () => text(page, 'action-result'), (t) => t === 'start x: HTTP 409: not managed');
      assert.equal(await text(page, 'action-hint'), 'This gateway forwards to a fixed upstream and manages no backends.');
    });

    const off = await gateway('off', { VELMO_UPSTREAM: `http://127.0.0.1:${fixedPort}` });
    await check('the admin API off: the page says so and sends nothing below the admin path', async () => {
      const asked = [];
      page.on('request', (q) => asked.push(new URL(q.url()).pathname));
      await page.goto(off.base + '/admin.html');
      await page.fill('#token', 'any');
      await page.click('#token-form button[type=submit]');
      await eventually('the reason', () => text(page, 'list-status'), (t) => t === 'The admin API is off on this gateway.');
      assert.match(await text(page, 'list-hint'), /VELMO_ADMIN_TOKEN/);
      await page.fill('#start-uid', 'x');
      await page.click('#start-form button[type=submit]');
      await eventually('the refusal', () => text(page, 'action-result'), (t) => t === 'start x: the admin API is off on this gateway.');
      assert.deepEqual(asked.filter((p) => p.startsWith('/velmo-api/admin')), []);
      assert.ok(asked.includes('/velmo-api/info'), JSON.stringify(asked));
    });

    await check('the page ran without script errors', async () => assert.deepEqual(pageErrors, []));
  } catch (e) {
    failed = e;
  } finally {
    if (held) held.close();
    if (browser) await browser.close().catch(() => {});
    failed = await stopGateways(gateways, failed);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  checks.finish(failed);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
