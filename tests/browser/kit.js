// What the browser tests share: skipping when there is no browser, waiting for
// events, free ports, plain HTTP requests, and the real gateway as a child
// process that is stopped (or killed) on every exit.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const SKIP = 77;
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const WAIT_MS = 30000; // upper bound of every wait for an event (sanitizer builds are slow)
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync'];

// playwright-core's chromium, or an exit: 77 (skipped) without a browser to
// drive, 1 when the set-up is incomplete.
function requireBrowser(name, env = ['VELMO_BIN_PATH', 'ZB_BIN_PATH']) {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`${name}: skipped: no chromium at ${CHROMIUM}`);
    process.exit(SKIP);
  }
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    console.error(`${name}: playwright-core is not installed in ${__dirname}: run scripts/setup.sh`);
    process.exit(1);
  }
  for (const v of env) {
    if (!process.env[v]) {
      console.error(`${name}: ${v} is not set (the test is run by ctest)`);
      process.exit(1);
    }
  }
  return chromium;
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

  // A managed single-mode gateway's backend always takes the pool's first free
  // port (the mode reads no port settings): such gateways, in any test program,
  // take turns through one lock (flock(1) holds it for as long as this gateway
  // lives), so that two never start their backends on the same port at once.
  async takeSingleModeLock() {
    if (this.env.VELMO_IDENTITY || this.env.VELMO_UPSTREAM || !fs.existsSync('/usr/bin/flock')) return;
    // A group of its own: flock and the command it holds the lock for go together.
    this.lock = spawn('/usr/bin/flock', ['-w', '30', '/tmp/velmo-test-single-mode.lock', '-c', 'echo locked; exec sleep 3600'],
      { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    process.on('exit', () => this.releaseLock());
    await new Promise((resolve) => {
      this.lock.stdout.on('data', resolve);
      this.lock.once('exit', resolve);
    });
  }

  releaseLock() {
    if (!this.lock || this.released) return;
    this.released = true;
    try { process.kill(-this.lock.pid, 'SIGKILL'); } catch (_) { /* gone already */ }
  }

  async start() {
    await this.takeSingleModeLock();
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
      const scheme = this.env.VELMO_TLS_CERT ? 'https' : 'http';
      return this.log().includes(`velmo-serve: ${scheme}://`) && (await connects(this.port));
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
    this.releaseLock();
    return exit;
  }

  killNow() {
    if (this.proc && !this.exit) this.proc.kill('SIGKILL');
    this.releaseLock();
  }
}

// The test identity server (idp-server.js) on a free port: {proc, ready},
// ready resolving with its base URL.
function startIdp(args) {
  const proc = spawn(process.execPath, [path.join(__dirname, 'idp-server.js'), ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => proc.kill('SIGKILL'));
  const ready = new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /idp listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.once('exit', (code) => reject(new Error(`identity server exited (${code}): ${out}`)));
  });
  return { proc, ready };
}

// A backend's process as this test sees it. A boxed backend's status names the
// box (the gateway's child), which runs the program as its one child in a pid
// namespace of its own, where the program sees itself as a small number; the
// stand-in's echo reports that number and its data directory.
function cmdlineOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((a) => a !== '');
  } catch {
    return [];
  }
}
const isBox = (pid) => (cmdlineOf(pid)[0] || '').endsWith('/velmo-box');
// The program behind a status's pid.
function backendOfStatus(pid) {
  if (!isBox(pid)) return pid;
  try {
    return Number(fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}
// The running program (not a box) that serves dataDir and calls itself ownPid; 0 when none.
function backendOfEcho(echo) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    const argv = cmdlineOf(name);
    const at = argv.indexOf('-data');
    if (at < 0 || argv[at + 1] !== echo.dataDir || isBox(name)) continue;
    let nspid = '';
    try {
      nspid = (fs.readFileSync(`/proc/${name}/status`, 'utf8').match(/^NSpid:\s*(.*)$/m) || ['', ''])[1];
    } catch {
      continue;
    }
    if (Number(nspid.trim().split(/\s+/).pop()) === echo.pid) return Number(name);
  }
  return 0;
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

// Where a test leaves what is worth looking at afterwards (screenshots): a
// folder per test below VELMO_TEST_OUTPUT (ctest sets it to one in the build
// tree), else below the system's temporary folder; made on demand.
function outputDir(name) {
  const dir = path.join(process.env.VELMO_TEST_OUTPUT || require('node:os').tmpdir(), name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Numbered "ok N - what" lines and the closing "name: N passed, N failed".
class Checks {
  constructor(name) {
    this.name = name;
    this.done = [];
  }

  async check(what, fn) {
    const t0 = Date.now();
    await fn();
    this.done.push(what);
    console.log(`ok ${this.done.length} - ${what} (${Date.now() - t0} ms)`);
  }

  finish(failed) {
    if (failed) {
      console.error(`not ok ${this.done.length + 1} - ${failed.stack || failed}`);
      console.log(`${this.name}: ${this.done.length} passed, 1 failed`);
      process.exit(1);
    }
    console.log(`${this.name}: ${this.done.length} passed, 0 failed`);
  }
}

// A self-signed certificate for 127.0.0.1 in dir (openssl), with subject CN
// cn, and the base64 SHA-256 of its public key, for chromium to trust alone.
function makeCertificate(dir, cn) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${cn}`,
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const spki = new crypto.X509Certificate(fs.readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spkiHash: crypto.createHash('sha256').update(spki).digest('base64') };
}

// Writes into dir a backend program that fails at once for the uid "broken"
// (its data directory names it) and is the real stand-in for everyone else;
// returns its path. dir must lie outside the data root, readable in the box.
function zbBrokenForOne(dir) {
  const file = path.join(dir, 'zb-broken-for-one');
  fs.writeFileSync(file, `#!/bin/sh\ncase "$*" in */users/broken/*) exit 3;; esac\nexec '${process.env.ZB_BIN_PATH}' "$@"\n`,
    { mode: 0o755 });
  return file;
}

// Stops each gateway (SIGTERM, waited for) at a test's end. Returns the run's
// failure: the one it had, or a gateway's exit other than 0; on a failure each
// gateway's log is printed.
async function stopGateways(gateways, failed) {
  for (const gw of gateways) {
    if (!gw) continue;
    const exit = await gw.stop();
    if (!failed && exit && exit.code !== 0) failed = new Error(`gateway exited with ${JSON.stringify(exit)}`);
    if (failed) console.error(`gateway log:\n${gw.log()}`);
  }
  return failed;
}

module.exports = {
  CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, WAIT_MS, Checks, Gateway, connects, eventually, freePort, freePortRange,
  makeCertificate, outputDir, stopGateways, zbBrokenForOne,
  pidAlive, request, requireBrowser, sleep, startIdp, backendOfEcho, backendOfStatus,
};
