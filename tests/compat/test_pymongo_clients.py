"""PyMongo, as an application uses it, against `python -m nimbat serve`.

Each test works in a database of its own on one server per module; the tests that need a server
started with other flags (TLS, authentication) start their own.
"""

import threading

import pymongo
import pytest
from bson import ObjectId
from pymongo import ASCENDING, DESCENDING, DeleteMany, DeleteOne, InsertOne, ReplaceOne, UpdateMany, UpdateOne
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure
from pymongo.read_concern import ReadConcern
from pymongo.read_preferences import ReadPreference
from pymongo.write_concern import WriteConcern

from compat_harness import option_served, self_signed_certificate, serve
from pending import PENDING, needs


def test_pending_table_is_current(served, tmp_path):
    """Every command in the pending table still answers CommandNotSupported: once one is served,
    its entry (and the skips it causes) must go. A server of its own: a served command may act."""
    served_now = [option for option in PENDING if option.startswith("--") and option_served(tmp_path, option)]
    with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=60000) as client:
        for name in sorted(c for c in PENDING if not c.startswith("--")):
            try:
                client.pending_probe.command({name: 1})
            except OperationFailure as e:
                if e.code == 115:
                    continue
            served_now.append(name)
    assert served_now == [], f"served now, take them out of PENDING: {served_now}"


def test_handshake_commands_answer(client):
    assert client.admin.command("ping")["ok"] == 1.0
    info = client.server_info()
    assert info["version"] == "7.0.0-nimbat" and info["ok"] == 1.0
    hello = client.admin.command("hello")
    assert hello["isWritablePrimary"] is True and hello["maxWireVersion"] >= 17


@needs("insert", "find", "getMore", "update", "delete")
@pytest.mark.parametrize("write_concern", [WriteConcern(), WriteConcern(w=1), WriteConcern(w=1, j=True),
                                           WriteConcern(w="majority", wtimeout=1000)], ids=str)
def test_crud_under_write_concerns(db, write_concern):
    coll = db.get_collection("people", write_concern=write_concern)
    first = coll.insert_one({"name": "ada", "age": 36})
    assert first.acknowledged and isinstance(first.inserted_id, ObjectId)
    many = coll.insert_many([{"_id": i, "name": f"p{i}", "age": i} for i in range(10)])
    assert many.inserted_ids == list(range(10))
    assert coll.find_one({"name": "ada"})["age"] == 36

    updated = coll.update_one({"_id": 3}, {"$set": {"age": 30}, "$inc": {"visits": 1}})
    assert (updated.matched_count, updated.modified_count) == (1, 1)
    updated = coll.update_many({"age": {"$lt": 5}}, {"$set": {"young": True}})  # 0, 1, 2, 4
    assert (updated.matched_count, updated.modified_count) == (4, 4)
    upserted = coll.update_one({"_id": 99}, {"$set": {"name": "new"}}, upsert=True)
    assert upserted.upserted_id == 99 and coll.find_one({"_id": 99}) == {"_id": 99, "name": "new"}
    replaced = coll.replace_one({"_id": 4}, {"name": "four"})
    assert replaced.modified_count == 1 and coll.find_one({"_id": 4}) == {"_id": 4, "name": "four"}

    assert coll.delete_one({"young": True}).deleted_count == 1
    assert coll.delete_many({"young": True}).deleted_count == 2  # 4 was replaced
    assert sorted(d["_id"] for d in coll.find({"_id": {"$type": "int"}})) == [3, 4, 5, 6, 7, 8, 9, 99]


@needs("insert", "find")
def test_unacknowledged_writes_land(db):
    coll = db.get_collection("fire", write_concern=WriteConcern(w=0))
    result = coll.insert_many([{"_id": i} for i in range(50)])
    assert not result.acknowledged
    # A read on the same (only) pooled connection is served after the unacknowledged writes.
    assert sorted(d["_id"] for d in db.fire.find()) == list(range(50))


@needs("insert", "find", "getMore", "killCursors")
@pytest.mark.parametrize("read_preference, read_concern", [
    (ReadPreference.PRIMARY, ReadConcern()),
    (ReadPreference.PRIMARY_PREFERRED, ReadConcern("local")),
    (ReadPreference.NEAREST, ReadConcern("majority")),
    (ReadPreference.SECONDARY_PREFERRED, ReadConcern("available")),
], ids=["primary", "primaryPreferred-local", "nearest-majority", "secondaryPreferred-available"])
def test_find_options_under_read_options(db, read_preference, read_concern):
    db.items.insert_many([{"_id": i, "group": i % 3, "value": i * 10, "pad": "x" * 10} for i in range(300)])
    coll = db.get_collection("items", read_preference=read_preference, read_concern=read_concern)

    found = list(coll.find({"group": 1}, {"value": 1}).sort("value", DESCENDING).skip(2).limit(5))
    assert found == [{"_id": i, "value": i * 10} for i in (292, 289, 286, 283, 280)]
    excluded = coll.find_one({"_id": 7}, {"pad": 0, "group": 0})
    assert excluded == {"_id": 7, "value": 70}
    # Options the client sends that change no result: batch size, comment, time limit, hint.
    cursor = coll.find({}, batch_size=7, comment="compat", max_time_ms=5000).sort([("_id", ASCENDING)])
    assert [d["_id"] for d in cursor] == list(range(300))
    partial = coll.find({}, batch_size=10)
    assert len([next(partial) for _ in range(15)]) == 15
    partial.close()  # sends killCursors for the open server cursor
    assert coll.find_one({"_id": 1000}) is None


