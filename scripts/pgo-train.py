#!/usr/bin/env python3
"""The training run of a build instrumented for profile-guided optimisation
(scripts/pgo-build.sh): the gateway in the managed single mode with the stand-in
backend, kept-alive connections sending what a gateway mostly serves (proxied
GETs, some with a body, a few static files and unknown paths); then, where nginx
and wrk are installed, the benchmark's own load: a second gateway with one fixed
upstream (an nginx origin), kept-alive GETs at 64 and 512 connections, with
the metrics page off and on. SIGTERM
ends each gateway, which then writes its share of the profile.
    pgo-train.py VELMO_SERVE ZB"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CONNS = 16
ROUNDS = 2000  # requests per connection


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_answer(s, buf):
    while b"\r\n\r\n" not in buf:
        more = s.recv(65536)
        if not more:
            raise RuntimeError("connection closed mid-answer")
        buf += more
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += s.recv(65536)
    return head.split(b" ", 2)[1], rest[length:]


def main():
    velmo, zb = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="velmo-pgo-") as data:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMO_", "ZB_"))}
        env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_BIN": zb, "VELMO_DATA": data})
        gw = subprocess.Popen([velmo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline or gw.poll() is not None:
                        raise RuntimeError("the gateway did not come up")
                    time.sleep(0.05)
            conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(CONNS)]
            bufs = [b""] * CONNS
            body = b"x" * 1024
            # The managed single mode answers only its own host names.
            requests = [
                b"GET /velmo-api/v1/train?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n",
                b"POST /velmo-api/v1/train HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1024\r\n\r\n" + body,
                b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                b"GET /velmo-api/none/here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            ]
            counts = {}
            for i in range(ROUNDS):
                # Mostly proxied GETs, as a gateway serves them.
                kind = 0 if i % 20 < 16 else 1 if i % 20 < 18 else 2 if i % 20 == 18 else 3
                for c in range(CONNS):
                    conns[c].sendall(requests[kind])
                for c in range(CONNS):
                    status, bufs[c] = read_answer(conns[c], bufs[c])
                    counts[status] = counts.get(status, 0) + 1
            for s in conns:
                s.close()
            if counts.get(b"200", 0) < ROUNDS * CONNS // 2:
                raise RuntimeError(f"training answers: {counts}")
            print(f"pgo training: {sum(counts.values())} requests, answers {counts}")
        finally:
            gw.send_signal(signal.SIGTERM)
            gw.wait(timeout=60)
        if shutil.which("nginx") and shutil.which("wrk"):
            proxy_load(velmo, data)


ORIGIN_CONF = """daemon off; worker_processes 1; pid {dir}/origin.pid; error_log {dir}/origin.err;
events {{ worker_connections 4096; }}
http {{ access_log off; server {{ listen 127.0.0.1:{port} backlog=4096;
  location / {{ default_type text/plain; return 200 "{body}"; }} }} }}
"""


def wait_port(port, proc):
    deadline = time.time() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                raise RuntimeError(f"nothing came up on port {port}")
            time.sleep(0.05)


def proxy_load(velmo, tmp):
    """The proxy benchmark's load: a gateway in front of an nginx origin, wrk at 64 and 512
    connections; once without and once with the metrics page on, so that the counting
    code is trained too."""
    origin_port = free_port()
    with open(f"{tmp}/origin.conf", "w") as f:
        f.write(ORIGIN_CONF.format(dir=tmp, port=origin_port, body="x" * 100))
    origin = subprocess.Popen(["nginx", "-p", tmp, "-c", f"{tmp}/origin.conf"], stderr=subprocess.DEVNULL)
    try:
        wait_port(origin_port, origin)
        for metrics in (False, True):
            port = free_port()
            env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMO_", "ZB_"))}
            env.update({"ADDR": f"127.0.0.1:{port}", "VELMO_UPSTREAM": f"http://127.0.0.1:{origin_port}"})
            if metrics:
                env["VELMO_METRICS_ADDR"] = f"127.0.0.1:{free_port()}"
            gw = subprocess.Popen([velmo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_port(port, gw)
                for conns, seconds in ((64, 6), (512, 3)):
                    subprocess.run(["wrk", "-t1", f"-c{conns}", f"-d{seconds}s",
                                    f"http://127.0.0.1:{port}/velmo-api/small"], check=True, stdout=subprocess.DEVNULL)
            finally:
                gw.send_signal(signal.SIGTERM)
                gw.wait(timeout=60)
        print("pgo training: wrk through a gateway in front of an nginx origin, metrics off and on")
    finally:
        origin.send_signal(signal.SIGQUIT)
        origin.wait(timeout=30)

if __name__ == "__main__":
    main()
