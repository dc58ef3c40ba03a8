"""A wire cursor keeps its position between batches, not a storage snapshot: each getMore reads
the last commit from just after the last document it returned (by `_id` for a collection scan, by
index key and `_id` for an index scan), as a server's default read concern does. Documents written
between batches ahead of that position are returned, removed ones are not, none twice. Results a
find computed in full (a sort in memory) are kept as they were. An idle cursor holds no pages that
later commits free, so the file does not grow with every commit made while it waits."""

import pytest
from pymongo import MongoClient

from wire_harness import running_server

MIB = 1 << 20


@pytest.fixture
def server(tmp_path):
    with running_server(tmp_path, oplog_size_mb=1) as running:
        yield running


@pytest.fixture
def mongo(server):
    with MongoClient("127.0.0.1", server.port) as client:
        yield client


def write_and_delete(col, mib):
    """Writes about `mib` MiB of documents and deletes them again."""
    pad = "x" * (64 << 10)
    for start in range(0, mib * 16, 64):
        col.insert_many([{"_id": i, "pad": pad} for i in range(start, start + 64)])
    col.delete_many({})


def growth_in_late_rounds(data_file, col):
    """How much the file grows over the last two of four rounds of `write_and_delete`.

    A snapshot held all along keeps every round's freed pages, its documents' and their oplog
    entries', from the rounds after it: the file grows by more than twice a round's size each
    round, to the last. Without one it grows only while the oplog trimmer and the readers of a
    busy machine lag behind, and by a step of the file's growth now and then; the late rounds
    mostly find the pages the early ones left."""
    sizes = []
    for _ in range(4):
        write_and_delete(col, 32)
        sizes.append(data_file.stat().st_size)
    return sizes[-1] - sizes[-3]


def test_an_idle_cursor_does_not_keep_the_pages_later_commits_free(tmp_path, mongo):
    data_file = tmp_path / "data.tarn"
    kept = mongo.app.kept
    kept.insert_many([{"_id": i, "a": i % 3} for i in range(50)])
    scratch = mongo.app.scratch
    write_and_delete(scratch, 32)
    for index in (None, "a"):
        if index:
            kept.create_index(index)
        cursors = [kept.find({}, batch_size=2), kept.find({"a": {"$gte": 0}}, batch_size=2)]
        for cursor in cursors:
            next(cursor)  # the first batch is read; the cursor waits on the server
        grown = growth_in_late_rounds(data_file, scratch)
        assert grown < 64 * MIB, f"the file grew by {grown / MIB:.0f} MiB beside idle cursors"
        for cursor in cursors:
            assert len(list(cursor)) == 49


def ids(docs):
    return [d["_id"] for d in docs]


