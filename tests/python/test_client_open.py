"""TarnLocalClient: opening a directory, the file lock, close, and handles that outlive the client."""

import gc

import pytest

import nimbat._nimbat_core as core

ALREADY_OPEN = (
    "Failed to open tarn: Storage error: Storage error: Database already open. Cannot acquire lock."
)


def test_open_creates_missing_directories_and_data_survives_reopen(tmp_path):
    path = tmp_path / "a" / "b" / "c"
    client = core.TarnLocalClient(str(path) + "/")
    client.get_db("app").collection("things").insert_one({"_id": 1, "v": "kept"})
    client.close()
    del client
    gc.collect()
    assert (path / "data.tarn").is_file()

    with core.TarnLocalClient(str(path)) as reopened:
        assert reopened.get_db("app").collection("things").find_one({"_id": 1}) == {"_id": 1, "v": "kept"}


def test_second_client_on_same_directory_is_refused_until_every_handle_is_gone(tmp_path):
    first = core.TarnLocalClient(str(tmp_path))
    db = first.get_db("d")
    with pytest.raises(RuntimeError) as err:
        core.TarnLocalClient(str(tmp_path))
    assert str(err.value) == ALREADY_OPEN
    assert err.value.args == (ALREADY_OPEN,)

    coll = db.collection("c")
    coll.insert_one({"_id": "x"})
    first.close()
    del first
    gc.collect()
    # The handles outlive the client object: they refuse every call, and still hold the file open
    # (and locked) until they are gone.
    with pytest.raises(RuntimeError, match="Database already open"):
        core.TarnLocalClient(str(tmp_path))
    with pytest.raises(RuntimeError, match="^client closed$"):
        coll.find_one({"_id": "x"})

    del db, coll
    gc.collect()
    second = core.TarnLocalClient(str(tmp_path))
    assert second.get_db("d").collection("c").count_documents({}) == 1


def test_a_path_that_is_a_regular_file_is_an_io_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError) as err:
        core.TarnLocalClient(str(blocker))
    assert str(err.value).startswith("Failed to open tarn: I/O error: File exists")


def test_closed_client(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    db = client.get_db("d")
    with client as same:
        assert same is client
    with pytest.raises(RuntimeError, match="^client closed$"):
        client.get_db("d")
    with pytest.raises(RuntimeError, match="^client closed$"):
        client.wire_txn_begin()
    client.close()  # closing twice is fine
    assert client.connection_stats() == {"uri": "tarn:", "engine": "nimbat-engine/tarn"}


# Every call through a handle of a closed client, whichever way it was closed: a handle that went on
# reading and writing would let a program believe it still works on an open database.
HANDLE_CALLS = [
    ("collection", lambda db, coll: db.collection("other")),
    ("create_collection", lambda db, coll: db.create_collection("other")),
    ("list_collection_names", lambda db, coll: db.list_collection_names()),
    ("drop_collection", lambda db, coll: db.drop_collection("c")),
    ("insert_one", lambda db, coll: coll.insert_one({"a": 2})),
    ("find", lambda db, coll: coll.find({})),
    ("find_one", lambda db, coll: coll.find_one({"a": 1})),
    ("count_documents", lambda db, coll: coll.count_documents({})),
    ("update_many", lambda db, coll: coll.update_many({}, {"$set": {"b": 1}})),
    ("delete_many", lambda db, coll: coll.delete_many({})),
    ("create_index", lambda db, coll: coll.create_index("a")),
    ("aggregate_engine", lambda db, coll: coll.aggregate_engine([])),
]


@pytest.mark.parametrize("closing", ["close", "with"])
@pytest.mark.parametrize("call", [c[1] for c in HANDLE_CALLS], ids=[c[0] for c in HANDLE_CALLS])
def test_every_call_through_a_handle_of_a_closed_client_is_refused(tmp_path, closing, call):
    client = core.TarnLocalClient(str(tmp_path))
    db = client.get_db("d")
    coll = db.collection("c")
    coll.insert_one({"a": 1})
    if closing == "close":
        client.close()
    else:
        with client:
            pass
    with pytest.raises(RuntimeError, match="^client closed$"):
        call(db, coll)
    del client, db, coll
    gc.collect()
    with core.TarnLocalClient(str(tmp_path)) as reopened:
        assert [d["a"] for d in reopened.get_db("d").collection("c").find({})] == [1]


def test_exception_in_with_block_propagates_and_closes(tmp_path):
    with pytest.raises(KeyError):
        with core.TarnLocalClient(str(tmp_path)) as client:
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="client closed"):
        client.get_db("x")


def test_handles_are_cached_per_database_object(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    db = client.get_db("d")
    assert client.get_db("d") is not db
    assert db.name == "d"
    coll = db.collection("c")
    assert db.get_collection("c") is coll
    assert db.get_collection_typed("c") is coll
    assert client.get_db("d").collection("c") is not coll
    assert coll.name == "c"


def test_client_classes_surface():
    assert core.TarnLocalClient.__module__ == "builtins"
    for cls in (core.TarnLocalDB, core.TarnLocalCollection, core.FindIterator):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError, match="argument 'db_path'"):
        core.TarnLocalClient(5)
