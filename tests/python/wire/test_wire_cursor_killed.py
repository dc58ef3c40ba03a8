"""A parked wire cursor goes on only in the collection and the index it began in. When they were
dropped, renamed or made again between two batches, its next getMore fails with QueryPlanKilled
(175) and the cursor is gone: it never hands out another collection's documents, never stops short
without a word. And `$natural` orders a find or an aggregate by the collection's natural order, or
its reverse."""

import pytest
from pymongo.errors import OperationFailure

QUERY_PLAN_KILLED = 175
CURSOR_NOT_FOUND = 43


def first_batch_then_get_more(db, command, change):
    """Runs `command` (a find or aggregate with batch size 2), applies `change`, and reads the rest
    of the cursor; returns the failure code of its first getMore (None when the cursor ran to its
    end) and the ids it handed out."""
    cursor = db.command(command)["cursor"]
    ids = [d["_id"] for d in cursor["firstBatch"]]
    assert cursor["id"] != 0
    change(db)
    coll = cursor["ns"].split(".", 1)[1]
    cursor_id = cursor["id"]
    try:
        while cursor_id != 0:
            more = db.command({"getMore": cursor_id, "collection": coll})["cursor"]
            ids += [d["_id"] for d in more["nextBatch"]]
            cursor_id = more["id"]
    except OperationFailure as failure:
        # The cursor is gone with it.
        with pytest.raises(OperationFailure) as again:
            db.command({"getMore": cursor_id, "collection": coll})
        assert again.value.code == CURSOR_NOT_FOUND
        return failure.code, ids
    return None, ids


def fill(db):
    db.c.insert_many([{"_id": i, "a": i} for i in range(8)])
    db.c.create_index("a", name="a_1")


def recreate(db):
    db.c.drop()
    db.c.insert_many([{"_id": 100 + i, "a": i} for i in range(8)])
    db.c.create_index("a", name="a_1")


def rename_onto(db):
    db.other.insert_many([{"_id": 100 + i, "a": i} for i in range(8)])
    db.other.create_index("a", name="a_1")
    db.other.rename("c", dropTarget=True)


def drop_index(db):
    db.c.drop_index("a_1")


def partial_index(db):
    db.c.drop_index("a_1")
    db.c.create_index("a", name="a_1", partialFilterExpression={"a": {"$gt": 5}})


SCANS = {
    "collection scan": {"find": "c", "filter": {}, "batchSize": 2},
    "index scan": {"find": "c", "filter": {"a": {"$gte": 0}}, "batchSize": 2},
    "aggregate $match": {"aggregate": "c", "pipeline": [{"$match": {"a": {"$gte": 0}}}],
                         "cursor": {"batchSize": 2}},
}
CHANGES = {
    "dropped and made again": recreate,
    "another renamed onto it": rename_onto,
    "dropped": lambda db: db.c.drop(),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("scan", SCANS.values(), ids=SCANS.keys())
def test_a_cursor_whose_collection_changed_between_batches_is_killed(mongo, scan, change):
    db = mongo.app
    fill(db)
    code, ids = first_batch_then_get_more(db, scan, change)
    assert code == QUERY_PLAN_KILLED, ids


@pytest.mark.parametrize("change", [drop_index, partial_index], ids=["dropped", "made again"])
def test_a_cursor_whose_index_changed_between_batches_is_killed(mongo, change):
    db = mongo.app
    fill(db)
    code, ids = first_batch_then_get_more(db, SCANS["index scan"], change)
    assert code == QUERY_PLAN_KILLED, ids


def test_a_cursor_goes_on_across_writes_and_other_collections_changes(mongo):
    db = mongo.app
    fill(db)
    db.unrelated.insert_one({"_id": 1})

    def unrelated(db):
        db.c.insert_one({"_id": 50, "a": 50})
        db.unrelated.drop()
        db.c.create_index("b")

    code, ids = first_batch_then_get_more(db, SCANS["index scan"], unrelated)
    assert code is None and ids == list(range(8)) + [50]


NATURAL = {
    "find sort": lambda c: list(c.find({"a": {"$gte": 0}}, batch_size=3).sort("$natural", -1)),
    "find hint": lambda c: list(c.find({"a": {"$gte": 0}}, batch_size=3).hint([("$natural", -1)])),
    "aggregate $sort": lambda c: list(c.aggregate([{"$match": {"a": {"$gte": 0}}},
                                                   {"$sort": {"$natural": -1}}], batchSize=3)),
    "aggregate hint": lambda c: list(c.aggregate([{"$match": {"a": {"$gte": 0}}}],
                                                 hint={"$natural": -1}, batchSize=3)),
}


@pytest.mark.parametrize("read", NATURAL.values(), ids=NATURAL.keys())
def test_natural_minus_one_reads_the_collection_in_reverse(mongo, read):
    col = mongo.app.c
    # The index on `a` orders the documents otherwise than their `_id`s.
    col.insert_many([{"_id": i, "a": 10 - i} for i in range(10)])
    col.create_index("a")
    assert [d["_id"] for d in read(col)] == list(range(9, -1, -1))
    forward = list(col.find({"a": {"$gte": 0}}).sort("$natural", 1))
    assert [d["_id"] for d in forward] == list(range(10))


def test_natural_beside_other_sort_keys_is_refused(mongo):
    with pytest.raises(OperationFailure) as refused:
        list(mongo.app.c.find({}).sort([("$natural", -1), ("a", 1)]))
    assert refused.value.code == 2
