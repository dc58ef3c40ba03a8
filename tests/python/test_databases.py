"""A database name owns its collections: `a.x` and `b.x` are different collections in process and
over the wire, roles on a database reach only its collections, dropDatabase removes exactly its
tables, and a file written by an earlier build (whose database names shared every collection)
keeps every document."""

import contextlib
import gzip
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._ffi_manifest as manifest
import nimbat._nimbat_core as core
import support
from wire_harness import running_server

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "collections_of_an_earlier_build.tarn.gz"


def ids(coll, flt=None):
    return sorted(d["_id"] for d in coll.find(flt or {}, {"_id": 1}))


# --- in process ---------------------------------------------------------------------------------

def test_collections_of_the_same_name_in_two_databases_are_apart(client):
    a, b = client.get_db("a"), client.get_db("b")
    a.collection("x").insert_one({"_id": 1, "owner": "a"})
    assert b.collection("x").find({}) == []
    assert b.list_collection_names() == []
    b.collection("x").insert_one({"_id": 1, "owner": "b"})  # the same _id: another collection
    a.collection("x").create_index("owner")
    assert [i["name"] for i in b.collection("x").list_indexes()] == []
    assert a.collection("x").find_one({"_id": 1})["owner"] == "a"
    assert b.collection("x").find_one({"_id": 1})["owner"] == "b"
    b.drop_collection("x")
    assert a.list_collection_names() == ["x"] and b.list_collection_names() == []


def test_drop_database_removes_exactly_its_tables(client):
    for name in ("a", "ab", "b"):
        coll = client.get_db(name).collection("x")
        coll.insert_one({"_id": name})
        coll.create_index("v")
    client.get_db("a").collection("y.z").insert_one({"_id": 2})
    client.drop_database("a")
    assert client.get_db("a").list_collection_names() == []
    assert client.get_db("a").collection("x").get_oplog() == []
    for name in ("ab", "b"):
        db = client.get_db(name)
        assert db.list_collection_names() == ["x"]
        assert ids(db.collection("x")) == [name]
        assert [i["name"] for i in db.collection("x").list_indexes()] == ["v_1"]
    client.drop_database("never_written")


@pytest.mark.parametrize("name", ["a.b", "", "nul\x00byte", "."])
def test_names_that_cannot_name_a_database_are_refused(client, name):
    with pytest.raises(core.NamespaceError, match="invalid database name"):
        client.get_db(name)
    with pytest.raises(core.NamespaceError, match="invalid database name"):
        client.drop_database(name)


def test_a_transaction_spans_databases_each_to_its_own_tables(client):
    client.get_db("a").collection("x").insert_one({"_id": 0})
    client.wire_txn_begin()
    client.get_db("a").collection("x").insert_one({"_id": 1})
    client.get_db("b").collection("x").insert_one({"_id": 2})
    client.wire_txn_commit()
    assert ids(client.get_db("a").collection("x")) == [0, 1]
    assert ids(client.get_db("b").collection("x")) == [2]


def test_out_and_merge_write_into_the_database_they_name(client):
    src = client.get_db("a").collection("src")
    src.insert_many([{"_id": 1}, {"_id": 2}])
    src.aggregate_engine([{"$out": {"db": "b", "coll": "copy"}}])
    src.aggregate_engine([{"$merge": {"into": {"db": "c", "coll": "merged"}}}])
    assert client.get_db("a").list_collection_names() == ["src"]
    assert ids(client.get_db("b").collection("copy")) == [1, 2]
    assert ids(client.get_db("c").collection("merged")) == [1, 2]
    with pytest.raises(Exception, match="target database"):
        src.aggregate_engine([{"$out": {"db": "x.y", "coll": "copy"}}])


# --- over the wire ------------------------------------------------------------------------------

def test_pymongo_sees_each_database_alone(mongo):
    mongo.a.x.insert_one({"_id": 1})
    mongo.a.create_collection("only_a")
    assert mongo.b.x.find_one() is None
    assert mongo.nosuch.x.count_documents({}) == 0
    assert mongo.b.list_collection_names() == []
    assert sorted(mongo.a.list_collection_names()) == ["only_a", "x"]
    assert mongo.list_database_names() == ["a"]
    assert mongo.b.command("dbStats")["collections"] == 0
    assert mongo.b.command("collStats", "x")["count"] == 0
    mongo.b.x.insert_one({"_id": 1, "in": "b"})
    assert mongo.a.x.find_one() == {"_id": 1}
    assert sorted(mongo.list_database_names()) == ["a", "b"]
    sizes = {d["name"]: d["sizeOnDisk"] for d in mongo.admin.command("listDatabases")["databases"]}
    assert sizes["a"] > 0 and sizes["b"] > 0
    mongo.drop_database("a")
    assert mongo.list_database_names() == ["b"]


