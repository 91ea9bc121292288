#!/usr/bin/env node
// The sso mode end to end: the real gateway, a real OAuth2 identity server
// (idp-server.js) and headless chromium. The start page offers "Log in"; the
// identity server's login form signs the user in; back on the start page the
// user's name and e-mail show, their own backend answers, and "Log out" ends
// the session.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, request, requireBrowser,
  startIdp, stopGateways,
} = require('./kit');

const NAME = 'sso_login';
const chromium = requireBrowser(NAME);

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-sso-'));
  const gwPort = await freePort();
  const portMin = await freePortRange(2);
  const base = `http://127.0.0.1:${gwPort}`;
  const clientSecret = 'client-secret-for-the-test';
  const idp = startIdp(['--port', '0', '--client-id', 'velmo-gw', '--client-secret', clientSecret,
    '--redirect-uri', `${base}/velmo-api/auth/callback`,
    '--user', 'alice:alice-pw:Alice Liddell:alice@example.test']);
  let gw;
  let browser;
  let failed = null;
  try {
    const endpoint = await idp.ready;
    gw = new Gateway({
      VELMO_IDENTITY: 'sso',
      VELMO_BIN: process.env.ZB_BIN_PATH,
      VELMO_DATA: path.join(dir, 'data'),
      ADDR: `127.0.0.1:${gwPort}`,
      VELMO_PORT_MIN: String(portMin),
      VELMO_PORT_MAX: String(portMin + 1),
      VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
      SSO_ENDPOINT: endpoint,
      SSO_CLIENT_ID: 'velmo-gw',
      SSO_CLIENT_SECRET: clientSecret,
      SSO_REDIRECT_URL: `${base}/velmo-api/auth/callback`,
      VELMO_ACCESS_LOG: 'true',
    }, dir);
    process.on('exit', () => gw.killNow());
    await gw.start();

    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    await check('a visitor who is not logged in is offered "Log in"', async () => {
      await page.goto(base + '/');
      const login = page.locator('#login');
      await login.waitFor();
      assert.equal(await login.textContent(), 'Log in');
      assert.equal(await login.getAttribute('href'), '/velmo-api/auth/login');
    });

    await check("a wrong password stays on the identity server's form", async () => {
      await page.click('#login');
      await page.waitForURL((u) => u.href.startsWith(endpoint + '/login/oauth/authorize'));
      await page.fill('#username', 'alice');
      await page.fill('#password', 'not-her-password');
      await page.click('#login');
      await page.locator('#password').waitFor();
      assert.ok(page.url().startsWith(endpoint + '/login/oauth/authorize'), page.url());
      const cookies = await page.context().cookies(base);
      assert.equal(cookies.find((c) => c.name === 'velmo_session'), undefined);
    });

    await check("the identity server's login form signs alice in and she is back on the start page", async () => {
      await page.fill('#username', 'alice');
      await page.fill('#password', 'alice-pw');
      await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
      const me = page.locator('#me');
      await me.waitFor();
      assert.equal(await me.textContent(), 'Logged in as Alice Liddell <alice@example.test>');
      const cookies = await page.context().cookies(base);
      const session = cookies.find((c) => c.name === 'velmo_session');
      assert.ok(session && /^[0-9a-f]{64}$/.test(session.value), JSON.stringify(cookies));
      assert.equal(session.httpOnly, true);
      assert.equal(cookies.find((c) => c.name === 'velmo_sso_state'), undefined, 'the state cookie was cleared');
    });

    await check('her own backend answers her requests', async () => {
      await page.click('#call');
      await eventually('the answer', () => page.locator('#answer').textContent(), (t) => t.startsWith('HTTP 200'));
      const who = await page.evaluate(async () => (await fetch('/velmo-api/whoami')).json());
      assert.equal(who.uid, 'alice');
      assert.match(who.addr, /^127\.0\.0\.1:\d+$/);
    });

    await check('"Log out" ends the session', async () => {
      await page.click('#logout');
      await page.locator('#login').waitFor();
      const r = await page.evaluate(async () => (await fetch('/velmo-api/auth/me')).status);
      assert.equal(r, 401);
    });

    await check('no secret, code or token reached the log', async () => {
      const log = gw.log();
      assert.ok(!log.includes(clientSecret), 'client secret logged');
      assert.ok(!/code=/.test(log), 'authorization code logged');
      assert.ok(log.includes('/velmo-api/auth/callback'), 'the access log shows the callback');
    });

    await check('the pages ran without script errors', async () => assert.deepEqual(pageErrors, []));
  } catch (e) {
    failed = e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    failed = await stopGateways([gw], failed);
    idp.proc.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  checks.finish(failed);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
