#!/usr/bin/env python3
"""Load and fault runs against the real velmo-serve binary on loopback.

Run through scripts/stress.sh. Each run prints rows of one table: scenario, what was
done, the figure or status seen, PASS or FAIL; the exit status is 1 when a row fails.

Runs (all by default; --only picks some, comma-separated):
  smuggling  framing attacks against a fixed-upstream gateway whose upstream is a
             recording socket server here: what the client gets, what the upstream got
  slow       a header sent one byte a second; a 100 MiB answer read slowly (RSS)
  idle       10,000 kept-alive idle connections: a new request's time, RSS per connection
  fdlimit    the gateway under an open-file limit of 256 with 400 clients
  managed    header mode: SIGKILL of the gateway with 20 backends; SIGKILL of one backend;
             header and admin uids that try to leave the data root
--quick shortens the slow reader and runs everything else as is (CI). --soak DURATION
(for example 30m) runs only the soak: wrk at 64 connections, RSS sampled.

Environment: VELMO_SERVE (the gateway binary), ZB_BIN (the stand-in backend, default:
zb beside VELMO_SERVE), STRESS_SANITIZED=1 (a sanitizer build: memory figures and times
are reported, not judged), STRESS_KEEP=1 (keep the temporary directory with the logs),
VELMO_SANDBOX (passed on to the gateways: off runs the backends unboxed).

Everything started here is stopped by its pid; files go to a temporary directory that
is removed at the end. The driver makes itself a child subreaper, so backends orphaned
by a killed gateway are its own children: it sees exactly which are left, and reaps them.
"""

import ctypes
import json
import os
import re
import resource
import secrets
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VELMO = os.environ.get("VELMO_SERVE", os.path.join(ROOT, "build", "velmo-serve"))
ZB = os.environ.get("ZB_BIN", os.path.join(os.path.dirname(os.path.abspath(VELMO)), "zb"))
SANITIZED = os.environ.get("STRESS_SANITIZED", "") == "1"
CLK_TCK = os.sysconf("SC_CLK_TCK")
API = "/velmo-api"
MIB = 1 << 20

# The server's fixed limits (src/net/server/ServerConfig.h); not settable from outside.
HEADER_TIMEOUT = 10.0
BODY_TIMEOUT = 60.0

RESULTS = []

def row(scenario, done, figure, ok, judged=True):
    """One line of the table; ok None means a figure reported without a verdict."""
    verdict = "PASS" if ok else "FAIL"
    if not judged or ok is None:
        verdict = "INFO"
    RESULTS.append((scenario, done, figure, verdict))
    print(f"| {scenario} | {done} | {figure} | {verdict} |", flush=True)


# ---------------------------------------------------------------- processes


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_range(n):
    """n loopback ports below the ephemeral range, picked by pid so that runs side by side differ."""
    base = 20000 + (os.getpid() % 250) * 48
    return base, base + n - 1


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def proc_stat(pid):
    """(state, ppid, utime+stime) of pid, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), int(fields[11]) + int(fields[12])


def alive(pid):
    """Whether pid runs; a zombie does not count."""
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def cpu_ticks(pid):
    st = proc_stat(pid)
    return st[2] if st else 0


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def is_box(pid):
    """Whether pid runs the box a backend runs in."""
    cmd = cmdline(pid)
    return bool(cmd) and os.path.basename(cmd[0]) == "velmo-box"


def own_pid(pid):
    """The id pid has in its own pid namespace (the last of its NSpid ids); 0 when gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def backend_pids(own, data_dir):
    """(backend, status pid) as seen here, of the backend whose echo reported pid `own` and
    data_dir: the program serving data_dir with that id of its own (a boxed backend sees
    itself under a small id of its namespace), and the gateway's child, its box or itself.
    (None, None) when there is none."""
    if not own or not data_dir:
        return None, None
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        pid = int(d)
        if cmdline(pid)[-2:] == ["-data", data_dir] and not is_box(pid) and own_pid(pid) == own:
            st = proc_stat(pid)
            parent = st[1] if st else 0
            return pid, parent if parent and is_box(parent) else pid
    return None, None


def cmdline_of(pid):
    """A process's command line, its arguments joined by blanks; "" when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def descendants(root):
    """Every live process below root (by parent links)."""
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = proc_stat(int(d))
            if st and st[0] != "Z":
                kids.setdefault(st[1], []).append(int(d))
    out, todo = [], [root]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def reap(pids):
    """Reaps those of pids that became our zombies (we are their subreaper)."""
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def wait_port(port, timeout=15.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process {proc.pid} exited with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class Procs:
    """Processes started here; each is stopped by its own pid, and so is anything they leave."""

    def __init__(self):
        self.procs = []
        self.extra = set()  # backends and watchdogs seen below a gateway
        self.exits = []  # (log, exit status) of each process stopped with SIGTERM

    def start(self, cmd, env, cwd, log):
        out = open(log, "ab")
        p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()
        p.log = log
        self.procs.append(p)
        return p

    def note_children(self, pid):
        kids = descendants(pid)
        self.extra.update(kids)
        return kids

    def stop(self, p, timeout=20):
        self.note_children(p.pid)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        self.exits.append((p.log, p.returncode))
        if p in self.procs:
            self.procs.remove(p)

    def leftovers(self):
        """Processes seen below a gateway that still run."""
        reap(self.extra)
        return sorted(pid for pid in self.extra if alive(pid))

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p)
        left = self.leftovers()
        for pid in left:
            print(f"warning: pid {pid} ({' '.join(cmdline(pid))}) outlived its gateway; killing it",
                  file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.time() + 5
        while any(alive(p) for p in left) and time.time() < deadline:
            time.sleep(0.02)
        reap(self.extra)
        # Anything else orphaned to us.
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        self.extra.clear()


def gateway_env(extra):
    """The driver's environment without gateway settings (the suite's run mark stays)."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("VELMO_") and k not in ("VELMO_TEST_RUN", "VELMO_SANDBOX")) and k != "ADDR"
           and not k.startswith("ZB_")}
    env.update(extra)
    return env


def start_gateway(procs, tmp, name, settings, wrapper=()):
    port = free_port()
    env = gateway_env(dict(settings, ADDR=f"127.0.0.1:{port}", VELMO_STATIC_DIR=f"{tmp}/no-static"))
    p = procs.start(list(wrapper) + [VELMO], env, tmp, f"{tmp}/{name}.log")
    wait_port(port, proc=p)
    return p, port


