"""Replies of the read and index commands to arguments drivers really send and to ones they should
not: sort directions of any numeric type, dotted index names, count's skip and limit, distinct
over documents and missing fields, cursor sizes (negative limit, batchSize 0, negative sizes),
aggregation counts, $where, and wrongly typed arguments, each refused with a clear code instead of
being read as something else or failing as an internal error."""

import math

import bson
import pytest

from wire_harness import RawConnection

BAD_VALUE, TYPE_MISMATCH = 2, 14


@pytest.fixture
def db(mongo):
    return mongo.app


@pytest.fixture
def raw(server):
    with RawConnection(server.port) as conn:
        yield conn


def run(raw, db, doc):
    return raw.command({**doc, "$db": db.name}).doc


def refused(reply, code):
    return reply["ok"] == 0 and reply["code"] == code and reply["errmsg"]


def seed(db, name="c", n=5):
    db[name].insert_many([{"_id": i, "z": i} for i in range(n)])


# --- sort directions -----------------------------------------------------------------------------

DESCENDING = [-1, -1.0, bson.Int64(-1), -2.5]


@pytest.mark.parametrize("direction", DESCENDING)
def test_any_negative_number_sorts_descending(db, raw, direction):
    seed(db)
    find = run(raw, db, {"find": "c", "sort": {"z": direction}})
    assert [d["_id"] for d in find["cursor"]["firstBatch"]] == [4, 3, 2, 1, 0]
    agg = run(raw, db, {"aggregate": "c", "pipeline": [{"$sort": {"z": direction}}], "cursor": {}})
    assert [d["_id"] for d in agg["cursor"]["firstBatch"]] == [4, 3, 2, 1, 0]
    # Inside $facet, the Python-side stages read the direction the same way.
    facet = run(raw, db, {"aggregate": "c", "cursor": {},
                          "pipeline": [{"$facet": {"f": [{"$sort": {"z": direction}}, {"$limit": 1}]}}]})
    assert facet["cursor"]["firstBatch"][0]["f"] == [{"_id": 4, "z": 4}]
    fam = run(raw, db, {"findAndModify": "c", "query": {}, "sort": {"z": direction},
                        "update": {"$set": {"picked": True}}})
    assert fam["value"]["_id"] == 4


@pytest.mark.parametrize("direction", ["desc", 0, 0.0, float("nan"), True, [1], {"x": 1}])
def test_a_direction_that_is_not_a_non_zero_number_is_refused(db, raw, direction):
    seed(db)
    assert refused(run(raw, db, {"find": "c", "sort": {"z": direction}}), BAD_VALUE)
    assert refused(run(raw, db, {"aggregate": "c", "pipeline": [{"$sort": {"z": direction}}],
                                 "cursor": {}}), BAD_VALUE)
    nested = [{"$lookup": {"from": "c", "as": "j", "pipeline": [{"$sort": {"z": direction}}]}}]
    assert refused(run(raw, db, {"aggregate": "c", "pipeline": nested, "cursor": {}}), BAD_VALUE)
    reply = run(raw, db, {"findAndModify": "c", "query": {"z": 99}, "sort": {"z": direction},
                          "update": {"$set": {"a": 1}}})
    assert refused(reply, BAD_VALUE)


# --- index names and key directions --------------------------------------------------------------

def test_an_index_on_a_nested_field_keeps_its_dotted_name(db):
    coll = db.c
    coll.insert_many([{"_id": i, "y": {"k": i % 2}} for i in range(4)])
    assert coll.create_index("y.k") == "y.k_1"
    assert coll.create_index([("y.k", 1), ("_id", -1)], name="by.k.then.id") == "by.k.then.id"
    assert {"y.k_1", "by.k.then.id"} <= set(coll.index_information())
    assert sorted(d["_id"] for d in coll.find({"y.k": 1})) == [1, 3]
    coll.drop_index("y.k_1")
    assert "y.k_1" not in coll.index_information()


