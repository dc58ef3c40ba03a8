"""A data file written by the build before index keys held numbers exactly, whose keys gave an
Int64 beyond 2^53 the bytes of the double nearest it, reads correctly: opening it rebuilds the
indexes that hold numbers, so every index then selects what the exact oracle selects, the unique
index still tells its Int64 values apart and refuses equal numbers, and documents are still found
by their `_id` (row keys did not change).

The fixture was written by that build: collection shop.numbers with a document
{_id: i, v: NUMBERS[i], n: {x: NUMBERS[i]}, k: i % 2, s: "s%02d" % i} for each number below and
the indexes {v: 1}, {k: 1, v: -1}, {n: 1}, {s: 1}, {v: 1} as a bitmap ("v_bitmap") and as a
prefix index of 5 bytes ("v_prefix"); collection shop.unique with {_id: i, u: UNIQUE[i]} and a
unique index {u: 1}."""

import gzip
import pathlib
import shutil

import pytest
from bson import Decimal128, Int64

import nimbat._nimbat_core as core
import query_oracle
from query_oracle import B53, OPERATORS

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "number_keys_of_an_earlier_build.tarn.gz"

NUMBERS = [
    Int64(B53 - 1), Int64(B53), Int64(B53 + 1), float(B53), Int64(B53 + 2), Int64(B53 + 3),
    Int64(2**63 - 1), float(2**63), Int64(-2**63), Int64(-2**63 + 1), float(-2**63),
    Int64(2**60), float(2**60), Int64(2**60 + 1),
    0.1, Decimal128("0.1"), Decimal128("9007199254740993"),
    float("nan"), float("inf"), float("-inf"), -0.0, 0, 5, Int64(5), 5.0, -7.5,
]
UNIQUE = [Int64(B53), Int64(B53 + 1), Int64(2**63 - 1), Int64(2**63 - 2), 0.5]
OPERANDS = NUMBERS + [Int64(B53 + 5), float(B53 + 2), Int64(2**60 - 1), Decimal128("0.5")]


@pytest.fixture
def shop(tmp_path):
    with gzip.open(FIXTURE) as packed, open(tmp_path / "data.tarn", "wb") as out:
        shutil.copyfileobj(packed, out)
    client = core.TarnLocalClient(str(tmp_path))
    yield client.get_db("shop")
    client.close()


def ids(coll, flt):
    return sorted(d["_id"] for d in coll.find(flt, {"_id": 1}))


@pytest.mark.parametrize("index", ["v_1", "v_bitmap", "v_prefix", "k_1_v_-1", "n_1"])
def test_every_index_over_the_old_keys_selects_what_the_oracle_selects(shop, index):
    numbers = shop.collection("numbers")
    # The planner takes the first index that serves a filter: the others on `v` go.
    for other in ("v_1", "v_bitmap", "v_prefix"):
        if other != index:
            numbers.drop_index(other)
    for op in OPERATORS:
        for value in OPERANDS:
            operand = query_oracle.operand_for(op, value)
            want = query_oracle.expected_ids(NUMBERS, op, value)
            if index == "n_1":
                flt = {"n": {op: query_oracle.operand_for(op, {"x": value})}}
                want = query_oracle.expected_ids([{"x": v} for v in NUMBERS], op, {"x": value})
            elif index == "k_1_v_-1":
                flt = {"k": 1, "v": {op: operand}}
                want = [i for i in want if i % 2 == 1]
            else:
                flt = {"v": {op: operand}}
            assert ids(numbers, flt) == want, f"{index} {flt}"
    probe = {"n": {"$eq": {"x": 1}}} if index == "n_1" else {"k": 1, "v": 1} if index == "k_1_v_-1" else {"v": 1}
    assert numbers.explain(probe)["index_used"] == index


def test_documents_keep_their_ids_and_the_unique_index_holds(shop):
    numbers, unique = shop.collection("numbers"), shop.collection("unique")
    for i in range(len(NUMBERS)):
        assert numbers.find_one({"_id": i})["s"] == f"s{i:02}"
    assert ids(numbers, {"s": {"$gte": "s10", "$lt": "s12"}}) == [10, 11]
    for equal in (float(B53), Int64(2**63 - 2), 0.5):
        with pytest.raises(core.DuplicateKeyError):
            unique.insert_one({"_id": "again", "u": equal})
    unique.insert_one({"_id": "new", "u": Int64(B53 + 3)})
    assert {d["_id"] for d in unique.find({"u": {"$gt": float(B53)}})} == {1, 2, 3, "new"}
