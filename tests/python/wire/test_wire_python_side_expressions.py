"""What the wire server evaluates on the Python side: updates given as a pipeline run as they do
through the module's apply_update, find projections answer with the kinds of their arguments, and
a regular expression that backtracks hard is stopped by the engine's match limit instead of
holding the interpreter (and with it every other connection)."""

import re

import pytest
from bson import Int64
from pymongo import ReturnDocument
from pymongo.errors import OperationFailure, WriteError

import nimbat._nimbat_core as core
from support import run_threads

PIPELINE = [{"$set": {"b": {"$add": ["$a", 1]}}}, {"$unset": "gone"}]


def apply_in_process(doc):
    doc = dict(doc)
    core.apply_update(doc, PIPELINE)
    return doc


def test_update_one_and_many_run_a_pipeline(mongo):
    col = mongo.app.pipe
    docs = [{"_id": i, "a": i, "gone": True} for i in range(3)]
    col.insert_many(docs)

    one = col.update_one({"_id": 0}, PIPELINE)
    assert (one.matched_count, one.modified_count) == (1, 1)
    many = col.update_many({}, PIPELINE)
    # The first document already holds what the pipeline computes: matched, not modified.
    assert (many.matched_count, many.modified_count) == (3, 2)
    assert list(col.find().sort("_id", 1)) == [apply_in_process(d) for d in docs]


def test_concurrent_pipeline_updates_lose_no_write(mongo):
    # Each update reads the counter and writes what it computed from it: a write of another
    # client in between must make it read again, never be overwritten.
    col = mongo.app.counter
    col.insert_one({"_id": 1, "n": 0})
    bump = [{"$set": {"n": {"$add": ["$n", 1]}}}]
    threads, per_thread = 6, 40

    def work(k):
        for i in range(per_thread):
            if i % 2:
                col.update_one({"_id": 1}, bump)
            elif k % 2:
                col.find_one_and_update({"_id": 1}, bump)
            else:
                col.update_one({"_id": 1}, {"$inc": {"n": 1}})

    run_threads(work, threads)
    assert col.find_one({"_id": 1})["n"] == threads * per_thread


def test_find_one_and_update_with_a_pipeline_returns_either_image(mongo):
    col = mongo.app.pipe
    col.insert_one({"_id": 1, "a": 1, "gone": 1})
    before = col.find_one_and_update({"_id": 1}, PIPELINE)
    assert before == {"_id": 1, "a": 1, "gone": 1}
    col.replace_one({"_id": 1}, {"a": 5})
    after = col.find_one_and_update({"a": 5}, [{"$set": {"c": "$a"}}], return_document=ReturnDocument.AFTER)
    assert after == {"_id": 1, "a": 5, "c": 5} == col.find_one({"_id": 1})
    assert col.find_one_and_update({"a": 99}, PIPELINE) is None


def test_pipeline_upserts_start_from_the_filter_equalities(mongo):
    col = mongo.app.pipe
    result = col.update_one({"_id": 7, "a": 1}, PIPELINE, upsert=True)
    assert result.upserted_id == 7
    assert col.find_one({"_id": 7}) == {"_id": 7, "a": 1, "b": 2}
    reply = mongo.admin.command({"bulkWrite": 1, "nsInfo": [{"ns": "app.pipe"}], "ops": [
        {"update": 0, "filter": {"_id": 7}, "updateMods": [{"$set": {"z": "$b"}}]},
        {"update": 0, "filter": {"_id": 8, "a": 3}, "updateMods": PIPELINE, "upsert": True}]})
    assert (reply["nMatched"], reply["nModified"], reply["nUpserted"]) == (1, 1, 1)
    assert list(col.find().sort("_id", 1)) == [{"_id": 7, "a": 1, "b": 2, "z": 2}, {"_id": 8, "a": 3, "b": 4}]


# Pipelines that change an embedded document or array of the stored document in place.
NESTED_CHANGES = [
    ({"a": {"c": 1}}, [{"$set": {"a.b": 2}}], {"a": {"c": 1, "b": 2}}),
    ({"a": {"c": 1, "d": 2}}, [{"$unset": "a.d"}], {"a": {"c": 1}}),
    ({"t": [1, {"u": 1}]}, [{"$set": {"t.1.u": 9}}], {"t": [1, {"u": 9}]}),
]