@pytest.mark.parametrize("name", ["", "a\x00b", "*", "_id_", "a/b"])
def test_invalid_index_names_are_still_refused(db, raw, name):
    reply = run(raw, db, {"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": name}]})
    assert reply["ok"] == 0 and "index name" in reply["errmsg"]
    assert list(db.c.index_information()) in ([], ["_id_"])


@pytest.mark.parametrize("value", [0, float("nan"), True, {"x": 1}, [1]])
def test_an_index_key_that_is_neither_a_direction_nor_a_kind_is_refused(db, raw, value):
    reply = run(raw, db, {"createIndexes": "c", "indexes": [{"key": {"a": value}, "name": "a_x"}]})
    assert refused(reply, BAD_VALUE)


# --- count ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("options, n", [
    ({}, 10),
    ({"limit": 3}, 3),
    ({"skip": 8}, 2),
    ({"skip": 20}, 0),
    ({"skip": 1, "limit": 2}, 2),
    ({"skip": 7, "limit": 5}, 3),
    ({"limit": -4}, 4),
    ({"query": {"z": {"$gte": 5}}, "skip": 1, "limit": 10}, 4),
])
def test_count_honours_skip_and_limit(db, raw, options, n):
    seed(db, n=10)
    assert run(raw, db, {"count": "c", **options})["n"] == n


# --- distinct ------------------------------------------------------------------------------------

def test_distinct_keeps_first_occurrences_and_leaves_out_missing_fields(db, raw):
    values = [{"k": 1}, {"k": 1}, [1, 2], [1, 2], None, True, 1, 1.0, "1", float("nan"),
              float("nan"), {"k": {"j": [1]}}, {"k": {"j": [1]}}]
    db.c.insert_many([{"a": v} for v in values] + [{}, {"b": 1}])
    got = run(raw, db, {"distinct": "c", "key": "a"})["values"]
    assert len(got) == 8 and math.isnan(got[6])
    assert got[:6] + got[7:] == [{"k": 1}, [1, 2], None, True, 1, "1", {"k": {"j": [1]}}]
    assert [type(v) for v in got[3:5]] == [bool, int]  # True and 1 are two values


def test_distinct_over_many_sub_documents(db, raw):
    # A flag inside a sub-document is a bool apart from the number it equals, at any depth.
    db.c.insert_many([{"_id": i, "v": {"k": i % 3000, "f": [bool(i % 2)] if i < 6000 else [i % 2]}}
                      for i in range(9000)])
    got = run(raw, db, {"distinct": "c", "key": "v"})["values"]
    first_seen = {}
    for doc in db.c.find():
        first_seen.setdefault((doc["v"]["k"], type(doc["v"]["f"][0])), doc["v"])
    assert len(got) == 6000
    assert [(v["k"], type(v["f"][0]), v["f"]) for v in got] == \
        [(v["k"], type(v["f"][0]), v["f"]) for v in first_seen.values()]


# --- cursor sizes --------------------------------------------------------------------------------

def test_a_negative_limit_is_one_batch_of_at_most_that_many(db, raw):
    seed(db, n=10)
    for options in ({}, {"sort": {"z": -1}}):
        reply = run(raw, db, {"find": "c", "limit": -3, "batchSize": 2, **options})
        assert len(reply["cursor"]["firstBatch"]) == 3 and reply["cursor"]["id"] == 0


