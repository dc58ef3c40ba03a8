"""The in-process API refuses what it would accept and not apply, as the wire server does, and
checks a request before it runs, whatever the documents: an index that contradicts an existing
one, a key kind it does not build, a query-style validator, a projection operator, an unknown
operator on an empty collection, a drop of an index that is not there, an empty collection name
or directory. An os.PathLike opens a client."""

import pathlib

import pytest

import nimbat._nimbat_core as core


@pytest.fixture
def db(client):
    return client.get_db("app")


# (id, call over the database, the exception, a text its message holds)
REFUSED = [
    ("unique-over-plain", lambda db: (db.collection("c").create_index("a"),
                                      db.collection("c").create_index("a", unique=True)),
     RuntimeError, "an index named 'a_1' already exists with other options"),
    ("sparse-over-plain", lambda db: (db.collection("c").create_index("a"),
                                      db.collection("c").create_index("a", sparse=True)),
     RuntimeError, "already exists with other options"),
    ("same-index-other-name", lambda db: (db.collection("c").create_index("a"),
                                          db.collection("c").create_index("a", name="also_a")),
     RuntimeError, "the same index already exists under the name 'a_1'"),
    ("unknown-key-kind", lambda db: db.collection("c").create_index([("a", "sideways")]),
     RuntimeError, "Unknown index plugin 'sideways'"),
    ("zero-direction", lambda db: db.collection("c").create_index([("a", 0)]), RuntimeError,
     "must be a non-zero number"),
    ("geo-kind-in-a-compound-key", lambda db: db.collection("c").create_index([("loc", "2dsphere"), ("a", 1)]),
     RuntimeError, "must be the only field"),
    ("query-validator", lambda db: db.create_collection("v", validator={"qty": {"$gte": 0}}), ValueError,
     "'qty' is no schema keyword"),
    ("query-beside-schema", lambda db: db.create_collection("v", validator={"$jsonSchema": {}, "qty": 1}),
     ValueError, "only $jsonSchema"),
    ("query-validator-set", lambda db: setattr(db.collection("c"), "validator", {"qty": {"$gte": 0}}),
     ValueError, "'qty' is no schema keyword"),
    ("projection-slice", lambda db: db.collection("c").find({}, {"x": {"$slice": -2}}), RuntimeError,
     "the projection operator $slice"),
    ("projection-elem-match", lambda db: db.collection("c").find_one({}, {"x": {"$elemMatch": {"a": 1}}}),
     RuntimeError, "the projection operator $elemMatch"),
    ("projection-meta", lambda db: db.collection("c").find({}, {"s": {"$meta": "textScore"}}), RuntimeError,
     "the projection operator $meta"),
    ("projection-positional", lambda db: db.collection("c").find({}, {"x.$": 1}), RuntimeError,
     "positional projection"),
    ("drop-missing-index", lambda db: db.collection("c").drop_index("zzz_1"), RuntimeError,
     "index not found with name [zzz_1]"),
    ("drop-id-index", lambda db: db.collection("c").drop_index("_id_"), RuntimeError, "cannot drop _id index"),
    ("empty-collection-name", lambda db: db.collection(""), core.NamespaceError, "must not be empty"),
    ("empty-created-collection-name", lambda db: db.create_collection(""), core.NamespaceError,
     "must not be empty"),
]


@pytest.mark.parametrize("call, error, text", [pytest.param(*case[1:], id=case[0]) for case in REFUSED])
def test_refused_and_nothing_changes(db, call, error, text):
    coll = db.collection("c")
    coll.insert_many([{"_id": 1, "a": 1, "x": [1, 2, 3]}, {"_id": 2, "a": 1, "x": [4]}])
    with pytest.raises(error) as refused:
        call(db)
    assert text in str(refused.value)
    # At most the plain index a case made first is there.
    assert [(i["name"], i["options"]["unique"], i["options"]["sparse"]) for i in coll.list_indexes()] in \
        ([], [("a_1", False, False)])
    assert sorted(db.list_collection_names()) == ["c"]
    assert coll.validator is None
    assert coll.count_documents({}) == 2


