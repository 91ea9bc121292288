#!/usr/bin/env python3
"""Storm: a class arriving at once, in the header mode.

M users are working (each a kept-alive client doing GET /velmo-api/v1/health in a loop),
then N new users send their first request at the same moment, each on a connection of its
own (opened beforehand, so that the figure is the gateway's and not the handshakes', and
closed once its answer is in).
Printed per N: the time until every new user has had its 200, the new users' time to
their answer, what failed (status and body, counted), the working users' p99 before and
during the storm, /velmo-api/healthz's p99 during it (a prober of its own, a new
connection per probe), and the gateway's peak threads, descriptors and resident memory.
The same storm again with the gateway under a soft open-file limit of 1024.

Run from bench/bench.py (BENCH_ONLY=storm) or alone: python3 bench/storm.py.
Environment: VELMO_SERVE, ZB_BIN, BENCH_STORM_USERS (the N, default 100,300,1000),
BENCH_STORM_WORKING (M, default 20), BENCH_STORM_NOFILE_USERS (the N of the 1024-descriptor
variant, default 300; empty: none), BENCH_STORM_SANDBOX (comma-separated VELMO_SANDBOX
settings, default on), BENCH_STORM_GW_CORES (default 1-4: the gateway, and so its backends),
BENCH_STORM_LOAD_CORES (default 5-14: every client process and the sampler),
BENCH_STORM_GAP_MS (a working user's pause between two requests, default 5),
BENCH_STORM_PROBE_MS (the prober's pause, default 10), BENCH_STORM_BEFORE_S (the window
before the storm, default 3), BENCH_STORM_TIMEOUT_S (a new user's wait for its answer,
default 300), BENCH_ZB_THREADS (default 1).

Subcommands (the child processes): work PORT M GAP_MS, probe PORT PROBE_MS,
burst PORT N PREFIX TIMEOUT_S.
"""

import asyncio
import collections
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import free_port, status_field, stop, wait_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VELMO = os.environ.get("VELMO_SERVE", os.path.join(ROOT, "build", "velmo-serve"))
ZB = os.environ.get("ZB_BIN", os.path.join(os.path.dirname(os.path.abspath(VELMO)), "zb"))
API = "/velmo-api"
HEALTH = API + "/v1/health"
HEALTHZ = API + "/healthz"


def env_list(name, default):
    return [x.strip() for x in os.environ.get(name, default).split(",") if x.strip()]


USERS = [int(x) for x in env_list("BENCH_STORM_USERS", "100,300,1000")]
WORKING = int(os.environ.get("BENCH_STORM_WORKING", "20"))
NOFILE_USERS = [int(x) for x in env_list("BENCH_STORM_NOFILE_USERS", "300")]
SANDBOX = env_list("BENCH_STORM_SANDBOX", "on")
GW_CORES = os.environ.get("BENCH_STORM_GW_CORES", "1-4")
LOAD_CORES = os.environ.get("BENCH_STORM_LOAD_CORES", "5-14")
GAP_MS = float(os.environ.get("BENCH_STORM_GAP_MS", "5"))
PROBE_MS = float(os.environ.get("BENCH_STORM_PROBE_MS", "10"))
BEFORE_S = float(os.environ.get("BENCH_STORM_BEFORE_S", "3"))
TIMEOUT_S = float(os.environ.get("BENCH_STORM_TIMEOUT_S", "300"))
ZB_THREADS = os.environ.get("BENCH_ZB_THREADS", "1")
NOFILE_SOFT = 1024
# The port pools: below the ephemeral range (32768 up), where the clients' own
# connections take their ports, and apart from the default pool (17400-18400).
PORT_BASE = 20000
PORT_MARGIN = 100

GOALS = {"served": "every new user served", "work_p99_ms": 25.0, "threads": 64,
         "nofile": "the 1024-descriptor storm served whole"}


# ---------------------------------------------------------------- HTTP on a plain socket