@pytest.mark.parametrize("options", [{}, {"sort": {"z": 1}}, {"filter": {"z": {"$gt": 1000}}}])
def test_batch_size_zero_gives_an_empty_first_batch_and_an_open_cursor(db, raw, options):
    seed(db, n=150)
    first = run(raw, db, {"find": "c", "batchSize": 0, **options})
    assert first["cursor"]["firstBatch"] == [] and first["cursor"]["id"] != 0
    cursor_id, seen = first["cursor"]["id"], []
    while cursor_id:
        more = run(raw, db, {"getMore": cursor_id, "collection": "c"})
        seen += [d["z"] for d in more["cursor"]["nextBatch"]]
        cursor_id = more["cursor"]["id"]
    expected = [] if "filter" in options else list(range(150))
    assert sorted(seen) == expected
    if not options:
        # A getMore without a batchSize takes what fits a reply, not one document at a time.
        again = run(raw, db, {"find": "c", "batchSize": 0})
        more = run(raw, db, {"getMore": again["cursor"]["id"], "collection": "c"})
        assert len(more["cursor"]["nextBatch"]) == 150 and more["cursor"]["id"] == 0
        assert len(list(db.c.find(batch_size=0))) == 150  # as a driver reads it


MIB = 1024 * 1024


@pytest.mark.parametrize("find, get_more, batches", [
    # The first batch keeps the find's size (101 by default); later ones fill the reply.
    ({}, {}, [101, 149]),
    ({"batchSize": 0}, {}, [0, 250]),
    ({"batchSize": 7}, {}, [7, 243]),
    # A getMore that names its size gets it.
    ({}, {"batchSize": 60}, [101, 60, 60, 29]),
])
def test_get_more_without_a_batch_size_fills_the_reply(db, raw, find, get_more, batches):
    seed(db, n=250)
    first = run(raw, db, {"find": "c", **find})
    sizes, cursor_id = [len(first["cursor"]["firstBatch"])], first["cursor"]["id"]
    while cursor_id:
        more = run(raw, db, {"getMore": cursor_id, "collection": "c", **get_more})
        sizes.append(len(more["cursor"]["nextBatch"]))
        cursor_id = more["cursor"]["id"]
    assert sizes == batches


def test_get_more_without_a_batch_size_stops_at_the_reply_size(db, raw):
    # 40 documents of 1 MiB: a getMore returns the 15 that fit 16 MiB with the reply around them.
    db.c.insert_many([{"_id": i, "pad": "x" * MIB} for i in range(40)])
    first = run(raw, db, {"find": "c", "batchSize": 0})
    sizes, cursor_id = [], first["cursor"]["id"]
    while cursor_id:
        more = raw.command({"getMore": cursor_id, "collection": "c", "$db": db.name})
        assert len(more.raw) <= 16 * MIB + 16 * 1024 * 2
        sizes.append(len(more.doc["cursor"]["nextBatch"]))
        cursor_id = more.doc["cursor"]["id"]
    assert sizes == [15, 15, 10]


@pytest.mark.parametrize("command", [
    {"find": "c", "batchSize": -1},
    {"find": "c", "skip": -1},
    {"find": "c", "skip": 1.5},
    {"find": "c", "limit": float("inf")},
    {"find": "c", "hint": 5},
    {"find": "c", "maxTimeMS": -1},
    {"count": "c", "skip": -2},
    {"aggregate": "c", "pipeline": [{"$limit": -1}], "cursor": {}},
    {"aggregate": "c", "pipeline": [{"$limit": 0}], "cursor": {}},
    {"aggregate": "c", "pipeline": [{"$skip": -1}], "cursor": {}},
    {"aggregate": "c", "pipeline": [{"$facet": {"f": [{"$limit": -1}]}}], "cursor": {}},
    {"find": "c", "sort": [["z"]]},
    {"aggregate": "c", "pipeline": [], "cursor": {"batchSize": -1}},
    {"find": "c", "filter": {"$where": "this.z > 1"}},
    {"find": "c", "filter": {"$or": [{"z": 1}, {"$where": "true"}]}},
    {"count": "c", "query": {"$where": "true"}},
    {"distinct": "c", "key": "z", "query": {"$where": "true"}},
    {"aggregate": "c", "pipeline": [{"$match": {"$where": "true"}}], "cursor": {}},
])
def test_values_no_reading_makes_sense_of_are_bad_values(db, raw, command):
    seed(db)
    assert refused(run(raw, db, command), BAD_VALUE)
    assert run(raw, db, {"count": "c"})["n"] == 5  # the server goes on


