#!/usr/bin/env node
// The operator page (frontend/dist/admin.html) in headless chromium against the
// real gateway in header mode: token handling, the list of backends, start,
// restart and stop through the page, the API's error answers shown as they
// come, and uids shown as text and sent encoded.
//
// Exits 77 (skipped) only when there is no chromium to drive. Leaves nothing
// running: the gateway gets SIGTERM and is waited for, or is killed on any exit.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const NAME = 'admin_page';
const SKIP = 77;
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const WAIT_MS = 30000; // upper bound of every wait for an event (sanitizer builds are slow)

function skip(why) {
  console.log(`${NAME}: skipped: ${why}`);
  process.exit(SKIP);
}

if (!fs.existsSync(CHROMIUM)) skip(`no chromium at ${CHROMIUM}`);
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.error(`${NAME}: playwright-core is not installed in ${__dirname}: run scripts/setup.sh`);
  process.exit(1);
}
for (const v of ['VELMO_BIN_PATH', 'ZB_BIN_PATH']) {
  if (!process.env[v]) {
    console.error(`${NAME}: ${v} is not set (the test is run by ctest)`);
    process.exit(1);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until `ok` holds for its value; fails after WAIT_MS with the last value seen.
async function eventually(what, probe, ok = (v) => v) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A run of `n` free loopback ports below the ephemeral range for the backends,
// picked by pid so that tests running side by side look in different places.
async function freePortRange(n) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 10000 + ((process.pid * 13 + attempt * 97 + 7919) % 20000);
    let ok = true;
    for (let p = base; p < base + n && ok; p++) ok = await portFree(p);
    if (ok) return base;
  }
  throw new Error('no free port range');
}

// One HTTP request to the gateway: {status, body}.
function request(port, method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The real velmo-serve with its own environment (PATH, HOME and the sanitizer
// settings inherited, nothing else), its standard error in a file.
class Gateway {
  constructor(env, dir) {
    this.env = env;
    this.logPath = path.join(dir, 'gateway.log');
    this.port = Number(env.ADDR.split(':').pop());
    this.exit = null;
  }

  async start() {
    const env = { ...this.env };
    for (const k of ['PATH', 'HOME', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[k] !== undefined && env[k] === undefined) env[k] = process.env[k];
    }
    const log = fs.openSync(this.logPath, 'a');
    // setpriv makes the gateway die with this test even when the test itself is killed.
    const [cmd, args] = fs.existsSync('/usr/bin/setpriv')
      ? ['/usr/bin/setpriv', ['--pdeathsig', 'KILL', process.env.VELMO_BIN_PATH]]
      : [process.env.VELMO_BIN_PATH, []];
    this.proc = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', log] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => {
      this.exit = { code, signal };
      resolve(this.exit);
    }));
    await eventually('the gateway to listen', async () => {
      if (this.exit) throw new Error(`gateway exited early (${JSON.stringify(this.exit)}):\n${this.log()}`);
      return this.log().includes('velmo-serve: http://') && (await connects(this.port));
    });
  }

  log() {
    try { return fs.readFileSync(this.logPath, 'utf8'); } catch (_) { return ''; }
  }

  // SIGTERM and wait; SIGKILL when it does not finish in time. Returns how it ended.
  async stop() {
    if (!this.proc || this.exit) return this.exit;
    this.proc.kill('SIGTERM');
    const late = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
    const exit = await this.exited;
    clearTimeout(late);
    return exit;
  }

  killNow() {
    if (this.proc && !this.exit) this.proc.kill('SIGKILL');
  }
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch (_) {
    return false;
  }
  // A child of the gateway that has been stopped but not yet reaped still answers: look at its state.
  try {
    return !/^\S+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (_) {
    return false;
  }
}

// What the page shows for one uid: null when it has no row.
function rowOf(page, uid) {
  return page.evaluate((u) => {
    const tr = [...document.querySelectorAll('#backends tbody tr')].find((r) => r.dataset.uid === u);
    if (!tr || document.getElementById('backends').hidden) return null;
    const t = [...tr.cells].map((c) => c.textContent);
    return { uid: t[0], addr: t[1], pid: t[2], running: t[3], lastError: t[4] };
  }, uid);
}

const text = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el.hidden ? '' : el.textContent;
}, id);