def read_answer(s, buf=b""):
    """One HTTP/1.1 answer from s: (status, body, rest of the buffer). Content-Length or chunked."""
    def fill(buf, enough, where):
        while not enough(buf):
            more = s.recv(65536)
            if not more:
                raise ConnectionError(f"closed {where}")
            buf += more
        return buf

    buf = fill(buf, lambda b: b"\r\n\r\n" in b, "before the answer's header")
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    if m:
        n = int(m.group(1))
        buf = fill(buf, lambda b: len(b) >= n, "in the body")
        return status, buf[:n], buf[n:]
    if re.search(rb"(?i)\r\ntransfer-encoding:\s*chunked", head):
        body = b""
        while True:
            buf = fill(buf, lambda b: b"\r\n" in b, "in a chunk")
            line, buf = buf.split(b"\r\n", 1)
            n = int(line.split(b";")[0], 16)
            buf = fill(buf, lambda b: len(b) >= n + 2, "in a chunk")
            if n == 0:
                return status, body, buf[2:]
            body += buf[:n]
            buf = buf[n + 2:]
    return status, b"", buf


def request(path, uid=None):
    extra = f"X-PLX-UID: {uid}\r\n" if uid else ""
    return f"GET {path} HTTP/1.1\r\nHost: storm\r\n{extra}\r\n".encode()


def wait_stop():
    """Blocks until the parent writes a line (or closes stdin)."""
    sys.stdin.readline()


# ---------------------------------------------------------------- child: working users


def work(port, m, gap_ms):
    """m working users, a thread each, a kept-alive connection each, GET health in a loop.
    Prints "up" once every user had a 200 (its backend running); on a line from the parent,
    every sample as "t0_ns dt_ns status" (status 0: the connection failed)."""
    samples = [[] for _ in range(m)]
    stop = threading.Event()
    up = threading.Barrier(m + 1)

    def user(i):
        uid = f"w{i:03d}"
        req = request(HEALTH, uid)
        s, buf, first = None, b"", True
        while not stop.is_set():
            t0 = time.monotonic_ns()
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=60)
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    buf = b""
                s.sendall(req)
                status, _, buf = read_answer(s, buf)
            except (OSError, ValueError, IndexError):
                status = 0
                if s is not None:
                    s.close()
                s = None
            samples[i].append((t0, time.monotonic_ns() - t0, status))
            if first and status == 200:
                first = False
                up.wait()
            time.sleep(gap_ms / 1000)

    threads = [threading.Thread(target=user, args=(i,), daemon=True) for i in range(m)]
    for t in threads:
        t.start()
    up.wait()
    print("up", flush=True)
    wait_stop()
    stop.set()
    for t in threads:
        t.join(timeout=70)
    out = sys.stdout
    for one in samples:
        for t0, dt, st in list(one):
            out.write(f"{t0} {dt} {st}\n")
    out.flush()


# ---------------------------------------------------------------- child: healthz prober


def probe(port, pause_ms):
    """GET /velmo-api/healthz on a new connection each time, pause_ms apart, as a health
    checker does; on a line from the parent, the samples as "t0_ns dt_ns status"."""
    samples = []
    stop = threading.Event()

    def loop():
        req = request(HEALTHZ)
        while not stop.is_set():
            t0 = time.monotonic_ns()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                    s.sendall(req)
                    status = read_answer(s)[0]
            except (OSError, ValueError, IndexError):
                status = 0
            samples.append((t0, time.monotonic_ns() - t0, status))
            time.sleep(pause_ms / 1000)

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    wait_stop()
    stop.set()
    t.join(timeout=70)
    sys.stdout.write("".join(f"{a} {b} {c}\n" for a, b, c in samples))
    sys.stdout.flush()


# ---------------------------------------------------------------- child: the new users


