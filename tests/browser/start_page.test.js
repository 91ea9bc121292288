#!/usr/bin/env node
// The start page (frontend/dist/index.html) in headless chromium against the
// real gateway in each identity mode (single, header, sso): it names the mode,
// shows nothing "undefined", starts no backend by being opened (the admin list
// stays empty and the data root gets no user directory), asks the login
// routes only in the sso mode, and after a start that fails shows the
// failure's cause, also once the gateway answers a further request with the
// cool-down text only.
//
// Exits 77 (skipped) only when there is no chromium to drive. Leaves nothing
// running: every gateway gets SIGTERM and is waited for, or is killed on any exit.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, outputDir, request,
  requireBrowser, stopGateways, zbBrokenForOne,
} = require('./kit');

const NAME = 'start_page';
const chromium = requireBrowser(NAME);

const EXITED = 'zb server 进程已退出';        // the start error of a program that ends before it is ready
const COOLING = 'zb server 启动冷却中(近期连续启动失败)';  // what a request gets right after such a start
// The paths below the prefix that the page may ask by itself: the gateway's own.
const OWN_ROUTES = ['/velmo-api/info', '/velmo-api/whoami', '/velmo-api/healthz', '/velmo-api/healthz/ready'];

const text = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el.hidden ? '' : el.textContent;
}, id);

// The page once it has asked everything it asks on opening.
async function opened(page, url) {
  await page.goto(url);
  await eventually('the page to settle', async () => [await text(page, 'backend-state'), await text(page, 'whoami'),
    await text(page, 'ready')], (v) => v[0] !== '…' && !v[1].includes('loading') && v[2] !== '…');
}