def test_rename_across_databases_carries_documents_indexes_and_validator(mongo):
    schema = {"$jsonSchema": {"required": ["n"]}}
    mongo.a.create_collection("src", validator=schema)
    mongo.a.src.insert_many([{"_id": i, "n": i} for i in range(5)])
    mongo.a.src.create_index("n", unique=True)
    with mongo.a.src.watch() as stream:
        mongo.admin.command("renameCollection", "a.src", to="b.dst")
    assert mongo.a.list_collection_names() == []
    assert ids(mongo.b.dst) == list(range(5))
    assert sorted(i["name"] for i in mongo.b.dst.list_indexes()) == ["_id_", "n_1"]
    assert [d["_id"] for d in mongo.b.dst.find({"n": 3}).hint("n_1")] == [3]
    with pytest.raises(OperationFailure) as info:
        mongo.b.dst.insert_one({"_id": 9})  # the validator came along
    assert info.value.code == 121
    with pytest.raises(OperationFailure) as info:
        mongo.b.dst.insert_one({"_id": 9, "n": 3})  # and the unique index
    assert info.value.code == 11000
    del stream
    # dropTarget replaces a collection of the target database; the source goes.
    mongo.c.src.insert_one({"_id": "c"})
    mongo.b.dst.insert_one({"_id": "kept", "n": 10})
    mongo.admin.command("renameCollection", "c.src", to="b.dst", dropTarget=True)
    assert ids(mongo.b.dst) == ["c"] and mongo.c.list_collection_names() == []
    with pytest.raises(OperationFailure) as info:
        mongo.admin.command("renameCollection", "b.dst", to="a.dst.x.indexes_metadata")
    assert mongo.b.list_collection_names() == ["dst"]


def test_first_writes_to_a_database_survive_a_racing_drop_of_another(mongo):
    names = [f"c{i}" for i in range(200)]
    for round_ in range(20):
        for name in names:
            mongo.a[name].insert_one({"_id": "a"})
        target = f"b{round_}"
        acknowledged = []
        lock = threading.Lock()

        def writer(part):
            for name in names[part::4]:
                mongo[target][name].insert_one({"_id": name})
                with lock:
                    acknowledged.append(name)

        threads = [threading.Thread(target=writer, args=(p,)) for p in range(4)]
        for t in threads:
            t.start()
        mongo.drop_database("a")
        for t in threads:
            t.join()
        assert len(acknowledged) == len(names)
        for name in acknowledged:
            assert mongo[target][name].find_one() == {"_id": name}, (round_, name)
        assert mongo.a.list_collection_names() == []


# --- roles reach exactly their database -----------------------------------------------------------

ROLE_USERS = {role: (f"{role.lower()}_user", "pw-" + role) for role in ("read", "readWrite", "dbAdmin", "dbOwner")}


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    saved = dict(manifest._USER_STORE)
    data = tmp_path_factory.mktemp("roles")
    with running_server(data) as plain, MongoClient("127.0.0.1", plain.port) as c:
        c.admin.command("createUser", "root", pwd="rootpw", roles=[{"role": "root", "db": "admin"}])
        for role, (user, pwd) in ROLE_USERS.items():
            c.a.command("createUser", user, pwd=pwd, roles=[{"role": role, "db": "a"}])
    manifest._USER_STORE.clear()
    try:
        with running_server(data, auth_required=True) as running:
            yield running
    finally:
        manifest._USER_STORE.clear()
        manifest._USER_STORE.update(saved)


def login(port, user, pwd, source="a"):
    return MongoClient("127.0.0.1", port, username=user, password=pwd, authSource=source,
                       serverSelectionTimeoutMS=60000)


SECRET = "SECRET-OF-ANOTHER-DATABASE"

