"""The wire server against its floor and against the in-process API, with PyMongo over loopback.

Run on demand (not a test), after `make bench` has built bench/wire_echo_server:
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire.py

In one run it measures round trips per second of `ping` on 1 and on 8 connections (8 client
processes, one connection each, so the clients' own GIL does not cap the figure) against:
  - echo:   bench/wire_echo_server, which frames messages exactly as nimbat does and answers
            from canned replies: the floor of this machine, PyMongo and loopback TCP;
  - nimbat: `python -m nimbat serve` in its own process;
and the same operation through the in-process API (rs_dispatch on a ConnectionContext, no
network). `find_one` by `_id` is measured in-process; over the wire it needs the find command,
which the server does not serve yet, so its wire figure is left out until it does.

Targets: nimbat's ping on 1 connection at least 0.5x the echo floor; on 8 connections at least 3x
its own 1-connection figure.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from pymongo import MongoClient

import nimbat._nimbat_core as core
import nimbat.wire.commands._registry as registry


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


def ping_loop(port: int, seconds: float, start_at: float, results) -> None:
    with MongoClient("127.0.0.1", port, maxPoolSize=1, serverSelectionTimeoutMS=5000) as client:
        admin = client.admin
        admin.command("ping")  # handshake and pool warm before the clock starts
        while time.time() < start_at:
            time.sleep(0.001)
        count, deadline = 0, start_at + seconds
        while time.time() < deadline:
            admin.command("ping")
            count += 1
    results.put(count)


def round_trips(port: int, connections: int, seconds: float) -> float:
    """Pings per second summed over `connections` client processes."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + 1.0 + 0.1 * connections
    workers = [context.Process(target=ping_loop, args=(port, seconds, start_at, results)) for _ in range(connections)]
    for w in workers:
        w.start()
    total = sum(results.get(timeout=seconds + 60) for _ in workers)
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
            coll.insert_many([{"_id": i, "name": f"doc-{i}", "n": i} for i in range(10000)])
            count, deadline = 0, time.perf_counter() + seconds
            while time.perf_counter() < deadline:
                coll.find_one({"_id": count % 10000})
                count += 1
            return pings, count / seconds
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    build = os.environ.get("NIMBAT_BUILD_DIR", "build/release")
    echo_binary = os.path.join(build, "bench", "wire_echo_server")
    if not os.path.exists(echo_binary):
        raise SystemExit(f"{echo_binary} is missing: `make bench` builds it")

    data = tempfile.mkdtemp(prefix="nimbat-bench-")
    echo_port, nimbat_port = free_port(), free_port()
    echo = start([echo_binary, str(echo_port)], "ready")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    server = start([sys.executable, "-m", "nimbat", "serve", "--dir", data, "--port", str(nimbat_port)],
                   "mongodb://", env=env)
    try:
        figures = {}
        for name, port in (("echo", echo_port), ("nimbat", nimbat_port)):
            for connections in (1, 8):
                figures[name, connections] = round_trips(port, connections, args.seconds)
        local_ping, local_find = in_process(args.seconds)
    finally:
        for process in (server, echo):
            process.terminate()
            process.wait()
        shutil.rmtree(data, ignore_errors=True)

    print(f"PyMongo over loopback, {args.seconds:.0f} s per figure, round trips per second")
    print(f"{'':28}{'1 connection':>14}{'8 connections':>15}{'8 / 1':>8}")
    for name in ("echo", "nimbat"):
        one, eight = figures[name, 1], figures[name, 8]
        print(f"{'ping ' + name:28}{one:>14,.0f}{eight:>15,.0f}{eight / one:>8.2f}")
    print(f"{'ping in-process (no wire)':28}{local_ping:>14,.0f}")
    print(f"{'find_one _id in-process':28}{local_find:>14,.0f}")
    print("find_one over the wire: not measured until the server serves the find command")
    print(f"nimbat / echo, ping, 1 connection:  {figures['nimbat', 1] / figures['echo', 1]:.2f} (target >= 0.5)")
    print(f"nimbat / echo, ping, 8 connections: {figures['nimbat', 8] / figures['echo', 8]:.2f}")
    print(f"nimbat 8 / 1 connections, ping:     {figures['nimbat', 8] / figures['nimbat', 1]:.2f} (target >= 3)")


if __name__ == "__main__":
    main()
