"""How the wire server scales across cores and what a request costs it, against peers in one run.

Run on demand (not a test), after `make bench` has built bench/wire_echo_server:
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire_perf.py
        [--seconds 2] [--rounds 3]

Every client is a process of its own with one connection (PyMongo, or a sqlite3 connection), so
that no client's GIL caps a figure. Peers:
  - echo:    bench/wire_echo_server, framing messages as nimbat does and answering from canned
             replies: the floor of this machine, PyMongo and loopback TCP;
  - nimbat:  `python -m nimbat serve` in its own process;
  - sqlite3: JSON text under an integer key, WAL with synchronous=FULL, each write its own
             transaction (durable when it returns, as nimbat's are);
  - in-process: TarnLocalCollection in a process of its own (what the wire adds is the difference).

Rows (ratios of peers measured in the same run; the peers of a row take turns within each round,
A B A B ..., and a row's ratio is the median of its rounds' ratios):
  ping on 8 and on 32 connections against the echo floor on as many; find_one by `_id` on 8
  connections against 1 (how far reads spread over cores); a find of 10,000 x 1 KB documents with
  the driver's default batches against the in-process find; durable insert_one from 1 and from 16
  clients and update_one by `_id` from 8 clients against sqlite3 with as many connections; and the
  server's CPU (every thread, user and system) per durable insert against the CPU an in-process
  insert costs. The load average is printed before and after, as a busy host lowers every figure.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from pymongo import MongoClient

from harness import BUILD_DIR, Server, free_port, median_ratio, process_cpu_seconds
from rows import record

PAD = "x" * 900
FIND_DOCS = 10_000
POINT_DOCS = 10_000


def make_doc(i: int) -> dict:
    return {"_id": i, "name": f"user-{i}", "n": i, "tags": ["a", "b"], "pad": PAD}


def load_average() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


# ---- client processes: each makes its connection, waits for the start, counts its operations -------

def operation(kind: str, target: str, worker: int, offset: int):
    """The operation `kind` against `target` (a port or a sqlite3 file), as a function of a count."""
    if kind == "sqlite-insert" or kind == "sqlite-update":
        db = sqlite3.connect(target, isolation_level=None, timeout=600)
        db.execute("PRAGMA synchronous=FULL")
        if kind == "sqlite-insert":
            base = offset + worker * 10**6
            return lambda i: db.execute("INSERT INTO docs VALUES (?, ?)", (base + i, json.dumps(make_doc(base + i))))

        def update(i):  # what a user of JSON rows does: read, change, write back
            key = (worker * 7919 + i) % POINT_DOCS
            doc = json.loads(db.execute("SELECT body FROM docs WHERE id = ?", (key,)).fetchone()[0])
            doc["n"] += 1
            db.execute("UPDATE docs SET body = ? WHERE id = ?", (json.dumps(doc), key))
        return update
    client = MongoClient("127.0.0.1", int(target), maxPoolSize=1, retryWrites=False,
                         serverSelectionTimeoutMS=10_000)
    if kind == "ping":
        admin = client.admin
        return lambda _: admin.command("ping")
    docs = client.bench.docs
    if kind == "find_one":
        return lambda i: docs.find_one({"_id": (worker * 7919 + i) % POINT_DOCS})
    if kind == "update":
        return lambda i: docs.update_one({"_id": (worker * 7919 + i) % POINT_DOCS}, {"$inc": {"n": 1}})
    if kind == "insert":
        inserts = client.bench.inserts
        base = offset + worker * 10**6
        return lambda i: inserts.insert_one(make_doc(base + i))
    raise ValueError(kind)


def client_loop(kind: str, target: str, worker: int, offset: int, seconds: float, start_at: float, results) -> None:
    once = operation(kind, target, worker, offset)
    once(0) if kind in ("ping", "find_one") else None  # connected (and the pool warm) before the clock
    while time.time() < start_at:
        time.sleep(0.001)
    count, deadline = 0, start_at + seconds
    while time.time() < deadline:
        once(count + 1)
        count += 1
    results.put(count)


def run_clients(kind: str, target: str, clients: int, seconds: float, offset: int = 0,
                server_pid: int | None = None) -> tuple[float, float]:
    """Operations per second summed over `clients` processes, and with `server_pid` the server's CPU
    seconds per operation (else 0)."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + 1.0 + 0.05 * clients
    workers = [context.Process(target=client_loop, args=(kind, target, w, offset, seconds, start_at, results))
               for w in range(clients)]
    for w in workers:
        w.start()
    while time.time() < start_at:
        time.sleep(0.001)
    cpu_before = process_cpu_seconds(server_pid) if server_pid else 0.0
    total = sum(results.get(timeout=seconds + 120) for _ in workers)
    cpu = (process_cpu_seconds(server_pid) - cpu_before) / max(total, 1) if server_pid else 0.0
    for w in workers:
        w.join()
    return total / seconds, cpu


