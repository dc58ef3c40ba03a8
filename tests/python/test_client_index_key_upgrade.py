"""A data file written by an earlier build, whose index keys held one byte for every Binary,
Timestamp or regex whatever its contents, reads correctly: opening it rebuilds those indexes, so
every index then finds what the oracle finds, a unique index refuses a repeated Binary, and the
documents are still found by their `_id` (row keys did not change).

The fixture was written by the build before index keys carried these values' contents:
collection shop.items with STORED below (the in-process API stored the code values as strings)
and the indexes {b: 1}, {k: 1, b: -1}, {n: 1}, {u: 1} unique, and {b: 1} as a bitmap
("b_bitmap") and as a prefix index of 3 bytes ("b_prefix")."""

import gzip
import pathlib
import shutil
import uuid

import pytest
from bson import Binary, Regex, Timestamp

import nimbat._nimbat_core as core
import query_oracle

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "index_keys_of_an_earlier_build.tarn.gz"

U1 = Binary(uuid.UUID("11111111-1111-4111-8111-111111111111").bytes, 4)
U2 = Binary(uuid.UUID("22222222-2222-4222-8222-222222222222").bytes, 4)
U3 = Binary(uuid.UUID("33333333-3333-4333-8333-333333333333").bytes, 4)
STORED = [  # (_id, b, k, n)
    (U1, U1, 1, None),
    (U2, U2, 1, None),
    (Timestamp(5, 1), Timestamp(5, 1), 2, None),
    (Timestamp(5, 2), Timestamp(5, 2), 2, None),
    (1, Binary(b"ab", 0), 3, {"x": Binary(b"\x01", 0)}),
    (2, Binary(b"ab", 5), 3, {"x": Binary(b"\x02", 0)}),
    (3, Regex("a", "i"), 4, None),
    (4, Regex("a", ""), 4, None),
    (5, "f()", 5, None),
    (6, "f()", 5, None),
    (7, Binary(b"", 0), 6, None),
    (8, "text", 6, None),
    (9, 42, 6, None),
]
OPERANDS = [U1, U2, U3, Timestamp(5, 1), Timestamp(5, 3), Binary(b"ab", 0), Binary(b"ab", 5),
            Binary(b"", 0), Regex("a", "i"), Regex("a", "m"), "text", 42]


@pytest.fixture
def items(tmp_path):
    with gzip.open(FIXTURE) as packed, open(tmp_path / "data.tarn", "wb") as out:
        shutil.copyfileobj(packed, out)
    client = core.TarnLocalClient(str(tmp_path))
    yield client.get_db("shop").collection("items")
    client.close()


def found(coll, flt):
    return sorted(repr(d["_id"]) for d in coll.find(flt, {"_id": 1}))


def expected(test):
    return sorted(repr(core.from_bson(core.to_bson({"_id": i}))["_id"])
                  for i, b, k, n in STORED if test(b, k, n))


@pytest.mark.parametrize("index", ["b_1", "b_bitmap", "b_prefix"])
def test_every_index_over_the_old_keys_finds_what_the_oracle_finds(items, index):
    # The planner takes the first of equal indexes: the ones before `index` go.
    singles = ["b_1", "b_bitmap", "b_prefix"]
    for other in singles[:singles.index(index)]:
        items.drop_index(other)
    for op in ("$eq", "$in", "$gt", "$lte"):
        for value in OPERANDS:
            flt = {"b": {op: query_oracle.operand_for(op, value)}}
            want = expected(lambda b, k, n: query_oracle.OPERATORS[op](b, query_oracle.operand_for(op, value)))
            assert found(items, flt) == want, f"{index} {flt}"
    assert items.explain({"b": U1})["index_used"] == index


def test_compound_and_nested_keys_are_rebuilt(items):
    for single in ("b_1", "b_bitmap", "b_prefix"):
        items.drop_index(single)
    assert found(items, {"k": 1, "b": U1}) == expected(lambda b, k, n: k == 1 and b == U1)
    assert items.explain({"k": 1, "b": U1})["index_used"] == "k_1_b_-1"
    nested = {"x": Binary(b"\x02", 0)}
    assert found(items, {"n": {"$eq": nested}}) == expected(lambda b, k, n: n == nested)
    assert items.explain({"n": {"$eq": nested}})["index_used"] == "n_1"


def test_documents_keep_their_ids_and_the_unique_index_holds(items):
    for _id, b, _, _ in STORED:
        assert items.find_one({"_id": _id}) is not None
    assert items.find_one({"_id": U3}) is None
    # The stored Binary "only" is found by the rebuilt unique index; another Binary is new.
    with pytest.raises(core.DuplicateKeyError):
        items.insert_one({"_id": 100, "u": Binary(b"only", 0)})
    items.insert_one({"_id": 101, "u": Binary(b"other", 0)})
