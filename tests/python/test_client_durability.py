"""Acknowledged writes survive: a clean reopen in another process, and a writer killed with SIGKILL."""

import random
import subprocess
import sys
import time

import nimbat._nimbat_core as core
from support import child_env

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