# (name, index keys or None, filter, initial documents, ids the first batch returns, writes made
# between the batches, ids the later batches return)
CASES = [
    ("collection scan", None, {},
     [{"_id": i, "a": i // 2} for i in range(9)],
     [0, 1, 2, 3],
     [("delete", {"_id": 6}), ("delete", {"_id": 2}), ("insert", {"_id": 9, "a": 9}),
      ("insert", {"_id": 2, "a": 1})],
     [4, 5, 7, 8, 9]),
    ("ascending index, repeated keys", [("a", 1)], {"a": {"$gte": 1}},
     [{"_id": i, "a": i // 2} for i in range(9)],
     [2, 3, 4],
     [("delete", {"_id": 6}), ("delete", {"_id": 3}), ("insert", {"_id": 9, "a": 2}),
      ("insert", {"_id": 20, "a": 1}), ("update", ({"_id": 8}, {"$set": {"a": 0}}))],
     [5, 9, 7]),
    ("descending index, repeated keys", [("a", -1)], {"a": {"$gte": 1}},
     [{"_id": i, "a": i // 2} for i in range(9)],
     [8, 6, 7],
     [("delete", {"_id": 4}), ("delete", {"_id": 6}), ("insert", {"_id": 9, "a": 2}),
      ("insert", {"_id": 20, "a": 4})],
     [5, 9, 2, 3]),
]


@pytest.mark.parametrize("name,keys,query,initial,first,writes,rest", CASES,
                         ids=[case[0] for case in CASES])
def test_later_batches_read_the_last_commit_from_where_the_last_batch_ended(
        mongo, name, keys, query, initial, first, writes, rest):
    col = mongo.app.docs
    col.insert_many(initial)
    if keys:
        col.create_index(keys)
    cursor = col.find(query, batch_size=len(first))
    got = [next(cursor) for _ in first]
    assert ids(got) == first
    for op, arg in writes:
        if op == "insert":
            col.insert_one(arg)
        elif op == "delete":
            col.delete_one(arg)
        else:
            col.update_one(*arg)
    assert ids(cursor) == rest


def test_a_sorted_find_keeps_the_result_it_sorted(mongo):
    col = mongo.app.docs
    col.insert_many([{"_id": i, "a": -i} for i in range(9)])
    cursor = col.find({}, batch_size=3).sort("a", 1)
    assert ids(next(cursor) for _ in range(3)) == [8, 7, 6]
    col.delete_one({"_id": 2})
    col.insert_one({"_id": 20, "a": -20})
    assert ids(cursor) == [5, 4, 3, 2, 1, 0]


def test_a_cursor_with_an_empty_first_batch_reads_the_commit_of_its_first_get_more(mongo):
    col = mongo.app.docs
    col.insert_many([{"_id": i, "a": i} for i in range(5)])
    col.create_index("a")
    # An index scan has its plan, and so its place in the index, before its first document.
    reply = mongo.app.command({"find": "docs", "filter": {"a": {"$gte": 0}}, "batchSize": 0})
    cursor_id = reply["cursor"]["id"]
    col.delete_one({"_id": 1})
    col.insert_one({"_id": 7, "a": 7})
    more = mongo.app.command({"getMore": cursor_id, "collection": "docs", "batchSize": 100})
    assert ids(more["cursor"]["nextBatch"]) == [0, 2, 3, 4, 7]


def test_skip_and_limit_count_the_documents_the_cursor_returned(mongo):
    col = mongo.app.docs
    col.insert_many([{"_id": i} for i in range(10)])
    cursor = col.find({}, batch_size=2, skip=1, limit=5)
    assert ids(next(cursor) for _ in range(2)) == [1, 2]
    col.delete_one({"_id": 3})
    assert ids(cursor) == [4, 5, 6]


def test_a_streaming_pipeline_goes_on_from_its_position_and_a_group_keeps_its_result(mongo):
    col = mongo.app.docs
    col.insert_many([{"_id": i, "a": i // 2} for i in range(9)])
    col.create_index("a")
    streaming = col.aggregate([{"$match": {"a": {"$gte": 1}}}, {"$project": {"a": 1}},
                               {"$limit": 6}], batchSize=3)
    grouped = col.aggregate([{"$group": {"_id": "$a", "n": {"$sum": 1}}},
                             {"$sort": {"_id": 1}}], batchSize=2)
    assert ids(next(streaming) for _ in range(3)) == [2, 3, 4]
    assert [(d["_id"], d["n"]) for d in (next(grouped) for _ in range(2))] == [(0, 2), (1, 2)]
    col.delete_many({"_id": {"$in": [3, 5]}})
    col.insert_one({"_id": 9, "a": 2})
    assert ids(streaming) == [9, 6, 7]
    assert [(d["_id"], d["n"]) for d in grouped] == [(2, 2), (3, 2), (4, 1)]


def test_an_idle_aggregate_cursor_does_not_keep_the_pages_later_commits_free(tmp_path, mongo):
    data_file = tmp_path / "data.tarn"
    kept = mongo.app.kept
    kept.insert_many([{"_id": i, "a": i % 3} for i in range(50)])
    scratch = mongo.app.scratch
    write_and_delete(scratch, 32)
    cursor = kept.aggregate([{"$match": {"a": {"$gte": 0}}}], batchSize=2)
    next(cursor)
    grown = growth_in_late_rounds(data_file, scratch)
    assert grown < 64 * MIB, f"the file grew by {grown / MIB:.0f} MiB beside an idle cursor"
    assert len(list(cursor)) == 49
