#!/usr/bin/env node
// A real browser's WebSocket through the gateway over HTTPS: headless chromium
// logs in (the sso mode's development login), opens a WebSocket to the
// stand-in backend's echo, exchanges messages, goes on exchanging them across
// a live upgrade of the gateway (SIGUSR2), and sees the socket closed by the
// server when it logs out.
//
// Exits 77 (skipped) only when there is no chromium to drive. Leaves nothing
// running: both gateway processes get SIGTERM and are waited for.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, makeCertificate, pidAlive, requireBrowser,
} = require('./kit');

const NAME = 'websocket_tunnel';
const chromium = requireBrowser(NAME);

// In the page: one WebSocket, its messages queued, its close recorded.
function openSocket(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    window.received = [];
    window.wsClosed = null;
    ws.onmessage = (e) => window.received.push(e.data);
    ws.onclose = (e) => { window.wsClosed = { code: e.code, clean: e.wasClean }; };
    ws.onopen = () => { window.ws = ws; resolve(true); };
    ws.onerror = () => reject(new Error('WebSocket error before open'));
  });
}

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-browser-'));
  const tls = makeCertificate(dir, 'velmo websocket test');
  const portMin = await freePortRange(2);
  const gw = new Gateway({
    VELMO_IDENTITY: 'sso',
    AUTH_DEV_EMAIL: 'ws@example.test',
    VELMO_BIN: process.env.ZB_BIN_PATH,
    VELMO_DATA: path.join(dir, 'data'),
    ADDR: `127.0.0.1:${await freePort()}`,
    VELMO_PORT_MIN: String(portMin),
    VELMO_PORT_MAX: String(portMin + 1),
    VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
    VELMO_TLS_CERT: tls.cert,
    VELMO_TLS_KEY: tls.key,
  }, dir);
  let successor = 0;
  process.on('exit', () => {
    gw.killNow();
    if (successor) try { process.kill(successor, 'SIGKILL'); } catch (_) { /* gone */ }
  });

  let browser = null;
  let failed = null;
  try {
    await gw.start();
    const base = `https://127.0.0.1:${gw.port}`;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [...CHROMIUM_ARGS, `--ignore-certificate-errors-spki-list=${tls.spkiHash}`],
    });
    const page = await browser.newPage();
    let sent = 0;
    // Sends n numbered messages and waits until every message so far has come back, in order.
    const exchange = async (n) => {
      for (let i = 0; i < n; i++) {
        sent += 1;
        await page.evaluate((m) => window.ws.send(m), `message ${sent}`);
      }
      const want = Array.from({ length: sent }, (_, i) => `message ${i + 1}`);
      await eventually(`${sent} echoes`, () => page.evaluate(() => window.received.slice()),
        (got) => got.length >= sent);
      assert.deepEqual(await page.evaluate(() => window.received.slice()), want);
    };

    await check('the development login gives the browser a session', async () => {
      const res = await page.goto(base + '/velmo-api/auth/login');
      assert.equal(res.status(), 200);
      const cookies = await page.context().cookies(base);
      assert.ok(cookies.some((c) => c.name === 'velmo_session'), JSON.stringify(cookies));
    });

    await check("a WebSocket over wss:// echoes through the gateway to the user's backend", async () => {
      await page.evaluate(openSocket, `wss://127.0.0.1:${gw.port}/velmo-api/v1/ws`);
      await exchange(20);
    });

    await check('the socket goes on across a live upgrade of the gateway', async () => {
      process.kill(gw.proc.pid, 'SIGUSR2');
      const line = await eventually('the upgrade', () => gw.log(), (l) => /新进程\(pid \d+\)/.test(l));
      successor = Number(/新进程\(pid (\d+)\)/.exec(line)[1]);
      // Messages while the old process relays and the new one serves everything else.
      for (let round = 0; round < 5; round++) await exchange(10);
      assert.equal(await page.evaluate(() => window.wsClosed), null);
      // A new request reaches the new process.
      const who = await page.evaluate(async () => (await fetch('/velmo-api/whoami')).status);
      assert.equal(who, 200);
    });

    await check('logging out closes the socket from the server side', async () => {
      const status = await page.evaluate(async () => (await fetch('/velmo-api/auth/logout', { method: 'POST' })).status);
      assert.equal(status, 200);
      const closed = await eventually('the close', () => page.evaluate(() => window.wsClosed), (c) => c !== null);
      assert.notEqual(closed.code, 1000, 'closed by the page itself?');
    });
  } catch (e) {
    failed = e;
  }
  if (browser) await browser.close().catch(() => {});
  await gw.stop();
  if (successor) {
    try { process.kill(successor, 'SIGTERM'); } catch (_) { /* gone */ }
    await eventually('the new process to end', () => !pidAlive(successor)).catch((e) => { failed = failed || e; });
  }
  if (failed && gw.log()) console.error(gw.log());
  fs.rmSync(dir, { recursive: true, force: true });
  checks.finish(failed);
}

main();
