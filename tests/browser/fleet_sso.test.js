#!/usr/bin/env node
// A fleet of gateways in the sso mode, end to end: redis-server holds the
// sessions, three gateways share it, nginx runs docs/nginx-fleet.conf (its
// authentication subrequest names the uid, and it hashes on it), the test
// identity server signs users in, and headless chromium is the browser.
// Alice's API requests all reach one gateway and one backend, whichever
// gateway her login went through; a logout ends her session on every gateway;
// redis stopped gives 503 with a clear text and, started again, requests
// succeed without a gateway restart; when her gateway stops, another serves
// her after one new backend start.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, Checks, Gateway, connects, eventually, freePort, freePortRange, request,
  requireBrowser, startIdp, backendOfEcho, backendOfStatus,
} = require('./kit');

const NAME = 'fleet_sso';
const chromium = requireBrowser(NAME);
const REDIS = '/usr/bin/redis-server';
const NGINX = '/usr/sbin/nginx';
for (const bin of [REDIS, NGINX]) {
  if (!fs.existsSync(bin)) {
    console.log(`${NAME}: skipped: no ${bin}`);
    process.exit(77);
  }
}

const GATEWAYS = 3;
const PORTS_EACH = 4;
const ADMIN_TOKEN = 'fleet-admin-token';
const REDIS_PASSWORD = 'fleet-redis-secret';
const STORE_DOWN = '会话存储暂不可用,请稍后重试\n';

// Whether a redis answers on port (+PONG, or -NOAUTH: it is up either way).
function redisAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => s.write('PING\r\n'));
    s.once('data', (d) => { s.destroy(); resolve(d[0] === 0x2b || d[0] === 0x2d); });
    s.once('error', () => resolve(false));
  });
}

// redis-server in the foreground, with its own directory and an append-only
// file, so that a stop and a start keep the sessions. Stopped by its pid.
class Redis {
  constructor(dir, port) {
    this.port = port;
    this.conf = path.join(dir, 'redis.conf');
    fs.writeFileSync(this.conf, `bind 127.0.0.1\nport ${port}\ndir ${dir}\nlogfile ${dir}/redis.log\n`
      + `daemonize no\nsave ""\nappendonly yes\nappendfsync always\nrequirepass ${REDIS_PASSWORD}\n`, { mode: 0o600 });
  }