# Each attempt reaches for b's or admin's data through a name the user may use (a.secret,
# a.adminonly) or names the other database outright: it is refused (13, 26) or sees nothing.
ATTEMPTS = {
    "find through a": lambda c: list(c.a.secret.find()) + list(c.a.adminonly.find()),
    "find b": lambda c: list(c.b.secret.find()),
    "find admin": lambda c: list(c.admin.adminonly.find()),
    "count through a": lambda c: c.a.secret.count_documents({}) + c.a.adminonly.count_documents({}),
    "distinct through a": lambda c: c.a.secret.distinct("v"),
    "aggregate b": lambda c: list(c.b.secret.aggregate([])),
    "lookup": lambda c: list(c.a.mine.aggregate([{"$lookup": {"from": "secret", "localField": "k",
                                                               "foreignField": "k", "as": "j"}}])),
    "unionWith": lambda c: list(c.a.mine.aggregate([{"$unionWith": "adminonly"}])),
    "graphLookup": lambda c: list(c.a.mine.aggregate([{"$graphLookup": {
        "from": "secret", "startWith": "$k", "connectFromField": "k", "connectToField": "k", "as": "g"}}])),
    "out to b": lambda c: list(c.a.mine.aggregate([{"$out": {"db": "b", "coll": "secret"}}])),
    "merge into admin": lambda c: list(c.a.mine.aggregate([{"$merge": {"into": {"db": "admin", "coll": "adminonly"}}}])),
    "write through a": lambda c: c.a.adminonly.update_many({}, {"$set": {"v": "overwritten"}}),
    "insert b": lambda c: c.b.secret.insert_one({"v": "planted"}),
    "delete b": lambda c: c.b.secret.delete_many({}),
    "rename into b": lambda c: c.admin.command("renameCollection", "a.mine", to="b.secret", dropTarget=True),
    "rename out of b": lambda c: c.admin.command("renameCollection", "b.secret", to="a.stolen"),
    "rename b's name in a": lambda c: c.admin.command("renameCollection", "a.secret", to="a.stolen"),
    "drop through a": lambda c: c.a.drop_collection("secret"),
    "drop database b": lambda c: c.drop_database("b"),
    "list b": lambda c: c.b.list_collection_names(),
    "list a": lambda c: c.a.list_collection_names(),
    "indexes through a": lambda c: list(c.a.secret.list_indexes()),
    "indexes of b": lambda c: list(c.b.secret.list_indexes()),
    "create index on b": lambda c: c.b.secret.create_index("v"),
    "stats of b": lambda c: c.b.command("collStats", "secret"),
    "dbstats of b": lambda c: c.b.command("dbStats"),
    "validate b": lambda c: c.b.command("validate", "secret"),
}


@pytest.mark.parametrize("role", list(ROLE_USERS))
def test_a_role_on_a_database_reaches_only_its_collections(secured, role):
    with login(secured.port, "root", "rootpw", "admin") as root:
        root.b.secret.delete_many({})
        root.admin.adminonly.delete_many({})
        root.b.secret.insert_one({"_id": 1, "k": 1, "v": SECRET})
        root.admin.adminonly.insert_one({"_id": 1, "k": 1, "v": SECRET})
        root.a.drop_collection("secret")
        root.a.drop_collection("adminonly")
        root.a.drop_collection("stolen")
        root.a.mine.delete_many({})
        root.a.mine.insert_one({"_id": 1, "k": 1, "v": "mine"})
    user, pwd = ROLE_USERS[role]
    with login(secured.port, user, pwd) as c:
        for label, attempt in ATTEMPTS.items():
            try:
                seen = attempt(c)
            except OperationFailure as failure:
                assert failure.code in (13, 26), (role, label, failure.details)
                continue
            assert SECRET not in repr(seen), (role, label, seen)
        # The same user still works on its own database as its role allows.
        assert c.a.mine.find_one()["v"] == "mine"
        if role in ("readWrite", "dbOwner"):
            c.a.mine.insert_one({"_id": 2})
            assert ids(c.a.mine) == [1, 2]
    with login(secured.port, "root", "rootpw", "admin") as root:
        assert list(root.b.secret.find()) == [{"_id": 1, "k": 1, "v": SECRET}]
        assert list(root.admin.adminonly.find()) == [{"_id": 1, "k": 1, "v": SECRET}]
        assert "stolen" not in root.a.list_collection_names()


# --- a file written by an earlier build -------------------------------------------------------------
#
# The fixture was written by the build before database names owned their collections, with these
# writes: app.only_app (ten documents {_id: i, v: i, tag: "t{i % 3}"}, an index on tag, then v of
# _id 1 set to 100), app.bulk (6,000 documents {_id: i, pad: "p" * 100}, its oplog compacted to
# nothing), hr.only_hr ({_id: "h"}), app.shared ({_id: "from_app"}) and hr.shared
# ({_id: "from_hr"}) into one table, app["fs.files"] ({_id: "dotted"}), my_app.users ({_id: "u1"})
# and my.app_users ({_id: "au1"}), whose oplog tables had the same name.