# ---- the in-process peers -------------------------------------------------------------------------

IN_PROCESS_CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import bench_wire_perf as bench
import nimbat._nimbat_core as core
client = core.TarnLocalClient(sys.argv[2])
what, seconds = sys.argv[3], float(sys.argv[4])
coll = client.get_db("bench").collection("docs")
if what == "find":
    if coll.find_one({"_id": 0}) is None:
        coll.insert_many([bench.make_doc(i) for i in range(bench.FIND_DOCS)])
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        assert len(coll.find({})) == bench.FIND_DOCS
        best = min(best, time.perf_counter() - start)
    print(best)
else:
    inserts = client.get_db("bench").collection("inserts")
    base = int(sys.argv[5])
    inserts.insert_one(bench.make_doc(base))
    count, cpu0, end = 0, time.process_time(), time.perf_counter() + seconds
    while time.perf_counter() < end:
        count += 1
        inserts.insert_one(bench.make_doc(base + count))
    print((time.process_time() - cpu0) / count)
client.close()
"""


def in_process(what: str, data: str, seconds: float, base: int = 0) -> float:
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", IN_PROCESS_CHILD, here, data, what, str(seconds), str(base)],
                         check=True, capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return float(out.stdout.split()[-1])


def wire_find(port: int) -> float:
    """The best of three finds of every document of bench.finds, default batches, in seconds."""
    with MongoClient("127.0.0.1", port) as client:
        coll = client.bench.finds
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            assert len(list(coll.find({}))) == FIND_DOCS
            best = min(best, time.perf_counter() - start)
        return best


def sqlite_file(directory: str) -> str:
    path = os.path.join(directory, "bench.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO docs VALUES (?, ?)", ((i, json.dumps(make_doc(i))) for i in range(POINT_DOCS)))
    db.execute("COMMIT")
    db.close()
    return path


# ---- the rows ---------------------------------------------------------------------------------------

# (row of the table, figure measured, baseline figure, target); a figure is (peer, kind, clients).
ROUND_TRIP_ROWS = [
    ("ping ×8 connections ÷ echo ×8", ("nimbat", "ping", 8), ("echo", "ping", 8), ">= 0.6"),
    ("ping ×32 connections ÷ echo ×32", ("nimbat", "ping", 32), ("echo", "ping", 32), ">= 0.5"),
    ("find_one by _id ×8 ÷ ×1, throughput", ("nimbat", "find_one", 8), ("nimbat", "find_one", 1), ">= 5"),
    ("durable insert ×1 client, wire ÷ sqlite3", ("nimbat", "insert", 1), ("sqlite3", "sqlite-insert", 1), ">= 0.6"),
    ("durable insert ×16 clients ÷ sqlite3 ×16", ("nimbat", "insert", 16), ("sqlite3", "sqlite-insert", 16), ">= 2.0"),
    ("update_one by _id ×8 ÷ sqlite3 ×8", ("nimbat", "update", 8), ("sqlite3", "sqlite-update", 8), ">= 1.5"),
]
FIND_ROW = ("find 10,000 × 1 KB, default batch, wire ÷ in-process", ">= 0.7")
CPU_ROW = ("server CPU per durable insert, wire ÷ in-process", "<= 1.5")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over every figure")
    args = parser.parse_args()
    echo_binary = os.path.join(BUILD_DIR, "bench", "wire_echo_server")
    if not os.path.exists(echo_binary):
        raise SystemExit(f"{echo_binary} is missing: `make bench` builds it")
    load_before = load_average()
    scratch = tempfile.mkdtemp(prefix="nimbat-bench-")
    os.makedirs(os.path.join(scratch, "wire"))
    os.makedirs(os.path.join(scratch, "local"))
    echo_port = free_port()
    echo = subprocess.Popen([echo_binary, str(echo_port)], stdout=subprocess.PIPE, text=True)
    assert "ready" in echo.stdout.readline()
    server = Server(os.path.join(scratch, "wire"))
    figures: dict[tuple, list[float]] = {}
    cpu: dict[tuple, list[float]] = {}
    finds: dict[str, list[float]] = {"wire": [], "in-process": []}
    local_cpu: list[float] = []
    try:
        sqlite_path = sqlite_file(scratch)
        targets = {"echo": str(echo_port), "nimbat": str(server.port), "sqlite3": sqlite_path}
        with MongoClient(server.uri) as loader:
            loader.bench.docs.insert_many([make_doc(i) for i in range(POINT_DOCS)])
            loader.bench.finds.insert_many([make_doc(i) for i in range(FIND_DOCS)])
        order: list[tuple] = []
        for _, measured, baseline, _ in ROUND_TRIP_ROWS:
            for figure in (baseline, measured):
                if figure not in order:
                    order.append(figure)
        for r in range(args.rounds):
            for i, figure in enumerate(order):
                peer, kind, clients = figure
                pid = {"nimbat": server.process.pid, "echo": echo.pid}.get(peer)
                offset = (r * len(order) + i + 1) * 10**8  # inserted keys never meet
                rate, per_op = run_clients(kind, targets[peer], clients, args.seconds, offset, pid)
                figures.setdefault(figure, []).append(rate)
                cpu.setdefault(figure, []).append(per_op)
            finds["wire"].append(wire_find(server.port))
            finds["in-process"].append(in_process("find", os.path.join(scratch, "local"), 0))
            local_cpu.append(in_process("insert", os.path.join(scratch, "local"), args.seconds, (r + 1) * 10**8))
    finally:
        server.stop()
        echo.terminate()
        echo.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    load_after = load_average()

    print(f"{args.rounds} rounds of {args.seconds:.0f} s per figure, clients as processes of one connection; "
          f"load average {load_before} before, {load_after} after")
    for figure in order:
        peer, kind, clients = figure
        per_op = statistics.median(cpu[figure])
        extra = f"{1e6 * per_op:9.1f} us server CPU per operation" if per_op else ""
        print(f"  {kind + ' ' + peer + ' x' + str(clients):28}{statistics.median(figures[figure]):>12,.0f}/s{extra}")
    wire_ms, local_ms = (1e3 * statistics.median(finds[k]) for k in ("wire", "in-process"))
    print(f"  {'find 10k x 1 KB wire':28}{wire_ms:>12.1f} ms   in-process {local_ms:.1f} ms")
    print()
    print(f"  {'row':56}{'ratio':>7}{'target':>9}")

    def show(row: str, value: float, target: str, detail: str) -> None:
        sign, bound = target.split()
        verdict = "ok" if (value >= float(bound) if sign == ">=" else value <= float(bound)) else "MISSED"
        print(f"  {row:56}{value:>7.2f}{target:>9}  {verdict}  ({detail})")
        record(row, value, target, f"{detail}; load {load_before} / {load_after}")

    for row, measured, baseline, target in ROUND_TRIP_ROWS:
        value = median_ratio(figures[measured], figures[baseline])
        show(row, value, target, f"{statistics.median(figures[measured]):,.0f}/s against "
             f"{statistics.median(figures[baseline]):,.0f}/s")
    show(FIND_ROW[0], median_ratio([1 / x for x in finds["wire"]], [1 / x for x in finds["in-process"]]), FIND_ROW[1],
         f"{wire_ms:.1f} ms wire, {local_ms:.1f} ms in-process")
    wire_cpu = cpu["nimbat", "insert", 1]
    show(CPU_ROW[0], median_ratio(wire_cpu, local_cpu), CPU_ROW[1],
         f"{1e6 * statistics.median(wire_cpu):.0f} us wire, {1e6 * statistics.median(local_cpu):.0f} us in-process")


if __name__ == "__main__":
    main()