async function main() {
  const checks = [];
  const check = async (what, fn) => {
    const t0 = Date.now();
    await fn();
    checks.push(what);
    console.log(`ok ${checks.length} - ${what} (${Date.now() - t0} ms)`);
  };

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-browser-'));
  const token = crypto.randomBytes(18).toString('base64url');
  const portMin = await freePortRange(4);
  const gw = new Gateway({
    VELMO_IDENTITY: 'header',
    VELMO_BIN: process.env.ZB_BIN_PATH,
    VELMO_DATA: path.join(dir, 'data'),
    ADDR: `127.0.0.1:${await freePort()}`,
    VELMO_PORT_MIN: String(portMin),
    VELMO_PORT_MAX: String(portMin + 3),
    VELMO_MAX_USERS: '2',
    VELMO_ADMIN_TOKEN: token,
    VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
  }, dir);
  process.on('exit', () => gw.killNow());
  const api = async (method, p, auth = token) => {
    const r = await request(gw.port, method, '/velmo-api/admin' + p, { Authorization: `Bearer ${auth}` });
    return { ...r, json: r.status === 200 ? JSON.parse(r.body) : null };
  };

  let browser;
  let failed = null;
  try {
    await gw.start();
    const base = `http://127.0.0.1:${gw.port}`;

    await check("a user's request starts that user's backend", async () => {
      const r = await request(gw.port, 'GET', '/velmo-api/v1/echo', { 'X-PLX-UID': 'alice' });
      assert.equal(r.status, 200, r.body);
      assert.equal((await api('GET', '/statuses')).json.users.alice.running, true);
    });

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
        '--disable-component-update', '--no-first-run', '--disable-sync'],
    });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    await check('the start page links the operator page', async () => {
      await page.goto(base + '/');
      await page.click('a[href="admin.html"]');
      await page.waitForURL(base + '/admin.html');
      assert.match(await text(page, 'list-status'), /Enter the admin token/);
    });

    await check('with the token the table lists alice as running, as the API reports her', async () => {
      await page.fill('#token', `  ${token}\n`);
      await page.click('#token-form button[type=submit]');
      const row = await eventually('alice running', () => rowOf(page, 'alice'), (r) => r && r.running === 'yes');
      const want = (await api('GET', '/statuses')).json.users.alice;
      assert.deepEqual(row, { uid: 'alice', addr: want.addr, pid: String(want.pid), running: 'yes', lastError: '—' });
      // The token lives in this tab's session storage only, and leaves the form once used.
      const kept = await page.evaluate(() => ({
        session: sessionStorage.getItem('velmo-admin-token'),
        local: localStorage.length,
        cookies: document.cookie,
        field: document.getElementById('token').value,
      }));
      assert.deepEqual(kept, { session: token, local: 0, cookies: '', field: '' });
    });

    // Characters that would break out of markup, or out of the query string
    // if the uid were not encoded ("&uid=" would override it, "+" would become a blank).
    const odd = '<img src=x onerror="window.__hit=1"> & <b>bold</b>&uid=other+1 %41';
    await check('a backend started from the form shows its uid as text and under its exact name', async () => {
      await page.fill('#start-uid', odd);
      await page.click('#start-form button[type=submit]');
      const row = await eventually('the odd uid running', () => rowOf(page, odd), (r) => r && r.running === 'yes');
      assert.equal(row.uid, odd);
      assert.match(await text(page, 'action-result'), /^started <img src=x/);
      const users = (await api('GET', '/statuses')).json.users;
      assert.deepEqual(Object.keys(users).sort(), ['alice', odd].sort());
      const injected = await page.evaluate(() => ({
        hit: window.__hit === undefined ? null : window.__hit,
        img: document.querySelectorAll('main img').length,
        b: document.querySelectorAll('main b').length,
      }));
      assert.deepEqual(injected, { hit: null, img: 0, b: 0 });
    });

    await check("an error answer is shown as the API gave it (429 at the user limit)", async () => {
      await page.fill('#start-uid', 'carol');
      await page.click('#start-form button[type=submit]');
      await eventually('the 429 text', () => text(page, 'action-result'),
        (t) => t === 'start carol: HTTP 429: 托管用户进程已达上限(2)');
      assert.equal(await rowOf(page, 'carol'), null);
      if (process.env.ADMIN_PAGE_SCREENSHOT) await page.screenshot({ path: process.env.ADMIN_PAGE_SCREENSHOT, fullPage: true });
    });

    await check("a row's restart button restarts that backend", async () => {
      const before = (await api('GET', '/statuses')).json.users[odd];
      const row = page.locator('#backends tbody tr').filter({ has: page.locator('td.uid', { hasText: odd }) });
      await row.locator('button[data-action=restart]').click();
      const after = await eventually('a new pid', async () => (await api('GET', '/statuses')).json.users[odd],
        (s) => s && s.running && s.pid !== before.pid);
      await eventually('the new pid on the page', () => rowOf(page, odd), (r) => r && r.pid === String(after.pid));
      assert.match(await text(page, 'action-result'), /^restarted <img/);
      assert.equal(pidAlive(before.pid), false);
    });

    await check("alice's stop button stops her backend and her row goes", async () => {
      const pid = (await api('GET', '/statuses')).json.users.alice.pid;
      await page.locator('#backends tbody tr[data-uid="alice"] button[data-action=stop]').click();
      await eventually('the stop answer', () => text(page, 'action-result'), (t) => t === 'stopped alice');
      await eventually('alice gone or not running', () => rowOf(page, 'alice'), (r) => r === null || r.running === 'no');
      assert.equal((await api('GET', '/statuses')).json.users.alice, undefined);
      await eventually(`alice's backend (pid ${pid}) to end`, () => !pidAlive(pid));
      assert.notEqual(await rowOf(page, odd), null);  // the other user is untouched
    });

    await check('a wrong token shows the 401 text and no list', async () => {
      await page.click('#forget');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('velmo-admin-token')), null);
      await page.fill('#token', 'not-the-token');
      await page.click('#token-form button[type=submit]');
      await eventually('the 401 text', () => text(page, 'list-status'), (t) => t === 'HTTP 401: 管理令牌无效');
      assert.equal(await rowOf(page, odd), null);
    });

    await check('the page ran without script errors', async () => assert.deepEqual(pageErrors, []));
  } catch (e) {
    failed = e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    const exit = await gw.stop();
    if (!failed && exit && exit.code !== 0) failed = new Error(`gateway exited with ${JSON.stringify(exit)}`);
    if (failed) console.error(`gateway log:\n${gw.log()}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) {
    console.error(`not ok ${checks.length + 1} - ${failed.stack || failed}`);
    console.log(`${NAME}: ${checks.length} passed, 1 failed`);
    process.exit(1);
  }
  console.log(`${NAME}: ${checks.length} passed, 0 failed`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