def test_a_unique_index_refused_over_a_plain_one_leaves_duplicates_refused_nowhere(db):
    coll = db.collection("c")
    coll.create_index("a")
    with pytest.raises(RuntimeError):
        coll.create_index("a", unique=True)
    coll.insert_many([{"a": 1}, {"a": 1}])  # the plain index stays as it was, and says so
    assert [(i["name"], i["options"]["unique"]) for i in coll.list_indexes()] == [("a_1", False)]


# Requests that fail at the first document that reaches their broken part fail before anything runs:
# on an empty collection as on a full one.
WHATEVER_THE_DATA = [
    ("find", lambda c: c.find({"x": {"$bad": 1}}), "Unknown operator: $bad"),
    ("find-expr", lambda c: c.find({"$expr": {"$bogus": [1]}}), "Unknown expression operator: $bogus"),
    ("find-projection", lambda c: c.find({}, {"x": {"$bogus": 1}}), "Unknown expression operator: $bogus"),
    ("find-one", lambda c: c.find_one({"$or": [{"x": 1}, {"x": {"$bad": 1}}]}), "Unknown operator: $bad"),
    ("find-iter", lambda c: list(c.find_iter({"x": {"$bad": 1}})), "Unknown operator: $bad"),
    ("count", lambda c: c.count_documents({"x": {"$bad": 1}}), "Unknown operator: $bad"),
    ("update-filter", lambda c: c.update_many({"x": {"$bad": 1}}, {"$set": {"y": 1}}), "Unknown operator: $bad"),
    ("update-modifier", lambda c: c.update_one({}, {"$nope": {"y": 1}}), "$nope"),
    ("delete", lambda c: c.delete_many({"x": {"$bad": 1}}), "Unknown operator: $bad"),
    ("find-one-and-update", lambda c: c.find_one_and_update({}, {"$nope": {"y": 1}}), "$nope"),
    ("find-one-and-delete", lambda c: c.find_one_and_delete({"x": {"$bad": 1}}), "Unknown operator: $bad"),
    ("explain", lambda c: c.explain({"x": {"$bad": 1}}), "Unknown operator: $bad"),
    ("aggregate-match", lambda c: c.aggregate_engine([{"$match": {"x": {"$bad": 1}}}]), "Unknown operator: $bad"),
    ("aggregate-project", lambda c: c.aggregate_engine([{"$project": {"x": {"$bogus": 1}}}]),
     "Unknown expression operator: $bogus"),
    ("aggregate-group", lambda c: c.aggregate_engine([{"$group": {"_id": None, "n": {"$bogus": 1}}}]),
     "Unknown accumulator: $bogus"),
    ("aggregate-filter-argument", lambda c: c.aggregate_engine([], filter={"x": {"$bad": 1}}),
     "Unknown operator: $bad"),
    ("aggregate-text-score", lambda c: c.aggregate_engine([{"$addFields": {"s": {"$meta": "textScore"}}}]),
     "textScore"),
]


@pytest.mark.parametrize("call, text", [pytest.param(*case[1:], id=case[0]) for case in WHATEVER_THE_DATA])
def test_a_malformed_request_fails_on_empty_and_full_collections_alike(db, call, text):
    full = db.collection("full")
    full.insert_many([{"_id": i, "x": i} for i in range(3)])
    for coll in (db.collection("empty"), full):
        with pytest.raises(RuntimeError) as refused:
            call(coll)
        assert text in str(refused.value), coll.name
    assert full.find({}, {"_id": 1}) == [{"_id": i} for i in range(3)]
    assert full.find({"y": {"$exists": True}}) == []


def test_an_empty_directory_path_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="directory path"):
        core.TarnLocalClient("")
    assert not (tmp_path / "data.tarn").exists()


@pytest.mark.parametrize("as_path", [pathlib.Path, lambda p: str(p).encode()], ids=["pathlib", "bytes"])
def test_a_path_like_directory_opens_the_client(tmp_path, as_path):
    with core.TarnLocalClient(as_path(tmp_path / "db")) as client:
        client.get_db("d").collection("c").insert_one({"_id": 1})
    assert (tmp_path / "db" / "data.tarn").is_file()
    with pytest.raises(TypeError):
        core.TarnLocalClient(5)
