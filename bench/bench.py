#!/usr/bin/env python3
"""Reverse-proxy benchmark: velmo-serve against nginx and HAProxy in front of one origin.

Run through bench/run.sh, which installs the tools and builds the gateway. Everything
listens on 127.0.0.1; every proxy runs pinned to one core (PROXY_CORE), the load
generators and the origins to the other (LOAD_CORE). Each scenario drives the proxies
in turn, the order rotating from round to round, and reports medians of the rounds.

Groups of scenarios: "proxy" (the gateway with a fixed upstream against nginx and
HAProxy in front of one origin), "managed" (the gateway in its managed single mode,
starting the stand-in backend zb itself, against nginx in front of that same zb, plus the
time a new user's first request takes), "counts" (only the exact counts of those two),
"tls" (HTTPS on the listener), "starts" (backend starts with the sandbox on and off),
"ws" (WebSocket echo through the gateway with a fixed upstream and nginx, both in front of
one zb, driven by bench/ws_load), "storm" (many new users at once while others work,
bench/storm.py, with its own settings there) and "scaling" (each proxy on 1, 2 and 4 cores,
the origin and the load on cores of their own).

Environment: VELMO_SERVE (the gateway binary), ZB_BIN (the stand-in backend, default: zb
beside VELMO_SERVE), WS_LOAD (the WebSocket load client, default: ws-load beside VELMO_SERVE),
BENCH_ONLY (comma-separated groups to run, default all: proxy,managed,counts,tls,starts,ws,storm,scaling),
BENCH_SECONDS (length of one load run, default 5), BENCH_ROUNDS (default 3),
BENCH_IDLE_CONNS (default 10000), BENCH_FIRST_RUNS (first-request runs, default 5),
BENCH_ZB_THREADS (I/O threads of the backend, default 1), BENCH_START_RUNS (backend starts
per sandbox setting, default 100), WS_ZB_CORE (the ws group's zb, default LOAD_CORE),
VELMO_SERVE_BEFORE (scaling: another gateway binary driven beside VELMO_SERVE, e.g. the
build before a change), SCALING_CORES (scaling: the proxies' core counts, default 1,2,4),
SCALING_SIDE_CORES (scaling: cores for the origin and as many for wrk, default 4).
"""

import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import shutil
import tempfile
import threading
import time
import urllib.request

