"""aggregate_pipeline: whole pipelines over Python documents through the engine's executor."""

import pytest

import nimbat._nimbat_core as core
from nimbat._nimbat_core import aggregate_pipeline
from typed import Raises, check


@pytest.fixture
def coll(client):
    return client.get_db("app").collection("source")


def test_empty_pipeline_returns_converted_copies():
    hex_id = "0123456789abcdef01234567"
    docs = [{"_id": hex_id, "a": [1, {"b": 2}]}, {"x": 1.5}]
    out = aggregate_pipeline(docs, [])
    assert out == [{"_id": core.ObjectId(hex_id), "a": [1, {"b": 2}]}, {"x": 1.5}]
    assert out[0]["a"] is not docs[0]["a"]


def test_stages_run_in_the_engine():
    docs = [{"k": "a", "v": 1}, {"k": "b", "v": 2}, {"k": "a", "v": 3}]
    pipeline = [{"$group": {"_id": "$k", "s": {"$sum": "$v"}}}, {"$sort": {"_id": -1}}]
    assert aggregate_pipeline(docs, pipeline) == [{"_id": "b", "s": 2}, {"_id": "a", "s": 4}]


def test_keywords_without_effect():
    docs = [{"v": i} for i in range(50)]
    pipeline = [{"$sort": {"v": -1}}, {"$limit": 3}]
    expected = aggregate_pipeline(docs, pipeline)
    assert [d["v"] for d in expected] == [49, 48, 47]
    assert aggregate_pipeline(docs, pipeline, memory_limit_bytes=1) == expected
    assert aggregate_pipeline(docs, pipeline, allow_disk_use=True, max_pipeline_docs=1) == expected
    assert aggregate_pipeline(docs, pipeline, collection_getter=lambda n: 1 / 0) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: aggregate_pipeline([], [], memory_limit_bytes=-1), Raises(OverflowError)),
        (lambda: aggregate_pipeline([], [], max_pipeline_docs=-1), Raises(OverflowError)),
        (lambda: aggregate_pipeline([], [], allow_disk_use=1),
         Raises(TypeError, "argument 'allow_disk_use': 'int' object is not an instance of 'bool'")),
        (lambda: aggregate_pipeline((), []), Raises(TypeError, "argument 'docs': 'tuple' object is not an instance of 'list'")),
        (lambda: aggregate_pipeline([], {}), Raises(TypeError, "argument 'pipeline': 'dict' object is not an instance of 'list'")),
        (lambda: aggregate_pipeline([5], []), Raises(TypeError, "Expected a dict-like object with .items(), got int")),
        (lambda: aggregate_pipeline([], [{}]), Raises(ValueError, "Pipeline stage 0 is an empty document")),
        (lambda: aggregate_pipeline([{"a": 1}], [{"$limit": 1}, {"match": {}}]), Raises(ValueError)),
        (lambda: aggregate_pipeline([{"a": 1}], [{"$nope": 1}]), Raises(RuntimeError, "Invalid stage: Unknown stage: $nope")),
        (lambda: aggregate_pipeline([{"a": 1}], [{"$lookup": {"from": "x", "localField": "a", "foreignField": "a", "as": "j"}}],
                                    db_handle={"not": "a collection"}),
         Raises(RuntimeError, "$lookup requires a CollectionResolver")),
    ],
)
def test_argument_and_pipeline_errors(call, error):
    check(call, error)


def test_items_mappings_are_accepted():
    class Pairs:
        def items(self):
            return [("a", 1), ("b", 2)]

    assert aggregate_pipeline([Pairs()], [{"$project": {"_id": 0, "b": 1}}]) == [{"b": 2}]


def test_out_through_the_handle_replaces_the_target(client, coll):
    target = client.get_db("app").collection("target")
    target.insert_one({"_id": 99, "old": True})
    docs = [{"_id": 1, "v": 1}, {"_id": 2, "v": 2}]
    out = aggregate_pipeline(docs, [{"$match": {"v": 2}}, {"$out": "target"}], db_handle=coll)
    assert out == [{"_id": 2, "v": 2}]
    assert target.find({}) == [{"_id": 2, "v": 2}]
    aggregate_pipeline(docs, [{"$out": {"coll": "target"}}], db_handle=coll)
    assert target.find({}) == docs


def test_failing_out_leaves_the_target(client, coll):
    target = client.get_db("app").collection("target")
    target.insert_one({"_id": 99})
    with pytest.raises(RuntimeError, match="Duplicate key"):
        aggregate_pipeline([{"_id": 1}, {"_id": 1}], [{"$out": "target"}], db_handle=coll)
    assert target.find({}) == [{"_id": 99}]
    check(lambda: aggregate_pipeline([], [{"$out": 5}], db_handle=coll),
          Raises(RuntimeError, "Invalid stage: $out requires string or document"))


def test_merge_through_the_handle(client, coll):
    target = client.get_db("app").collection("target")
    target.insert_many([{"_id": 1, "v": 0, "kept": True}])
    results = aggregate_pipeline([{"_id": 1, "v": 1}, {"_id": 2, "v": 2}], [{"$merge": {"into": "target"}}], db_handle=coll)
    assert results == [{"_id": 1, "v": 1}, {"_id": 2, "v": 2}]
    assert target.find({}) == [{"_id": 1, "v": 1, "kept": True}, {"_id": 2, "v": 2}]
    # A result without the "on" field fails the whole stage before anything is written.
    with pytest.raises(RuntimeError, match="lacks the \"on\" field 'k'"):
        aggregate_pipeline([{"k": 3, "v": 3}, {"v": 4}], [{"$merge": {"into": "target", "on": "k"}}], db_handle=coll)
    with pytest.raises(RuntimeError, match="whenMatched=fail"):
        aggregate_pipeline([{"_id": 3}, {"_id": 1}], [{"$merge": {"into": "target", "whenMatched": "fail"}}],
                           db_handle=coll)
    assert target.find({}) == [{"_id": 1, "v": 1, "kept": True}, {"_id": 2, "v": 2}]


@pytest.mark.parametrize(
    "pipeline, with_handle, error",
    [
        ([{"$out": "target"}], False, "$out needs a collection handle (db_handle) to write its results"),
        ([{"$merge": {"into": "target"}}], False, "$merge needs a collection handle (db_handle) to write its results"),
        ([{"$out": "target"}, {"$limit": 1}], True, "$out is only allowed as the last stage of a pipeline"),
        ([{"$out": "target"}, {"$limit": 1}], False, "$out is only allowed as the last stage of a pipeline"),
        ([{"$merge": {"into": "t"}}, {"$out": "target"}], True, "$merge is only allowed as the last stage of a pipeline"),
    ],
)
def test_write_stages_that_cannot_run_are_refused(client, coll, pipeline, with_handle, error):
    target = client.get_db("app").collection("target")
    target.insert_one({"_id": 99})
    handle = coll if with_handle else None
    check(lambda: aggregate_pipeline([{"_id": 1}], pipeline, db_handle=handle), Raises(ValueError, error))
    assert target.find({}) == [{"_id": 99}]


def test_the_handle_of_a_closed_client_is_refused(tmp_path):
    client = core.TarnLocalClient(str(tmp_path / "db"))
    coll = client.get_db("app").collection("c")
    client.close()
    with pytest.raises(RuntimeError, match="^client closed$"):
        aggregate_pipeline([{"_id": 1}], [{"$out": "t"}], db_handle=coll)