# ---------------------------------------------------------------- HTTP on raw sockets


class Conn:
    """A client connection with a read buffer; responses parsed by hand."""

    def __init__(self, port, timeout=10.0, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(timeout)
        self.s.connect(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.eof = False  # the server closed or reset the connection

    def settimeout(self, seconds):
        self.s.settimeout(seconds)

    def send(self, data):
        self.s.sendall(data)

    def _more(self, n=65536):
        try:
            data = self.s.recv(n)
        except ConnectionError:
            self.eof = True
            raise
        if not data:
            self.eof = True
            raise EOFError
        self.buf += data

    def response(self, head_only=False):
        """(status, headers, body), or None when the connection ends first."""
        try:
            while b"\r\n\r\n" not in self.buf:
                self._more()
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            status = int(lines[0].split(b" ", 2)[1])
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(b":")
                headers.setdefault(k.strip().lower().decode(), []).append(v.strip().decode(errors="replace"))
            if head_only:
                return status, headers, b""
            if "content-length" in headers:
                n = int(headers["content-length"][0])
                while len(self.buf) < n:
                    self._more()
                body, self.buf = self.buf[:n], self.buf[n:]
            elif "chunked" in ",".join(headers.get("transfer-encoding", [])):
                body = b""
                while True:
                    while b"\r\n" not in self.buf:
                        self._more()
                    size, self.buf = self.buf.split(b"\r\n", 1)
                    n = int(size.split(b";")[0], 16)
                    while len(self.buf) < n + 2:
                        self._more()
                    body += self.buf[:n]
                    self.buf = self.buf[n + 2:]
                    if n == 0:
                        break
            else:
                body = b""
            return status, headers, body
        except (EOFError, ConnectionError, socket.timeout, ValueError, IndexError):
            return None

    def closed_by_peer(self, wait=1.0):
        """True when the server has closed (or reset) the connection within wait seconds."""
        self.s.settimeout(wait)
        try:
            while True:
                data = self.s.recv(65536)
                if not data:
                    return True
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionError:
            return True

    def close(self):
        self.s.close()


def get(port, path, headers=(), timeout=10.0):
    """One GET on a new connection: (status, body) or (None, b"")."""
    c = Conn(port, timeout)
    try:
        extra = "".join(f"{h}\r\n" for h in headers)
        c.send(f"GET {path} HTTP/1.1\r\nHost: stress\r\n{extra}\r\n".encode())
        r = c.response()
        return (r[0], r[2]) if r else (None, b"")
    except OSError:
        return None, b""
    finally:
        c.close()


# ---------------------------------------------------------------- the recording upstream


class RecordingUpstream:
    """A raw-socket HTTP/1.1 origin. It records each request it parses (head, body size and
    anything a careful origin would take for a framing trick) and answers 200 with the path
    as the body and a Content-Length; the path ending in /big gets 100 MiB instead."""

    BIG = 100 * MIB

    def __init__(self, record=True):
        self.record = record
        self.lock = threading.Lock()
        self.requests = []
        self.count = 0
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(1024)
        self.port = self.ls.getsockname()[1]
        self.conns = set()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.requests = []
            self.count = 0

    def received(self):
        with self.lock:
            return self.count, list(self.requests)

    def stop(self):
        self.stopped = True
        self.ls.close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.conns.add(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def anomalies(head):
        """What in a forwarded head could be read two ways by the next hop."""
        found = []
        if b"\0" in head:
            found.append("NUL")
        if re.search(rb"\r(?!\n)", head):
            found.append("bare CR")
        if re.search(rb"(?<!\r)\n", head):
            found.append("bare LF")
        lines = head.split(b"\r\n")
        names = []
        for line in lines[1:]:
            if line[:1] in (b" ", b"\t"):
                found.append("obs-fold")
                continue
            name, colon, _ = line.partition(b":")
            if not colon or name != name.strip() or not name:
                found.append("malformed field")
            names.append(name.strip().lower())
        if names.count(b"content-length") > 1:
            found.append("two Content-Length")
        if b"content-length" in names and b"transfer-encoding" in names:
            found.append("Content-Length with Transfer-Encoding")
        if names.count(b"host") != 1:
            found.append(f"{names.count(b'host')} Host fields")
        return found

    @staticmethod
    def _read_until(c, buf, enough):
        """buf and what the socket adds to it until enough(buf); None when the peer closes first."""
        while not enough(buf):
            data = c.recv(65536)
            if not data:
                return None
            buf += data
        return buf

    def _serve(self, c):
        buf = b""
        try:
            while True:
                buf = self._read_until(c, buf, lambda b: b"\r\n\r\n" in b)
                if buf is None:
                    return
                head, buf = buf.split(b"\r\n\r\n", 1)
                fields = {}
                for line in head.split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    fields.setdefault(k.strip().lower(), []).append(v.strip())
                body = 0
                if b"chunked" in b",".join(fields.get(b"transfer-encoding", [])).lower():
                    while True:
                        buf = self._read_until(c, buf, lambda b: b"\r\n" in b)
                        if buf is None:
                            return
                        size, buf = buf.split(b"\r\n", 1)
                        n = int(size.split(b";")[0], 16)
                        buf = self._read_until(c, buf, lambda b: len(b) >= n + 2)
                        if buf is None:
                            return
                        body += n
                        buf = buf[n + 2:]
                        if n == 0:
                            break
                elif b"content-length" in fields:
                    n = int(fields[b"content-length"][0])
                    buf = self._read_until(c, buf, lambda b: len(b) >= n)
                    if buf is None:
                        return
                    body, buf = n, buf[n:]
                target = head.split(b"\r\n", 1)[0].split(b" ")
                path = target[1] if len(target) > 1 else b""
                with self.lock:
                    self.count += 1
                    if self.record:
                        self.requests.append({"path": path, "head": head, "body": body,
                                              "anomalies": self.anomalies(head)})
                if head.startswith(b"HEAD "):
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(path))
                elif path.endswith(b"/big"):
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              b"Content-Length: %d\r\n\r\n" % self.BIG)
                    block = b"b" * MIB
                    for _ in range(self.BIG // MIB):
                        c.sendall(block)
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(path), path))
        except (OSError, ValueError):
            return
        finally:
            with self.lock:
                self.conns.discard(c)
            c.close()


# ---------------------------------------------------------------- smuggling


