"""Acknowledged writes survive: a clean reopen in another process, and a writer killed with SIGKILL;
concurrent writes share their syncs."""

import json
import random
import subprocess
import sys
import time

import pytest

import nimbat._nimbat_core as core
from support import built_tool, child_env

WRITER = r"""
import sys
import nimbat._nimbat_core as core
client = core.TarnLocalClient(sys.argv[1])
coll = client.get_db("d").collection("acks")
start = int(sys.argv[2])
for i in range(start, start + 100000):
    coll.insert_one({"_id": i, "pad": "x" * 200})
    sys.stdout.write(f"{i}\n")
    sys.stdout.flush()
"""

CHECKER = r"""
import sys
import nimbat._nimbat_core as core
client = core.TarnLocalClient(sys.argv[1])
coll = client.get_db("d").collection("acks")
print(",".join(str(d["_id"]) for d in coll.find({})))
"""


def run_checker(path):
    out = subprocess.run([sys.executable, "-c", CHECKER, str(path)], env=child_env(), capture_output=True,
                         text=True, timeout=60, check=True).stdout.strip()
    return {int(x) for x in out.split(",") if x}


def test_every_write_is_there_after_reopen_in_another_process(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    coll = client.get_db("d").collection("acks")
    coll.insert_many([{"_id": i} for i in range(50)])
    coll.insert_one({"_id": 50})
    coll.update_one({"_id": 0}, {"$set": {"changed": True}})
    coll.delete_one({"_id": 1})
    client.close()
    del client, coll
    assert run_checker(tmp_path) == set(range(51)) - {1}


def test_acknowledged_inserts_survive_sigkill(tmp_path):
    rng = random.Random(1234)
    acknowledged = set()
    next_id = 0
    for _ in range(10):
        proc = subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path), str(next_id)], env=child_env(),
                                stdout=subprocess.PIPE, text=True)
        # Let it write a little (the first line shows it is up), then kill it mid-stream.
        first = proc.stdout.readline()
        assert first, "writer did not start"
        time.sleep(rng.uniform(0.01, 0.2))
        proc.kill()
        rest = proc.stdout.read()
        proc.wait()
        lines = (first + rest).split("\n")
        # Only complete lines are acknowledgements.
        acked = [int(line) for line in lines[:-1] if line]
        acknowledged.update(acked)
        next_id = max(acked) + 2  # skip the id that may have been written without its ack
    stored = run_checker(tmp_path)
    assert acknowledged <= stored
    assert len(acknowledged) >= 10


# Eight threads write to one client while every sync of the file takes SYNC_FAULT_SLOW_MS: each
# write returns only once its commit is durable, and the writes that arrive while one waits for
# its sync share the next one instead of each waiting for a sync of its own.
SHARED_SYNCS = r"""
import json, os, sys, threading
import nimbat._nimbat_core as core
client = core.TarnLocalClient(sys.argv[1])
coll = client.get_db("d").collection("shared")
kind = sys.argv[2]
THREADS, EACH = 8, 10
coll.insert_many([{"_id": i, "n": 0} for i in range(THREADS * EACH)])
def work(t):
    for i in range(t * EACH, (t + 1) * EACH):
        if kind == "insert_one":
            coll.insert_one({"_id": 1000 + i})
        elif kind == "update_one":
            coll.update_one({"_id": i}, {"$inc": {"n": 1}})
        else:
            assert coll.delete_one({"_id": i})["deleted_count"] == 1
threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
os.environ["SYNC_FAULT_SLOW_MS"] = "20"
for t in threads:
    t.start()
for t in threads:
    t.join()
del os.environ["SYNC_FAULT_SLOW_MS"]
print(json.dumps(sorted([d["_id"], d.get("n")] for d in coll.find({}))))
"""


@pytest.mark.parametrize("kind", ["insert_one", "update_one", "delete_one"])
def test_concurrent_writes_of_one_client_share_their_syncs(tmp_path, kind):
    counted = tmp_path / "syncs"
    env = child_env(LD_PRELOAD=str(built_tool("sync_fault.so")), SYNC_FAULT_COUNT_FILE=str(counted))
    out = subprocess.run([sys.executable, "-c", SHARED_SYNCS, str(tmp_path), kind], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    writes = 80
    expected = {
        "insert_one": [[i, 0] for i in range(writes)] + [[1000 + i, None] for i in range(writes)],
        "update_one": [[i, 1] for i in range(writes)],
        "delete_one": [],
    }[kind]
    assert json.loads(out.stdout) == expected
    syncs = counted.stat().st_size
    # One sync a write when each write held the client while it waited for its own.
    assert 0 < syncs <= writes // 2, f"{syncs} syncs for {writes} writes"