def unpack_fixture(directory):
    directory.mkdir(parents=True, exist_ok=True)
    with gzip.open(FIXTURE) as packed, open(directory / "data.tarn", "wb") as out:
        shutil.copyfileobj(packed, out)


def check_earlier_file(path):
    """Every document of the fixture is where its database finds it."""
    client = core.TarnLocalClient(str(path))
    try:
        app, hr = client.get_db("app"), client.get_db("hr")
        assert sorted(app.list_collection_names()) == ["bulk", "fs.files", "only_app", "shared"]
        assert sorted(hr.list_collection_names()) == ["only_hr", "shared"]
        assert client.get_db("elsewhere").list_collection_names() == ["shared"]
        only = app.collection("only_app")
        assert ids(only) == list(range(10)) and only.find_one({"_id": 1})["v"] == 100
        assert ids(only, {"tag": "t1"}) == [1, 4, 7]
        assert only.explain({"tag": "t1"})["index_used"] == "tag_1"
        assert app.collection("bulk").count_documents({}) == 6000
        assert ids(hr.collection("only_hr")) == ["h"]
        assert ids(app.collection("fs.files")) == ["dotted"]
        assert ids(hr.collection("shared")) == ["from_app", "from_hr"]
        assert ids(client.get_db("my_app").collection("users")) == ["u1"]
        assert ids(client.get_db("my").collection("app_users")) == ["au1"]
        assert client.get_db("my").list_collection_names() == ["app_users", "shared"]
        # The oplog of a collection that moved came along: its entries are still read.
        assert [e["op"] for e in only.get_oplog() if not e["internal"]][-1] == "update"
    finally:
        client.close()


def test_an_earlier_file_keeps_every_document_and_moves_what_one_database_wrote(tmp_path):
    unpack_fixture(tmp_path)
    check_earlier_file(tmp_path)
    check_earlier_file(tmp_path)  # the second open finds the file as the first left it
    client = core.TarnLocalClient(str(tmp_path))
    try:
        # A collection one database wrote is that database's alone now.
        client.get_db("hr").collection("only_app").insert_one({"_id": "new"})
        assert ids(client.get_db("app").collection("only_app")) == list(range(10))
        # A shared one stays every name's until it is dropped; then it is gone for all of them.
        client.get_db("elsewhere").collection("shared").insert_one({"_id": "third"})
        assert ids(client.get_db("app").collection("shared")) == ["from_app", "from_hr", "third"]
        client.get_db("hr").drop_collection("shared")
        assert "shared" not in client.get_db("app").list_collection_names()
        client.get_db("app").collection("shared").insert_one({"_id": "fresh"})
        assert ids(client.get_db("hr").collection("shared")) == []
    finally:
        client.close()


def test_a_shared_collection_of_an_earlier_file_over_the_wire(tmp_path):
    unpack_fixture(tmp_path)
    with running_server(tmp_path) as server, MongoClient("127.0.0.1", server.port) as mongo:
        assert sorted(mongo.list_database_names()) == ["app", "hr", "my", "my_app"]
        mongo.drop_database("app")  # the shared collection stays for hr
        assert sorted(d["_id"] for d in mongo.hr.shared.find()) == ["from_app", "from_hr"]
        assert sorted(mongo.list_database_names()) == ["hr", "my", "my_app"]


def test_a_kill_during_the_move_leaves_a_file_the_next_open_finishes(tmp_path):
    # Opened in a child killed at growing delays: each kill falls before, during or after the move.
    opener = "import sys, nimbat._nimbat_core as core; core.TarnLocalClient(sys.argv[1]); print('opened')"
    delay = 0.0
    for attempt in range(60):
        directory = tmp_path / f"kill{attempt}"
        unpack_fixture(directory)
        child = subprocess.Popen([sys.executable, "-c", opener, str(directory)], env=support.child_env(),
                                 stdout=subprocess.PIPE)
        with contextlib.suppress(subprocess.TimeoutExpired):
            child.wait(timeout=delay)
        finished = child.poll() is not None
        if not finished:
            child.send_signal(signal.SIGKILL)
        child.wait()
        check_earlier_file(directory)
        if finished and child.returncode == 0:
            break
        delay += 0.01
    else:
        pytest.fail("the open never finished")
