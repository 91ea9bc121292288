#!/usr/bin/env node
// The start page in headless chromium over HTTPS, the gateway's listener
// holding a certificate made for this run (openssl): chromium trusts that
// certificate's key alone (--ignore-certificate-errors-spki-list) and refuses
// it without; the page, its API calls and the backend call all go over TLS.
//
// Exits 77 (skipped) only when there is no chromium to drive. Leaves nothing
// running: the gateway gets SIGTERM and is waited for, or is killed on any exit.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, eventually, freePort, freePortRange, makeCertificate, requireBrowser,
} = require('./kit');

const NAME = 'https_start_page';
const chromium = requireBrowser(NAME);

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-browser-'));
  const tls = makeCertificate(dir, 'velmo browser test');
  const portMin = await freePortRange(2);
  const gw = new Gateway({
    VELMO_BIN: process.env.ZB_BIN_PATH,
    VELMO_DATA: path.join(dir, 'data'),
    ADDR: `127.0.0.1:${await freePort()}`,
    VELMO_PORT_MIN: String(portMin),
    VELMO_PORT_MAX: String(portMin + 1),
    VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
    VELMO_TLS_CERT: tls.cert,
    VELMO_TLS_KEY: tls.key,
  }, dir);
  process.on('exit', () => gw.killNow());

  const browsers = [];
  let failed = null;
  try {
    await gw.start();
    const base = `https://127.0.0.1:${gw.port}`;

    await check('without trust in the certificate chromium refuses the page', async () => {
      const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
      browsers.push(browser);
      const page = await browser.newPage();
      await assert.rejects(page.goto(base + '/'), /ERR_CERT_AUTHORITY_INVALID/);
    });

    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [...CHROMIUM_ARGS, `--ignore-certificate-errors-spki-list=${tls.spkiHash}`],
    });
    browsers.push(browser);
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const insecure = [];
    page.on('request', (r) => { if (!r.url().startsWith('https:')) insecure.push(r.url()); });

    await check('the start page loads over TLS with the test certificate', async () => {
      const res = await page.goto(base + '/');
      assert.equal(res.status(), 200);
      const sec = await res.securityDetails();
      assert.ok(sec, 'no security details: not TLS');
      assert.equal(sec.subjectName, 'velmo browser test');
      assert.match(sec.protocol, /^TLS 1\.[23]$/);
      assert.equal(await page.evaluate(() => location.protocol), 'https:');
    });

    await check('its probes and whoami answer over HTTPS', async () => {
      await eventually('live and ready', async () => [await text(page, 'live'), await text(page, 'ready')],
        (v) => v[0] === 'yes' && v[1] === 'yes');
      await eventually('whoami', () => text(page, 'whoami'), (t) => t.includes('local'));
    });

    await check("the page's call reaches the backend through the gateway", async () => {
      await page.click('#call');
      const answer = await eventually('the answer', () => text(page, 'answer'), (t) => t.startsWith('HTTP '));
      assert.match(answer, /^HTTP 200 /);
      assert.deepEqual(insecure, []);
      assert.deepEqual(pageErrors, []);
    });
  } catch (e) {
    failed = e;
  }
  for (const b of browsers) await b.close().catch(() => {});
  const exit = await gw.stop();
  if (!failed && exit && exit.code !== 0) failed = new Error(`gateway exit ${JSON.stringify(exit)}:\n${gw.log()}`);
  if (failed && gw.log()) console.error(gw.log());
  fs.rmSync(dir, { recursive: true, force: true });
  checks.finish(failed);
}

main();