def smuggling_cases():
    """(scenario, what is sent, raw bytes, requests the client meant, allowed outcomes).

    An outcome is (statuses the client may get, requests the upstream may receive, whether
    the connection must be closed after: True, False or None for either). The first
    outcome is the one a strict server gives; others are what RFC 9112 also allows."""
    P = API + "/s"
    H = "Host: gw\r\n"
    refuse = [((400,), 0, True)]
    refuse_body = [((400, 413), 0, True)]  # a body failure while the gateway buffers it is answered 413
    or_forward_one = [((400,), 0, True), ((200,), 1, None)]
    smuggled = f"GET {API}/smuggled HTTP/1.1\r\n{H}\r\n"
    return [
        ("CL with TE", "Content-Length: 6 and chunked, a GET hidden after the last chunk",
         f"POST {P} HTTP/1.1\r\n{H}Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n{smuggled}",
         1, [((400,), 0, True), ((200,), 1, True)]),
        ("two CL, different", "Content-Length: 5 and 6, body of 6",
         f"POST {P} HTTP/1.1\r\n{H}Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 1, refuse),
        ("two CL, equal", "Content-Length: 5 twice, body of 5",
         f"POST {P} HTTP/1.1\r\n{H}Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 1, or_forward_one),
        ("CL as a list", "Content-Length: 5, 5",
         f"POST {P} HTTP/1.1\r\n{H}Content-Length: 5, 5\r\n\r\nhello", 1, or_forward_one),
        ("CL with a sign", "Content-Length: +5",
         f"POST {P} HTTP/1.1\r\n{H}Content-Length: +5\r\n\r\nhello", 1, refuse),
        ("TE chunked, identity", "Transfer-Encoding: chunked, identity (chunked not last)",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1, refuse),
        ("TE twice", "two Transfer-Encoding: chunked fields",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         1, [((400, 501), 0, True)]),
        ("TE in HTTP/1.0", "HTTP/1.0 request with Transfer-Encoding: chunked",
         f"POST {P} HTTP/1.0\r\n{H}Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n{smuggled}", 1, refuse),
        ("obs-fold", "a field value continued on a line that starts with a blank",
         f"GET {P} HTTP/1.1\r\n{H}X-Fold: a\r\n b\r\n\r\n", 1, or_forward_one),
        ("bare LF", "request line and fields ended by LF alone",
         f"GET {P} HTTP/1.1\n{H[:-2]}\nX-A: 1\n\n", 1, or_forward_one),
        ("space before colon", "Transfer-Encoding : chunked (blank before the colon)",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 1, refuse),
        ("chunk size not hex", "chunk size \"zz\"",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 1, refuse_body),
        ("chunk size over 64 bits", "chunk size 0x10000000000000000, then silence",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello", 1, refuse_body),
        ("chunk data overrun", "chunk of 5 with 7 bytes before its CRLF",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n5\r\nhello!!\r\n0\r\n\r\n", 1, refuse_body),
        ("two Host", "Host: a and Host: b",
         f"GET {P} HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 1, refuse),
        ("NUL in a value", "X-A: a<NUL>b",
         f"GET {P} HTTP/1.1\r\n{H}X-A: a\0b\r\n\r\n", 1, or_forward_one),
        ("CR in a value", "X-A: a<CR>Transfer-Encoding: chunked",
         f"GET {P} HTTP/1.1\r\n{H}X-A: a\rTransfer-Encoding: chunked\r\n\r\n", 1, or_forward_one),
        ("GET with a body", "GET whose declared body is a whole GET request",
         f"GET {P} HTTP/1.1\r\n{H}Content-Length: {len(smuggled)}\r\n\r\n{smuggled}", 1, [((200,), 1, None)]),
        ("chunked control", "a well-formed chunked POST",
         f"POST {P} HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1,
         [((200,), 1, False)]),
    ]


def exchange(port, raw, responses, timeout):
    """Sends raw in one write and reads up to `responses` answers (the first within timeout,
    later ones within a second each). Returns the answers, whether the server closed the
    connection, and the seconds until the first answer (or the close)."""
    c = Conn(port, timeout)
    t0 = time.monotonic()
    elapsed = None
    got = []
    try:
        try:
            c.send(raw)
        except OSError:
            pass  # refused while still sending: the answer may be there all the same
        for i in range(responses):
            r = c.response()
            if elapsed is None:
                elapsed = time.monotonic() - t0
            if r is None:
                break
            got.append(r)
            c.settimeout(1.0)
        closed = c.eof or c.closed_by_peer(0.5)
    finally:
        c.close()
    return got, closed, elapsed


def run_smuggling(procs, tmp):
    up = RecordingUpstream()
    gw, port = start_gateway(procs, tmp, "smuggling", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}"})
    try:
        for scenario, done, raw, meant, outcomes in smuggling_cases():
            up.reset()
            # The overlong chunk size waits for nothing more: the answer must come before the body time-out.
            timeout = 15.0
            got, closed, elapsed = exchange(port, raw.encode("latin-1"), meant + 1, timeout)
            time.sleep(0.3)  # a late forward would still be counted
            n, reqs = up.received()
            statuses = [r[0] for r in got]
            bad_fwd = sorted({a for q in reqs for a in q["anomalies"]})
            ok = False
            for allowed, up_n, must_close in outcomes:
                if (len(statuses) == 1 and statuses[0] in allowed and n == up_n
                        and (must_close is None or closed == must_close)):
                    ok = True
            if not got:
                status_txt = f"no answer ({elapsed:.1f}s)"
            else:
                status_txt = "/".join(map(str, statuses))
            figure = f"{status_txt}, {'closed' if closed else 'kept open'}, upstream got {n}"
            if bad_fwd:
                ok = False
                figure += f" ({', '.join(bad_fwd)} forwarded)"
            if "chunk" in scenario or scenario == "CL with TE":
                figure += f", answered in {elapsed * 1000:.0f} ms"
                if elapsed > 2.0:
                    ok = False
            if n > meant:
                ok = False
            want = " or ".join(f"{'/'.join(map(str, a))} upstream {u}" + {True: " closed", False: " open", None: ""}[c]
                               for a, u, c in outcomes)
            row(f"smuggling: {scenario}", f"{done}; want {want}", figure, ok)

        # Pipelining: three requests in one write, answered in order, each forwarded once.
        up.reset()
        paths = [f"{API}/p{i}" for i in range(1, 4)]
        raw = "".join(f"GET {p} HTTP/1.1\r\nHost: gw\r\n\r\n" for p in paths).encode()
        got, closed, elapsed = exchange(port, raw, 3, 10.0)
        time.sleep(0.3)
        n, reqs = up.received()
        bodies = [r[2].decode(errors="replace") for r in got]
        want_bodies = [p[len(API):] for p in paths]
        ok = [r[0] for r in got] == [200] * 3 and bodies == want_bodies and n == 3 and not closed
        row("smuggling: pipelined x3", "three GETs in one write; want 200 x3 in order, upstream 3, kept open",
            f"{'/'.join(str(r[0]) for r in got)} bodies {','.join(bodies)}, upstream got {n}", ok)

        # Answers without a body must not eat the next one: HEAD (a length, no body) then GET.
        up.reset()
        c = Conn(port, 5.0)
        c.send(f"HEAD {API}/h1 HTTP/1.1\r\nHost: gw\r\n\r\nGET {API}/h2 HTTP/1.1\r\nHost: gw\r\n\r\n".encode())
        first = c.response(head_only=True)
        second = c.response()
        c.close()
        time.sleep(0.3)
        n, _ = up.received()
        ok = bool(first and second and first[0] == 200 and first[1].get("content-length") == ["3"]
                  and second[0] == 200 and second[2] == b"/h2" and n == 2)
        row("smuggling: HEAD then GET", "pipelined; the HEAD answer has Content-Length: 3 and no body; want 200, "
            "then 200 with the GET's own body, upstream 2",
            f"{first[0] if first else '-'} (length {first[1].get('content-length') if first else '-'}), "
            f"{second[0] if second else '-'} body {second[2].decode(errors='replace') if second else '-'}, "
            f"upstream got {n}", ok)

        # A request after one that asked to close is not served.
        up.reset()
        got, closed, _ = exchange(port, f"GET {API}/c1 HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n"
                                        f"GET {API}/c2 HTTP/1.1\r\nHost: gw\r\n\r\n".encode(), 2, 5.0)
        time.sleep(0.3)
        n, _ = up.received()
        ok = [r[0] for r in got] == [200] and closed and n == 1
        row("smuggling: request after close", "GET with Connection: close and a GET behind it in one write; "
            "want 200, closed, upstream 1", f"{'/'.join(str(r[0]) for r in got)}, "
            f"{'closed' if closed else 'kept open'}, upstream got {n}", ok)

        # An upgrade the upstream declines (200, not 101): the connection stays HTTP, so the
        # next request goes through the gateway (with its forwarding fields), not raw.
        up.reset()
        c = Conn(port, 5.0)
        c.send(f"GET {API}/ws HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
        first = c.response()
        try:
            c.send(f"GET {API}/behind-upgrade HTTP/1.1\r\nHost: gw\r\n\r\n".encode())
            second = c.response()
        except OSError:
            second = None
        c.close()
        time.sleep(0.3)
        n, reqs = up.received()
        raw_ones = [q["path"].decode(errors="replace") for q in reqs if b"\r\nx-forwarded-for:" not in q["head"].lower()]
        ok = bool(first and first[0] == 200) and not raw_ones and n <= 2 and \
            (second is None or (second[0] == 200 and second[2] == b"/behind-upgrade"))
        row("smuggling: declined upgrade", "Upgrade: websocket answered 200 by the upstream, then a GET on the "
            "same connection; want no request reaching the upstream without the gateway's fields",
            f"{first[0] if first else '-'}, then {second[0] if second else 'closed'}; upstream got {n}"
            + (f", raw: {raw_ones}" if raw_ones else ""), ok)

        # A client that leaves half-way through a declared body: the upstream connection
        # that carried the half must not serve the next request, or that request becomes
        # the rest of the body.
        up.reset()
        c = Conn(port, 5.0)
        c.send(f"POST {API}/abandoned HTTP/1.1\r\nHost: gw\r\nContent-Length: 100\r\n\r\n0123456789".encode())
        time.sleep(0.3)
        c.close()
        time.sleep(0.3)
        answers = [get(port, f"{API}/next{i}") for i in range(3)]
        time.sleep(0.3)
        n, reqs = up.received()
        paths = [q["path"].decode(errors="replace") for q in reqs]
        ok = [a[0] for a in answers] == [200] * 3 and [a[1] for a in answers] == [b"/next0", b"/next1", b"/next2"] \
            and paths == ["/next0", "/next1", "/next2"]
        row("smuggling: abandoned body", "POST with Content-Length: 100, 10 bytes sent, client gone; then 3 GETs; "
            "want each GET answered with its own path, upstream got exactly those 3",
            f"{'/'.join(str(a[0]) for a in answers)}, bodies {','.join(a[1].decode(errors='replace') for a in answers)}; "
            f"upstream got {paths}", ok)

        # The gateway is still whole and serving.
        status, _ = get(port, API + "/after")
        row("smuggling: afterwards", "a plain GET after all the cases", f"{status}, gateway "
            f"{'running' if gw.poll() is None else 'exited ' + str(gw.returncode)}", status == 200 and gw.poll() is None)
    finally:
        procs.stop(gw)
        up.stop()


# ---------------------------------------------------------------- slow clients


def slow_header(port, result):
    """A header that trickles in one byte a second: seconds until the gateway closes."""
    c = Conn(port, timeout=1.0)
    t0 = time.monotonic()
    data = b"GET " + API.encode() + b"/slow HTTP/1.1\r\nHost: gw\r\nX-Slow: " + b"a" * 10000
    try:
        for ch in data:
            try:
                c.s.send(bytes([ch]))
            except OSError:
                break
            if c.closed_by_peer(1.0):
                break
            if time.monotonic() - t0 > HEADER_TIMEOUT + 20:
                break
    finally:
        result["closed_after"] = time.monotonic() - t0
        result["answer"] = c.buf[:40]
        c.close()


def run_slow(procs, tmp, quick):
    up = RecordingUpstream(record=False)
    gw, port = start_gateway(procs, tmp, "slow", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}"})
    # The slow header has a gateway of its own, so the load below cannot delay its time-out.
    gw2, port2 = start_gateway(procs, tmp, "slowheader", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}"})
    try:
        hdr = {}
        t = threading.Thread(target=slow_header, args=(port2, hdr))
        t.start()

        # A 100 MiB answer read slowly: the gateway must hold back, not buffer.
        get(port, API + "/warm")
        time.sleep(0.5)
        before = status_kib(gw.pid, "VmRSS")
        reset_peak(gw.pid)
        slow_secs = 4.0 if quick else 15.0
        c = Conn(port, timeout=30.0, rcvbuf=64 * 1024)
        c.send(f"GET {API}/big HTTP/1.1\r\nHost: gw\r\n\r\n".encode())
        r = c.response(head_only=True)
        got = len(c.buf)
        t0 = time.monotonic()
        peak_rss = before
        while time.monotonic() - t0 < slow_secs:
            data = c.s.recv(16 * 1024)
            if not data:
                break
            got += len(data)
            peak_rss = max(peak_rss, status_kib(gw.pid, "VmRSS"))
            time.sleep(0.02)
        slow_got = got
        while got < RecordingUpstream.BIG:
            data = c.s.recv(1 << 20)
            if not data:
                break
            got += len(data)
        c.close()
        hwm = status_kib(gw.pid, "VmHWM")
        growth = max(hwm, peak_rss) - before
        ok = r is not None and r[0] == 200 and got == RecordingUpstream.BIG and growth < 16 * 1024
        row("slow reader", f"100 MiB answer, read at ~0.8 MB/s for {slow_secs:.0f}s, then at full speed",
            f"status {r[0] if r else '-'}, {got / MIB:.0f} MiB received ({slow_got / MIB:.1f} slowly); "
            f"peak RSS growth {growth / 1024:.1f} MiB (RSS before {before / 1024:.1f} MiB)",
            ok, judged=not SANITIZED)

        # A client that pipelines many requests and reads nothing for a while: the gateway
        # stops reading when its answers cannot leave, instead of queueing them.
        n = 20000
        get(port, API + "/healthz")
        time.sleep(0.3)
        before = status_kib(gw.pid, "VmRSS")
        reset_peak(gw.pid)
        c = Conn(port, timeout=30.0, rcvbuf=64 * 1024)
        flood = f"GET {API}/healthz HTTP/1.1\r\nHost: gw\r\n\r\n".encode() * n
        sender = threading.Thread(target=lambda: c.s.sendall(flood), daemon=True)
        sender.start()
        time.sleep(2.0)
        stalled_rss = status_kib(gw.pid, "VmRSS")
        answered = 0
        while answered < n:
            r = c.response()
            if r is None or r[0] != 200:
                break
            answered += 1
        sender.join(timeout=10)
        c.close()
        growth = max(status_kib(gw.pid, "VmHWM"), stalled_rss) - before
        ok = answered == n and growth < 16 * 1024
        row("pipelining flood", f"{n} GETs ({len(flood) / MIB:.1f} MiB) written without reading for 2s, then read",
            f"{answered}/{n} answered; peak RSS growth {growth / 1024:.1f} MiB", ok, judged=not SANITIZED)

        t.join()
        closed_after = hdr.get("closed_after", 0)
        ok = HEADER_TIMEOUT - 0.5 <= closed_after <= HEADER_TIMEOUT + 2.0
        answer = hdr.get("answer", b"").split(b"\r\n", 1)[0].decode(errors="replace") or "nothing"
        row("slow header", f"header sent one byte a second (header time-out {HEADER_TIMEOUT:.0f}s, fixed)",
            f"closed after {closed_after:.1f}s, answer: {answer}", ok)
    finally:
        procs.stop(gw)
        procs.stop(gw2)
        up.stop()


# ---------------------------------------------------------------- idle connections


def run_idle(procs, tmp, n=10000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 2 * n + 2000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < n + 500:
        n = want - 500
    up = RecordingUpstream(record=False)
    # The gateway inherits the raised limit.
    # What 10,000 idle connections cost, without the caps (their own checks are
    # in the integration tests): all come from one address, and half the
    # descriptor limit may be no more than 10,000.
    gw, port = start_gateway(procs, tmp, "idle", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}",
                                                  "VELMO_MAX_CONNS_PER_IP": "0", "VELMO_MAX_CONNS": "0"})
    conns = []
    try:
        get(port, API + "/warm")
        time.sleep(0.5)
        before = status_kib(gw.pid, "VmRSS")
        t0 = time.monotonic()
        req = f"GET {API}/healthz HTTP/1.1\r\nHost: gw\r\n\r\n".encode()
        failed = 0
        batch = 200
        for i in range(0, n, batch):
            group = []
            for _ in range(min(batch, n - i)):
                try:
                    c = Conn(port, timeout=10.0)
                    c.send(req)
                    group.append(c)
                except OSError:
                    failed += 1
            for c in group:
                r = c.response()
                if r is None or r[0] != 200:
                    failed += 1
            conns.extend(group)
        opened = time.monotonic() - t0
        time.sleep(1.0)
        after = status_kib(gw.pid, "VmRSS")
        per_conn = (after - before) * 1024 / max(len(conns), 1)

        times = []
        for i in range(5):
            t1 = time.monotonic()
            status, _ = get(port, f"{API}/fresh{i}")
            times.append(((time.monotonic() - t1) * 1000, status))
        first_ms, first_status = times[0]

        # Every idle connection still held: none readable (closed) so far, and a sample still serves.
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.s, selectors.EVENT_READ)
        dropped = len(sel.select(timeout=0))
        sel.close()
        sample_ok = 0
        for c in conns[:: max(1, len(conns) // 100)]:
            c.send(req)
            r = c.response()
            sample_ok += 1 if r and r[0] == 200 else 0
        sample = len(conns[:: max(1, len(conns) // 100)])
        ok = failed == 0 and dropped == 0 and sample_ok == sample
        row("idle connections", f"{n} kept-alive connections opened (one GET each) in {opened:.1f}s and held",
            f"{len(conns)} held, {failed} failed, {dropped} dropped, {sample_ok}/{sample} sampled still serve", ok)
        ok = first_status == 200 and first_ms < 100
        row("idle: new request", f"a GET on a new connection with {len(conns)} idle ones open",
            f"first {first_ms:.1f} ms, median of 5 {statistics.median(t for t, _ in times):.1f} ms, "
            f"status {first_status}", ok, judged=not SANITIZED)
        row("idle: memory", f"RSS added by {len(conns)} idle connections",
            f"{per_conn:.0f} bytes per connection ({before / 1024:.1f} -> {after / 1024:.1f} MiB)",
            per_conn < 16 * 1024, judged=not SANITIZED)
    finally:
        for c in conns:
            c.close()
        procs.stop(gw)
        up.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# ---------------------------------------------------------------- open-file limit


def run_fdlimit(procs, tmp):
    if SANITIZED:
        # See run_fdlimit_managed: the sanitizers' runtime needs descriptors of
        # its own and fails at the limit, whatever the gateway does.
        row("fd limit", "gateway under prlimit --nofile=256",
            "skipped in a sanitizer build (its checks need descriptors of their own)", None)
        return
    up = RecordingUpstream(record=False)
    gw, port = start_gateway(procs, tmp, "fdlimit", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}"},
                             wrapper=("prlimit", "--nofile=256", "--"))
    conns = []
    try:
        status, _ = get(port, API + "/warm")
        log = f"{tmp}/fdlimit.log"
        log_before = os.path.getsize(log)
        failed = 0
        for _ in range(400):
            try:
                conns.append(Conn(port, timeout=5.0))
            except OSError:
                failed += 1
        time.sleep(0.5)
        fds = fd_count(gw.pid)
        c0 = cpu_ticks(gw.pid)
        time.sleep(3.0)
        cpu = (cpu_ticks(gw.pid) - c0) / CLK_TCK / 3.0 * 100
        with open(log, "rb") as f:
            f.seek(log_before)
            lines = f.read().decode(errors="replace").splitlines()
        emfile_lines = sum(1 for line in lines if "accept error" in line)
        running = gw.poll() is None
        row("fd limit: at the limit", f"gateway under prlimit --nofile=256, 400 connections opened ({failed} failed), "
            "3s at the limit",
            f"gateway fds {fds}, CPU {cpu:.1f}%, {emfile_lines} accept-error log lines, "
            f"{'running' if running else 'exited ' + str(gw.returncode)}",
            running and cpu < 10 and emfile_lines < 100)
        for c in conns:
            c.close()
        conns = []
        t0 = time.monotonic()
        status = None
        while time.monotonic() - t0 < 10:
            status, _ = get(port, API + "/resumed", timeout=2.0)
            if status == 200:
                break
            time.sleep(0.1)
        row("fd limit: recovery", "all 400 closed, then a new GET", f"{status} after {time.monotonic() - t0:.2f}s",
            status == 200 and gw.poll() is None)
    finally:
        for c in conns:
            c.close()
        procs.stop(gw)
        up.stop()


def run_fdlimit_managed(procs, tmp):
    """A new user's backend start when the gateway's descriptors run short: the
    connection cap and the accept loop's margin keep some for it, so it is
    served with its backend watched; or, when none is left, it fails with
    nothing half-started left behind."""
    if SANITIZED:
        # The undefined-behaviour checker reads /proc/self/maps to check a type
        # it meets for the first time; with no descriptor left it cannot, and
        # reports the first new error object as an invalid one. A run about the
        # sanitizer, not the gateway: left to the plain build.
        row("fd limit: managed start", "header mode under prlimit --nofile=256",
            "skipped in a sanitizer build (its type checks need descriptors of their own)", None)
        return
    gw, port = start_gateway(procs, tmp, "fdlimit-managed",
                             managed_settings(tmp, f"{tmp}/fdlimit-data", secrets.token_hex(16)),
                             wrapper=("prlimit", "--nofile=256", "--"))
    conns = []
    try:
        warm = echo(port, "warm")
        before = set(descendants(gw.pid))
        procs.note_children(gw.pid)
        # Kept-alive connections until the gateway accepts no more; the last one carries the request.
        req = f"GET {API}/healthz HTTP/1.1\r\nHost: gw\r\n\r\n".encode()
        for _ in range(400):
            c = Conn(port, timeout=2.0)
            try:
                c.send(req)
                r = c.response()
            except OSError:
                r = None
            if r is None:
                c.close()
                break
            conns.append(c)
        fds = fd_count(gw.pid)
        t0 = time.monotonic()
        conns[-1].send(f"GET {API}/v1/stress HTTP/1.1\r\nHost: gw\r\nX-PLX-UID: newcomer\r\n\r\n".encode())
        r = conns[-1].response()
        took = time.monotonic() - t0
        new_procs = [p for p in descendants(gw.pid) if p not in before]
        procs.note_children(gw.pid)
        for c in conns:
            c.close()
        conns = []
        status = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status, _, _ = echo(port, "newcomer")
            if status == 200:
                break
            time.sleep(0.5)
        at_limit = r[0] if r else None
        text = r[2].decode(errors="replace").strip() if r else ""
        watched = any(cmdline_of(p).startswith("/bin/sh") for p in new_procs)
        if at_limit == 200:
            outcome = f"served, {len(new_procs)} new processes ({'with' if watched else 'WITHOUT'} its watchdog)"
            clean = watched
        else:
            outcome = f"{at_limit} \"{text[:200]}\", {len(new_procs)} processes left half-started"
            clean = at_limit is not None and not new_procs
        ok = warm[0] == 200 and clean and took < 10 and status == 200 and gw.poll() is None
        row("fd limit: managed start", f"header mode under prlimit --nofile=256, {fds} fds in use; "
            "a new user's request on a connection already open, then again after closing them",
            f"at the limit: {outcome}, in {took:.2f}s; afterwards {status}", ok)
    finally:
        for c in conns:
            c.close()
        procs.stop(gw)


# ---------------------------------------------------------------- managed backends


def managed_settings(tmp, data, admin):
    lo, hi = port_range(48)
    return {"VELMO_IDENTITY": "header", "VELMO_BIN": ZB, "VELMO_DATA": data, "VELMO_ADMIN_TOKEN": admin,
            "VELMO_PORT_MIN": str(lo), "VELMO_PORT_MAX": str(hi), "VELMO_MAX_USERS": "40",
            "VELMO_READY_TIMEOUT": "20s", "VELMO_USER_HOME": "false", "HOME": tmp, "VELMO_ACCESS_LOG": "true"}


def echo(port, uid, timeout=60.0):
    """A user's API request answered by its backend's echo: (status, backend pid as seen
    here, data dir)."""
    status, body = get(port, API + "/v1/stress", headers=(f"X-PLX-UID: {uid}",), timeout=timeout)
    try:
        j = json.loads(body)
    except ValueError:
        return status, None, None
    return status, backend_pids(j.get("pid"), j.get("dataDir"))[0], j.get("dataDir")


def run_managed(procs, tmp):
    # The data root sits one level down, so that a uid that climbs out of <data>/users
    # by two levels still lands inside the directory checked afterwards.
    base = f"{tmp}/managed"
    data = f"{base}/data"
    admin = secrets.token_hex(16)
    gw, port = start_gateway(procs, tmp, "managed", managed_settings(tmp, data, admin))
    users = [f"user{i:02d}" for i in range(20)]
    results = {}

    def one(uid):
        results[uid] = echo(port, uid)

    threads = [threading.Thread(target=one, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    served = sum(1 for u in users if results.get(u, (None,))[0] == 200)
    backends = [results[u][1] for u in users if results.get(u, (None, None))[1]]
    below = procs.note_children(gw.pid)
    boxes = [p for p in below if is_box(p)]
    watchdogs = [p for p in below if p not in backends and p not in boxes]
    gw.kill()
    t0 = time.monotonic()
    gw.wait()
    procs.procs.remove(gw)
    while time.monotonic() - t0 < 2.0:
        reap(below)
        if not any(alive(p) for p in below):
            break
        time.sleep(0.02)
    reap(below)
    gone_after = time.monotonic() - t0
    left = [p for p in backends + boxes if alive(p)]
    left_dogs = [p for p in watchdogs if alive(p)]
    ok = served == 20 and len(backends) == 20 and not left and not left_dogs
    row("managed: gateway SIGKILL", f"header mode, 20 users one request each ({served} served, "
        f"{len(backends)} backends, {len(boxes)} boxes, {len(watchdogs)} watchdogs), gateway SIGKILLed",
        f"{len(left)} backends or boxes and {len(left_dogs)} watchdogs left after 2s "
        f"({'all gone after %.2fs' % gone_after if not left and not left_dogs else 'pids ' + str(left + left_dogs)})",
        ok)

    # One backend SIGKILLed: its user's next request starts it again.
    gw, port = start_gateway(procs, tmp, "managed2", managed_settings(tmp, data, admin))
    try:
        s1, pid1, dir1 = echo(port, "solo")
        procs.note_children(gw.pid)
        gone = False
        if pid1:
            # The gateway's own child: a boxed backend's box, which ends with it.
            child = backend_pids(own_pid(pid1), dir1)[1] or pid1
            os.kill(pid1, signal.SIGKILL)
            deadline = time.time() + 10
            while time.time() < deadline and (proc_stat(pid1) is not None or proc_stat(child) is not None):
                time.sleep(0.02)  # gone from /proc once the gateway has reaped it
            gone = proc_stat(pid1) is None and proc_stat(child) is None
            # Reaping and marking the entry stopped are two steps of the gateway's reaper thread.
            time.sleep(0.1)
        s2, pid2, _ = echo(port, "solo")
        procs.note_children(gw.pid)
        ok = s1 == 200 and gone and s2 == 200 and pid2 not in (None, pid1)
        row("managed: backend SIGKILL", "one user's backend SIGKILLed, then the user's next request",
            f"first {s1} (pid {pid1}), {'reaped' if gone else 'not reaped'}, next {s2} (pid {pid2})", ok)
        # Credentials a client sends: in the query, the Authorization field and a cookie.
        sent = [secrets.token_hex(12) for _ in range(3)]
        status, _ = get(port, f"{API}/v1/stress?access_token={sent[0]}",
                        headers=("X-PLX-UID: solo", f"Authorization: Bearer {sent[1]}",
                                 f"Cookie: velmo_session={sent[2]}"))
        run_uids(port, data, base, admin)
    finally:
        procs.stop(gw)
    left = procs.leftovers()
    row("managed: SIGTERM", "the second gateway stopped with SIGTERM",
        f"{len(left)} backends or watchdogs left", not left)

    # No secret in a log line: the admin token, the backends' tokens and the client's credentials.
    tokens = []
    users_dir = os.path.join(data, "users")
    for name in os.listdir(users_dir):
        try:
            with open(os.path.join(users_dir, name, "server-data", "token")) as f:
                tokens.append(f.read().strip())
        except OSError:
            pass
    log = ""
    for name in ("managed", "managed2"):
        with open(f"{tmp}/{name}.log", encoding="utf-8", errors="replace") as f:
            log += f.read()
    found = [s for s in [admin] + sent + tokens if s and s in log]
    logged = f"{API}/v1/stress" in log
    row("logs: no secret", f"access log on; admin token, {len(tokens)} backend tokens, and a query token, bearer "
        "and session cookie sent by a client, searched in both gateways' logs",
        f"request logged: {'yes' if logged else 'no'}; {len(found)} secrets found", logged and not found)


def run_uids(port, data, base, admin):
    """Uids that try to leave <data>/users: refused, or their directory stays inside.
    Everything below base (data's parent) is checked afterwards."""
    users_dir = os.path.realpath(os.path.join(data, "users"))
    long_uid = "x" * 4096
    header_uids = [("../../etc", "../../etc"), ("a/../../b", "a/../../b"), ("..", ".."),
                   ("NUL", "a\0b"), ("newline", "a\nX-PLX-UID: b"), ("4 KiB", long_uid)]
    for label, uid in header_uids:
        c = Conn(port, timeout=60.0)
        try:
            c.send(f"GET {API}/v1/stress HTTP/1.1\r\nHost: gw\r\nX-PLX-UID: {uid}\r\n\r\n".encode("latin-1"))
            r = c.response()
        finally:
            c.close()
        status = r[0] if r else None
        where = ""
        ok = status is not None
        if r and status == 200:
            try:
                d = json.loads(r[2]).get("dataDir", "")
            except ValueError:
                d = ""
            real = os.path.realpath(d)
            inside = real.startswith(users_dir + os.sep) and os.path.dirname(os.path.dirname(real)) == users_dir
            rel = os.path.relpath(real, users_dir)
            shown = rel if len(rel) < 72 else rel[:24] + "..." + rel[-46:]
            where = f", data dir users/{shown}" if inside else f", data dir {d} OUTSIDE"
            ok = inside
        row(f"uid escape (header): {label}", f"X-PLX-UID {uid[:24]!r}{'...' if len(uid) > 24 else ''}",
            f"{status if status is not None else 'no answer'}{where}", ok)

    admin_uids = [("../../etc", "..%2F..%2Fetc"), ("NUL", "a%00b"), ("newline", "a%0Ab"), ("..", "%2E%2E"),
                  ("4 KiB", long_uid)]
    for label, q in admin_uids:
        c = Conn(port, timeout=60.0)
        try:
            c.send(f"POST {API}/admin/start?uid={q} HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer {admin}\r\n"
                   f"Content-Length: 0\r\n\r\n".encode())
            r = c.response()
        finally:
            c.close()
        status = r[0] if r else None
        row(f"uid escape (admin start): {label}", f"POST admin/start?uid={q[:24]}{'...' if len(q) > 24 else ''}",
            f"{status if status is not None else 'no answer'}", status is not None)

    # The file system afterwards: nothing outside <data>/users/<one name>/.
    outside = []
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames:
            p = os.path.realpath(os.path.join(dirpath, name))
            rel = os.path.relpath(p, base)
            if p.startswith(users_dir + os.sep):
                top = os.path.relpath(p, users_dir).split(os.sep)[0]
                # A kept uid, or a derived name with its hash (docs/MANAGER.md).
                if top in (".", "..") or not re.fullmatch(r"[A-Za-z0-9_.\-]+(~[0-9a-f]{32})?", top) or len(top) > 255:
                    outside.append(rel)
            elif p in (os.path.realpath(data), users_dir):
                continue
            else:
                outside.append(rel)
    names = sorted(os.listdir(users_dir)) if os.path.isdir(users_dir) else []
    row("uid escape: file system", "every path below the data root's parent checked",
        f"{len(names)} user directories; {len(outside)} paths outside <data>/users/<name>"
        + (f": {outside[:5]}" if outside else ""), not outside)


# ---------------------------------------------------------------- soak


def parse_duration(text):
    m = re.fullmatch(r"(\d+)(s|m|h)", text)
    if not m:
        sys.exit(f"stress: --soak takes a duration like 30m, 90s or 1h; got {text!r}")
    return int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)]


def run_soak(procs, tmp, seconds):
    up = RecordingUpstream(record=False)
    gw, port = start_gateway(procs, tmp, "soak", {"VELMO_UPSTREAM": f"http://127.0.0.1:{up.port}"})
    # A sample a minute; ten over a shorter run.
    interval = 60 if seconds >= 600 else max(1, seconds // 10)
    samples = []
    try:
        w = subprocess.Popen(["wrk", "-t1", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}{API}/soak"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        t0 = time.monotonic()
        next_sample = t0 + interval
        try:
            while w.poll() is None:
                time.sleep(0.2)
                if time.monotonic() >= next_sample:
                    samples.append(status_kib(gw.pid, "VmRSS"))
                    next_sample += interval
                if time.monotonic() - t0 > seconds + 60:
                    w.kill()
            out = w.stdout.read()
        finally:
            if w.poll() is None:
                w.kill()
            w.wait()
        if not samples:
            samples.append(status_kib(gw.pid, "VmRSS"))
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        sock_err = re.search(r"Socket errors: (.*)", out)
        # Flat: after a warm-up of the first fifth of the run, the last sample is within
        # 10 % (and at least 1 MiB) of the first sample after the warm-up.
        warm = max(1, len(samples) // 5)
        ref = samples[warm] if len(samples) > warm else samples[-1]
        last = samples[-1]
        flat = last <= max(ref * 1.10, ref + 1024)
        ok = flat and not non2xx and not sock_err and rps is not None and gw.poll() is None
        mib = " ".join(f"{s / 1024:.0f}" for s in samples)
        row("soak", f"wrk 64 connections for {seconds}s, RSS every {interval}s (MiB: {mib})",
            f"{float(rps.group(1)) if rps else 0:.0f} req/s; RSS after warm-up {ref / 1024:.1f} MiB, last "
            f"{last / 1024:.1f} MiB ({'flat' if flat else 'GROWING'})"
            + (f"; {non2xx.group(0)}" if non2xx else "") + (f"; {sock_err.group(0)}" if sock_err else ""), ok)
    finally:
        procs.stop(gw)
        up.stop()


# ---------------------------------------------------------------- main

RUNS = ("smuggling", "slow", "idle", "fdlimit", "managed")


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    soak = None
    only = list(RUNS)
    i = 0
    while i < len(args):
        if args[i] == "--soak":
            soak = parse_duration(args[i + 1] if i + 1 < len(args) else "")
            i += 1
        elif args[i] == "--only":
            only = [r.strip() for r in (args[i + 1] if i + 1 < len(args) else "").split(",") if r.strip()]
            i += 1
        elif args[i] != "--quick":
            sys.exit(f"stress: unknown argument {args[i]!r} (--quick, --only RUNS, --soak DURATION)")
        i += 1
    unknown = [r for r in only if r not in RUNS]
    if unknown:
        sys.exit(f"stress: --only takes a comma-separated list of {', '.join(RUNS)}; got {unknown}")
    for prog in (VELMO, ZB):
        if not os.access(prog, os.X_OK):
            sys.exit(f"stress: no program at {prog} (build velmo-serve and zb, or set VELMO_SERVE / ZB_BIN)")
    if not become_subreaper():
        print("warning: cannot become a child subreaper; orphaned backends go to init", file=sys.stderr)

    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="velmo-stress-")
    print(f"# Stress run ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
          f"{'soak' if soak else 'quick' if quick else 'full'}{', sanitizer build' if SANITIZED else ''})\n")
    print("| scenario | what was done | figure / status | verdict |")
    print("|---|---|---|---|", flush=True)
    try:
        if soak:
            run_soak(procs, tmp, soak)
        else:
            if "smuggling" in only:
                run_smuggling(procs, tmp)
            if "slow" in only:
                run_slow(procs, tmp, quick)
            if "idle" in only:
                run_idle(procs, tmp)
            if "fdlimit" in only:
                run_fdlimit(procs, tmp)
                run_fdlimit_managed(procs, tmp)
            if "managed" in only:
                run_managed(procs, tmp)
        # An orderly shutdown ends with status 0; a crash or a sanitizer report at exit does not.
        bad = [(os.path.basename(log), rc) for log, rc in procs.exits if rc != 0]
        row("clean exits", f"{len(procs.exits)} gateways stopped with SIGTERM",
            "all exited 0" if not bad else f"{bad} (see their logs with STRESS_KEEP=1)", not bad)
    except Exception as e:  # a run that breaks is a failed row, and the rest is still cleaned up
        row("driver", "a run raised", f"{type(e).__name__}: {e}", False)
        raise
    finally:
        procs.stop_all()
        if os.environ.get("STRESS_KEEP") == "1":
            print(f"kept {tmp}", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", tmp])
    failed = [r for r in RESULTS if r[3] == "FAIL"]
    print(f"\n{len(RESULTS)} rows, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