@pytest.mark.parametrize("command", [
    {"update": "c", "updates": [{"q": {"$where": "true"}, "u": {"$set": {"z": 0}}, "multi": True}]},
    {"delete": "c", "deletes": [{"q": {"$where": "true"}, "limit": 0}]},
    {"findAndModify": "c", "query": {"$where": "true"}, "remove": True},
    {"bulkWrite": 1, "nsInfo": [{"ns": "app.c"}], "ops": [{"delete": 0, "filter": {"$where": "true"}}]},
])
def test_writes_refuse_javascript_filters(db, raw, command):
    # Taken as a field path, the filter would match nothing and the write would report success.
    seed(db)
    reply = run(raw, db, command)
    errors = reply.get("writeErrors") or ([reply] if reply["ok"] == 0 else [])
    assert errors and "$where" in errors[0]["errmsg"]
    assert sorted(d["z"] for d in db.c.find()) == [0, 1, 2, 3, 4]


def test_get_more_batch_sizes(db, raw):
    seed(db, n=10)
    cursor_id = run(raw, db, {"find": "c", "batchSize": 2})["cursor"]["id"]
    assert refused(run(raw, db, {"getMore": cursor_id, "collection": "c", "batchSize": -1}), BAD_VALUE)
    assert len(run(raw, db, {"getMore": cursor_id, "collection": "c", "batchSize": 5})["cursor"]["nextBatch"]) == 5
    more = run(raw, db, {"getMore": cursor_id, "collection": "c", "batchSize": 0})
    # 0 is no size, as an absent one: the rest, as much as fits a reply, never an empty batch.
    assert len(more["cursor"]["nextBatch"]) == 3 and more["cursor"]["id"] == 0


# --- wrongly typed arguments ---------------------------------------------------------------------

@pytest.mark.parametrize("command", [
    {"find": "c", "filter": 1},
    {"find": "c", "filter": "z"},
    {"find": "c", "projection": [1]},
    {"find": "c", "sort": "z"},
    {"find": "c", "limit": "2"},
    {"find": "c", "skip": [1]},
    {"find": "c", "batchSize": "x"},
    {"find": "c", "batchSize": True},
    {"find": "c", "singleBatch": "yes"},
    {"find": "c", "collation": 5},
    {"getMore": "x", "collection": "c"},
    {"getMore": bson.Int64(5), "collection": 7},
    {"count": "c", "query": 1},
    {"count": "c", "limit": "2"},
    {"distinct": "c", "key": 5},
    {"distinct": "c", "key": "z", "query": []},
    {"aggregate": "c", "pipeline": {"$match": {}}, "cursor": {}},
    {"aggregate": "c", "pipeline": [], "cursor": 5},
    {"aggregate": "c", "pipeline": [{"$limit": "1"}], "cursor": {}},
    {"aggregate": "c", "pipeline": [{"$limit": None}], "cursor": {}},
    {"aggregate": "c", "pipeline": [5], "cursor": {}},
    {"createIndexes": "c", "indexes": {"key": {"a": 1}, "name": "a_1"}},
    {"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": 5}]},
])
def test_wrongly_typed_arguments_are_type_mismatches(db, raw, command):
    seed(db)
    reply = run(raw, db, command)
    assert refused(reply, TYPE_MISMATCH), reply


def test_whole_doubles_and_null_options_are_read_as_drivers_mean_them(db, raw):
    seed(db, n=10)
    reply = run(raw, db, {"find": "c", "sort": {"z": 1}, "skip": 2.0, "limit": 3.0, "batchSize": None,
                          "hint": None, "projection": None})
    assert [d["z"] for d in reply["cursor"]["firstBatch"]] == [2, 3, 4]
    agg = run(raw, db, {"aggregate": "c", "pipeline": [{"$skip": 1.0}, {"$limit": 2.0}], "cursor": {}})
    assert len(agg["cursor"]["firstBatch"]) == 2
