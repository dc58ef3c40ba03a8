"""What the engine's expressions answer: a value that grows without bound is an error (or, when
memory runs out first, a MemoryError) that leaves the process and the server working."""

import pytest
from pymongo.errors import OperationFailure

from support import run_python

DOUBLING = [{"$project": {"n": {"$size": {"$reduce": {
    "input": "$arr", "initialValue": [1], "in": {"$concatArrays": ["$$value", "$$value"]}}}}}}]
TOO_LARGE = "$concatArrays would produce a value of more than 104857600 bytes, the most an expression may build"


def test_a_value_that_keeps_growing_is_an_error(client):
    c = client.get_db("t").collection("grow")
    c.insert_one({"_id": 1, "arr": list(range(64))})
    with pytest.raises(RuntimeError) as info:
        c.aggregate_engine(DOUBLING)
    assert str(info.value) == TOO_LARGE
    assert c.aggregate_engine([{"$project": {"n": {"$size": "$arr"}}}]) == [{"_id": 1, "n": 64}]


def test_over_the_wire_the_error_is_a_reply(mongo, server):
    server.client.get_db("app").collection("grow").insert_one({"_id": 1, "arr": list(range(64))})
    with pytest.raises(OperationFailure) as info:
        list(mongo.app.grow.aggregate(DOUBLING))
    assert info.value.details["errmsg"] == TOO_LARGE
    assert mongo.admin.command("ping")["ok"] == 1


# Runs in a child whose address space is capped just above what it uses, so building an 88 MB
# string (within the expression bound) runs out of memory inside the engine.
OUT_OF_MEMORY = r"""
import re, resource, sys
import nimbat._nimbat_core as core
c = core.TarnLocalClient(sys.argv[1]).get_db("t").collection("c")
c.insert_one({"_id": 1, "s": "x" * (8 << 20)})
size = int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
try:
    c.aggregate_engine([{"$project": {"n": {"$concat": ["$s"] * 11}}}])
    print("no error")
except MemoryError as e:
    print("MemoryError:", e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(c.aggregate_engine([{"$project": {"_id": 1}}]))
"""


def test_running_out_of_memory_is_a_memory_error(tmp_path):
    proc = run_python(OUT_OF_MEMORY, tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["MemoryError: aggregate_engine ran out of memory", "[{'_id': 1}]"]