@needs("insert", "find", "findAndModify")
def test_find_one_and_modify(db):
    db.counters.insert_many([{"_id": "a", "n": 1}, {"_id": "b", "n": 5}])
    before = db.counters.find_one_and_update({"_id": "a"}, {"$inc": {"n": 1}})
    assert before == {"_id": "a", "n": 1}
    after = db.counters.find_one_and_update({"_id": "a"}, {"$inc": {"n": 1}},
                                            return_document=pymongo.ReturnDocument.AFTER)
    assert after == {"_id": "a", "n": 3}
    made = db.counters.find_one_and_update({"_id": "c"}, {"$set": {"n": 0}}, upsert=True,
                                           return_document=pymongo.ReturnDocument.AFTER)
    assert made == {"_id": "c", "n": 0}
    assert db.counters.find_one_and_replace({"_id": "b"}, {"n": 50}) == {"_id": "b", "n": 5}
    assert db.counters.find_one_and_delete({"_id": "b"}) == {"_id": "b", "n": 50}
    assert sorted(d["_id"] for d in db.counters.find()) == ["a", "c"]


@needs("insert", "update", "delete", "find")
def test_bulk_write_ordered_and_unordered(db):
    db.bulk.insert_one({"_id": 2})
    requests = [InsertOne({"_id": 1}), InsertOne({"_id": 2}), InsertOne({"_id": 3}),
                UpdateOne({"_id": 1}, {"$set": {"x": 1}})]
    with pytest.raises(BulkWriteError) as ordered:
        db.bulk.bulk_write(requests, ordered=True)
    details = ordered.value.details
    assert details["nInserted"] == 1 and [(e["index"], e["code"]) for e in details["writeErrors"]] == [(1, 11000)]
    assert sorted(d["_id"] for d in db.bulk.find()) == [1, 2]

    db.bulk2.insert_one({"_id": 2})
    with pytest.raises(BulkWriteError) as unordered:
        db.bulk2.bulk_write(requests, ordered=False)
    details = unordered.value.details
    assert (details["nInserted"], details["nModified"]) == (2, 1)
    assert [(e["index"], e["code"]) for e in details["writeErrors"]] == [(1, 11000)]

    mixed = db.bulk3.bulk_write([
        InsertOne({"_id": i, "v": i}) for i in range(6)] + [
        UpdateMany({"v": {"$gte": 4}}, {"$set": {"big": True}}),
        ReplaceOne({"_id": 0}, {"v": 100}),
        UpdateOne({"_id": 50}, {"$set": {"v": 50}}, upsert=True),
        DeleteOne({"_id": 1}),
        DeleteMany({"v": {"$lt": 4}}),
    ])
    assert (mixed.inserted_count, mixed.modified_count, mixed.deleted_count) == (6, 3, 3)
    assert mixed.upserted_ids == {8: 50}
    assert sorted(d["_id"] for d in db.bulk3.find()) == [0, 4, 5, 50]


@needs("insert", "createIndexes", "listIndexes", "dropIndexes", "find")
def test_indexes(db):
    db.users.insert_many([{"_id": i, "email": f"u{i}@x", "age": i % 50, "city": f"c{i % 7}"} for i in range(200)])
    assert db.users.create_index([("email", ASCENDING)], unique=True) == "email_1"
    assert db.users.create_index([("city", ASCENDING), ("age", DESCENDING)], name="city_age") == "city_age"
    info = db.users.index_information()
    assert set(info) == {"_id_", "email_1", "city_age"}
    assert info["email_1"]["unique"] is True and info["city_age"]["key"] == [("city", 1), ("age", -1)]

    with pytest.raises(DuplicateKeyError):
        db.users.insert_one({"email": "u3@x"})
    assert [d["_id"] for d in db.users.find({"email": "u42@x"}).hint("email_1")] == [42]
    assert len(list(db.users.find({"city": "c3", "age": {"$gte": 10}}))) == len(
        [i for i in range(200) if i % 7 == 3 and i % 50 >= 10])

    db.users.drop_index("city_age")
    assert set(db.users.index_information()) == {"_id_", "email_1"}


