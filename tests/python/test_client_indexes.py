"""Index management and TTL reaping through TarnLocalCollection."""

import datetime

import pytest

import nimbat._nimbat_core as core


@pytest.fixture
def coll(client):
    return client.get_db("d").collection("c")


def index_named(coll, name):
    return next((i for i in coll.list_indexes() if i["name"] == name), None)


@pytest.mark.parametrize(
    "keys, name, stored",
    [
        ("a", "a_1", {"a": 1}),
        ([("a", 1), ("b", -1)], "a_1_b_-1", {"a": 1, "b": -1}),
        ({"b": -1, "a": 1}, "b_-1_a_1", {"b": -1, "a": 1}),
        ({"loc": "2dsphere"}, "loc_2dsphere", {"loc": "2dsphere"}),
        # A numeric direction of any type is stored by its sign.
        ([("a", -1.0)], "a_-1", {"a": -1}),
        ([("a", -5), ("b", 2.5)], "a_-1_b_1", {"a": -1, "b": 1}),
        ("y.k", "y.k_1", {"y.k": 1}),
    ],
)
def test_create_index_forms_and_default_names(coll, keys, name, stored):
    assert coll.create_index(keys) == name
    index = index_named(coll, name)
    assert index["keys"] == stored and list(index["keys"]) == list(stored)
    assert coll.create_index(keys) == name  # the same index again: nothing changes
    assert len(coll.list_indexes()) == 1


def test_create_index_options(coll):
    assert coll.create_index("a", {"name": "  x  "}) == "x"
    assert coll.create_index("b", name="   ") == "b_1"
    assert coll.create_index("t", expireAfterSeconds=3600) == "t_1"
    assert index_named(coll, "t_1")["options"]["expire_after_seconds"] == 3600
    assert coll.list_indexes()[0]["options"] == {"unique": False, "sparse": False, "background": False}


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: c.create_index(5), RuntimeError,
         "create_index keys must be a dict, list of (field, direction) tuples, or a string"),
        (lambda c: c.create_index([["a", 1]]), RuntimeError,
         "index key list items must be (field, direction) tuples"),
        (lambda c: c.create_index([("a", 1, 2)]), RuntimeError, "index key tuples must have exactly 2 elements"),
        (lambda c: c.create_index({}), RuntimeError,
         "create_index: Invalid index specification: Index keys cannot be empty"),
        (lambda c: c.create_index("a", name="a/b"), RuntimeError,
         "create_index: Invalid index specification: index name must not contain '/' or '\\\\': a/b"),
        (lambda c: c.create_index("a", name="*"), RuntimeError,
         "create_index: Invalid index specification: index name '*' is reserved"),
        (lambda c: c.create_index("a", name="_id_"), RuntimeError,
         "create_index: Invalid index specification: index name '_id_' is reserved"),
        (lambda c: c.create_index({"loc": "2dsphere"}, unique=True), RuntimeError,
         "create_index: Invalid index specification: unique 2dsphere indexes are not supported"),
        (lambda c: c.create_index("a", unique=1), RuntimeError, "Invalid index options: "),
    ],
)
def test_create_index_refusals(coll, call, error, text):
    with pytest.raises(error) as err:
        call(coll)
    assert str(err.value).startswith(text)
    assert coll.list_indexes() == []


def test_same_name_other_keys_and_unique_build(coll):
    coll.create_index({"b": 1}, name="a_1")
    with pytest.raises(RuntimeError, match="^create_index: Index already exists with different keys: a_1$"):
        coll.create_index({"a": 1}, name="a_1")
    coll.insert_many([{"u": 1}, {"u": 1}])
    with pytest.raises(core.DuplicateKeyError, match="^E11000 duplicate key error: Duplicate key for index on fields: u$"):
        coll.create_index("u", unique=True)
    assert index_named(coll, "u_1") is None


def test_unique_index_blocks_inserts(coll):
    coll.create_index([("a", 1), ("b", 1)], unique=True)
    coll.insert_one({"a": 1, "b": 2})
    with pytest.raises(core.DuplicateKeyError) as err:
        coll.insert_one({"a": 1, "b": 2})
    assert str(err.value) == "E11000 duplicate key error: Duplicate key for index 'a_1_b_1' on fields: a, b"


def test_drop_list_and_rebuild(coll):
    coll.insert_many([{"a": i, "b": i} for i in range(5)])
    coll.create_index("a")
    coll.create_index("b")
    assert coll.rebuild_all_indexes() == 2
    assert coll.find({"a": 3})[0]["b"] == 3
    coll.drop_index("a_1")
    assert [i["name"] for i in coll.list_indexes()] == ["b_1"]
    coll.drop_index("*")
    assert coll.list_indexes() == []
    assert coll.explain({"a": 3})["execution_plan"] == "COLLSCAN"


def utc(**delta):
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(**delta)


def test_reap_expired_deletes_only_expired_dates(coll):
    coll.create_index("at", expireAfterSeconds=60)
    coll.create_index([("at", 1), ("k", 1)], expireAfterSeconds=0)  # compound: ignored
    coll.insert_many([
        {"_id": "old", "at": utc(hours=-1)},
        {"_id": "fresh", "at": utc(seconds=-5)},
        {"_id": "future", "at": utc(days=1)},
        {"_id": "old-in-array", "at": [utc(days=1), utc(hours=-2)]},
        {"_id": "number", "at": 5},
        {"_id": "text", "at": "2001-01-01"},
        {"_id": "negative", "at": -10**12},
        {"_id": "missing"},
    ])
    assert coll.reap_expired() == 2
    left = {d["_id"] for d in coll.find({})}
    assert left == {"fresh", "future", "number", "text", "negative", "missing"}
    assert coll.reap_expired() == 0
    assert coll.find({"at": {"$exists": True}}, {"_id": 1}) != []


def test_document_behind_two_ttl_indexes_is_counted_once(coll):
    coll.create_index("a", expireAfterSeconds=0)
    coll.create_index("b", expireAfterSeconds=0)
    coll.insert_one({"a": utc(hours=-1), "b": utc(hours=-1)})
    assert coll.reap_expired() == 1
    assert coll.count_documents({}) == 0


def test_index_methods_refused_in_wire_transaction(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    coll = client.get_db("d").collection("c")
    coll.create_index("a", expireAfterSeconds=0)
    client.wire_txn_begin()
    for call, text in [
        (lambda: coll.create_index("b"), "createIndex not supported during multi-document transaction"),
        (lambda: coll.drop_index("a_1"), "dropIndex not supported during multi-document transaction"),
        (lambda: coll.list_indexes(), "listIndexes not supported during multi-document transaction"),
        (lambda: coll.rebuild_all_indexes(), "reIndex not supported during multi-document transaction"),
        (lambda: coll.reap_expired(), "reap_expired not supported during multi-document transaction"),
    ]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == text
    client.wire_txn_abort()
    assert [i["name"] for i in coll.list_indexes()] == ["a_1"]
