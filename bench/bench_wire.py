"""The wire server against its floor and against the in-process API, with PyMongo over loopback.

Run on demand (not a test), after `make bench` has built bench/wire_echo_server:
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire.py

It measures round trips per second, with client processes of one connection each (so the
clients' own GIL does not cap the figure), against:
  - echo:   bench/wire_echo_server, which frames messages exactly as nimbat does and answers
            from canned replies (a canned document for find): the floor of this machine, PyMongo
            and loopback TCP;
  - nimbat: `python -m nimbat serve` in its own process, over 10,000 small documents;
and the same operations through the in-process API (no network), for scale.

Workloads: `ping` on 1 connection, and `find_one` by `_id` on 1 connection. The peers of
a row are measured one after the other within each round (A B A B ...), so that a machine that
gets busier slows both; each row's ratio is the median of its rounds' ratios.

Targets: ping on 1 connection at least 0.9x the echo floor; find_one by `_id` over the wire at least 0.8x nimbat's own ping. PyMongo spends
more of its own time on a find_one than on a ping, so the same ratio on the echo floor is printed
beside the last: no server can pass it. The server's CPU per request (user and system, all its
threads) is printed beside nimbat's figures.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pymongo import MongoClient

import nimbat._nimbat_core as core
import nimbat.wire.commands._registry as registry
from harness import process_cpu_seconds
from rows import record

DOCUMENTS = 10_000


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(command: list[str], ready: str, env=None) -> subprocess.Popen:
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    line = process.stdout.readline()
    if ready not in line:
        process.kill()
        raise SystemExit(f"{command[0]} did not start: {line}{process.stdout.read()}")
    return process


def client_loop(port: int, operation: str, seconds: float, start_at: float, results) -> None:
    with MongoClient("127.0.0.1", port, maxPoolSize=1, serverSelectionTimeoutMS=5000) as client:
        if operation == "ping":
            admin = client.admin

            def once(_):
                admin.command("ping")
        else:
            docs = client.bench.docs

            def once(i):
                docs.find_one({"_id": i % DOCUMENTS})
        once(0)  # handshake and pool warm before the clock starts
        while time.time() < start_at:
            time.sleep(0.001)
        count, deadline = 0, start_at + seconds
        while time.time() < deadline:
            once(count)
            count += 1
    results.put(count)


def round_trips(port: int, operation: str, connections: int, seconds: float, server_pid: int | None = None,
                cpu: list | None = None) -> float:
    """Operations per second summed over `connections` client processes; with `server_pid`, the
    server's CPU seconds per operation are appended to `cpu`."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + 1.0 + 0.1 * connections
    workers = [context.Process(target=client_loop, args=(port, operation, seconds, start_at, results))
               for _ in range(connections)]
    for w in workers:
        w.start()
    if server_pid is not None:
        while time.time() < start_at:
            time.sleep(0.001)
        cpu_before = process_cpu_seconds(server_pid)
    total = sum(results.get(timeout=seconds + 60) for _ in workers)
    if server_pid is not None:
        cpu.append((process_cpu_seconds(server_pid) - cpu_before) / max(total, 1))
    for w in workers:
        w.join()
    return total / seconds


def in_process(seconds: float) -> tuple[float, float]:
    """ping through rs_dispatch and find_one by _id through the collection, per second."""
    data = tempfile.mkdtemp(prefix="nimbat-bench-")
    try:
        with core.TarnLocalClient(data) as client:
            ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 0), core.CursorRegistry())
            exceptions = {"DuplicateKeyError": core.DuplicateKeyError, "ValidationError": core.ValidationError}
            count, deadline = 0, time.perf_counter() + seconds
            while time.perf_counter() < deadline:
                core.rs_dispatch(ctx, registry._HANDLERS, {"ping": 1, "$db": "admin"}, None, core.make_error,
                                 core.error_response, exceptions, None)
                count += 1
            pings = count / seconds
            coll = client.get_db("bench").collection("docs")
            coll.insert_many(documents())
            count, deadline = 0, time.perf_counter() + seconds
            while time.perf_counter() < deadline:
                coll.find_one({"_id": count % DOCUMENTS})
                count += 1
            return pings, count / seconds
    finally:
        shutil.rmtree(data, ignore_errors=True)