@needs("insert", "aggregate", "find", "getMore")
def test_aggregate_lookup_group_out(db):
    db.orders.insert_many([{"_id": i, "customer": i % 4, "total": i} for i in range(40)])
    db.customers.insert_many([{"_id": c, "name": f"cust{c}"} for c in range(4)])
    grouped = list(db.orders.aggregate([
        {"$group": {"_id": "$customer", "sum": {"$sum": "$total"}, "n": {"$sum": 1}}},
        {"$sort": {"_id": 1}},
    ]))
    assert grouped == [{"_id": c, "sum": sum(range(c, 40, 4)), "n": 10} for c in range(4)]

    joined = list(db.customers.aggregate([
        {"$lookup": {"from": "orders", "localField": "_id", "foreignField": "customer", "as": "orders"}},
        {"$project": {"name": 1, "count": {"$size": "$orders"}}},
        {"$sort": {"_id": 1}},
    ]))
    assert joined == [{"_id": c, "name": f"cust{c}", "count": 10} for c in range(4)]

    list(db.orders.aggregate([{"$match": {"total": {"$gte": 30}}}, {"$out": "big_orders"}]))
    assert sorted(d["_id"] for d in db.big_orders.find()) == list(range(30, 40))
    assert db.orders.count_documents({"customer": 1}) == 10
    # An aggregate result larger than one batch comes back through getMore.
    assert len(list(db.orders.aggregate([{"$match": {}}], batchSize=7))) == 40


@needs("insert", "find", "getMore", "killCursors", "count")
def test_cursor_over_ten_thousand_documents(db):
    db.many.insert_many([{"_id": i, "payload": "p" * 100} for i in range(10_000)])
    seen = [d["_id"] for d in db.many.find({}, {"payload": 0})]
    assert sorted(seen) == list(range(10_000))
    assert [d["_id"] for d in db.many.find().sort("_id", DESCENDING).batch_size(1000)][:3] == [9999, 9998, 9997]
    assert db.many.estimated_document_count() == 10_000


@needs("insert", "aggregate", "getMore", "killCursors", "update", "delete")
def test_watch_sees_changes(db):
    db.events.insert_one({"_id": 0})
    with db.events.watch(max_await_time_ms=200) as stream:
        db.events.insert_one({"_id": 1, "v": "a"})
        db.events.update_one({"_id": 1}, {"$set": {"v": "b"}})
        db.events.delete_one({"_id": 1})
        seen = []
        for _ in range(50):
            change = stream.try_next()
            if change is not None:
                seen.append(change)
            if len(seen) == 3:
                break
    assert [c["operationType"] for c in seen] == ["insert", "update", "delete"]
    assert seen[0]["fullDocument"] == {"_id": 1, "v": "a"} and seen[2]["documentKey"] == {"_id": 1}


@needs("insert", "find", "commitTransaction", "abortTransaction", "endSessions")
def test_session_transactions_commit_and_abort(client, db):
    db.accounts.insert_many([{"_id": "a", "balance": 100}, {"_id": "b", "balance": 0}])
    with client.start_session() as session:
        with session.start_transaction():
            db.accounts.update_one({"_id": "a"}, {"$inc": {"balance": -30}}, session=session)
            db.accounts.update_one({"_id": "b"}, {"$inc": {"balance": 30}}, session=session)
        assert [d["balance"] for d in db.accounts.find().sort("_id")] == [70, 30]

        session.start_transaction()
        db.accounts.insert_one({"_id": "c"}, session=session)
        session.abort_transaction()
        assert db.accounts.find_one({"_id": "c"}) is None

        def transfer(s):
            db.accounts.update_one({"_id": "a"}, {"$inc": {"balance": -10}}, session=s)
        session.with_transaction(transfer)
    assert db.accounts.find_one({"_id": "a"})["balance"] == 60


@needs("insert", "find")
@pytest.mark.parametrize("compressor", ["zstd", "snappy", "zlib"])
def test_compressed_traffic(shared_server, compressor):
    with pymongo.MongoClient(shared_server.uri, compressors=compressor, serverSelectionTimeoutMS=60000) as c:
        assert _negotiated_compressors(c) == {compressor}
        coll = c[f"compressed_{compressor}"][f"docs_{compressor}"]
        coll.insert_many([{"_id": i, "text": "compressible " * 80} for i in range(500)])
        assert [d["_id"] for d in coll.find().sort("_id", ASCENDING)] == list(range(500))


@pytest.mark.parametrize("compressor", ["zstd", "snappy", "zlib"])
def test_compression_is_negotiated(shared_server, compressor):
    with pymongo.MongoClient(shared_server.uri, compressors=compressor, serverSelectionTimeoutMS=60000) as c:
        assert _negotiated_compressors(c) == {compressor}
        assert c.admin.command("buildInfo")["version"] == "7.0.0-nimbat"  # a compressed exchange