  async start() {
    this.proc = spawn(REDIS, [this.conf], { stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    await eventually('redis to answer', () => redisAnswers(this.port));
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    process.kill(this.proc.pid, 'SIGTERM');
    await this.exited;
  }
}

// nginx with the repository's fleet configuration, the gateways' ports in
// place of the example ones.
class Nginx {
  constructor(dir, port, gatewayPorts) {
    this.dir = dir;
    this.port = port;
    let site = fs.readFileSync(path.join(SOURCE_DIR, 'docs', 'nginx-fleet.conf'), 'utf8');
    const example = '    server 127.0.0.1:7701;\n    server 127.0.0.1:7702;\n    server 127.0.0.1:7703;\n';
    assert.equal(site.split(example).length - 1, 2, 'both upstream blocks list the example gateways');
    site = site.split(example).join(gatewayPorts.map((p) => `    server 127.0.0.1:${p};\n`).join(''));
    assert.ok(site.includes('    listen 80;\n'), 'the site listens on port 80');
    site = site.replace('    listen 80;\n', `    listen 127.0.0.1:${port};\n`);
    fs.writeFileSync(path.join(dir, 'site.conf'), site);
    const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((t) => `  ${t}_temp_path ${dir}/${t};\n`).join('');
    fs.writeFileSync(path.join(dir, 'nginx.conf'), 'daemon off;\nmaster_process off;\n'
      + `error_log ${dir}/error.log;\npid ${dir}/nginx.pid;\nevents {}\n`
      // What placed each request: the uid from the subrequest and the gateway it chose.
      + `http {\n${temps}  include ${dir}/site.conf;\n`
      + `  log_format placement '$velmo_uid $upstream_addr $uri';\n  access_log ${dir}/access.log placement;\n}\n`);
  }

  async start() {
    this.proc = spawn(NGINX, ['-p', this.dir + '/', '-e', path.join(this.dir, 'error.log'),
      '-c', path.join(this.dir, 'nginx.conf')], { stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    process.on('exit', () => this.proc.kill('SIGKILL'));
    await eventually('nginx to listen', async () => {
      if (this.proc.exitCode !== null) throw new Error(`nginx exited: ${this.errorLog()}`);
      return connects(this.port);
    });
  }

  errorLog() {
    try { return fs.readFileSync(path.join(this.dir, 'error.log'), 'utf8'); } catch (_) { return ''; }
  }

  // The access log's lines for uri: [uid, upstream address].
  placements(uri) {
    let text = '';
    try { text = fs.readFileSync(path.join(this.dir, 'access.log'), 'utf8'); } catch (_) { /* none yet */ }
    return text.split('\n').map((l) => l.split(' ')).filter((f) => f[2] === uri).map((f) => [f[0], f[1]]);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    process.kill(this.proc.pid, 'SIGQUIT');
    await this.exited;
  }
}

async function main() {
  const checks = new Checks(NAME);
  const check = (what, fn) => checks.check(what, fn);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-test-fleet-'));
  const nginxPort = await freePort();
  const base = `http://127.0.0.1:${nginxPort}`;
  const clientSecret = 'fleet-client-secret';
  const idp = startIdp(['--port', '0', '--client-id', 'velmo-fleet', '--client-secret', clientSecret,
    '--redirect-uri', `${base}/velmo-api/auth/callback`,
    '--user', 'alice:alice-pw:Alice Liddell:alice@example.test',
    '--user', 'bob:bob-pw:Bob Builder:bob@example.test']);
  const redis = new Redis(fs.mkdtempSync(path.join(dir, 'redis-')), await freePort());
  const gateways = [];
  let nginx;
  let browser;
  let failed = null;
  try {
    const endpoint = await idp.ready;
    await redis.start();
    const portMin = await freePortRange(GATEWAYS * PORTS_EACH);
    for (let i = 0; i < GATEWAYS; i++) {
      const gwDir = fs.mkdtempSync(path.join(dir, `gw${i}-`));
      const gw = new Gateway({
        VELMO_IDENTITY: 'sso',
        VELMO_BIN: process.env.ZB_BIN_PATH,
        VELMO_DATA: path.join(gwDir, 'data'),
        ADDR: `127.0.0.1:${await freePort()}`,
        VELMO_PORT_MIN: String(portMin + i * PORTS_EACH),
        VELMO_PORT_MAX: String(portMin + (i + 1) * PORTS_EACH - 1),
        VELMO_ADMIN_TOKEN: ADMIN_TOKEN,
        VELMO_STATIC_DIR: path.join(SOURCE_DIR, 'frontend', 'dist'),
        VELMO_SESSIONS_REDIS: `redis://127.0.0.1:${redis.port}/0`,
        VELMO_SESSIONS_REDIS_PASSWORD: REDIS_PASSWORD,
        SSO_ENDPOINT: endpoint,
        SSO_CLIENT_ID: 'velmo-fleet',
        SSO_CLIENT_SECRET: clientSecret,
        SSO_REDIRECT_URL: `${base}/velmo-api/auth/callback`,
      }, gwDir);
      gw.dataRoot = path.join(gwDir, 'data');
      process.on('exit', () => gw.killNow());
      await gw.start();
      gateways.push(gw);
    }
    nginx = new Nginx(fs.mkdtempSync(path.join(dir, 'nginx-')), nginxPort, gateways.map((g) => g.port));
    await nginx.start();
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });

    // The gateway whose data root holds a backend's data directory.
    const gatewayOf = (dataDir) => gateways.findIndex((g) => dataDir.startsWith(g.dataRoot + path.sep));
    // One API request from the page: {status, body, pid, gateway}.
    const call = (page) => page.evaluate(async () => {
      const r = await fetch('/velmo-api/v1/echo');
      return { status: r.status, body: await r.text() };
    }).then((r) => {
      if (r.status !== 200) return r;
      const echo = JSON.parse(r.body);
      return { ...r, pid: backendOfEcho(echo), gateway: gatewayOf(echo.dataDir) };
    });
    // Several requests; all must land in one place, which is returned.
    const place = async (page, who) => {
      const first = await call(page);
      assert.equal(first.status, 200, `${who}: ${first.body}`);
      assert.notEqual(first.gateway, -1, `${who}'s backend is in no gateway's data root`);
      for (let i = 0; i < 8; i++) {
        const again = await call(page);
        assert.deepEqual([again.status, again.gateway, again.pid], [200, first.gateway, first.pid], `${who}, request ${i}`);
      }
      return { gateway: first.gateway, pid: first.pid };
    };
    // Which running gateways report a backend for uid (admin API, asked directly): {gateway: pid}.
    const backendsOf = async (uid) => {
      const out = {};
      for (const [i, g] of gateways.entries()) {
        if (g.exit) continue;
        const r = await request(g.port, 'GET', '/velmo-api/admin/statuses', { Authorization: `Bearer ${ADMIN_TOKEN}` });
        assert.equal(r.status, 200, r.body);
        const st = JSON.parse(r.body).users || {};
        if (st[uid]) out[i] = backendOfStatus(st[uid].pid);
      }
      return out;
    };
    const logIn = async (page, user, password) => {
      await page.goto(base + '/');
      await page.click('#login');
      await page.waitForURL((u) => u.href.startsWith(endpoint + '/login/oauth/authorize'));
      await page.fill('#username', user);
      await page.fill('#password', password);
      await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
      await page.locator('#me').waitFor();
    };
    const sessionOf = async (page) => (await page.context().cookies(base)).find((c) => c.name === 'velmo_session').value;

    const alice = await (await browser.newContext()).newPage();
    const bob = await (await browser.newContext()).newPage();
    let aliceAt;
    let bobAt;

    await check('alice logs in through the fleet; all her API requests reach one gateway and one backend', async () => {
      await logIn(alice, 'alice', 'alice-pw');
      assert.equal(await alice.locator('#me').textContent(), 'Logged in as Alice Liddell <alice@example.test>');
      aliceAt = await place(alice, 'alice');
      const who = await alice.evaluate(async () => (await fetch('/velmo-api/whoami')).json());
      assert.equal(who.uid, 'alice');
      // One backend for her across the fleet, the one that answered: one start.
      assert.deepEqual(await backendsOf('alice'), { [aliceAt.gateway]: aliceAt.pid });
      const dirs = gateways.filter((g) => fs.existsSync(path.join(g.dataRoot, 'users', 'alice')));
      assert.equal(dirs.length, 1, 'alice has a data directory on one gateway only');
      // nginx placed every one of them by her uid, on that gateway.
      const placed = await eventually('the access log', async () => nginx.placements('/velmo-api/v1/echo'),
        (p) => p.length === 9);
      for (const p of placed) assert.deepEqual(p, ['alice', `127.0.0.1:${gateways[aliceAt.gateway].port}`]);
    });

    await check('bob is placed by his own uid, with his own single backend', async () => {
      await logIn(bob, 'bob', 'bob-pw');
      bobAt = await place(bob, 'bob');
      assert.deepEqual(await backendsOf('bob'), { [bobAt.gateway]: bobAt.pid });
      assert.notEqual(bobAt.pid, aliceAt.pid);
      // Alice is still where she was.
      assert.deepEqual(await place(alice, 'alice'), aliceAt);
    });

    await check('a logout ends the session on every gateway', async () => {
      const old = await sessionOf(alice);
      await alice.click('#logout');
      await alice.locator('#login').waitFor();
      for (const g of gateways) {
        await eventually(`the session to end on gateway :${g.port}`,
          async () => (await request(g.port, 'GET', '/velmo-api/auth/me', { Cookie: `velmo_session=${old}` })).status,
          (s) => s === 401);
      }
      const r = await call(alice);
      assert.equal(r.status, 401, r.body);
      // Logged in again (through whichever gateway): the same place, the same backend.
      await logIn(alice, 'alice', 'alice-pw');
      assert.deepEqual(await place(alice, 'alice'), aliceAt);
    });

    await check('redis stopped: 503 with a clear text; started again: requests succeed, no gateway restarted', async () => {
      await redis.stop();
      const down = await eventually('the 503', () => call(alice), (r) => r.status === 503);
      assert.equal(down.body, STORE_DOWN);
      // /auth/me may reach another gateway, which may still hold alice's session
      // in its short local cache: the 503 comes once that has run out.
      const me = await eventually('the 503 of /auth/me',
        () => alice.evaluate(async () => { const r = await fetch('/velmo-api/auth/me'); return [r.status, await r.text()]; }),
        (m) => m[0] === 503);
      assert.deepEqual(me, [503, STORE_DOWN]);
      // The start page says why, instead of offering a login.
      await alice.goto(base + '/');
      await eventually('the start page to say why', () => alice.locator('#whoami dd').first().textContent(),
        (t) => t === `HTTP 503: ${STORE_DOWN.trim()}`);
      assert.equal(await alice.locator('#login').count(), 0);
      await redis.start();
      // Each gateway finds redis again after its own back-off (up to a second).
      for (const g of gateways) {
        await eventually(`gateway :${g.port} to read sessions again`,
          async () => (await request(g.port, 'GET', '/velmo-api/auth/me', { Cookie: `velmo_session=${await sessionOf(alice)}` })).status,
          (s) => s === 200);
      }
      await eventually('requests to succeed again', () => call(alice), (r) => r.status === 200);
      assert.deepEqual(await place(alice, 'alice'), aliceAt);
      assert.deepEqual(await place(bob, 'bob'), bobAt);
      for (const g of gateways) assert.equal(g.exit, null, 'a gateway ended');
    });

    await check("when alice's gateway stops, another serves her after one new backend start", async () => {
      const leaving = gateways[aliceAt.gateway];
      const exit = await leaving.stop();
      assert.deepEqual(exit, { code: 0, signal: null });
      const moved = await eventually('alice to be served again', () => call(alice), (r) => r.status === 200);
      assert.notEqual(moved.gateway, aliceAt.gateway);
      assert.notEqual(moved.pid, aliceAt.pid);
      assert.deepEqual(await place(alice, 'alice'), { gateway: moved.gateway, pid: moved.pid });
      assert.deepEqual(await backendsOf('alice'), { [moved.gateway]: moved.pid });
      // Bob, unless he was on the gateway that left, keeps his backend.
      if (bobAt.gateway !== aliceAt.gateway) assert.deepEqual(await place(bob, 'bob'), bobAt);
    });

    await check('no password, secret or token reached a log', async () => {
      for (const g of gateways) {
        const log = g.log();
        assert.ok(!log.includes(REDIS_PASSWORD), 'redis password logged');
        assert.ok(!log.includes(clientSecret), 'client secret logged');
        assert.ok(log.includes(`会话存储: redis://127.0.0.1:${redis.port}/0,带密码(多网关共享)`), log);
      }
    });
  } catch (e) {
    failed = e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (nginx) await nginx.stop();
    for (const g of gateways) {
      const exit = await g.stop();
      if (!failed && exit && exit.code !== 0) failed = new Error(`gateway exited with ${JSON.stringify(exit)}`);
      if (failed) console.error(`gateway :${g.port} log:\n${g.log()}`);
    }
    if (failed && nginx) console.error(`nginx error log:\n${nginx.errorLog()}`);
    await redis.stop();
    idp.proc.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  checks.finish(failed);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