async def burst_async(port, n, prefix, timeout):
    conns = []
    for i in range(0, n, 100):  # the connections first, a hundred at a time
        conns += await asyncio.gather(*[asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
                                        for _ in range(i, min(n, i + 100))])
    for _, w in conns:
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)

    t0 = [0] * n
    for i, (_, w) in enumerate(conns):  # every first request in one go, nothing awaited between
        t0[i] = time.monotonic_ns()
        w.write(request(HEALTH, f"{prefix}{i:04d}"))

    async def answer(i):
        r, w = conns[i]
        try:
            head = await r.readuntil(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            if m:
                body = await r.readexactly(int(m.group(1)))
            elif re.search(rb"(?i)\r\ntransfer-encoding:\s*chunked", head):
                body = b""
                while True:
                    size = int((await r.readuntil(b"\r\n")).split(b";")[0], 16)
                    chunk = await r.readexactly(size + 2)
                    if size == 0:
                        break
                    body += chunk[:-2]
            else:
                body = b""
            what = body.decode(errors="replace").strip()
        except asyncio.IncompleteReadError as e:
            status, what = 0, "connection closed" + (" after part of the answer" if e.partial else "")
        except (OSError, ValueError, IndexError, asyncio.LimitOverrunError) as e:
            status, what = 0, f"{type(e).__name__}: {e}"
        t1 = time.monotonic_ns()
        # The user has its answer: whatever it does next is no part of the storm, and a
        # kept-alive connection left open would hold a descriptor of the gateway's until
        # its idle timeout.
        w.close()
        return {"t0": t0[i], "t1": t1, "status": status, "body": what[:200]}

    async def bounded(i):
        try:
            return await asyncio.wait_for(answer(i), timeout)
        except asyncio.TimeoutError:
            return {"t0": t0[i], "t1": time.monotonic_ns(), "status": 0, "body": f"no answer within {timeout:.0f} s"}

    results = await asyncio.gather(*[bounded(i) for i in range(n)])
    for _, w in conns:
        if not w.is_closing():
            w.close()
    print(json.dumps(results), flush=True)


def burst(port, n, prefix, timeout):
    asyncio.run(burst_async(port, n, prefix, timeout))


# ---------------------------------------------------------------- parent


def cpu_ticks(pid, reaped=False):
    """utime + stime of pid; reaped: cutime + cstime, its children's that it has waited for
    (the take-over probes and the forks that failed, not the backends, which run on)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[13]) + int(fields[14]) if reaped else int(fields[11]) + int(fields[12])


def cores_busy(cpus):
    """(busy, total) ticks of the given cores, from /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m and int(m.group(1)) in cpus:
                v = [int(x) for x in m.group(2).split()]
                total += sum(v[:8])
                busy += sum(v[:8]) - v[3] - v[4]  # less idle and iowait
    return busy, total


def backend_pids(data_root):
    """Running backends (zb server) whose -data lies under data_root, by their command lines."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if os.path.basename(args[0]) == os.path.basename(ZB) and "server" in args and "-data" in args[:-1] \
                and args[args.index("-data") + 1].startswith(data_root + "/"):
            out.append(int(name))
    return out


def pgrep_data(data_root):
    """pgrep's view: zb processes with the data root in their command line."""
    run = subprocess.run(["pgrep", "-f", f"{os.path.basename(ZB)} .*{re.escape(data_root)}/"],
                         capture_output=True, text=True)
    return [int(x) for x in run.stdout.split()]


class Sampler:
    """Samples the gateway every 10 ms: threads (/proc/PID/status), descriptors (/proc/PID/fd);
    and every 250 ms its children by name (lsof, velmo-box, zb), to see what a start waits on."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = self.fds = 0
        self.children = collections.Counter()
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.k = threading.Thread(target=self.kids, daemon=True)

    def start(self):
        self.t.start()
        self.k.start()

    def loop(self):
        while not self.stop.is_set():
            self.threads = max(self.threads, status_field(self.pid, "Threads"))
            try:
                self.fds = max(self.fds, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.01)

    def kids(self):
        while not self.stop.is_set():
            now = collections.Counter()
            try:
                for tid in os.listdir(f"/proc/{self.pid}/task"):
                    with open(f"/proc/{self.pid}/task/{tid}/children") as f:
                        for k in f.read().split():
                            try:
                                with open(f"/proc/{k}/comm") as c:
                                    now[c.read().strip()] += 1
                            except OSError:
                                pass
            except OSError:
                pass
            for name, c in now.items():
                self.children[name] = max(self.children[name], c)
            time.sleep(0.25)

    def end(self):
        self.stop.set()
        self.t.join()
        self.k.join()


def load_cpus(cores=None):
    """The CPU numbers of a taskset list such as "5-14" or "0,2-3"."""
    out = set()
    for item in (cores or LOAD_CORES).split(","):
        a, _, b = item.partition("-")
        out |= set(range(int(a), int(b or a) + 1))
    return out


def child(args, stdin=True):
    return subprocess.Popen(["taskset", "-c", LOAD_CORES, sys.executable, os.path.abspath(__file__)] + args,
                            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True)


def read_line(p, timeout, what):
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    if not ready:
        raise RuntimeError(f"{what}: nothing within {timeout:.0f} s")
    line = p.stdout.readline().strip()
    if not line:
        raise RuntimeError(f"{what}: ended (status {p.wait()})")
    return line


def finish(p):
    """Tells a child to stop and parses its samples."""
    out, _ = p.communicate("stop\n", timeout=120)
    return [tuple(int(x) for x in line.split()) for line in out.splitlines() if line.strip()]


def pct(xs, q):
    if not xs:
        return None
    xs = sorted(xs)
    return xs[max(0, -(-len(xs) * q // 100) - 1)]


def ms(ns):
    if ns is None:
        return "-"
    return f"{ns / 1e9:.1f} s" if ns >= 1e10 else f"{ns / 1e6:.1f} ms" if ns >= 1e7 else f"{ns / 1e6:.2f} ms"


def overlapping(samples, a, b):
    """Samples whose request was under way at some moment within [a, b]."""
    return [s for s in samples if s[0] < b and s[0] + s[1] > a]


def stop_gateway(p, timeout=300):
    t0 = time.monotonic()
    how = stop(p, timeout)
    return time.monotonic() - t0, how


def log_kinds(log, top=4):
    """The gateway's most frequent log lines, digits folded, to see what went wrong."""
    kinds = collections.Counter()
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                text = re.sub(r"^\S+ \S+ ", "", line.strip())  # the time stamp
                kinds[re.sub(r"\d+", "#", text)[:160]] += 1
    except OSError:
        pass
    return kinds.most_common(top)


def run_one(tmp, n, setting, nofile, port_base):
    tag = f"{setting}-{n}" + (f"-nofile{nofile}" if nofile else "")
    data = f"{tmp}/storm-{tag}"
    log = f"{tmp}/storm-{tag}.log"
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMO_", "ZB_"))}
    env.update({"ZB_THREADS": ZB_THREADS, "ADDR": f"127.0.0.1:{port}", "VELMO_IDENTITY": "header",
                "VELMO_BIN": ZB, "VELMO_DATA": data, "VELMO_SANDBOX": setting,
                "VELMO_MAX_USERS": str(WORKING + n + 10), "VELMO_IDLE_TTL": "0",
                "VELMO_PORT_MIN": str(port_base), "VELMO_PORT_MAX": str(port_base + WORKING + n + PORT_MARGIN)})
    # More gateway settings for a run, "NAME=value" separated by blanks (VELMO_START_CONCURRENCY=64, say).
    for kv in os.environ.get("BENCH_STORM_GW_ENV", "").split():
        k, _, v = kv.partition("=")
        env[k] = v
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))) if nofile else None
    with open(log, "ab") as out:
        gw = subprocess.Popen(["taskset", "-c", GW_CORES, VELMO], env=env, cwd=tmp, stdout=out, stderr=out,
                              stdin=subprocess.DEVNULL, preexec_fn=limit)
    r = {"n": n, "setting": setting, "nofile": nofile, "pid": gw.pid}
    procs = []
    try:
        wait_port(port)
        r["nofile_seen"] = open(f"/proc/{gw.pid}/limits").read().split("Max open files")[1].split()[0]
        workers = child(["work", str(port), str(WORKING), str(GAP_MS)])
        procs.append(workers)
        read_line(workers, 120, "working users")
        prober = child(["probe", str(port), str(PROBE_MS)])
        procs.append(prober)
        storm = child(["burst", str(port), str(n), "n", str(TIMEOUT_S)])
        procs.append(storm)
        read_line(storm, 120, "new users' connections")
        time.sleep(0.5)
        t_before = time.monotonic_ns()
        time.sleep(BEFORE_S)
        sampler = Sampler(gw.pid)
        sampler.start()
        with open(f"/proc/{gw.pid}/clear_refs", "w") as f:
            f.write("5")  # VmHWM from here
        cpu0, reaped0, busy0 = cpu_ticks(gw.pid), cpu_ticks(gw.pid, True), cores_busy(load_cpus(GW_CORES))
        t_go = time.monotonic_ns()
        storm.stdin.write("go\n")
        storm.stdin.flush()
        answers = json.loads(read_line(storm, TIMEOUT_S + 120, "the storm"))
        storm.wait()
        t_done = max(a["t1"] for a in answers)
        time.sleep(0.2)
        sampler.end()
        r["gw_alive"] = gw.poll() is None
        tck = os.sysconf("SC_CLK_TCK")
        r["cpu_s"] = (cpu_ticks(gw.pid) - cpu0) / tck if r["gw_alive"] else None
        r["reaped_s"] = (cpu_ticks(gw.pid, True) - reaped0) / tck if r["gw_alive"] else None
        busy1 = cores_busy(load_cpus(GW_CORES))
        r["gw_cores_busy"] = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * 100
        r["hwm_kib"] = status_field(gw.pid, "VmHWM")
        r["rss_kib"] = status_field(gw.pid, "VmRSS")
        r["threads"], r["fds"], r["children"] = sampler.threads, sampler.fds, dict(sampler.children)
        r["threads_after"] = status_field(gw.pid, "Threads")
        work_s = finish(workers)
        probe_s = finish(prober)
        procs = []
        r["running"] = len(backend_pids(data))

        served = [a for a in answers if a["status"] == 200]
        failed = collections.Counter()
        r["failed_when"] = {}
        for a in answers:
            if a["status"] != 200:
                kind = f"{a['status'] or 'no status'} {re.sub(r'/[^ ]*/', '.../', a['body'])[:100]!r}"
                failed[kind] += 1
                lo, hi = r["failed_when"].get(kind, (None, None))
                at = a["t1"] - t_go
                r["failed_when"][kind] = (at if lo is None else min(lo, at), at if hi is None else max(hi, at))
        r["served"], r["failed"] = len(served), failed
        ttfa = [a["t1"] - a["t0"] for a in served]
        r["all_served_ns"] = (max(a["t1"] for a in served) - t_go) if len(served) == n else None
        r["last_served_ns"] = (max(a["t1"] for a in served) - t_go) if served else None
        r["ttfa"] = (pct(ttfa, 50), pct(ttfa, 90), max(ttfa) if ttfa else None)
        r["send_spread_ns"] = max(a["t0"] for a in answers) - min(a["t0"] for a in answers)
        before = [s for s in work_s if t_before <= s[0] < t_go and s[0] + s[1] <= t_go]
        during = overlapping(work_s, t_go, t_done)
        r["work_before"] = (pct([s[1] for s in before], 99), len(before))
        r["work_during"] = (pct([s[1] for s in during], 99), max((s[1] for s in during), default=None), len(during))
        r["work_errors"] = collections.Counter(s[2] for s in during if s[2] != 200)
        hz = overlapping(probe_s, t_go, t_done)
        r["healthz"] = (pct([s[1] for s in hz], 99), max((s[1] for s in hz), default=None), len(hz))
        r["healthz_errors"] = collections.Counter(s[2] for s in hz if s[2] != 200)
    finally:
        for p in procs:  # a step failed: the clients go first
            if p.poll() is None:
                p.kill()
                p.wait()
        running = backend_pids(data)
        r["stop_s"], r["stop_how"] = stop_gateway(gw)
        time.sleep(0.5)
        left = sorted(set(backend_pids(data)) | set(pgrep_data(data)))
        r["left"] = len(left)
        for pid in left:  # none should be left; if one is, it goes by its own pid
            print(f"warning: backend pid {pid} outlived its gateway; killing it", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        r.setdefault("running", len(running))
        r["log"] = log_kinds(log)
    return r


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def report(results):
    print(f"\n### Storm: {WORKING} working users, then N new users at once (header mode)\n")
    print("| sandbox | N | descriptor limit | served | failed | all served after | first answer p50 / p90 / max "
          "| working p99 before | working p99 / max during | healthz p99 / max during | peak threads | peak fds "
          "| peak RSS | gateway CPU | its reaped children's CPU | gateway cores busy |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if "served" not in r:
            print(f"| {r['setting']} | {r['n']} | {r.get('nofile_seen', '-')} | (run failed) |" + " |" * 12)
            continue
        cpu = "-" if r["cpu_s"] is None else f"{r['cpu_s']:.1f} s"
        reaped = "-" if r["reaped_s"] is None else f"{r['reaped_s']:.1f} s"
        fails = "; ".join(f"{c}x {k}" for k, c in r["failed"].most_common(3)) or "0"
        if r["failed"]:
            fails = f"{sum(r['failed'].values())}: " + fails
        print(f"| {r['setting']} | {r['n']} | {r['nofile_seen']} | {r['served']} | {fails} | "
              f"{ms(r['all_served_ns']) if r['all_served_ns'] is not None else 'never (last 200 after ' + ms(r['last_served_ns']) + ')'} | "
              f"{' / '.join(ms(x) for x in r['ttfa'])} | {ms(r['work_before'][0])} | "
              f"{ms(r['work_during'][0])} / {ms(r['work_during'][1])} | {ms(r['healthz'][0])} / {ms(r['healthz'][1])} | "
              f"{r['threads']} | {r['fds']} | {mib(r['hwm_kib'])} | "
              f"{cpu} | {reaped} | {r['gw_cores_busy']:.0f} % |")
    print()
    for r in results:
        if "served" not in r:
            continue
        print(f"- sandbox {r['setting']}, N={r['n']}, limit {r['nofile_seen']}: requests sent within "
              f"{ms(r['send_spread_ns'])}; samples: working before {r['work_before'][1]}, during "
              f"{r['work_during'][2]} (not 200: {dict(r['work_errors']) or 0}), healthz during {r['healthz'][2]} "
              f"(not 200: {dict(r['healthz_errors']) or 0}); peak children by name {r['children']}; threads after "
              f"{r['threads_after']}; backends running before the stop {r['running']}, left after SIGTERM "
              f"{r['left']} (stop took {r['stop_s']:.1f} s, {r['stop_how']}); gateway alive after the storm: "
              f"{r['gw_alive']}")
        for kind, (lo, hi) in r["failed_when"].items():
            print(f"  - failed {r['failed'][kind]}x, answered {ms(lo)} to {ms(hi)} after the go: {kind}")
        for kind, c in r["log"]:
            print(f"  - log {c}x: {kind}")
    print("\nGoals: " + "; ".join([
        "every new user served: " + ", ".join(f"N={r['n']}{' (1024 fds)' if r['nofile'] else ''} "
                                              f"{'yes' if r.get('served') == r['n'] else 'no'}" for r in results),
        "working p99 during a 1000-user storm <= 25 ms: " + ", ".join(
            f"{ms(r['work_during'][0])}" for r in results if r["n"] == 1000 and not r["nofile"] and "served" in r),
        "<= 64 threads at any time: peak " + ", ".join(f"{r.get('threads', '-')}" for r in results),
        "the 1024-descriptor storm served whole: " + ", ".join(
            f"N={r['n']} {r.get('served', 0)} of {r['n']}" for r in results if r["nofile"])]))


def run_storm(tmp):
    if not os.access(ZB, os.X_OK) or not os.access(VELMO, os.X_OK):
        raise RuntimeError(f"storm: needs {VELMO} and {ZB}")
    print(f"\n## Storm: a class arriving at once\n")
    print(f"gateway (and the backends it starts, which inherit its affinity) on cores {GW_CORES}; the working "
          f"users, the healthz prober, the new users and the sampler on cores {LOAD_CORES}; {WORKING} working users "
          f"({GAP_MS:g} ms between requests), healthz probed every {PROBE_MS:g} ms on a new connection; stand-in zb "
          f"with {ZB_THREADS} I/O thread(s); VELMO_READY_TIMEOUT default; {os.cpu_count()} cores")
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, load_cpus())  # the sampler's threads
    try:
        return storm_runs(tmp)
    finally:
        os.sched_setaffinity(0, own)


def storm_runs(tmp):
    results = []
    base = PORT_BASE
    runs = [(s, n, None) for s in SANDBOX for n in USERS] + [(s, n, NOFILE_SOFT) for s in SANDBOX for n in NOFILE_USERS]
    for setting, n, nofile in runs:
        print(f"storm: sandbox {setting}, N={n}" + (f", soft descriptor limit {nofile}" if nofile else "") + " ...",
              file=sys.stderr, flush=True)
        try:
            r = run_one(tmp, n, setting, nofile, base)
        except Exception as e:  # a run that broke is reported, and the others still run
            print(f"storm: sandbox {setting}, N={n}: {e}", file=sys.stderr)
            r = {"n": n, "setting": setting, "nofile": nofile}
        results.append(r)
        base += WORKING + n + PORT_MARGIN + 1
        if base > 32000:
            base = PORT_BASE
    report(results)
    return results


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "work":
        work(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "probe":
        probe(int(sys.argv[2]), float(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "burst":
        burst(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
        tmp = tempfile.mkdtemp(prefix="velmo-storm-")
        try:
            run_storm(tmp)
        finally:
            subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