@pytest.mark.parametrize("stored, pipeline, expected", NESTED_CHANGES)
def test_a_pipeline_changing_embedded_values_is_written(mongo, stored, pipeline, expected):
    col = mongo.app.nested
    col.insert_many([{"_id": 1, **stored}, {"_id": 2, **stored}])
    result = col.update_one({"_id": 1}, pipeline)
    assert (result.matched_count, result.modified_count) == (1, 1)
    after = col.find_one_and_update({"_id": 2}, pipeline, return_document=ReturnDocument.AFTER)
    assert after == {"_id": 2, **expected}
    assert list(col.find().sort("_id", 1)) == [{"_id": 1, **expected}, {"_id": 2, **expected}]


REWRITES = {
    "update_one": lambda col, f: col.update_one(f, [{"$set": {"x": 1}}]),
    "update_many": lambda col, f: col.update_many(f, [{"$set": {"x": 1}}]),
    "findAndModify": lambda col, f: col.find_one_and_update(f, [{"$set": {"x": 1}}]),
    "findAndModify sorted": lambda col, f: col.find_one_and_update(f, [{"$set": {"x": 1}}], sort=[("_id", 1)]),
}


@pytest.mark.parametrize("rewrite", REWRITES.values(), ids=REWRITES.keys())
def test_a_pipeline_keeps_the_kinds_of_the_fields_it_does_not_touch(mongo, rewrite):
    col = mongo.app.kinds
    col.insert_one({"_id": 1, "k": "k", "a": Int64(5), "arr": [Int64(6)], "sub": {"k": Int64(7)}})
    rewrite(col, {"_id": 1})
    for path in ("a", "arr.0", "sub.k"):
        assert col.count_documents({"_id": 1, path: {"$type": "long"}}) == 1, path


def test_a_pipeline_keeps_the_id_and_may_not_change_it(mongo):
    col = mongo.app.pipe
    col.insert_one({"_id": 1, "a": 1})
    col.update_one({"_id": 1}, [{"$replaceWith": {"only": "$a"}}])
    assert col.find_one() == {"_id": 1, "only": 1}
    with pytest.raises(WriteError, match="would modify the immutable field '_id'"):
        col.update_one({"_id": 1}, [{"$set": {"_id": 2}}])
    assert list(col.find()) == [{"_id": 1, "only": 1}]


def test_find_projections_keep_the_kinds_of_their_arguments(mongo):
    col = mongo.app.kinds
    col.insert_one({"_id": 1, "x": 2.5, "a": -7, "s": "héllo", "big": Int64(2**53 + 1)})
    projected = col.find_one({}, {"_id": 0,
                                  "ceil": {"$ceil": "$x"},
                                  "floor": {"$floor": "$x"},
                                  "mod": {"$mod": ["$a", 3]},
                                  "substr": {"$substr": ["$s", 1, 2]},
                                  "type": {"$type": {"$literal": Int64(5)}},
                                  "toInt": {"$convert": {"input": "$big", "to": "int", "onError": "overflow"}}})
    assert projected == {"ceil": 3.0, "floor": 2.0, "mod": -1, "substr": "é", "type": "long", "toInt": "overflow"}
    assert type(projected["ceil"]) is float
    with pytest.raises(OperationFailure, match="Conversion would overflow target type"):
        col.find_one({}, {"r": {"$toInt": "$big"}})


def test_a_backtracking_pattern_is_stopped_and_the_server_goes_on(mongo):
    col = mongo.app.regex
    col.insert_one({"_id": 1, "s": "a" * 40 + "!b"})
    hostile = "(?=a)(a|a)*b"
    projected = col.find_one({}, {"m": {"$regexMatch": {"input": "$s", "regex": hostile}}})
    assert projected == {"_id": 1, "m": False}
    with pytest.raises(OperationFailure, match="regular expression exceeded its match limit"):
        col.find_one({}, {"m": {"$regexFind": {"input": "$s", "regex": hostile}}})
    assert mongo.admin.command("ping")["ok"] == 1.0


def test_a_projection_that_keeps_growing_is_refused_and_the_server_goes_on(mongo):
    col = mongo.app.grow
    col.insert_one({"_id": 1, "arr": list(range(40))})
    doubling = {"$reduce": {"input": "$arr", "initialValue": [1],
                            "in": {"$concatArrays": ["$$value", "$$value"]}}}
    refused = ("$concatArrays would produce a value of more than 104857600 bytes, "
               "the most an expression may build")
    with pytest.raises(OperationFailure, match=re.escape(refused)):
        col.find_one({}, {"n": {"$size": doubling}})
    with pytest.raises(OperationFailure, match=re.escape(refused)):
        col.find_one_and_update({"_id": 1}, {"$set": {"seen": True}}, projection={"n": doubling})
    assert mongo.admin.command("ping")["ok"] == 1.0
    assert col.find_one({}, {"n": {"$size": "$arr"}}) == {"_id": 1, "n": 40}
