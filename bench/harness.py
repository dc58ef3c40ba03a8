"""What the Python benchmarks share: a wire server in a process of its own on a free loopback port,
the peers of a row measured in turns, and a few process figures read from /proc."""

from __future__ import annotations

import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading

BUILD_DIR = os.environ.get("NIMBAT_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "release"))
# The preloadable library that counts the syncs of a data.tarn file (armed by SYNC_FAULT_SLOW_MS=0).
SYNC_COUNTER = os.path.join(BUILD_DIR, "tools", "sync_fault.so")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`python -m nimbat serve` over `data` as `make run` starts it, on a free port, with `options`
    added to its command line and `env` to its environment."""

    def __init__(self, data: str, *options: str, env: dict | None = None):
        self.data = data
        self.port = free_port()
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "nimbat", "serve", "--dir", data, "--host", "127.0.0.1", "--port",
             str(self.port), *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
        line = self.process.stdout.readline()
        if "mongodb://" not in line:
            self.process.kill()
            raise SystemExit(f"the server did not start: {line}{self.process.stdout.read()}")
        self.uri = f"mongodb://127.0.0.1:{self.port}/"
        # What the server logs later is read and dropped: a full pipe would stop it mid-request.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def rss_mb(self) -> float:
        return rss_mb(self.process.pid)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def in_turns(rounds: int, peers: dict, measure) -> dict[str, list[float]]:
    """measure(peer, round) for every peer in every round, the peers one after the other within a
    round (A B A B ...), so that a host that gets busier slows all of them; the figures by peer."""
    figures: dict[str, list[float]] = {name: [] for name in peers}
    for r in range(rounds):
        for name, peer in peers.items():
            figures[name].append(measure(peer, r))
    return figures


def median_ratio(measured: list[float], baseline: list[float]) -> float:
    """The median over the rounds of each round's ratio."""
    return statistics.median(m / b for m, b in zip(measured, baseline))


def rss_mb(pid: int | str = "self") -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def io_counters(pid: int | str = "self") -> dict[str, int]:
    """The process's write calls (syscw) and bytes handed to them (wchar), with the reads'."""
    with open(f"/proc/{pid}/io") as io:
        return {key: int(value) for key, value in (line.split(": ") for line in io)}


def cpu_seconds() -> tuple[float, float]:
    """User and system CPU of this process, every thread counted."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime, usage.ru_stime


def process_cpu_seconds(pid: int) -> float:
    """User and system CPU another process has used so far, every thread counted."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def file_mb(*paths: str) -> float:
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p)) / 1e6
