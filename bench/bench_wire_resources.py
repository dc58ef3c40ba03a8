"""What the wire server holds on to: its memory over repeated loads and drops, its file beside an
idle cursor, and its file against sqlite3's for the same documents.

Run on demand (not a test):
    NIMBAT_BUILD_DIR=<build> PYTHONPATH=<build>/python .venv/bin/python bench/bench_wire_resources.py
        [--only rss|cursor|size]

Each part starts `python -m nimbat serve` over a fresh directory and writes ~1 KB documents with
PyMongo in batches of 1,000:
  - rss: 18 rounds of inserting 32 MB into a collection (from 8 connections at once) and dropping
    it; the server's resident set after each round. Targets: flat over the rounds (the last round at most 1.1x round 6) and
    within the read cache's bound plus 100 MB.
  - cursor: two servers side by side, the same 3 rounds of 32 MB inserted and dropped on both, one
    of them with a find cursor open beside the writes (its first batch read, then left idle). A
    cursor that held its snapshot between batches would keep every page the later commits free;
    target: the file beside the cursor at most 1.1x the other.
  - size: N documents (NIMBAT_BENCH_SCALE_DOCS, default 1,000,000) into the server with its oplog
    bounded (--oplog-size-mb 16) and into sqlite3 (JSON text under an integer key, WAL, checkpointed),
    the two loads taking turns batch by batch; target: nimbat's files at most 1.5x sqlite3's (the
    bounded oplog counted in).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sqlite3
import tempfile
from concurrent.futures import ThreadPoolExecutor

from pymongo import MongoClient

from harness import Server
from rows import record

BATCH = 1000
ROUND_MB = 32
# The engine's default bound of its read cache (bytes), which the server keeps.
READ_CACHE_BYTES = 966_367_638
OPLOG_MB = "16"
# The rss part's inserts come from this many connections at once, so that the server's threads
# all allocate.
CONNECTIONS = 8
_TEXT = "".join(random.Random(3).choices("abcdefghijklmnopqrstuvwxyz0123456789", k=2000))


def make_doc(i: int) -> dict:
    """About 1 KB, its text cut from a random string at an offset that varies with i (so that no
    store gains from repeated bytes)."""
    return {"_id": i, "name": f"user-{i}", "n": i, "body": _TEXT[(i * 37) % 1000:][:960]}


def insert_mb(coll, megabytes: int, connections: int = 1) -> None:
    """Inserts `megabytes` of documents in batches, from `connections` threads at once."""
    def batch(start):
        coll.insert_many([make_doc(i) for i in range(start, start + BATCH)], ordered=False)
    with ThreadPoolExecutor(connections) as pool:
        list(pool.map(batch, range(0, megabytes * 1000, BATCH)))


def directory_mb(path: str) -> float:
    return sum(entry.stat().st_size for entry in os.scandir(path) if entry.is_file()) / 1e6


def rss_part(scratch: str) -> None:
    data = os.path.join(scratch, "rss")
    os.makedirs(data)
    with Server(data) as server, MongoClient(server.uri, maxPoolSize=CONNECTIONS) as client:
        coll = client.bench.churn
        client.admin.command("ping")
        start = server.rss_mb()
        rss = []
        for _ in range(18):
            insert_mb(coll, ROUND_MB, CONNECTIONS)
            coll.drop()
            rss.append(server.rss_mb())
    bound = READ_CACHE_BYTES / 2**20 + 100
    print(f"server RSS, MB: {start:,.0f} at start, then after each round of {ROUND_MB} MB inserted and dropped:")
    print("  " + " ".join(f"{r:,.0f}" for r in rss))
    print(f"  last / round 6: {rss[-1] / rss[5]:.2f} (target <= 1.1); peak {max(rss):,.0f} MB against the read "
          f"cache + 100 MB = {bound:,.0f} MB")
    record("RSS, 18 rounds of insert 32 MB + drop: last ÷ round 6", rss[-1] / rss[5], "<= 1.1",
           f"{start:,.0f} MB at start, {rss[0]:,.0f} after round 1, {rss[5]:,.0f} after 6, {rss[-1]:,.0f} after 18")
    record("RSS, 18 rounds: peak ÷ (read cache + 100 MB)", max(rss) / bound, "<= 1.0",
           f"peak {max(rss):,.0f} MB, bound {bound:,.0f} MB")


def cursor_part(scratch: str) -> None:
    servers, clients, sizes = {}, {}, {}
    try:
        for name in ("without a cursor", "beside a cursor"):
            data = os.path.join(scratch, name.replace(" ", "-"))
            os.makedirs(data)
            servers[name] = Server(data, "--oplog-size-mb", OPLOG_MB)
            clients[name] = MongoClient(servers[name].uri)
            clients[name].bench.kept.insert_many([make_doc(i) for i in range(BATCH)])
            sizes[name] = [directory_mb(data)]
        cursor = clients["beside a cursor"].bench.kept.find({}, batch_size=10)
        next(cursor)  # the first batch is read; the cursor stays open on the server, idle
        for _ in range(3):
            for name, client in clients.items():
                insert_mb(client.bench.churn, ROUND_MB)
                client.bench.churn.drop()
                sizes[name].append(directory_mb(servers[name].data))
        cursor.close()
    finally:
        for client in clients.values():
            client.close()
        for server in servers.values():
            server.stop()
    print(f"file size, MB, at start and after each of 3 rounds of {ROUND_MB} MB inserted and dropped:")
    for name, figures in sizes.items():
        print(f"  {name:18}" + " ".join(f"{s:8,.0f}" for s in figures))
    ratio = sizes["beside a cursor"][-1] / sizes["without a cursor"][-1]
    print(f"  beside a cursor / without: {ratio:.2f} (target <= 1.1)")
    record("file growth beside an idle cursor ÷ without it", ratio, "<= 1.1",
           f"{sizes['beside a cursor'][0]:,.0f} → {sizes['beside a cursor'][-1]:,.0f} MB beside it, "
           f"{sizes['without a cursor'][0]:,.0f} → {sizes['without a cursor'][-1]:,.0f} MB without")


def size_part(scratch: str, docs: int) -> None:
    data = os.path.join(scratch, "size-nimbat")
    os.makedirs(data)
    lite_path = os.path.join(scratch, "size.sqlite")
    lite = sqlite3.connect(lite_path, isolation_level=None)
    lite.execute("PRAGMA journal_mode=WAL")
    lite.execute("PRAGMA synchronous=FULL")
    lite.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")
    with Server(data, "--oplog-size-mb", OPLOG_MB) as server, MongoClient(server.uri) as client:
        coll = client.bench.docs
        for start in range(0, docs, 10 * BATCH):
            batch = [make_doc(i) for i in range(start, min(docs, start + 10 * BATCH))]
            coll.insert_many(batch)
            lite.execute("BEGIN")
            lite.executemany("INSERT INTO docs VALUES (?, ?)", ((d["_id"], json.dumps(d)) for d in batch))
            lite.execute("COMMIT")
        stats = client.bench.command("collStats", "docs")
    lite.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    lite.close()
    nimbat_mb = directory_mb(data)
    sqlite_mb = sum(os.path.getsize(p) for p in (lite_path, lite_path + "-wal") if os.path.exists(p)) / 1e6
    ratio = nimbat_mb / sqlite_mb
    data_mb = stats.get("size", 0) / 1e6
    print(f"{docs:,} documents of ~1 KB: nimbat {nimbat_mb:,.0f} MB (dataSize {data_mb:,.0f} MB, oplog bounded to "
          f"{OPLOG_MB} MB), sqlite3 {sqlite_mb:,.0f} MB: {ratio:.2f} (target <= 1.5)")
    record("1M × 1 KB file ÷ sqlite3", ratio, "<= 1.5",
           f"{docs:,} docs: {nimbat_mb:,.0f} MB (dataSize {data_mb:,.0f}, oplog <= {OPLOG_MB} MB) against "
           f"{sqlite_mb:,.0f} MB")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=("rss", "cursor", "size"))
    args = parser.parse_args()
    docs = int(os.environ.get("NIMBAT_BENCH_SCALE_DOCS", "1000000"))
    scratch = tempfile.mkdtemp(prefix="bench-wire-resources-")
    try:
        if args.only in (None, "rss"):
            rss_part(scratch)
        if args.only in (None, "cursor"):
            cursor_part(scratch)
        if args.only in (None, "size"):
            size_part(scratch, docs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
