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
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, pidAlive, request,
  requireBrowser, stopGateways,
} = require('./kit');

const NAME = 'admin_page';
const chromium = requireBrowser(NAME);

function rowOf(page, uid) {
  return page.evaluate((u) => {
    const tr = [...document.querySelectorAll('#backends tbody tr')].find((r) => r.dataset.uid === u);
    if (!tr || document.getElementById('backends').hidden) return null;
    const f = (name) => tr.querySelector(`td[data-field="${name}"]`).textContent;
    return { uid: f('uid'), addr: f('addr'), pid: f('pid'), running: tr.dataset.state === 'running' ? 'yes' : 'no',
      lastError: f('last_error') };
  }, uid);
}

const text = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el.hidden ? '' : el.textContent;
}, id);

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);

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

    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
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
      await page.click('#confirm-ok');  // the page asks first
      const after = await eventually('a new pid', async () => (await api('GET', '/statuses')).json.users[odd],
        (s) => s && s.running && s.pid !== before.pid);
      await eventually('the new pid on the page', () => rowOf(page, odd), (r) => r && r.pid === String(after.pid));
      assert.match(await text(page, 'action-result'), /^restarted <img/);
      assert.equal(pidAlive(before.pid), false);
    });

    await check("alice's stop button stops her backend and her row goes", async () => {
      const pid = (await api('GET', '/statuses')).json.users.alice.pid;
      await page.locator('#backends tbody tr[data-uid="alice"] button[data-action=stop]').click();
      await page.click('#confirm-ok');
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
    failed = await stopGateways([gw], failed);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  checks.finish(failed);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
