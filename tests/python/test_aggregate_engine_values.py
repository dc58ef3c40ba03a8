"""What the engine's expressions answer: integers stay exact, out-of-range conversions fail,
halves round to even, and a value that grows without bound is an error (or, when memory runs out
first, a MemoryError) that leaves the process and the server working."""

import pytest
from bson import Int64
from pymongo.errors import OperationFailure

from support import run_python

BIG = 2**53 + 1  # the nearest double is 2^53


@pytest.fixture
def big(client):
    c = client.get_db("t").collection("big")
    c.insert_many([{"_id": 1, "a": BIG}, {"_id": 2, "a": 2**53}])
    return c


def project_one(coll, expr):
    return coll.aggregate_engine([{"$match": {"_id": 1}}, {"$project": {"_id": 0, "r": expr}}])[0]["r"]


@pytest.mark.parametrize("expr, expected", [
    ({"$add": ["$a", 0]}, BIG),
    ({"$subtract": ["$a", 1]}, BIG - 1),
    ({"$multiply": ["$a", 1]}, BIG),
    ({"$mod": ["$a", 10]}, BIG % 10),
    ({"$sum": ["$a", 0]}, BIG),
    ({"$floor": "$a"}, BIG),
    ({"$eq": ["$a", 2**53]}, False),
    ({"$gt": ["$a", float(2**53)]}, True),
])
def test_integer_arithmetic_and_comparison_are_exact(big, expr, expected):
    assert project_one(big, expr) == expected


def test_group_and_sort_keep_large_integers_apart(big, client):
    groups = big.aggregate_engine([{"$group": {"_id": "$a", "n": {"$sum": 1}}}, {"$sort": {"_id": -1}}])
    assert groups == [{"_id": BIG, "n": 1}, {"_id": 2**53, "n": 1}]
    assert big.aggregate_engine([{"$match": {"$expr": {"$eq": ["$a", 2**53]}}}]) == [{"_id": 2, "a": 2**53}]
    # Equal values of different kinds still make one group.
    mixed = client.get_db("t").collection("mixed")
    mixed.insert_many([{"v": 1}, {"v": 1.0}, {"v": 2**40}, {"v": float(2**40)}, {"v": 2**60}, {"v": float(2**60)}])
    counts = mixed.aggregate_engine([{"$group": {"_id": "$v", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}])
    assert [(g["_id"], g["n"]) for g in counts] == [(1, 2), (2**40, 2), (2**60, 2)]


@pytest.mark.parametrize("value, shown", [
    (4294967301, "4294967301"),
    (BIG, str(BIG)),
    (2**31, "2147483648"),
    (2.0**31, "2147483648"),
    (-1e20, "-100000000000000000000"),
    ("2147483648", '"2147483648"'),
])
def test_to_int_out_of_range_is_an_error(client, value, shown):
    c = client.get_db("t").collection("conv")
    c.insert_one({"_id": 1, "v": value})
    with pytest.raises(RuntimeError, match=r"^Conversion would overflow target type in \$toInt: " + shown + "$"):
        project_one(c, {"$toInt": "$v"})


def test_round_halves_to_even(client):
    c = client.get_db("t").collection("round")
    c.insert_one({"_id": 1})
    cases = [([2.5, 0], 2.0), ([3.5, 0], 4.0), ([-2.5, 0], -2.0), ([0.125, 2], 0.12), ([1250, -2], 1200),
             ([Int64(BIG), 0], BIG)]
    assert [project_one(c, {"$round": args}) for args, _ in cases] == [want for _, want in cases]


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


# A 32 MiB string, built by doubling: within the bound alone, past it four times over in one
# document.
TEXT = {"$reduce": {"input": list(range(25)), "initialValue": "a", "in": {"$concat": ["$$value", "$$value"]}}}
SIZE = {"$project": {"size": {"$bsonSize": "$$ROOT"}}}


def fields(n):
    return {f"f{i}": TEXT for i in range(n)}


def firsts(n):
    return {k: {"$first": v} for k, v in fields(n).items()}


@pytest.mark.parametrize("pipeline, refused_by", [
    ([{"$project": fields(4)}], "$project"),
    ([{"$addFields": fields(4)}], "$addFields"),
    ([{"$set": fields(3)}, {"$set": {"f3": TEXT}}], "$addFields"),  # with the fields it had
    ([{"$group": {"_id": None, **firsts(4)}}], "$group"),
    ([{"$bucket": {"groupBy": "$_id", "boundaries": [0, 10], "output": firsts(4)}}], "$bucket"),
    ([{"$bucketAuto": {"groupBy": "$_id", "buckets": 1, "output": firsts(4)}}], "$bucketAuto"),
    ([{"$project": fields(3)}, SIZE], None),
    ([{"$set": fields(3)}, SIZE], None),
])
def test_a_document_built_of_fields_each_within_the_bound_is_bounded_as_a_whole(client, pipeline, refused_by):
    c = client.get_db("t").collection("fields")
    c.insert_one({"_id": 1})
    if refused_by is None:
        # _id and three strings of 2**25 bytes, each with its kind, key, length and NUL.
        assert c.aggregate_engine(pipeline) == [{"_id": 1, "size": 5 + 9 + 3 * (9 + (1 << 25))}]
        return
    with pytest.raises(RuntimeError) as info:
        c.aggregate_engine(pipeline)
    assert str(info.value) == TOO_LARGE.replace("$concatArrays", refused_by)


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