// Every request below the prefix that a page makes, by path, from the moment of the call.
function apiRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/velmo-api')) seen.push(u.pathname);
  });
  return seen;
}

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-start-page-'));
  const shots = outputDir(NAME);
  const token = crypto.randomBytes(18).toString('base64url');

  // Programs outside the data root, readable in the backends' box.
  const tools = path.join(dir, 'tools');
  fs.mkdirSync(tools);
  const broken = path.join(tools, 'zb-broken');
  fs.writeFileSync(broken, '#!/bin/sh\necho "zb: the data directory is locked" >&2\nexit 3\n', { mode: 0o755 });
  const brokenForOne = zbBrokenForOne(tools);

  const gateways = [];
  process.on('exit', () => { for (const g of gateways) g.killNow(); });
  async function gateway(name, env) {
    const gdir = path.join(dir, name);
    fs.mkdirSync(gdir);
    const portMin = await freePortRange(3);
    const gw = new Gateway({
      VELMO_DATA: path.join(gdir, 'data'),
      ADDR: `127.0.0.1:${await freePort()}`,
      VELMO_PORT_MIN: String(portMin),
      VELMO_PORT_MAX: String(portMin + 2),
      VELMO_ADMIN_TOKEN: token,
      VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
      VELMO_SANDBOX_READ: `${tools}:${process.env.ZB_BIN_PATH}`,
      ...env,
    }, gdir);
    gateways.push(gw);
    await gw.start();
    gw.dataRoot = path.join(gdir, 'data');
    gw.base = `http://127.0.0.1:${gw.port}`;
    gw.users = async () => {
      const r = await request(gw.port, 'GET', '/velmo-api/admin/statuses', { Authorization: `Bearer ${token}` });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body).users;
    };
    return gw;
  }
  // Nothing started: no entry in the list, no user directory made.
  async function nothingStarted(gw) {
    assert.deepEqual(await gw.users(), {});
    assert.equal(fs.existsSync(path.join(gw.dataRoot, 'users')), false, 'a user directory was made');
  }
  function onlyOwnRoutes(seen) {
    assert.ok(seen.length > 0, 'the page asked nothing');
    assert.deepEqual([...new Set(seen)].filter((p) => !OWN_ROUTES.includes(p)), []);
  }
  async function noUndefined(page) {
    const all = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(all, /undefined|null|NaN|\[object/, all);
  }
  // Two requests through the button: the failed start's cause stays on the page
  // when the second gets the cool-down text only.
  async function failedStartIsExplained(page, shot) {
    await page.click('#call');
    await eventually('the first answer', () => text(page, 'answer'), (t) => t.startsWith('HTTP 503'));
    assert.match(await text(page, 'answer'), new RegExp(`zb server 启动失败: ${EXITED}`));
    await eventually('the state', () => text(page, 'backend-state'), (t) => t === 'down');
    assert.match(await text(page, 'backend-error'), new RegExp(`^${EXITED}`));
    await page.click('#call');
    await eventually('the cool-down answer', () => text(page, 'answer'), (t) => t.includes(COOLING));
    await eventually('the hint', () => text(page, 'backend-hint'), (t) => /no sooner than in \d+ s/.test(t));
    assert.match(await text(page, 'backend-error'), new RegExp(`^${EXITED}`), 'the cause is still shown');
    await noUndefined(page);
    if (shot) {
      const file = path.join(shots, shot);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`# screenshot: ${file}`);
    }
  }

  let browser;
  let failed = null;
  const pageErrors = [];
  const newPage = async (options = {}) => {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    return page;
  };
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });

    const single = await gateway('single', { VELMO_BIN: broken });
    await check('single mode: the page names the mode and the local user, and opening it starts nothing', async () => {
      const page = await newPage();
      const seen = apiRequests(page);
      await opened(page, single.base + '/');
      assert.match(await text(page, 'mode'), /^single/);
      assert.match(await text(page, 'whoami'), /uidlocal/);
      assert.equal(await page.locator('#me, #logout, #login').count(), 0);
      assert.equal(await text(page, 'backend-state'), 'not started');
      await noUndefined(page);
      onlyOwnRoutes(seen);
      assert.deepEqual(seen.filter((p) => p.startsWith('/velmo-api/auth/')), []);
      await nothingStarted(single);
      single.page = page;
    });
    await check('single mode: a start that fails shows its cause, also during the cool-down', async () => {
      await failedStartIsExplained(single.page, 'single-failed-start.png');
      const local = (await single.users()).local;
      assert.equal(local.state, 'down');
      assert.equal(await text(single.page, 'backend-error'), local.last_error);
    });
    await single.stop();

    const header = await gateway('header', { VELMO_IDENTITY: 'header', VELMO_BIN: brokenForOne });
    await check('header mode: without the front proxy\'s header nobody is signed in, and nothing starts', async () => {
      const page = await newPage();
      const seen = apiRequests(page);
      await opened(page, header.base + '/');
      assert.match(await text(page, 'mode'), /^header/);
      assert.equal(await text(page, 'whoami'), 'statusnot signed in');
      assert.equal(await page.locator('#me, #logout, #login').count(), 0);
      await noUndefined(page);
      onlyOwnRoutes(seen);
      await nothingStarted(header);
    });
    await check("header mode: the named user's backend starts with the button, not with the page", async () => {
      const page = await newPage({ extraHTTPHeaders: { 'X-PLX-UID': 'hanna' } });
      const seen = apiRequests(page);
      await opened(page, header.base + '/');
      assert.match(await text(page, 'whoami'), /uidhanna/);
      assert.equal(await text(page, 'backend-state'), 'not started');
      onlyOwnRoutes(seen);
      await nothingStarted(header);
      await page.click('#call');
      await eventually('the answer', () => text(page, 'answer'), (t) => t.startsWith('HTTP 200'));
      await eventually('running', () => text(page, 'backend-state'), (t) => t === 'running');
      const hanna = (await header.users()).hanna;
      assert.equal(await text(page, 'addr'), hanna.addr);
      assert.match(await text(page, 'backend-uptime'), /^\d+ s$/);
      assert.match(await text(page, 'backend-reap'), /^stopped after \d+ min( \d+ s)? more without use$/);
      assert.equal(await text(page, 'backend-error'), '—');
      await noUndefined(page);
    });
    await check('header mode: a start that fails shows its cause, also during the cool-down', async () => {
      const page = await newPage({ extraHTTPHeaders: { 'X-PLX-UID': 'broken' } });
      await opened(page, header.base + '/');
      assert.equal((await header.users()).broken, undefined);
      await failedStartIsExplained(page, 'header-failed-start.png');
      assert.equal(await text(page, 'backend-error'), (await header.users()).broken.last_error);
    });
    await header.stop();

    const sso = await gateway('sso', { VELMO_IDENTITY: 'sso', VELMO_BIN: broken, AUTH_DEV_EMAIL: 'dev@example.test' });
    await check('sso mode: a visitor gets the login link and nothing starts; logged in, still nothing', async () => {
      const page = await newPage();
      const seen = apiRequests(page);
      await opened(page, sso.base + '/');
      assert.match(await text(page, 'mode'), /^sso/);
      assert.equal(await text(page, 'whoami'), 'statusnot signed in');
      assert.equal(await page.locator('#login').getAttribute('href'), '/velmo-api/auth/login');
      await noUndefined(page);
      onlyOwnRoutes(seen);
      await Promise.all([page.waitForURL(sso.base + '/'), page.click('#login')]);
      await page.locator('#me').waitFor();
      assert.equal(await page.locator('#me').textContent(), 'Logged in as dev@example.test <dev@example.test>');
      await eventually('the page to settle', () => text(page, 'backend-state'), (t) => t === 'not started');
      await noUndefined(page);
      // The login itself went to the login route; the page asked nothing else of them.
      assert.deepEqual([...new Set(seen)].filter((p) => !OWN_ROUTES.includes(p)), ['/velmo-api/auth/login']);
      await nothingStarted(sso);
      sso.page = page;
    });
    await check('sso mode: a start that fails shows its cause, also during the cool-down', async () => {
      await failedStartIsExplained(sso.page, 'sso-failed-start.png');
    });
    await check('sso mode: "Log out" ends the session', async () => {
      await sso.page.click('#logout');
      await sso.page.locator('#login').waitFor();
      assert.equal(await text(sso.page, 'whoami'), 'statusnot signed in');
    });

    await check('the pages ran without script errors', async () => assert.deepEqual(pageErrors, []));
  } catch (e) {
    failed = e;
  } finally {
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
