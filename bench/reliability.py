#!/usr/bin/env python3
"""The headless server under hostile load, this checkout's build beside a baseline build.

    bench/reliability.py [--server build/tallyworth-server] [--base-commit 84bbfaa | --base-server PATH]
                         [--duration 30] [--skip-wrk]

For each server it reports:
  start-up    time from exec to the first 200 of /api/config, and resident memory when idle;
  hold        1,000 idle connections (50 from each of 20 loopback addresses) and 50 connections
              sending a header one byte a second, held open while a client times /api/config
              (fresh connections and one kept-alive connection; a request failing or taking
              over 2 s counts as failed);
  memory      resident memory with those 1,050 connections open;
  SIGTERM     time from SIGTERM to exit with them still open (killed after 10 s);
  wrk         200 connections for --duration seconds on /api/config and /api/courses.

Goals: hold p99 under 50 ms with no failure; memory under 64 MB; SIGTERM under 2 s; wrk with
no errors and at least the baseline's requests per second; start-up under 50 ms, idle under 15 MB.
The baseline (the server before the asynchronous engine) is built from --base-commit in a
temporary clone under /tmp, unless --base-server names a built one.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDLE_CONNECTIONS = 1000
IDLE_ADDRESSES = 20
SLOW_CONNECTIONS = 50
REQUEST_TIMEOUT = 2.0


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def get_config(port, timeout=REQUEST_TIMEOUT, sock=None):
    """One GET /api/config; the status, or None on failure. Reuses `sock` when given."""
    own = sock is None
    try:
        if own:
            sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        sock.settimeout(timeout)
        sock.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     (b"Connection: close\r\n" if own else b"") + b"\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            body += chunk
        return int(head.split(b" ", 2)[1])
    except OSError:
        return None
    finally:
        if own and sock is not None:
            sock.close()


class Server:
    def __init__(self, binary, data_dir):
        self.port = free_port()
        env = dict(os.environ)
        for name in ("CANVAS_TOKEN", "CANVAS_BASE_URL", "APP_PASSWORD", "APP_ALLOWED_HOSTS", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env["TW_DATA_DIR"] = data_dir
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "--port", str(self.port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.startup_ms = None
        deadline = time.time() + 20
        while time.time() < deadline:
            if get_config(self.port, timeout=0.5) == 200:
                self.startup_ms = (time.perf_counter() - self.started) * 1000
                break
            time.sleep(0.001)
        if self.startup_ms is None:
            self.kill()
            raise RuntimeError(f"{binary} never answered")

    def rss(self):
        return rss_mb(self.proc.pid)

    def terminate_seconds(self, limit=10.0):
        begun = time.perf_counter()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=limit)
            return time.perf_counter() - begun
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Hold:
    """1,000 idle connections and 50 that trickle a header, one byte a second."""

    def __init__(self, port):
        self.idle = []
        self.slow = []
        self.refused = 0
        for i in range(IDLE_CONNECTIONS):
            source = f"127.0.0.{2 + i % IDLE_ADDRESSES}"
            self.idle.append(self._connect(port, source))
        for _ in range(SLOW_CONNECTIONS):
            s = self._connect(port, f"127.0.0.{2 + IDLE_ADDRESSES}")
            if s is not None:
                s.setblocking(False)
                self.slow.append(s)
        self.idle = [s for s in self.idle if s is not None]
        self.stop = threading.Event()
        self.request = b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 200 + b"\r\n"
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _connect(self, port, source):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            self.refused += 1
            s.close()
            return None

    def _trickle(self):
        sent = 0
        while not self.stop.wait(1.0):
            byte = self.request[sent % len(self.request):sent % len(self.request) + 1]
            for s in self.slow:
                try:
                    s.send(byte)
                except OSError:
                    pass
            sent += 1

    def still_open(self):
        """Connections the server has not closed (a closed one reads as end of file)."""
        count = 0
        for s in self.idle + self.slow:
            try:
                s.setblocking(False)
                data = s.recv(1, socket.MSG_PEEK)
                if data:
                    count += 1  # the server answered (503 over the cap) but has not closed yet
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.idle + self.slow:
            s.close()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def measure(port, count, window):
    """Times GET /api/config: `count` on fresh connections, then `count` on one kept-alive one."""
    results = {}
    for mode in ("fresh", "keep-alive"):
        times, failed = [], 0
        sock = None
        end = time.time() + window
        for _ in range(count):
            if time.time() > end:
                break
            if mode == "keep-alive" and sock is None:
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT)
                except OSError:
                    failed += 1
                    continue
            begun = time.perf_counter()
            status = get_config(port, sock=sock) if sock else get_config(port)
            took = (time.perf_counter() - begun) * 1000
            if status == 200 and took < REQUEST_TIMEOUT * 1000:
                times.append(took)
            else:
                failed += 1
                if sock:
                    sock.close()
                    sock = None
        if sock:
            sock.close()
        results[mode] = (times, failed)
    return results


def wrk(port, path, duration):
    out = subprocess.run(["wrk", "-t2", "-c200", f"-d{duration}s", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
    return rps, errors, latency.group(1) if latency else "?"


def build_base(commit):
    where = os.path.join(tempfile.gettempdir(), f"tw-bench-base-{commit}")
    binary = os.path.join(where, "build", "tallyworth-server")
    if os.path.exists(binary):
        return binary
    print(f"building the baseline server from {commit} in {where} ...", flush=True)
    if not os.path.isdir(where):
        subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", ROOT, where], check=True)
    subprocess.run(["git", "-C", where, "checkout", "-q", "--detach", commit], check=True)
    subprocess.run(["cmake", "-S", where, "-B", os.path.join(where, "build"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTW_BUILD_DESKTOP=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(where, "build"), "--target", "tallyworth-server", "-j2"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def hostile_run(name, binary):
    data = tempfile.mkdtemp(prefix="tw-bench-")
    row = {"name": name}
    server = Server(binary, data)
    try:
        time.sleep(0.3)
        row["startup_ms"] = server.startup_ms
        row["idle_mb"] = server.rss()
        hold = Hold(server.port)
        time.sleep(0.5)
        row["held"] = hold.still_open()
        row["measure"] = measure(server.port, 300, window=8.0)
        row["held_after"] = hold.still_open()
        row["hold_mb"] = server.rss()
        row["sigterm_s"] = server.terminate_seconds()
        hold.close()
    finally:
        server.kill()
        shutil.rmtree(data, ignore_errors=True)
    return row


def report_hostile(row):
    print(f"\n== {row['name']}")
    print(f"start-up to first 200: {row['startup_ms']:.1f} ms   idle RSS: {row['idle_mb']:.1f} MB")
    print(f"connections held open: {row['held']} of {IDLE_CONNECTIONS + SLOW_CONNECTIONS} "
          f"(still open after measuring: {row['held_after']})")
    for mode, (times, failed) in row["measure"].items():
        if times:
            print(f"  /api/config {mode:10s}: {len(times)} ok, {failed} failed; "
                  f"p50 {statistics.median(times):.2f} ms, p99 {percentile(times, 99):.2f} ms, "
                  f"max {max(times):.2f} ms")
        else:
            print(f"  /api/config {mode:10s}: 0 ok, {failed} failed")
    print(f"RSS with the connections open: {row['hold_mb']:.1f} MB")
    took = row["sigterm_s"]
    print("SIGTERM to exit: " + (f"{took:.2f} s" if took is not None else "did not exit within 10 s (killed)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "tallyworth-server"))
    parser.add_argument("--base-commit", default="84bbfaa")
    parser.add_argument("--base-server", help="a baseline server already built")
    parser.add_argument("--duration", type=int, default=30, help="seconds of each wrk run")
    parser.add_argument("--skip-wrk", action="store_true")
    args = parser.parse_args()

    limit = raise_fd_limit()
    if limit < IDLE_CONNECTIONS + SLOW_CONNECTIONS + 400:
        sys.exit(f"the descriptor limit is {limit}; raise the hard limit (ulimit -Hn) first")
    base = args.base_server or build_base(args.base_commit)
    servers = [("baseline " + (args.base_server or args.base_commit), base), ("this build", args.server)]

    for name, binary in servers:
        report_hostile(hostile_run(name, binary))

    if args.skip_wrk:
        return
    print(f"\n== wrk -t2 -c200 -d{args.duration}s (servers run one at a time, alternating)")
    for path in ("/api/config", "/api/courses"):
        for name, binary in servers:
            data = tempfile.mkdtemp(prefix="tw-bench-")
            server = Server(binary, data)
            try:
                rps, errors, latency = wrk(server.port, path, args.duration)
            finally:
                server.terminate_seconds()
                server.kill()
                shutil.rmtree(data, ignore_errors=True)
            print(f"  {path:13s} {name:24s} {rps:10.0f} req/s   errors {errors:6d}   mean latency {latency}")


if __name__ == "__main__":
    main()