def documents():
    return [{"_id": i, "name": f"doc-{i}", "n": i} for i in range(DOCUMENTS)]


# (row, peer measured, baseline, target): each figure is (server, operation, connections).
ROWS = [
    ("ping, 1 connection, / echo", ("nimbat", "ping", 1), ("echo", "ping", 1), 0.9),
    ("find_one _id over the wire, / nimbat ping", ("nimbat", "find", 1), ("nimbat", "ping", 1), 0.8),
]
# The rows of the performance table that ROWS measure, in the same order.
TABLE_ROWS = ["ping, 1 connection ÷ echo", "find_one by _id over the wire ÷ ping"]
# (row, figure, baseline): ratios printed for scale, without a target.
SCALE_ROWS = [
    ("find_one _id / ping on the echo floor", ("echo", "find", 1), ("echo", "ping", 1)),
    ("find_one _id over the wire, / echo", ("nimbat", "find", 1), ("echo", "find", 1)),
]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over every figure")
    args = parser.parse_args()
    build = os.environ.get("NIMBAT_BUILD_DIR", "build/release")
    echo_binary = os.path.join(build, "bench", "wire_echo_server")
    if not os.path.exists(echo_binary):
        raise SystemExit(f"{echo_binary} is missing: `make bench` builds it")

    data = tempfile.mkdtemp(prefix="nimbat-bench-")
    ports = {"echo": free_port(), "nimbat": free_port()}
    echo = start([echo_binary, str(ports["echo"])], "ready")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    server = start([sys.executable, "-m", "nimbat", "serve", "--dir", data, "--port", str(ports["nimbat"])],
                   "mongodb://", env=env)
    figures: dict[tuple, list[float]] = {}
    cpu: dict[tuple, list[float]] = {}
    try:
        with MongoClient("127.0.0.1", ports["nimbat"]) as loader:
            loader.bench.docs.insert_many(documents())
        order = []
        for measured, baseline in [row[1:3] for row in ROWS + SCALE_ROWS]:
            for figure in (baseline, measured):
                if figure not in order:
                    order.append(figure)
        for _ in range(args.rounds):
            for figure in order:
                name, operation, connections = figure
                pid = server.pid if name == "nimbat" else None
                figures.setdefault(figure, []).append(
                    round_trips(ports[name], operation, connections, args.seconds, pid, cpu.setdefault(figure, [])))
        local_ping, local_find = in_process(args.seconds)
    finally:
        for process in (server, echo):
            process.terminate()
            process.wait()
        shutil.rmtree(data, ignore_errors=True)

    print(f"PyMongo over loopback, {args.rounds} rounds of {args.seconds:.0f} s per figure; "
          "operations per second, median of the rounds")
    for figure in order:
        name, operation, connections = figure
        label = f"{operation} {name}, {connections} connection{'s' if connections > 1 else ''}"
        per_request = f"{1e6 * statistics.median(cpu[figure]):8.1f} us server CPU per request" if cpu[figure] else ""
        print(f"  {label:36}{statistics.median(figures[figure]):>12,.0f}{per_request}")
    print(f"  {'ping in-process (no wire)':36}{local_ping:>12,.0f}")
    print(f"  {'find_one _id in-process (no wire)':36}{local_find:>12,.0f}")
    print()
    print(f"  {'ratio (median of the rounds)':44}{'ratio':>7}{'target':>9}")
    def ratio(measured, baseline):
        return statistics.median(m / b for m, b in zip(figures[measured], figures[baseline]))

    for (label, measured, baseline, target), row in zip(ROWS, TABLE_ROWS):
        value = ratio(measured, baseline)
        verdict = "ok" if value >= target else "BELOW"
        print(f"  {label:44}{value:>7.2f}{'>= ' + format(target, '.1f'):>9}  {verdict}")
        rate = statistics.median(figures[measured])
        record(row, value, f">= {target}", f"{rate:,.0f}/s ({measured[2]} conn), "
               f"{1e6 * statistics.median(cpu[measured]):.0f} us server CPU per request")
    for label, measured, baseline in SCALE_ROWS:
        print(f"  {label:44}{ratio(measured, baseline):>7.2f}")
    wire_find = statistics.median(figures["nimbat", "find", 1])
    print(f"  {'find_one _id over the wire / in-process':44}{wire_find / local_find:>7.3f}")


if __name__ == "__main__":
    main()