def _negotiated_compressors(client):
    """The compressor of each pooled application connection, from the driver's own state."""
    client.admin.command("ping")
    names = {1: "snappy", 2: "zlib", 3: "zstd"}
    seen = set()
    for server in client._topology._servers.values():
        for conn in server.pool.conns:
            ctx = conn.compression_context
            seen.add(names[ctx.compressor_id] if ctx is not None else None)
    return seen


@pytest.mark.parametrize("compressor", ["zstd", "snappy", "zlib"])
def test_compressed_exchanges_once_negotiated(shared_server, compressor):
    """A compressor asked for in an OP_MSG hello is adopted by that connection: the driver's
    compressed command and the server's compressed reply then round-trip."""
    with pymongo.MongoClient(shared_server.uri, serverSelectionTimeoutMS=60000, maxPoolSize=1) as c:
        reply = c.admin.command({"hello": 1, "compression": ["lz4", compressor]})
        assert reply["compression"] == [compressor]
        (conn,) = next(iter(c._topology._servers.values())).pool.conns
        conn.compression_context = conn.compression_settings.get_compression_context([compressor])
        assert c.admin.command("buildInfo")["version"] == "7.0.0-nimbat"
        assert c.admin.command("ping")["ok"] == 1.0


@needs("--tls-cert-file")
def test_tls(tmp_path):
    cert, key = self_signed_certificate(tmp_path)
    gen = serve(tmp_path, "--tls-cert-file", str(cert), "--tls-key-file", str(key))
    served = next(gen)
    try:
        assert "tls=true" in served.uri
        with pymongo.MongoClient(served.uri, tlsCAFile=str(cert), serverSelectionTimeoutMS=60000) as c:
            assert c.admin.command("ping")["ok"] == 1.0
            assert c.server_info()["version"] == "7.0.0-nimbat"
        # A client that does not trust the certificate, or does not speak TLS, gets nowhere.
        uri = served.uri.replace("?tls=true", "")
        for options in ({"tls": True}, {"tls": False}):
            with pymongo.MongoClient(uri, serverSelectionTimeoutMS=1500, connectTimeoutMS=1500, **options) as c:
                with pytest.raises(pymongo.errors.ServerSelectionTimeoutError):
                    c.admin.command("ping")
        assert served.process.poll() is None
    finally:
        gen.close()


@needs("insert", "find", "aggregate", "createUser", "saslStart", "saslContinue")
def test_scram_authentication(tmp_path):
    """The first user is made while the server runs without --auth; the same data directory is
    then served with --auth."""
    data = tmp_path / "data"
    gen = serve(tmp_path, data_dir=data)
    served = next(gen)
    with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=60000) as c:
        c.admin.command("createUser", "root", pwd="s3cret", roles=[{"role": "root", "db": "admin"}])
        c.app.command("createUser", "reader", pwd="r3ader", roles=["read"])
        c.app.notes.insert_one({"_id": 1, "text": "hello"})
    gen.close()

    gen = serve(tmp_path, "--auth", data_dir=data)
    served = next(gen)
    try:
        uri = served.uri.replace("mongodb://", "mongodb://{}@")
        with pymongo.MongoClient(uri.format("root:s3cret"), serverSelectionTimeoutMS=60000) as root:
            assert root.app.notes.find_one() == {"_id": 1, "text": "hello"}
            root.app.notes.insert_one({"_id": 2})
        with pymongo.MongoClient(uri.format("reader:r3ader") + "app", authMechanism="SCRAM-SHA-256",
                                 serverSelectionTimeoutMS=60000) as reader:
            assert reader.app.notes.count_documents({}) == 2
            with pytest.raises(OperationFailure) as refused:
                reader.app.notes.insert_one({"_id": 3})
            assert refused.value.code == 13
        with pymongo.MongoClient(uri.format("root:wrong"), serverSelectionTimeoutMS=60000) as bad:
            with pytest.raises(OperationFailure) as failed:
                bad.admin.command("ping")
            assert failed.value.code == 18
        with pymongo.MongoClient(served.uri, serverSelectionTimeoutMS=60000) as anonymous:
            assert anonymous.admin.command("ping")["ok"] == 1.0
            with pytest.raises(OperationFailure) as unauthorized:
                anonymous.app.notes.find_one()
            assert unauthorized.value.code == 13
    finally:
        gen.close()


@needs("insert", "find")
def test_threads_share_a_client(db):
    errors = []

    def worker(k):
        try:
            for i in range(100):
                db.shared.insert_one({"_id": f"{k}-{i}"})
                assert db.shared.find_one({"_id": f"{k}-{i}"}) is not None
        except Exception as e:  # collected, then reported by the test
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(list(db.shared.find())) == 800
