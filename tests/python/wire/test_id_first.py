"""`_id` is the first field of every document written, whichever way it was written and wherever
the caller put it (or left it out): inserts, replacements, upserts, $merge and $out, in process and
over the wire. Drivers and tools show and compare documents field by field."""

import bson
import pytest
from bson import SON


def _raw_documents(col):
    out = []
    for batch in col.find_raw_batches({}, sort=[("_id", 1)]):
        out.extend(bson.decode_all(batch))
    return out


def first_keys(col):
    return [next(iter(d)) for d in _raw_documents(col)]


WIRE_WRITES = {
    "replace": lambda db: db.command("update", "c", updates=[
        {"q": {"_id": 1}, "u": SON([("v", 9), ("_id", 1)])}]),
    "replacement upsert": lambda db: db.command("update", "c", updates=[
        {"q": {"_id": 2}, "u": SON([("v", 9), ("_id", 2)]), "upsert": True}]),
    "operator upsert": lambda db: db.command("update", "c", updates=[
        {"q": {"v": 3}, "u": {"$set": {"w": 1}}, "upsert": True}]),
    "findAndModify replace": lambda db: db.command("findAndModify", "c", query={"_id": 1},
                                                   update=SON([("v", 7), ("_id", 1)])),
    "findAndModify upsert": lambda db: db.command("findAndModify", "c", query={"_id": 5},
                                                  update=SON([("v", 7), ("_id", 5)]), upsert=True),
    "$merge": lambda db: list(db.src.aggregate([{"$replaceWith": {"v": "$v", "_id": "$_id"}},
                                                {"$merge": {"into": "c"}}])),
    "$out": lambda db: list(db.src.aggregate([{"$replaceWith": {"v": "$v", "_id": "$_id"}},
                                              {"$out": "c"}])),
}


@pytest.mark.parametrize("write", WIRE_WRITES.values(), ids=WIRE_WRITES.keys())
def test_every_write_over_the_wire_stores_id_first(mongo, write):
    db = mongo.app
    db.c.insert_one({"_id": 1, "v": 0})
    db.src.insert_many([{"_id": 10, "v": 1}, {"_id": 11, "v": 2}])
    write(db)
    assert first_keys(db.c) and set(first_keys(db.c)) == {"_id"}, _raw_documents(db.c)


IN_PROCESS_WRITES = {
    "insert_one": lambda c: c.insert_one({"v": 1, "_id": 3}),
    "insert_one with a new _id": lambda c: c.insert_one({"v": 1}),
    "insert_many": lambda c: c.insert_many([{"v": 1}, {"v": 2, "_id": 4}]),
    "find_one_and_replace": lambda c: c.find_one_and_replace({"_id": 1}, {"v": 8, "_id": 1}),
    "find_one_and_replace upsert": lambda c: c.find_one_and_replace({"_id": 2}, {"v": 8},
                                                                    upsert=True),
    "update upsert": lambda c: c.update_one({"v": 5}, {"$set": {"w": 1}}, upsert=True),
}


@pytest.mark.parametrize("write", IN_PROCESS_WRITES.values(), ids=IN_PROCESS_WRITES.keys())
def test_every_write_in_process_stores_id_first(client, write):
    col = client.get_db("app").collection("c")
    col.insert_one({"_id": 1, "v": 0})
    write(col)
    docs = col.find({})
    assert docs and all(next(iter(d)) == "_id" for d in docs), docs