import storm
from benchkit import free_port, stop, wait_port
from benchkit import status_field as status_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VELMO = os.environ.get("VELMO_SERVE", os.path.join(ROOT, "build", "velmo-serve"))
ZB = os.environ.get("ZB_BIN", os.path.join(os.path.dirname(os.path.abspath(VELMO)), "zb"))
WS_LOAD = os.environ.get("WS_LOAD", os.path.join(os.path.dirname(os.path.abspath(VELMO)), "ws-load"))
# counts: only the exact counts, of the proxy and managed groups
GROUPS = ("proxy", "managed", "counts", "tls", "starts", "ws", "storm", "scaling")
ONLY = [g.strip() for g in os.environ.get("BENCH_ONLY", ",".join(GROUPS)).split(",") if g.strip()]
FIRST_RUNS = int(os.environ.get("BENCH_FIRST_RUNS", "5"))
START_RUNS = int(os.environ.get("BENCH_START_RUNS", "100"))
ZB_THREADS = os.environ.get("BENCH_ZB_THREADS", "1")
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
IDLE_CONNS = int(os.environ.get("BENCH_IDLE_CONNS", "10000"))
PROXY_CORE = os.environ.get("PROXY_CORE", "1")
LOAD_CORE = os.environ.get("LOAD_CORE", "0")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
SMALL_BODY = "hello, world\n"
# HAProxy reserves two descriptors per connection up front and refuses to start
# when the open-file limit cannot cover maxconn.
FD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
HAPROXY_MAXCONN = min(40000, (FD_LIMIT - 64) // 2)

# ---------------------------------------------------------------- processes


class Procs:
    """Processes started here, each stopped by its own pid."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, core, env=None, cwd=None, log=None):
        out = open(log, "ab") if log else subprocess.DEVNULL
        p = subprocess.Popen(["taskset", "-c", core] + cmd, env=env, cwd=cwd, stdout=out, stderr=out,
                             stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


# ---------------------------------------------------------------- configs

ORIGIN_CONF = """
worker_processes 1;
master_process off;
daemon off;
pid {dir}/origin.pid;
error_log {dir}/origin-error.log warn;
worker_rlimit_nofile 40000;
events {{ worker_connections 30000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_max_body_size 0;
  client_body_temp_path {dir}/origin-body;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location = /small {{ default_type text/plain; return 200 "{body}"; }}
    location = /1m {{ root {dir}/www; }}
    location = /upload {{ return 200 "stored\\n"; }}
  }}
}}
"""

# What both nginx proxies share: one worker, no logging, long keep-alive.
NGINX_HEAD = """
worker_processes 1;
master_process off;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
worker_rlimit_nofile 40000;
events {{ worker_connections 30000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_max_body_size 0;
  client_body_temp_path {dir}/nginx-body;
  proxy_temp_path {dir}/nginx-proxy;
"""

NGINX_CONF = NGINX_HEAD + """  upstream origin {{ server 127.0.0.1:{origin}; keepalive 1024; }}
  upstream sse {{ server 127.0.0.1:{sse}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
  server {{
    listen 127.0.0.1:{sse_port};
    location / {{
      proxy_pass http://sse;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
"""

HAPROXY_CONF = """
global
  nbthread 1
  maxconn {maxconn}
defaults
  mode http
  timeout connect 5s
  timeout client 600s
  timeout server 600s
  timeout http-keep-alive 600s
  http-reuse always
frontend main
  bind 127.0.0.1:{port}
  default_backend origin
frontend events
  bind 127.0.0.1:{sse_port}
  option http-no-delay
  default_backend sse
backend origin
  server o 127.0.0.1:{origin}
backend sse
  option http-no-delay
  server s 127.0.0.1:{sse}
"""


class Proxy:
    def __init__(self, name, port, sse_port, prefix, pids, scheme="http"):
        self.name = name
        self.scheme = scheme
        self.port = port
        self.sse_port = sse_port
        self.prefix = prefix
        self.pids = pids  # the process(es) whose CPU and memory count

    def url(self, path, sse=False):
        return f"{self.scheme}://127.0.0.1:{self.sse_port if sse else self.port}{self.prefix}{path}"

    def cpu(self):
        return sum(cpu_ticks(p) for p in self.pids)

    def rss(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids)


# ---------------------------------------------------------------- load


def parse_duration_us(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1, "ms": 1000, "s": 1e6}[unit]


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def wrk(url, conns, seconds, extra=(), threads=1, cores=None):
    before = children_cpu()
    started = time.monotonic()
    run = subprocess.run(["taskset", "-c", cores or LOAD_CORE, "wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s",
                          "--latency", *extra, url], capture_output=True, text=True)
    # How busy wrk kept its cores: its CPU (the only child reaped meanwhile) over its wall time.
    load_busy = (children_cpu() - before) / max(time.monotonic() - started, 1e-3) / threads
    if run.returncode != 0:
        raise RuntimeError(f"wrk {url} c={conns} failed: {run.stdout} {run.stderr}")
    out = run.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p50 = parse_duration_us(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = parse_duration_us(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    if errors or socket_errors:
        print(f"  warning: {url} c={conns}: {errors.group(0) if errors else ''} "
              f"{socket_errors.group(0) if socket_errors else ''}", file=sys.stderr)
    return {"rps": rps, "requests": requests, "p50": p50, "p99": p99, "load_busy": load_busy}


def origin_accepts(port):
    """The connections an nginx origin has accepted, from its stub_status page."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10) as res:
        return int(res.read().decode().splitlines()[2].split()[0])


def measure(proxy, path, conns, extra=(), load=None, origin=None):
    """One wrk run through proxy (None: at the URL path). load: wrk's threads and cores;
    origin: (pids, cores, status port) of an origin whose busy share of its cores and
    accepted connections per 1000 requests are reported."""
    before = proxy.cpu() if proxy else 0
    origin_before = sum(cpu_ticks(p) for p in origin[0]) if origin else 0
    accepts_before = origin_accepts(origin[2]) if origin else 0
    started = time.monotonic()
    r = wrk(proxy.url(path) if proxy else path, conns, SECONDS, extra, **(load or {}))
    if proxy:
        r["cpu_us"] = (proxy.cpu() - before) / CLK_TCK * 1e6 / max(r["requests"], 1)
    if origin:
        elapsed = time.monotonic() - started
        r["origin_busy"] = (sum(cpu_ticks(p) for p in origin[0]) - origin_before) / CLK_TCK / elapsed / origin[1]
        # Less the one this read itself makes.
        r["upstream_new"] = (origin_accepts(origin[2]) - accepts_before - 1) * 1000 / max(r["requests"], 1)
    return r


# ---------------------------------------------------------------- exact counts

STRACE_SECONDS = 4
STRACE_CONNS = 64


def syscalls_per_request(proxy, tmp, path="/small", children=True, load=None):
    """System calls of the proxy (every process and thread of it) per request over one wrk
    run at 64 connections with strace -c attached: an exact count, which does not move with
    the machine's speed the way req/s does. Returns (total per request, the five most made
    calls with theirs). children=False leaves out the proxy's child processes (the backend
    a managed gateway started). load: in place of wrk, a function that drives the proxy
    and returns how many requests (or messages) it completed."""
    if not shutil.which("strace"):
        return None, []
    out = f"{tmp}/strace-{proxy.name}.txt"
    pids = []
    for p in proxy.pids:
        pids += [p] + (descendants(p) if children else [])
    cmd = ["strace", "-c", "-f", "-o", out]
    for p in pids:
        cmd += ["-p", str(p)]
    st = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached to every thread
    done = load() if load else wrk(proxy.url(path), STRACE_CONNS, STRACE_SECONDS)["requests"]
    st.send_signal(signal.SIGINT)
    st.wait(timeout=30)
    calls = {name: c for name, (c, _) in strace_table(out).items()}
    n = max(done, 1)
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:5]
    return sum(calls.values()) / n, [(name, c / n) for name, c in top]


def strace_table(out):
    """strace -c's summary in out: {call: (calls, failed calls)}."""
    table = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                table[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) >= 6 else 0)
    return table


CALLGRIND_CONNS = 8
CALLGRIND_REQUESTS = 3000


def drive(port, path, total, conns):
    """total GETs spread round-robin over conns kept-alive connections, one at a time."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(conns)]
    req = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    for i in range(total):
        s = socks[i % conns]
        s.sendall(req)
        read_response(s)
    for s in socks:
        s.close()


def velmo_fixed_start(upstream_port):
    """For callgrind_total: velmo-serve with the fixed upstream 127.0.0.1:upstream_port, nothing else set."""
    def start(port):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
        env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_UPSTREAM": f"http://127.0.0.1:{upstream_port}"})
        return [VELMO], env, signal.SIGTERM
    return start


def callgrind_total(start, path, requests, tmp, tag, load=None):
    """Instructions a proxy executes from start to exit, serving `requests` GETs, counted by
    callgrind. start(port) gives (command, environment, stop signal). load(port): in place of
    the GETs, drives the proxy with that much work of another kind."""
    port = free_port()
    cmd, env, stop_sig = start(port)
    out = f"{tmp}/callgrind-{tag}-{requests}.out"
    with open(f"{tmp}/callgrind-{tag}-{requests}.log", "wb") as log:
        p = subprocess.Popen(["taskset", "-c", PROXY_CORE, "valgrind", "--tool=callgrind",
                              f"--callgrind-out-file={out}"] + cmd, env=env, cwd=tmp, stdout=log, stderr=log,
                             stdin=subprocess.DEVNULL)
        try:
            wait_port(port, timeout=120)
            if load:
                load(port)
            else:
                drive(port, path, requests, min(CALLGRIND_CONNS, requests))
        finally:
            p.send_signal(stop_sig)
            p.wait(timeout=300)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out}")


def instructions_per_request(start, path, tmp, tag):
    """(instructions of N requests - instructions of 1) / (N - 1): start-up and exit cancel out."""
    many = callgrind_total(start, path, CALLGRIND_REQUESTS, tmp, tag)
    one = callgrind_total(start, path, 1, tmp, tag)
    return (many - one) / (CALLGRIND_REQUESTS - 1)


def exact_counts(proxies, tmp, origin_port, sse_port):
    """System calls and instructions per request: exact counts, which judge a change where
    req/s, moving 10-25 % from run to run on a shared machine, cannot."""
    print(f"\n### System calls per proxied keep-alive GET (strace -c -f, wrk {STRACE_SECONDS} s "
          f"at {STRACE_CONNS} connections)\n")
    print("| proxy | calls / request | most made (per request) |")
    print("|---|---|---|")
    for px in proxies:
        total, top = syscalls_per_request(px, tmp)
        if total is None:
            print(f"| {px.name} | (strace not installed) | |")
            continue
        print(f"| {px.name} | {total:.2f} | " + ", ".join(f"{name} {c:.2f}" for name, c in top) + " |")

    # Instructions per request, the same for each proxy under callgrind.
    if shutil.which("valgrind"):
        velmo_start = velmo_fixed_start(origin_port)

        def nginx_start(port):
            conf = f"{tmp}/nginx-cg-{port}.conf"
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(dir=tmp, port=port, sse_port=free_port(), origin=origin_port, sse=sse_port))
            return ["nginx", "-p", tmp, "-c", conf], None, signal.SIGQUIT

        def haproxy_start(port):
            conf = f"{tmp}/haproxy-cg-{port}.cfg"
            with open(conf, "w") as f:
                f.write(HAPROXY_CONF.format(port=port, sse_port=free_port(), origin=origin_port, sse=sse_port,
                                            maxconn=HAPROXY_MAXCONN))
            return ["haproxy", "-db", "-f", conf], None, signal.SIGTERM

        print(f"\n### Instructions per proxied keep-alive GET (callgrind, {CALLGRIND_CONNS} connections, "
              f"({CALLGRIND_REQUESTS} requests - 1 request) / {CALLGRIND_REQUESTS - 1})\n")
        print("| proxy | instructions / request |")
        print("|---|---|")
        for name, start, prefix in (("velmo-serve", velmo_start, "/velmo-api"), ("nginx", nginx_start, ""),
                                    ("haproxy", haproxy_start, "")):
            print(f"| {name} | {instructions_per_request(start, prefix + '/small', tmp, name) / 1000:.1f}k |")
    else:
        print("\ninstructions per request: skipped (valgrind not installed)")


# ---------------------------------------------------------------- event stream

SSE_EVENTS = 200
SSE_GAP = 0.005


def sse_origin(port):
    """An origin sending SSE_EVENTS events SSE_GAP apart, each stamped with its send time."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)

    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    more = c.recv(4096)
                    if not more:
                        return
                    buf += more
                buf = buf.split(b"\r\n\r\n", 1)[1]
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n")
                for _ in range(SSE_EVENTS):
                    time.sleep(SSE_GAP)
                    data = b"data: %d\n\n" % time.monotonic_ns()
                    c.sendall(b"%x\r\n%s\r\n" % (len(data), data))
                c.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        finally:
            c.close()

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def sse_client(port, path):
    """Delays in microseconds from the origin's write to this client's read, one per event."""
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n".encode())
    delays = []
    buf = b""
    pattern = re.compile(rb"data: (\d+)\n\n")
    while len(delays) < SSE_EVENTS:
        more = c.recv(65536)
        now = time.monotonic_ns()
        if not more:
            break
        buf += more
        pos = 0
        for m in pattern.finditer(buf):
            delays.append((now - int(m.group(1))) / 1000)
            pos = m.end()
        buf = buf[pos:]
    c.close()
    return delays


def run_sse_client(port, path):
    """Runs sse_client in a child pinned to the load core; returns its delays."""
    out = subprocess.run(["taskset", "-c", LOAD_CORE, sys.executable, __file__, "sse-client", str(port), path],
                         capture_output=True, text=True, check=True).stdout
    return [float(x) for x in out.split()]


# ---------------------------------------------------------------- upload and idle connections


def upload(port, path, size=64 << 20):
    """A chunked upload of size bytes; returns the status line."""
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(f"POST {path} HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
    block = b"x" * (1 << 20)
    for _ in range(size // len(block)):
        c.sendall(b"%x\r\n" % len(block) + block + b"\r\n")
    c.sendall(b"0\r\n\r\n")
    resp = b""
    while b"\r\n" not in resp:
        more = c.recv(4096)
        if not more:
            break
        resp += more
    c.close()
    return resp.split(b"\r\n", 1)[0].decode(errors="replace")


def read_response(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        more = s.recv(4096)
        if not more:
            raise RuntimeError("connection closed")
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    need = int(m.group(1)) if m else 0
    while len(rest) < need:
        rest += s.recv(4096)


def hold_idle(port, path, n):
    """Opens n kept-alive connections, one request each, and returns them."""
    req = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        read_response(s)
        conns.append(s)
    return conns


def descendants(pid):
    """Every process below pid: the children of each of its threads (a child is listed
    under the thread that started it), theirs, and so on."""
    out = []
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        return out
    for k in kids:
        out.append(k)
        out.extend(descendants(k))
    return out


def peak_heap(procs, tmp, origin_port, n):
    """Peak heap bytes (heaptrack) of a fresh gateway that held n idle connections."""
    port = free_port()
    out = f"{tmp}/heap-{n}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
    env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_UPSTREAM": f"http://127.0.0.1:{origin_port}"})
    p = procs.start(["heaptrack", "-o", out, VELMO], PROXY_CORE, env=env, cwd=tmp, log=f"{tmp}/heap.log")
    wait_port(port)
    conns = hold_idle(port, "/velmo-api/small", n + 1)
    time.sleep(1.0)
    for s in conns:
        s.close()
    time.sleep(0.5)
    # heaptrack is a script that runs the gateway as its child and writes its
    # data once that child ends: the gateway gets the signal.
    for pid in descendants(p.pid):
        if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(VELMO):
            os.kill(pid, signal.SIGTERM)
    p.wait(timeout=120)
    massif = f"{out}.massif"
    subprocess.run(["heaptrack_print", "-f", f"{out}.zst", "--print-massif", massif],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(massif) as f:
        return max(int(m) for m in re.findall(r"mem_heap_B=(\d+)", f.read()))


def idle_heap(procs, tmp, origin_port):
    """Heap bytes per idle kept-alive connection: the difference of two runs' peaks
    (heaptrack), so that what every run allocates anyway cancels out."""
    small, large = 500, 3000
    a = peak_heap(procs, tmp, origin_port, small)
    b = peak_heap(procs, tmp, origin_port, large)
    return (b - a) / (large - small), a, b


def idle_memory(proxy, n):
    """KiB of resident memory the proxy adds per idle kept-alive client connection."""
    host_path = proxy.url("/small").split("127.0.0.1:", 1)[1]
    port, path = host_path.split("/", 1)
    req = f"GET /{path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    warm = socket.create_connection(("127.0.0.1", int(port)))
    warm.sendall(req)
    read_response(warm)
    time.sleep(0.5)
    before = proxy.rss()
    conns = [warm]
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", int(port)))
        s.sendall(req)
        read_response(s)
        conns.append(s)
    time.sleep(1.0)
    after = proxy.rss()
    for s in conns:
        s.close()
    time.sleep(0.5)
    return (after - before) / n


# ---------------------------------------------------------------- report


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} us"


def table(title, rows, cols):
    print(f"\n### {title}\n")
    print("| " + " | ".join(["proxy"] + [c[0] for c in cols]) + " |")
    print("|" + "---|" * (len(cols) + 1))
    for name, r in rows:
        print("| " + " | ".join([name] + [c[1](r) if r else "-" for c in cols]) + " |")


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


# The second velmo-serve of the proxy runs, with the metrics page on.
METRICS_NAME = "velmo-serve (metrics on)"

# The columns of a load run's table.
LOAD_COLUMNS = [
    ("req/s", lambda r: f"{r['rps']:.0f}"),
    ("p50", lambda r: fmt_us(r["p50"])),
    ("p99", lambda r: fmt_us(r["p99"])),
    ("CPU/req", lambda r: f"{r['cpu_us']:.1f} us" if r.get("cpu_us") else "-"),
]


def rotated_runs(proxies, path, conns, direct_url, extra=(), load=None, origin=None):
    """Warms up, then drives each proxy in turn, the order rotating from round to round.
    Medians per proxy, and at one connection also of the same load straight at direct_url.
    load and origin: as measure takes them."""
    for px in proxies:  # warm-up: connections, caches
        wrk(px.url(path), conns, 1, extra, **(load or {}))
    runs = {px.name: [] for px in proxies}
    direct_runs = []
    for rnd in range(ROUNDS):
        order = proxies[rnd % len(proxies):] + proxies[:rnd % len(proxies)]
        for px in order:
            runs[px.name].append(measure(px, path, conns, extra, load, origin))
        if conns == 1:
            direct_runs.append(measure(None, direct_url, conns))
    med = {n: {k: median_of(rs, k) for k in rs[0]} for n, rs in runs.items()}
    direct = {k: median_of(direct_runs, k) for k in ("rps", "p50", "p99")} if direct_runs else None
    return med, direct


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "sse-origin":
        sse_origin(int(sys.argv[2]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "sse-client":
        print(" ".join(f"{d:.1f}" for d in sse_client(int(sys.argv[2]), sys.argv[3])))
        return

    unknown = [g for g in ONLY if g not in GROUPS]
    if unknown or not ONLY:
        sys.exit(f"bench: BENCH_ONLY takes a comma-separated list of {', '.join(GROUPS)}; got {ONLY}")
    if any(g in ONLY for g in ("managed", "counts", "starts", "ws", "storm")) and not os.access(ZB, os.X_OK):
        sys.exit(f"bench: no backend program at {ZB} (build the zb target or set ZB_BIN)")
    if "ws" in ONLY and not os.access(WS_LOAD, os.X_OK):
        missing = f"no WebSocket load client at {WS_LOAD} (build the ws-load target or set WS_LOAD)"
        if "BENCH_ONLY" in os.environ:
            sys.exit(f"bench: {missing}")
        print(f"bench: {missing}: the ws group is left out", file=sys.stderr)
        ONLY.remove("ws")

    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="velmo-bench-")
    try:
        print(f"# Proxy benchmark ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
              f"{SECONDS}s per run, median of {ROUNDS})")
        if "proxy" in ONLY or "counts" in ONLY:
            run(procs, tmp)
            procs.stop_all()
        if "managed" in ONLY or "counts" in ONLY:
            run_managed(procs, tmp)
            procs.stop_all()
        if "tls" in ONLY:
            run_tls(procs, tmp)
            procs.stop_all()
        if "starts" in ONLY:
            run_starts(procs, tmp)
            procs.stop_all()
        if "ws" in ONLY:
            run_ws(procs, tmp)
            procs.stop_all()
        if "scaling" in ONLY:
            run_scaling(procs, tmp)
            procs.stop_all()
        if "storm" in ONLY:
            # Its own processes and cores; each run's gateway is stopped, and its backends checked gone, by it.
            storm.run_storm(tmp)
    finally:
        procs.stop_all()
        stop_backends()
        subprocess.run(["rm", "-rf", tmp])


def run(procs, tmp):
    os.makedirs(f"{tmp}/www")
    with open(f"{tmp}/www/1m", "wb") as f:
        f.write(os.urandom(1 << 20))
    origin_port, sse_port = free_port(), free_port()
    with open(f"{tmp}/origin.conf", "w") as f:
        f.write(ORIGIN_CONF.format(dir=tmp, port=origin_port, body=SMALL_BODY.replace("\n", "\\n")))
    origin = procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/origin.conf"], LOAD_CORE, log=f"{tmp}/origin.log")
    procs.start([sys.executable, __file__, "sse-origin", str(sse_port)], LOAD_CORE)
    wait_port(origin_port)
    wait_port(sse_port)

    proxies = []
    # velmo-serve: one process for the origin, one for the event stream origin.
    vport, vsse = free_port(), free_port()
    pids = []
    for port, upstream in ((vport, origin_port), (vsse, sse_port)):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
        env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_UPSTREAM": f"http://127.0.0.1:{upstream}"})
        p = procs.start([VELMO], PROXY_CORE, env=env, cwd=tmp, log=f"{tmp}/velmo.log")
        wait_port(port)
        pids.append(p.pid)
    proxies.append(Proxy("velmo-serve", vport, vsse, "/velmo-api", [pids[0]]))
    # The same with the metrics page on (VELMO_METRICS_ADDR): what counting costs,
    # measured beside the one without in the small-GET runs at 64 and 512 connections.
    mport, maddr = free_port(), free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
    env.update({"ADDR": f"127.0.0.1:{mport}", "VELMO_UPSTREAM": f"http://127.0.0.1:{origin_port}",
                "VELMO_METRICS_ADDR": f"127.0.0.1:{maddr}"})
    p = procs.start([VELMO], PROXY_CORE, env=env, cwd=tmp, log=f"{tmp}/velmo-metrics.log")
    wait_port(mport)
    wait_port(maddr)
    metrics_proxy = Proxy(METRICS_NAME, mport, None, "/velmo-api", [p.pid])

    nport, nsse = free_port(), free_port()
    with open(f"{tmp}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=tmp, port=nport, sse_port=nsse, origin=origin_port, sse=sse_port))
    p = procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/nginx.conf"], PROXY_CORE, log=f"{tmp}/nginx.log")
    wait_port(nport)
    proxies.append(Proxy("nginx", nport, nsse, "", [p.pid]))

    hport, hsse = free_port(), free_port()
    with open(f"{tmp}/haproxy.cfg", "w") as f:
        f.write(HAPROXY_CONF.format(port=hport, sse_port=hsse, origin=origin_port, sse=sse_port,
                                    maxconn=HAPROXY_MAXCONN))
    p = procs.start(["haproxy", "-db", "-f", f"{tmp}/haproxy.cfg"], PROXY_CORE, log=f"{tmp}/haproxy.log")
    wait_port(hport)
    proxies.append(Proxy("haproxy", hport, hsse, "", [p.pid]))

    print(f"proxies pinned to core {PROXY_CORE}; wrk, origins and clients to core {LOAD_CORE}; origin pid {origin.pid}")
    exact_counts(proxies, tmp, origin_port, sse_port)
    if "counts" in ONLY and "proxy" not in ONLY:
        return

    scenarios = [("small GET, 1 connection", "/small", 1), ("small GET, 64 connections", "/small", 64),
                 ("small GET, 512 connections", "/small", 512), ("1 MiB GET, 4 connections", "/1m", 4)]
    direct = {}
    for title, path, conns in scenarios:
        with_metrics = path == "/small" and conns in (64, 512)
        driven = proxies + [metrics_proxy] if with_metrics else proxies
        med, direct_med = rotated_runs(driven, path, conns, f"http://127.0.0.1:{origin_port}{path}")
        rows = [(n, med[n]) for n in med]
        if direct_med:
            direct[path] = direct_med
            rows.append(("(origin direct)", dict(direct[path], cpu_us=0)))
        v, ng, ha = med["velmo-serve"], med["nginx"], med["haproxy"]
        table(title, rows, LOAD_COLUMNS)
        print(f"\nvelmo-serve vs nginx: req/s x{ratio(v['rps'], ng['rps'])}, CPU/req x{ratio(v['cpu_us'], ng['cpu_us'])}; "
              f"vs haproxy: req/s x{ratio(v['rps'], ha['rps'])}, CPU/req x{ratio(v['cpu_us'], ha['cpu_us'])}")
        if with_metrics:
            m = med[METRICS_NAME]
            print(f"velmo-serve metrics on vs off: req/s x{ratio(m['rps'], v['rps'])}, "
                  f"CPU/req x{ratio(m['cpu_us'], v['cpu_us'])}")
        if conns == 1:
            d = direct[path]["p50"]
            print("added p50 latency: " + ", ".join(f"{n} {fmt_us(med[n]['p50'] - d)}" for n in med))

    # The page of the instance with metrics on, as a check that it counted.
    with urllib.request.urlopen(f"http://127.0.0.1:{maddr}/metrics", timeout=10) as res:
        counted = sum(float(line.rsplit(" ", 1)[1]) for line in res.read().decode().splitlines()
                      if line.startswith("velmo_requests_total{"))
    print(f"\n{METRICS_NAME}: {counted:.0f} requests on its metrics page")

    # Event stream: delay from the origin's write to the client's read.
    sse_rows = []
    for rnd in range(ROUNDS):
        sse_rows.append(("(origin direct)", run_sse_client(sse_port, "/sse")))
        for px in proxies:
            sse_rows.append((px.name, run_sse_client(px.sse_port, px.prefix + "/sse")))
    print("\n### Event stream: delay from origin write to client read\n")
    print("| proxy | median | p99 | added median |")
    print("|---|---|---|---|")
    base = statistics.median(d for n, ds in sse_rows if n == "(origin direct)" for d in ds)
    for name in ["(origin direct)"] + [px.name for px in proxies]:
        ds = sorted(d for n, dd in sse_rows if n == name for d in dd)
        med = statistics.median(ds)
        p99 = ds[int(len(ds) * 0.99) - 1]
        print(f"| {name} | {fmt_us(med)} | {fmt_us(p99)} | {fmt_us(med - base)} |")

    # 64 MiB chunked upload: peak resident memory of the proxy.
    print("\n### 64 MiB chunked upload\n")
    print("| proxy | status | peak RSS during upload | RSS before |")
    print("|---|---|---|---|")
    for px in proxies:
        pid = px.pids[0]
        before = status_kib(pid, "VmRSS")
        reset_peak(pid)
        status = upload(px.port, px.prefix + "/upload")
        peak = status_kib(pid, "VmHWM")
        print(f"| {px.name} | {status} | {peak / 1024:.1f} MiB | {before / 1024:.1f} MiB |")

    # Idle kept-alive client connections.
    print("\n### Memory per idle keep-alive connection\n")
    print("| proxy | connections open | RSS added per connection |")
    print("|---|---|---|")
    for px in proxies:
        n = IDLE_CONNS if px.name != "haproxy" else min(IDLE_CONNS, HAPROXY_MAXCONN - 100)
        print(f"| {px.name} | {n} | {idle_memory(px, n) * 1024:.0f} bytes |")

    # What an idle connection holds on the heap, which RSS does not show once the
    # allocator keeps freed memory.
    if shutil.which("heaptrack") and shutil.which("heaptrack_print"):
        per_conn, a, b = idle_heap(procs, tmp, origin_port)
        print(f"\nvelmo-serve heap per idle connection (heaptrack, peak with 3000 idle connections "
              f"{b / 1024:.0f} KiB, with 500 {a / 1024:.0f} KiB): {per_conn:.0f} bytes")
    else:
        print("\nheap per idle connection: skipped (heaptrack not installed)")


# ---------------------------------------------------------------- managed single mode

API = "/velmo-api"
# Not a route of the backend: the stand-in zb answers any such GET with its echo of the
# request as JSON (method, path, header fields, its pid and data directory), ~0.5 KiB.
MANAGED_PATH = "/v1/bench"

# nginx in front of the backend that a gateway started: the same path mapping (the API
# prefix stripped), the same bearer token and the same request fields the gateway sends.
MANAGED_NGINX_CONF = NGINX_HEAD + """  upstream zb {{ server {zb}; keepalive 1024; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location {api}/ {{
      proxy_pass http://zb/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host {zb};
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $http_host;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_set_header Authorization "Bearer {token}";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
"""

# Backends that a gateway started here; main checks at the end that none is left.
BACKENDS = []


# ---------------------------------------------------------------- HTTPS on the listener

# nginx terminating TLS in front of the origin, set up as the gateway's listener is:
# the same certificate, protocols and TLS 1.2 ciphers, a server-side session cache
# besides the tickets both have by default.
NGINX_TLS_CONF = NGINX_HEAD + """  upstream origin {{ server 127.0.0.1:{origin}; keepalive 1024; }}
  server {{
    listen 127.0.0.1:{port} ssl backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers {ciphers};
    ssl_session_cache shared:SSL:10m;
    location / {{
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
"""

# The gateway's TLS 1.2 list (src/net/server/TlsServerContext.h).
TLS12_CIPHERS = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                 "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")


def s_time(proxy, seconds):
    """Full handshakes (no session resumed), one connection at a time, each fetching the
    small answer: openssl s_time -new. Connections per second and the proxy's CPU per
    handshake."""
    before = proxy.cpu()
    t0 = time.monotonic()
    out = subprocess.run(["taskset", "-c", LOAD_CORE, "openssl", "s_time", "-connect", f"127.0.0.1:{proxy.port}",
                          "-new", "-time", str(seconds), "-www", proxy.prefix + "/small"],
                         capture_output=True, text=True).stdout
    wall = time.monotonic() - t0
    # s_time's own rate is over its user time; the wall clock's is what the server sustained.
    n = int(re.search(r"(\d+) connections in [\d.]+s", out).group(1))
    return {"rps": n / wall, "requests": n, "cpu_us": (proxy.cpu() - before) / CLK_TCK * 1e6 / max(n, 1)}


def run_tls(procs, tmp):
    os.makedirs(f"{tmp}/tls", exist_ok=True)
    cert, key = f"{tmp}/tls/cert.pem", f"{tmp}/tls/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    origin_port = free_port()
    with open(f"{tmp}/origin-tls.conf", "w") as f:
        f.write(ORIGIN_CONF.format(dir=tmp, port=origin_port, body=SMALL_BODY.replace("\n", "\\n"))
                .replace("origin.pid", "origin-tls.pid"))
    procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/origin-tls.conf"], LOAD_CORE, log=f"{tmp}/origin.log")
    wait_port(origin_port)

    vport = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
    env.update({"ADDR": f"127.0.0.1:{vport}", "VELMO_UPSTREAM": f"http://127.0.0.1:{origin_port}",
                "VELMO_TLS_CERT": cert, "VELMO_TLS_KEY": key})
    p = procs.start([VELMO], PROXY_CORE, env=env, cwd=tmp, log=f"{tmp}/velmo-tls.log")
    wait_port(vport)
    proxies = [Proxy("velmo-serve", vport, None, "/velmo-api", [p.pid], "https")]
    nport = free_port()
    with open(f"{tmp}/nginx-tls.conf", "w") as f:
        f.write(NGINX_TLS_CONF.format(dir=tmp, port=nport, origin=origin_port, cert=cert, key=key,
                                      ciphers=TLS12_CIPHERS).replace("nginx.pid", "nginx-tls.pid"))
    p = procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/nginx-tls.conf"], PROXY_CORE, log=f"{tmp}/nginx-tls.log")
    wait_port(nport)
    proxies.append(Proxy("nginx", nport, None, "", [p.pid], "https"))
    print(f"\n## HTTPS on the listener (proxies on core {PROXY_CORE}, load on core {LOAD_CORE}, "
          "one P-256 certificate for both)")

    def report(title, med, unit="req/s"):
        table(title, [(n, med[n]) for n in med], LOAD_COLUMNS)
        v, ng = med["velmo-serve"], med["nginx"]
        print(f"\nvelmo-serve vs nginx: {unit} x{ratio(v['rps'], ng['rps'])}, CPU x{ratio(v['cpu_us'], ng['cpu_us'])}")

    med, _ = rotated_runs(proxies, "/small", 64, None)
    report("TLS small GET, 64 kept-alive connections", med)
    # wrk opens a new connection for each request and resumes its TLS session on it
    # (TLS 1.2, abbreviated handshake).
    med, _ = rotated_runs(proxies, "/small", 64, None, ("-H", "Connection: close"))
    report("New TLS connection per request (wrk, session resumed), 64 connections", med, "handshakes/s")
    # Full handshakes: key exchange and signature each time.
    runs = {px.name: [] for px in proxies}
    for rnd in range(ROUNDS):
        for px in proxies[rnd % 2:] + proxies[:rnd % 2]:
            runs[px.name].append(s_time(px, SECONDS))
    med = {n: {"rps": median_of(rs, "rps"), "cpu_us": median_of(rs, "cpu_us")} for n, rs in runs.items()}
    print("\n### Full TLS handshakes, one connection at a time (openssl s_time -new)\n")
    print("| proxy | handshakes/s | CPU/handshake |")
    print("|---|---|---|")
    for n, r in med.items():
        print(f"| {n} | {r['rps']:.0f} | {r['cpu_us']:.0f} us |")
    v, ng = med["velmo-serve"], med["nginx"]
    print(f"\nvelmo-serve vs nginx: handshakes/s x{ratio(v['rps'], ng['rps'])}, CPU x{ratio(v['cpu_us'], ng['cpu_us'])}")


def http_get(port, path, headers=(), timeout=30.0):
    """One GET on a fresh connection; returns (status, header block, body), read to the answer's end."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    buf = b""

    def more():
        nonlocal buf
        data = s.recv(65536)
        if not data:
            raise RuntimeError(f"GET {path}: connection closed before the end of the answer")
        buf += data

    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        extra = "".join(f"{h}\r\n" for h in headers)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}\r\n".encode())
        while b"\r\n\r\n" not in buf:
            more()
        head, buf = buf.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        if length:
            while len(buf) < int(length.group(1)):
                more()
            return status, head, buf[:int(length.group(1))]
        if not re.search(rb"(?i)\r\ntransfer-encoding:\s*chunked", head):
            return status, head, b""
        body = b""
        while True:
            while b"\r\n" not in buf:
                more()
            size_line, buf = buf.split(b"\r\n", 1)
            n = int(size_line.split(b";")[0], 16)
            while len(buf) < n + 2:
                more()
            if n == 0:
                return status, head, body
            body += buf[:n]
            buf = buf[n + 2:]
    finally:
        s.close()


def alive(pid):
    """Whether pid runs; a zombie does not count."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def backend_args(pid):
    """The command line of pid when it is a backend (zb server), else None."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode(errors="replace").split("\0")
    except OSError:
        return None
    return args if os.path.basename(args[0]) == os.path.basename(ZB) and "server" in args else None


def is_backend(pid):
    return backend_args(pid) is not None


def backend_pids(data_root):
    """Pids of the running backends whose data directory lies under data_root, found by
    their command lines. A boxed backend runs below the box's init, in a pid namespace of
    its own: the pid that its echo and its log show is the one it has in there."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        args = backend_args(name)
        if args and "-data" in args[:-1] and args[args.index("-data") + 1].startswith(data_root + "/") \
                and alive(int(name)):
            out.append(int(name))
    return out


def wait_gone(pid, timeout=10.0):
    deadline = time.time() + timeout
    while alive(pid) and time.time() < deadline:
        time.sleep(0.02)
    return not alive(pid)


def stop_backends():
    """Kills, by pid, any backend that outlived its gateway (which should stop it on SIGTERM)."""
    for pid in BACKENDS:
        if not wait_gone(pid) and is_backend(pid):
            print(f"warning: backend pid {pid} outlived its gateway; killing it", file=sys.stderr)
            os.kill(pid, signal.SIGKILL)
    BACKENDS.clear()


def pin(pid, core):
    """Moves every thread of pid to core; returns the distinct CPU sets of its threads afterwards."""
    subprocess.run(["taskset", "-a", "-p", "-c", core, str(pid)], check=True, stdout=subprocess.DEVNULL)
    return {tuple(sorted(os.sched_getaffinity(int(t)))) for t in os.listdir(f"/proc/{pid}/task")}


def backend_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMO_", "ZB_"))}
    env["ZB_THREADS"] = ZB_THREADS
    return env


def start_managed_gateway(procs, mtmp, name, sandbox=None):
    """A gateway in the managed single mode with a fresh data root mtmp/name; returns (process, port, data root).
    sandbox: VELMO_SANDBOX ("on", "off"); None leaves it unset (on, the default)."""
    port = free_port()
    data = f"{mtmp}/{name}"
    env = backend_env()  # the backend inherits the gateway's environment
    # The managed single mode answers only its own host names; the driver's requests say "bench".
    env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_BIN": ZB, "VELMO_DATA": data, "VELMO_ALLOWED_HOSTS": "bench"})
    if sandbox:
        env["VELMO_SANDBOX"] = sandbox
    p = procs.start([VELMO], PROXY_CORE, env=env, cwd=mtmp, log=f"{mtmp}/{name}.log")
    wait_port(port)
    return p, port, data


def sandbox_line(log):
    """What the gateway's start-up line says of its backends' sandbox (in force, missing, or off)."""
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "后端沙箱: 已" in line:
                return line.split("后端沙箱: ", 1)[1].strip()
    return "(no sandbox line in its log)"


def managed_backend(gport, data):
    """Starts the backend of a managed single-mode gateway with its first request; returns
    (its pid, its address, its token)."""
    status, _, body = http_get(gport, API + MANAGED_PATH)
    if status != 200:
        raise RuntimeError(f"first request through the gateway: {status} {body[:300]!r}")
    zb_pid = backend_pids(data)[0]
    BACKENDS.append(zb_pid)
    zdir = os.path.join(data, "users", "local", "server-data")
    with open(f"{zdir}/server.log") as f:
        zb_addr = re.search(r"listening on (\S+) \(pid %d\b" % json.loads(body)["pid"], f.read()).group(1)
    with open(f"{zdir}/token") as f:
        token = f.read().strip()
    return zb_pid, zb_addr, token


def first_request(procs, mtmp, i):
    """Microseconds of a new user's first request (the gateway starts the backend) and of the next one."""
    gw, port, data = start_managed_gateway(procs, mtmp, f"first-{i}")
    status, _, _ = http_get(port, API + "/healthz")  # the server is up and has answered once
    if status != 200:
        raise RuntimeError(f"healthz: {status}")
    time.sleep(0.2)
    t0 = time.perf_counter()
    status, _, body = http_get(port, API + MANAGED_PATH)
    t1 = time.perf_counter()
    if status != 200:
        raise RuntimeError(f"first request through a fresh gateway: {status} {body[:300]!r}")
    pid = backend_pids(data)[0]
    BACKENDS.append(pid)
    t2 = time.perf_counter()
    status, _, _ = http_get(port, API + MANAGED_PATH)
    t3 = time.perf_counter()
    stop(gw)
    return (t1 - t0) * 1e6, (t3 - t2) * 1e6, wait_gone(pid)


def backend_start(mtmp, i):
    """Microseconds from spawning zb (on the proxy core, as under the gateway) to the first 200 of its health route."""
    port = free_port()
    data = f"{mtmp}/direct-{i}"
    os.makedirs(data)
    log = open(f"{data}.log", "ab")
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {int(PROXY_CORE)})  # the child inherits it, without a taskset exec in between
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen([ZB, "server", "-addr", f"127.0.0.1:{port}", "-data", data], env=backend_env(),
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    finally:
        os.sched_setaffinity(0, own)
        log.close()
    try:
        token = ""
        while True:
            if not token:
                try:
                    with open(f"{data}/token") as f:
                        token = f.read().strip()
                except OSError:
                    pass
            if token:
                try:
                    if http_get(port, "/v1/health", [f"Authorization: Bearer {token}"], timeout=1)[0] == 200:
                        return (time.perf_counter() - t0) * 1e6
                except (OSError, RuntimeError):
                    pass
            if p.poll() is not None:
                raise RuntimeError(f"zb exited with status {p.returncode} (log {data}.log)")
            if time.perf_counter() - t0 > 15:
                raise RuntimeError("zb not healthy after 15 s")
            time.sleep(0.001)
    finally:
        stop(p)


def managed_exact_counts(gateways, nginx, mtmp, zb_addr, token):
    """System calls and instructions per request of the managed gateway, with its backends'
    sandbox on and off (gateways: (VELMO_SANDBOX, proxy) pairs, each gateway with a backend
    of its own), and of nginx in front of the first gateway's backend, counted as for the
    proxy group (the backends' own calls left out)."""
    rows = [(f"velmo-serve, sandbox {setting}", px, False) for setting, px in gateways] + [("nginx", nginx, True)]
    print(f"\n### Managed: system calls per kept-alive GET (strace -c -f, wrk {STRACE_SECONDS} s "
          f"at {STRACE_CONNS} connections)\n")
    print("| proxy | calls / request | most made (per request) |")
    print("|---|---|---|")
    calls = {}
    for label, px, children in rows:
        total, top = syscalls_per_request(px, mtmp, MANAGED_PATH, children=children)
        if total is None:
            print(f"| {label} | (strace not installed) | |")
            continue
        calls[label] = total
        print(f"| {label} | {total:.2f} | " + ", ".join(f"{name} {c:.2f}" for name, c in top) + " |")
    on, off = (f"velmo-serve, sandbox {s}" for s in ("on", "off"))
    if on in calls and off in calls:
        print(f"\nsandbox on - off: {calls[on] - calls[off]:+.2f} system calls per request")
    if not shutil.which("valgrind"):
        print("\ninstructions per request: skipped (valgrind not installed)")
        return
    runs = [0]

    def velmo_start(setting):
        def start(port):
            # A gateway of its own (fresh data root) per count: its first request starts a
            # backend, in the run of one request and in the run of many alike.
            runs[0] += 1
            env = backend_env()
            env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_BIN": ZB, "VELMO_DATA": f"{mtmp}/callgrind-{runs[0]}",
                        "VELMO_ALLOWED_HOSTS": "bench", "VELMO_SANDBOX": setting})
            return [VELMO], env, signal.SIGTERM
        return start

    def nginx_start(port):
        conf = f"{mtmp}/nginx-cg-{port}.conf"
        with open(conf, "w") as f:
            f.write(MANAGED_NGINX_CONF.format(dir=mtmp, port=port, zb=zb_addr, token=token, api=API))
        return ["nginx", "-p", mtmp, "-c", conf], None, signal.SIGQUIT

    print(f"\n### Managed: instructions per kept-alive GET (callgrind, {CALLGRIND_CONNS} connections, "
          f"({CALLGRIND_REQUESTS} requests - 1 request) / {CALLGRIND_REQUESTS - 1})\n")
    print("| proxy | instructions / request |")
    print("|---|---|")
    counted = {}
    starts = [(f"velmo-serve, sandbox {setting}", velmo_start(setting), "managed-velmo-" + setting)
              for setting, _ in gateways] + [("nginx", nginx_start, "managed-nginx")]
    for label, start, tag in starts:
        counted[label] = instructions_per_request(start, API + MANAGED_PATH, mtmp, tag)
        print(f"| {label} | {counted[label] / 1000:.1f}k |")
    if on in counted and off in counted:
        print(f"\nsandbox on - off: {counted[on] - counted[off]:+.0f} instructions per request "
              f"({counted[on]:.0f} against {counted[off]:.0f})")
        # valgrind does not know every system call the probe tries: what was in force under it.
        print(f"sandbox on, under callgrind: {sandbox_line(f'{mtmp}/callgrind-managed-velmo-on-{CALLGRIND_REQUESTS}.log')}")


def run_managed(procs, tmp):
    mtmp = f"{tmp}/managed"
    os.makedirs(mtmp)
    gw, gport, data = start_managed_gateway(procs, mtmp, "data")
    zb_pid, zb_addr, token = managed_backend(gport, data)
    # The backend was started with the gateway's affinity; only the gateway stays on the proxy core.
    cpus = pin(zb_pid, LOAD_CORE)
    # The same gateway with its backend's sandbox off, for the exact counts of the two.
    gw_off, gport_off, data_off = start_managed_gateway(procs, mtmp, "data-off", "off")
    zb_off_pid, _, _ = managed_backend(gport_off, data_off)
    pin(zb_off_pid, LOAD_CORE)

    nport = free_port()
    with open(f"{mtmp}/nginx.conf", "w") as f:
        f.write(MANAGED_NGINX_CONF.format(dir=mtmp, port=nport, zb=zb_addr, token=token, api=API))
    ng = procs.start(["nginx", "-p", mtmp, "-c", f"{mtmp}/nginx.conf"], PROXY_CORE, log=f"{mtmp}/nginx.log")
    wait_port(nport)
    proxies = [Proxy("velmo-serve", gport, None, API, [gw.pid]), Proxy("nginx", nport, None, API, [ng.pid])]

    print("\n## Managed single mode\n")
    print(f"velmo-serve (managed single mode, pid {gw.pid}) and nginx pinned to core {PROXY_CORE}; "
          f"backend zb pid {zb_pid} on {zb_addr} ({ZB_THREADS} I/O thread(s)) moved to core "
          f"{','.join(str(c) for cs in cpus for c in cs)} with wrk and the clients")
    print(f"its backend's sandbox: {sandbox_line(mtmp + '/data.log')}")
    # Both must hand the backend the same request: it echoes what it got.
    echoes = {}
    for px in proxies:
        status, head, body = http_get(px.port, API + MANAGED_PATH)
        if status != 200:
            raise RuntimeError(f"{px.name}: {status} {body[:300]!r}")
        echoes[px.name] = (head, body, json.loads(body))
    (vh, vb, vj), (nh, nb, nj) = echoes["velmo-serve"], echoes["nginx"]
    skip = {"X-Forwarded-Host"}  # the client's Host: each proxy's own port
    vf = {k: v for k, v in vj["headers"].items() if k not in skip}
    nf = {k: v for k, v in nj["headers"].items() if k not in skip}
    print(f"backend sees {vj['path']} ({nj['path']} through nginx) with the fields "
          f"{', '.join(sorted(vj['headers']))}" + ("" if vf == nf and vj["path"] == nj["path"] else
                                                   f"; WARNING: nginx sends {sorted(nj['headers'].items())}"))
    print(f"answer size, header + body: velmo-serve {len(vh) + 4} + {len(vb)} bytes, "
          f"nginx {len(nh) + 4} + {len(nb)} bytes")

    off = Proxy("velmo-serve (sandbox off)", gport_off, None, API, [gw_off.pid])
    managed_exact_counts([("on", proxies[0]), ("off", off)], proxies[1], mtmp, zb_addr, token)
    stop(gw_off)
    if not wait_gone(zb_off_pid):
        raise RuntimeError(f"the backend (pid {zb_off_pid}) outlived its gateway")
    if "counts" in ONLY and "managed" not in ONLY:
        stop(ng)
        stop(gw)
        if not wait_gone(zb_pid):
            raise RuntimeError(f"the backend (pid {zb_pid}) outlived its gateway")
        return

    scenarios = [("managed: small GET, 1 connection", 1), ("managed: small GET, 64 connections", 64)]
    for title, conns in scenarios:
        med, direct = rotated_runs(proxies, MANAGED_PATH, conns, f"http://{zb_addr}{MANAGED_PATH}")
        rows = [(n, med[n]) for n in med]
        if direct:
            rows.append(("(backend direct)", dict(direct, cpu_us=0)))
        v, ng_med = med["velmo-serve"], med["nginx"]
        table(title, rows, LOAD_COLUMNS)
        print(f"\nvelmo-serve vs nginx: req/s x{ratio(v['rps'], ng_med['rps'])}, "
              f"CPU/req x{ratio(v['cpu_us'], ng_med['cpu_us'])}")
        if conns == 1:
            print("added p50 latency: " + ", ".join(f"{n} {fmt_us(med[n]['p50'] - direct['p50'])}" for n in med))
    if not alive(zb_pid):
        raise RuntimeError(f"the backend (pid {zb_pid}) died during the runs")
    stop(ng)
    stop(gw)
    left = 0 if wait_gone(zb_pid) else 1

    # A new user's first request: a fresh gateway (fresh data root) per run, against the
    # backend's own start-up, the two alternating.
    firsts, nexts, starts = [], [], []
    for i in range(FIRST_RUNS):
        for what in (("gateway", "direct") if i % 2 == 0 else ("direct", "gateway")):
            if what == "gateway":
                first, following, gone = first_request(procs, mtmp, i)
                firsts.append(first)
                nexts.append(following)
                left += 0 if gone else 1
            else:
                starts.append(backend_start(mtmp, i))
    print(f"\n### Managed: first request of a new user ({FIRST_RUNS} runs)\n")
    print("| measurement | median | min | max |")
    print("|---|---|---|---|")
    for name, xs in (("first request through a fresh gateway (starts the backend)", firsts),
                     ("next request (backend running, new connection)", nexts),
                     ("backend alone: spawn to first 200 of /v1/health (polled every 1 ms)", starts)):
        print(f"| {name} | {fmt_us(statistics.median(xs))} | {fmt_us(min(xs))} | {fmt_us(max(xs))} |")
    print(f"\ngateway overhead of a first request (median first request - median backend start): "
          f"{fmt_us(statistics.median(firsts) - statistics.median(starts))}")
    print(f"backends left running after SIGTERM of their gateway: {left} of {FIRST_RUNS + 1}")


# ---------------------------------------------------------------- backend starts, sandbox on and off

# The port ranges of the two header-mode gateways: apart from each other and from the
# default range that gateways run by tests on the same machine use.
START_PORTS = {"on": 27400, "off": 28400}


def start_header_gateway(procs, stmp, setting):
    """A header-mode gateway with its backends' sandbox on or off (VELMO_SANDBOX), no user
    limit, no idle reaping and its metrics page on; a fresh data root stmp/setting."""
    port, maddr = free_port(), free_port()
    data = f"{stmp}/{setting}"
    log = f"{stmp}/{setting}.log"
    env = backend_env()  # the backends inherit the gateway's environment
    env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_IDENTITY": "header", "VELMO_BIN": ZB, "VELMO_DATA": data,
                "VELMO_SANDBOX": setting, "VELMO_MAX_USERS": "0", "VELMO_IDLE_TTL": "0",
                "VELMO_PORT_MIN": str(START_PORTS[setting]),
                "VELMO_PORT_MAX": str(START_PORTS[setting] + START_RUNS + 100),
                "VELMO_METRICS_ADDR": f"127.0.0.1:{maddr}"})
    p = procs.start([VELMO], PROXY_CORE, env=env, cwd=stmp, log=log)
    wait_port(port)
    wait_port(maddr)
    return {"setting": setting, "proc": p, "port": port, "metrics": maddr, "data": data, "log": log}


def poll_ready(data_dir, seen, done):
    """Appends to seen the moment the backend with data_dir first answers 200 on its health
    route, checked every millisecond: its token file, the port in its log, then the route."""
    token, port = "", 0
    while not done.is_set():
        if not token:
            try:
                with open(f"{data_dir}/token") as f:
                    token = f.read().strip()
            except OSError:
                pass
        if token and not port:
            try:
                with open(f"{data_dir}/server.log") as f:
                    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
                port = int(m.group(1)) if m else 0
            except OSError:
                pass
        if token and port:
            try:
                if http_get(port, "/v1/health", [f"Authorization: Bearer {token}"], timeout=1)[0] == 200:
                    seen.append(time.perf_counter())
                    return
            except (OSError, RuntimeError):
                pass
        time.sleep(0.001)


def timed_start(gw, uid):
    """One new user's first request through gw, on a new connection: microseconds to the
    gateway's 200, and to the first 200 of the backend's health route as a 1 ms poll sees it."""
    seen, done = [], threading.Event()
    poller = threading.Thread(target=poll_ready, args=(f"{gw['data']}/users/{uid}/server-data", seen, done))
    poller.start()
    try:
        t0 = time.perf_counter()
        status, _, body = http_get(gw["port"], API + MANAGED_PATH, [f"X-PLX-UID: {uid}"])
        t1 = time.perf_counter()
        poller.join(timeout=5)
    finally:
        done.set()
        poller.join()
    if status != 200:
        raise RuntimeError(f"first request of {uid} (sandbox {gw['setting']}): {status} {body[:300]!r}")
    if not seen:
        raise RuntimeError(f"the backend of {uid} (sandbox {gw['setting']}) was not seen healthy")
    return (t1 - t0) * 1e6, (seen[0] - t0) * 1e6


def start_histogram(maddr):
    """(count, sum in seconds) of the gateway's velmo_backend_start_duration_seconds."""
    with urllib.request.urlopen(f"http://127.0.0.1:{maddr}/metrics", timeout=10) as res:
        text = res.read().decode()
    values = [float(re.search(rf"^velmo_backend_start_duration_seconds_{k} (\S+)$", text, re.M).group(1))
              for k in ("count", "sum")]
    return values[0], values[1]


def signed_us(us):
    return f"{us:+.0f} us" if abs(us) < 1000 else f"{us / 1000:+.2f} ms"


def nearest_rank(xs, q):
    xs = sorted(xs)
    return xs[max(0, -(-len(xs) * q // 100) - 1)]


def run_starts(procs, tmp):
    """The cost of a backend start in a box: START_RUNS new users' first requests through a
    gateway with the sandbox on and as many through one with it off, alternating."""
    stmp = f"{tmp}/starts"
    os.makedirs(stmp)
    gws = {s: start_header_gateway(procs, stmp, s) for s in ("on", "off")}
    print(f"\n## Backend starts, sandbox on and off ({START_RUNS} each)\n")
    print(f"two header-mode gateways pinned to core {PROXY_CORE} (their backends inherit it), the client on "
          f"core {LOAD_CORE}; stand-in zb, {ZB_THREADS} I/O thread(s)")
    for s, gw in gws.items():
        print(f"sandbox {s}: {sandbox_line(gw['log'])}")
    for gw in gws.values():  # each gateway's first start: its thread pool, the users directory
        timed_start(gw, "warm-up")
    before = {s: start_histogram(gw["metrics"]) for s, gw in gws.items()}
    answer = {s: [] for s in gws}
    ready = {s: [] for s in gws}
    for i in range(START_RUNS):
        for s in (("on", "off") if i % 2 == 0 else ("off", "on")):
            a, r = timed_start(gws[s], f"u{i:03d}")
            answer[s].append(a)
            ready[s].append(r)
            time.sleep(0.05)
    after = {s: start_histogram(gw["metrics"]) for s, gw in gws.items()}
    running = {s: backend_pids(gw["data"]) for s, gw in gws.items()}

    cols = [("median", lambda xs: statistics.median(xs)), ("p90", lambda xs: nearest_rank(xs, 90)),
            ("min", min), ("max", max)]
    print(f"\n### Backend starts: from a new user's first request, sandbox on against off "
          f"({START_RUNS} starts each, alternating)\n")
    print("| to | sandbox | " + " | ".join(c[0] for c in cols) + " |")
    print("|---|---|" + "---|" * len(cols))
    gap = {s: [a - r for a, r in zip(answer[s], ready[s])] for s in gws}
    for title, xs in (("the gateway's 200 (start-to-ready as the user sees it)", answer),
                      ("the backend's first 200 on /v1/health, polled every 1 ms", ready),
                      ("(the first minus the second, per start: the ready-wait's poll)", gap)):
        on = [f(xs["on"]) for _, f in cols]
        off = [f(xs["off"]) for _, f in cols]
        print(f"| {title} | on | " + " | ".join(fmt_us(v) for v in on) + " |")
        print("| | off | " + " | ".join(fmt_us(v) for v in off) + " |")
        print("| | on - off | " + " | ".join(signed_us(a - b) for a, b in zip(on, off)) + " |")
        # The starts of one round, on and off back to back, found the same backends running.
        pairs = [a - b for a, b in zip(xs["on"], xs["off"])]
        print("| | on - off, the two starts of each round | " + " | ".join(signed_us(f(pairs)) for _, f in cols) + " |")
    # Every start adds two processes (three with the box) that each later start's take-over
    # probe (lsof over every process's descriptors) looks through.
    k = max(1, START_RUNS // 5)
    print(f"\nmedians of the first and the last {k} starts (backends already running: 1-{k} and "
          f"{START_RUNS - k + 1}-{START_RUNS} per gateway): " + "; ".join(
              f"sandbox {s}: answer {fmt_us(statistics.median(answer[s][:k]))} -> "
              f"{fmt_us(statistics.median(answer[s][-k:]))}, ready {fmt_us(statistics.median(ready[s][:k]))} -> "
              f"{fmt_us(statistics.median(ready[s][-k:]))}" for s in gws))
    means = {}
    for s in gws:
        n, total = after[s][0] - before[s][0], after[s][1] - before[s][1]
        means[s] = total / n * 1e6 if n else 0
    print(f"\nthe gateways' own mean start duration (velmo_backend_start_duration_seconds, sum / count over the "
          f"{START_RUNS} starts): on {fmt_us(means['on'])}, off {fmt_us(means['off'])}, "
          f"on - off {(means['on'] - means['off']) / 1000:+.2f} ms")
    print("backends running at the end: " + ", ".join(f"sandbox {s} {len(p)}" for s, p in running.items())
          + f" (of {START_RUNS + 1} each)")
    left = 0
    for s, gw in gws.items():
        stop(gw["proc"], timeout=120)
        BACKENDS.extend(running[s])
        left += sum(0 if wait_gone(pid) else 1 for pid in running[s])
    print(f"backends left running after SIGTERM of their gateway: {left} of {sum(len(p) for p in running.values())}")


# ---------------------------------------------------------------- WebSocket echo

# The stand-in backend's echo; through both proxies the same path, the prefix stripped.
WS_PATH = "/v1/ws"
# zb's core in the ws group: by default the load's, as the other groups' origins; another
# one leaves the whole load core to the client, so that the proxy is the one that limits.
WS_ZB_CORE = os.environ.get("WS_ZB_CORE", LOAD_CORE)
# Messages per connection of the instruction count (CALLGRIND_CONNS connections).
WS_CG_MESSAGES = 375

# nginx in front of the same zb: the upgrade passed on, the joined connection relayed
# unbuffered and never timed out during a run. Its relay buffer (proxy_buffer_size, one
# page by default) is the size of the gateway's (32 KiB), so that a 16 KiB message moves
# in one read and one write per hop through both; proxy_buffers only so that nginx
# accepts that size (a joined connection does not use them).
WS_NGINX_CONF = NGINX_HEAD + """  upstream zb {{ server {zb}; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location {api}/ {{
      proxy_pass http://zb/;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_buffering off;
      proxy_buffer_size 32k;
      proxy_buffers 4 32k;
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }}
  }}
}}
"""

WS_COLUMNS = [
    ("msgs/s", lambda r: f"{r['rps']:.0f}"),
    ("p50", lambda r: fmt_us(r["p50"])),
    ("p99", lambda r: fmt_us(r["p99"])),
    ("CPU/msg", lambda r: f"{r['cpu_us']:.1f} us" if r.get("cpu_us") else "-"),
    ("proxy core busy", lambda r: f"{r['cpu_us'] * r['rps'] / 1e4:.0f} %" if r.get("cpu_us") else "-"),
    ("load busy", lambda r: f"{r['load_busy']:.0f} %"),
    ("errors", lambda r: f"{r['errors']:.0f}"),
]


def ws_load(port, path, conns, size, seconds):
    """ws-load on the load core: conns WebSocket connections, each echoing one message of
    size bytes at a time for seconds. Returns its figures in the shape wrk's take here."""
    run = subprocess.run(["taskset", "-c", LOAD_CORE, WS_LOAD, "-addr", f"127.0.0.1:{port}", "-path", path,
                          "-host", "bench", "-conns", str(conns), "-seconds", str(seconds), "-size", str(size)],
                         capture_output=True, text=True)
    try:
        j = json.loads(run.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise RuntimeError(f"ws-load {port}{path} c={conns} m={size} failed: {run.stdout} {run.stderr}")
    if j["errors"] or run.returncode != 0:
        print(f"  warning: ws-load {port}{path} c={conns} m={size}: {j['errors']} errors: {run.stderr.strip()}",
              file=sys.stderr)
    return {"rps": j["msgs_per_s"], "requests": j["messages"], "p50": j["p50_us"], "p99": j["p99_us"],
            "errors": j["errors"]}


def ws_measure(proxy, port, path, conns, size, zb_pid):
    """One run; besides the proxy's CPU per message, how busy the load was: the CPU of ws-load
    (the one child waited for meanwhile) and of zb over the run's wall-clock time, in % of one
    core (with zb on the load core, 100 % is that core full)."""
    before = proxy.cpu() if proxy else 0
    load_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    zb_before = cpu_ticks(zb_pid)
    t0 = time.monotonic()
    r = ws_load(port, path, conns, size, SECONDS)
    wall = time.monotonic() - t0
    load_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    load_s = (load_after.ru_utime + load_after.ru_stime) - (load_before.ru_utime + load_before.ru_stime)
    r["load_busy"] = (load_s + (cpu_ticks(zb_pid) - zb_before) / CLK_TCK) / wall * 100
    if proxy:
        r["cpu_us"] = (proxy.cpu() - before) / CLK_TCK * 1e6 / max(r["requests"], 1)
    return r


def ws_instructions(wtmp, zport):
    """Instructions per echoed message of each proxy, under callgrind: CALLGRIND_CONNS
    connections echo WS_CG_MESSAGES + 1 messages each, and again 1 each; the difference of
    the two totals over CALLGRIND_CONNS * WS_CG_MESSAGES, so that start-up, the connections'
    set-up (handshake, upstream connection) and exit cancel out."""
    velmo_start = velmo_fixed_start(zport)

    def nginx_start(port):
        conf = f"{wtmp}/nginx-cg-{port}.conf"
        with open(conf, "w") as f:
            f.write(WS_NGINX_CONF.format(dir=wtmp, port=port, zb=f"127.0.0.1:{zport}", api=API)
                    .replace("nginx.pid", f"nginx-cg-{port}.pid"))
        return ["nginx", "-p", wtmp, "-c", conf], None, signal.SIGQUIT

    def load(size, each):
        def drive_ws(port):
            run = subprocess.run(["taskset", "-c", LOAD_CORE, WS_LOAD, "-addr", f"127.0.0.1:{port}",
                                  "-path", API + WS_PATH, "-host", "bench", "-conns", str(CALLGRIND_CONNS),
                                  "-seconds", "600", "-size", str(size), "-messages", str(each)],
                                 capture_output=True, text=True)
            j = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else {}
            if j.get("messages") != CALLGRIND_CONNS * each or j.get("errors"):
                raise RuntimeError(f"ws-load under callgrind: {run.stdout} {run.stderr}")
        return drive_ws

    n = CALLGRIND_CONNS * WS_CG_MESSAGES
    print(f"\n### WebSocket: instructions per echoed message (callgrind, {CALLGRIND_CONNS} connections, "
          f"({WS_CG_MESSAGES + 1} messages each - 1 each) / {n})\n")
    print("| proxy | 64-byte messages | 16 KiB messages |")
    print("|---|---|---|")
    counted = {}
    for name, start in (("velmo-serve", velmo_start), ("nginx", nginx_start)):
        row = []
        for size in (64, 16384):
            tag = f"ws-{name}-{size}"
            many = callgrind_total(start, None, WS_CG_MESSAGES + 1, wtmp, tag, load(size, WS_CG_MESSAGES + 1))
            one = callgrind_total(start, None, 1, wtmp, tag, load(size, 1))
            counted[name, size] = (many - one) / n
            row.append(f"{counted[name, size] / 1000:.1f}k")
        print(f"| {name} | " + " | ".join(row) + " |")
    print("\nvelmo-serve vs nginx: " + ", ".join(
        f"{'64 B' if size == 64 else '16 KiB'} x{ratio(counted['velmo-serve', size], counted['nginx', size])}"
        for size in (64, 16384)))


def run_ws(procs, tmp):
    wtmp = f"{tmp}/ws"
    os.makedirs(wtmp)
    zport = free_port()
    zb = procs.start([ZB, "server", "-addr", f"127.0.0.1:{zport}", "-data", f"{wtmp}/zb-data"], WS_ZB_CORE,
                     env=backend_env(), cwd=wtmp, log=f"{wtmp}/zb.log")
    wait_port(zport)

    gport = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
    env.update({"ADDR": f"127.0.0.1:{gport}", "VELMO_UPSTREAM": f"http://127.0.0.1:{zport}"})
    gw = procs.start([VELMO], PROXY_CORE, env=env, cwd=wtmp, log=f"{wtmp}/velmo.log")
    wait_port(gport)
    nport = free_port()
    with open(f"{wtmp}/nginx.conf", "w") as f:
        f.write(WS_NGINX_CONF.format(dir=wtmp, port=nport, zb=f"127.0.0.1:{zport}", api=API))
    ng = procs.start(["nginx", "-p", wtmp, "-c", f"{wtmp}/nginx.conf"], PROXY_CORE, log=f"{wtmp}/nginx.log")
    wait_port(nport)
    proxies = [Proxy("velmo-serve", gport, None, API, [gw.pid]), Proxy("nginx", nport, None, API, [ng.pid])]

    print("\n## WebSocket echo\n")
    print(f"velmo-serve (fixed upstream, pid {gw.pid}) and nginx (pid {ng.pid}) pinned to core {PROXY_CORE}, "
          f"both in front of one zb (pid {zb.pid}, {ZB_THREADS} I/O thread(s), echo at {WS_PATH}) on core "
          f"{WS_ZB_CORE}, the load (ws-load, one thread) on core {LOAD_CORE}; clients ask for {API}{WS_PATH}")

    # Exact counts first: system calls of each proxy per echoed message (both directions).
    counted = [("64-byte messages, 64 connections", 64, 64), ("16 KiB messages, 1 connection", 1, 16384)]
    print(f"\n### WebSocket: system calls per echoed message (strace -c -f, ws-load {STRACE_SECONDS} s)\n")
    print("| proxy | load | messages echoed | calls / message | of them failed | most made (per message) |")
    print("|---|---|---|---|---|---|")
    for label, conns, size in counted:
        for px in proxies:
            echoed = []

            def load(px=px, conns=conns, size=size):
                echoed.append(ws_load(px.port, API + WS_PATH, conns, size, STRACE_SECONDS)["requests"])
                return echoed[0]
            total, top = syscalls_per_request(px, wtmp, load=load)
            if total is None:
                print(f"| {px.name} | {label} | | (strace not installed) | | |")
                continue
            # Mostly a receive that met EAGAIN: the socket had been drained already.
            n = max(echoed[0], 1)
            failed = {name: e for name, (_, e) in strace_table(f"{wtmp}/strace-{px.name}.txt").items()
                      if e / n >= 0.01}
            print(f"| {px.name} | {label} | {echoed[0]} | {total:.2f} | "
                  + (", ".join(f"{name} {e / n:.2f}" for name, e in sorted(failed.items(), key=lambda kv: -kv[1]))
                     or "0") + " | " + ", ".join(f"{name} {c:.2f}" for name, c in top) + " |")

    if shutil.which("valgrind"):
        ws_instructions(wtmp, zport)
    else:
        print("\ninstructions per message: skipped (valgrind not installed)")

    scenarios = [("WebSocket echo: 64-byte messages, 1 connection", 1, 64),
                 ("WebSocket echo: 64-byte messages, 64 connections", 64, 64),
                 ("WebSocket echo: 16 KiB messages, 1 connection", 1, 16384)]
    keys = ("rps", "p50", "p99", "cpu_us", "load_busy")
    for title, conns, size in scenarios:
        for px in proxies:  # warm-up
            ws_load(px.port, API + WS_PATH, conns, size, 1)
        runs = {px.name: [] for px in proxies}
        direct_runs = []
        for rnd in range(ROUNDS):
            for px in proxies[rnd % len(proxies):] + proxies[:rnd % len(proxies)]:
                runs[px.name].append(ws_measure(px, px.port, API + WS_PATH, conns, size, zb.pid))
            direct_runs.append(ws_measure(None, zport, WS_PATH, conns, size, zb.pid))
        med = {n: {k: median_of(rs, k) for k in keys} for n, rs in runs.items()}
        for n, rs in runs.items():  # errors: the sum over the rounds, not the median
            med[n]["errors"] = sum(r["errors"] for r in rs)
        direct = {k: median_of(direct_runs, k) for k in ("rps", "p50", "p99", "load_busy")}
        direct.update(cpu_us=0, errors=sum(r["errors"] for r in direct_runs))
        table(title, [(n, med[n]) for n in med] + [("(zb direct)", direct)], WS_COLUMNS)
        v, ng_med = med["velmo-serve"], med["nginx"]
        print(f"\nvelmo-serve vs nginx: msgs/s x{ratio(v['rps'], ng_med['rps'])}, "
              f"CPU/msg x{ratio(v['cpu_us'], ng_med['cpu_us'])}")
        if conns == 1:
            print("added p50 latency: " + ", ".join(f"{n} {fmt_us(med[n]['p50'] - direct['p50'])}" for n in med))
    if zb.poll() is not None:
        raise RuntimeError(f"zb (pid {zb.pid}) died during the runs")



# ---------------------------------------------------------------- scaling

VELMO_BEFORE = os.environ.get("VELMO_SERVE_BEFORE", "")
SCALING_CORES = [int(k) for k in os.environ.get("SCALING_CORES", "1,2,4").split(",") if k.strip()]
SCALING_SIDE_CORES = int(os.environ.get("SCALING_SIDE_CORES", "4"))
# Above this share of their cores the origin or wrk may be what limits a run.
SIDE_BUSY_LIMIT = 0.90


def core_list(first, n):
    return ",".join(str(c) for c in range(first, first + n))


def scaled_nginx(conf, workers):
    """An nginx configuration of this file with `workers` worker processes, each on a core
    of its own among those it is given."""
    return conf.replace("worker_processes 1;\nmaster_process off;",
                        f"worker_processes {workers};\nworker_cpu_affinity auto;\nmaster_process on;")


def scaled_proxies(procs, tmp, k, cores, origin_port):
    """velmo-serve (and VELMO_SERVE_BEFORE), nginx and HAProxy, each with k cores (cores),
    and their processes."""
    proxies, started = [], []
    velmos = [("velmo-serve", VELMO)] + ([("velmo-serve (before)", VELMO_BEFORE)] if VELMO_BEFORE else [])
    for name, binary in velmos:
        port = free_port()
        env = {k2: v for k2, v in os.environ.items() if not k2.startswith("VELMO_")}
        # One I/O thread per core it may run on. wrk's connections all come from one
        # address: the cap per client address (256) is off, as the others have none.
        env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_UPSTREAM": f"http://127.0.0.1:{origin_port}",
                    "VELMO_MAX_CONNS_PER_IP": "0"})
        p = procs.start([binary], cores, env=env, cwd=tmp, log=f"{tmp}/scaling-velmo-{k}.log")
        started.append(p)
        wait_port(port)
        proxies.append(Proxy(name, port, None, "/velmo-api", [p.pid]))

    nport = free_port()
    with open(f"{tmp}/scaling-nginx-{k}.conf", "w") as f:
        f.write(scaled_nginx(NGINX_CONF, k).format(dir=tmp, port=nport, sse_port=free_port(), origin=origin_port,
                                                   sse=origin_port))
    p = procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/scaling-nginx-{k}.conf"], cores, log=f"{tmp}/scaling-nginx.log")
    started.append(p)
    wait_port(nport)
    time.sleep(0.5)  # the workers
    proxies.append(Proxy("nginx", nport, None, "", [p.pid] + descendants(p.pid)))

    hport = free_port()
    conf = HAPROXY_CONF.format(port=hport, sse_port=free_port(), origin=origin_port, sse=origin_port,
                               maxconn=HAPROXY_MAXCONN).replace("nbthread 1", f"nbthread {k}")
    with open(f"{tmp}/scaling-haproxy-{k}.cfg", "w") as f:
        f.write(conf)
    p = procs.start(["haproxy", "-db", "-f", f"{tmp}/scaling-haproxy-{k}.cfg"], cores, log=f"{tmp}/scaling-haproxy.log")
    started.append(p)
    wait_port(hport)
    proxies.append(Proxy("haproxy", hport, None, "", [p.pid]))
    return proxies, started


def run_scaling(procs, tmp):
    ncores = os.cpu_count() or 1
    # The origin gets the first `side` cores, the proxies the last K of the largest K
    # that leaves wrk at least as many as the origin, wrk the cores between (a
    # connection per request costs it more than the proxies); with fewer than three
    # cores the origin and wrk share core 0.
    side = max(1, min(SCALING_SIDE_CORES, (ncores - 1) // 2))
    shared = ncores < 3
    fit = [k for k in SCALING_CORES if (1 if shared else 2 * side) + k <= ncores]
    left = [k for k in SCALING_CORES if k not in fit]
    if not fit:
        print(f"\n## Core scaling: not run, {ncores} cores are too few for K={', '.join(map(str, left))}")
        return
    proxy_first = ncores - max(fit)
    origin_first, load_first = 0, 0 if shared else side
    load_cores = side if shared else proxy_first - side
    print(f"\n## Core scaling ({ncores} cores: origin on {core_list(origin_first, side)}, "
          f"wrk on {core_list(load_first, load_cores)} with {load_cores} threads, proxies from core {proxy_first})")
    if left:
        print(f"\nnot run, too few cores on this machine: {', '.join(f'K={k}' for k in left)}")

    os.makedirs(f"{tmp}/www", exist_ok=True)
    origin_port = free_port()
    with open(f"{tmp}/scaling-origin.conf", "w") as f:
        # With its count of accepted connections: how many the proxies open.
        conf = scaled_nginx(ORIGIN_CONF, side).replace(
            "    location = /upload", "    location = /status {{ stub_status; }}\n    location = /upload")
        f.write(conf.format(dir=tmp, port=origin_port, body=SMALL_BODY.replace("\n", "\\n")))
    origin = procs.start(["nginx", "-p", tmp, "-c", f"{tmp}/scaling-origin.conf"], core_list(origin_first, side),
                         log=f"{tmp}/scaling-origin.log")
    wait_port(origin_port)
    time.sleep(0.5)
    watch = ([origin.pid] + descendants(origin.pid), side, origin_port)
    load = {"threads": load_cores, "cores": core_list(load_first, load_cores)}

    scenarios = [("small GET, 256 connections", 256, ()), ("small GET, 1024 connections", 1024, ()),
                 ("connection per request (Connection: close), 64 connections", 64, ("-H", "Connection: close"))]
    summary = []
    for k in fit:
        cores = core_list(proxy_first, k)
        proxies, started = scaled_proxies(procs, tmp, k, cores, origin_port)
        print(f"\n### K={k}: proxies on cores {cores}")
        for title, conns, extra in scenarios:
            med, _ = rotated_runs(proxies, "/small", conns, None, extra, load, watch)
            rows = [(n, med[n]) for n in med]
            table(f"K={k}, {title}", rows, LOAD_COLUMNS + [
                ("proxy busy", lambda r, k=k: f"{r['cpu_us'] * r['rps'] / 1e6 / k:.0%}"),
                ("origin busy", lambda r: f"{r['origin_busy']:.0%}"),
                ("new upstream conns / 1000 req", lambda r: f"{r['upstream_new']:.1f}"),
                ("wrk busy", lambda r: f"{r['load_busy']:.0%}")])
            v, ng, ha = med["velmo-serve"], med["nginx"], med["haproxy"]
            line = (f"velmo-serve vs nginx: req/s x{ratio(v['rps'], ng['rps'])}, "
                    f"vs haproxy: req/s x{ratio(v['rps'], ha['rps'])}")
            before = med.get("velmo-serve (before)")
            if before:
                line += f"; vs before: req/s x{ratio(v['rps'], before['rps'])}"
            print("\n" + line)
            busiest = max(max(r["origin_busy"], r["load_busy"]) for r in med.values())
            if busiest > SIDE_BUSY_LIMIT:
                print(f"warning: the origin or wrk was {busiest:.0%} busy: it may be what limits this run")
            summary.append((k, title, v, ng, ha, before))
        for p in started:
            stop(p)

    print("\n### Core scaling: velmo-serve's req/s over the others'\n")
    print("| K | load | vs nginx | vs haproxy" + (" | vs before |" if VELMO_BEFORE else " |"))
    print("|---|---|---|---" + ("|---|" if VELMO_BEFORE else "|"))
    for k, title, v, ng, ha, before in summary:
        cells = [str(k), title, ratio(v["rps"], ng["rps"]), ratio(v["rps"], ha["rps"])]
        if VELMO_BEFORE:
            cells.append(ratio(v["rps"], before["rps"]) if before else "-")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
