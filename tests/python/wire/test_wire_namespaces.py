"""A namespace comes to exist by a write, `create` or `createIndexes`, never by a read: reads
through a new name leave the listings as they were, a collection dropped and then read can be
created again, and dropping a database that was only read takes nothing from the databases that
wrote. listDatabases finds the databases in one pass over the file's tables."""

import pytest
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core


def ignore_refusal(run):
    """Runs a read that may be refused for a missing namespace: only the refusal is ignored."""
    def guarded(db):
        try:
            run(db)
        except OperationFailure:
            pass
    return guarded


READS = {
    "find": lambda db: db.c.find_one({"x": 1}),
    "find_all": lambda db: list(db.c.find()),
    "count": lambda db: db.command("count", "c"),
    "count_documents": lambda db: db.c.count_documents({}),
    "estimated_count": lambda db: db.c.estimated_document_count(),
    "distinct": lambda db: db.c.distinct("x"),
    "list_indexes": ignore_refusal(lambda db: db.c.index_information()),
    "drop_indexes": ignore_refusal(lambda db: db.c.drop_indexes()),
    "drop_index": ignore_refusal(lambda db: db.c.drop_index("x_1")),
    "delete_no_match": lambda db: db.c.delete_many({"x": 1}),
    "update_no_match": lambda db: db.c.update_one({"x": 1}, {"$set": {"y": 2}}),
    "find_and_modify_no_match": lambda db: db.c.find_one_and_update({"x": 1}, {"$set": {"y": 2}}),
    "validate": ignore_refusal(lambda db: db.validate_collection("c")),
    "coll_stats": ignore_refusal(lambda db: db.command("collStats", "c")),
    "db_stats": lambda db: db.command("dbStats"),
    "explain": lambda db: db.c.find({"x": 1}).explain(),
    "aggregate": lambda db: list(db.c.aggregate([{"$match": {"x": 1}}, {"$group": {"_id": "$x"}}])),
    "lookup_from": lambda db: list(db.client.shop.orders.aggregate(
        [{"$lookup": {"from": "c", "localField": "x", "foreignField": "x", "as": "joined"}}])),
    "watch": lambda db: db.c.watch().close(),
    "list_collections": lambda db: db.list_collection_names(),
    "list_databases": lambda db: list(db.client.list_databases()),
}


def listings(mongo):
    databases = sorted(d["name"] for d in mongo.list_databases())
    assert databases == sorted(mongo.list_database_names())
    return databases, {name: sorted(mongo[name].list_collection_names())
                       for name in databases + ["fresh"]}


@pytest.mark.parametrize("read", READS)
def test_a_read_through_new_names_creates_nothing(mongo, read):
    mongo.shop.orders.insert_one({"x": 1})
    before = listings(mongo)
    READS[read](mongo.fresh)
    READS[read](mongo.fresh)  # a second read would find what the first one made
    assert listings(mongo) == before
    assert "c" not in mongo.shop.list_collection_names()


def test_a_collection_dropped_and_read_is_created_again(mongo):
    mongo.shop.items.insert_one({"x": 1})
    mongo.shop.items.drop()
    assert mongo.shop.items.find_one() is None
    assert mongo.shop.items.distinct("x") == []
    mongo.shop.create_collection("items")  # refused when the reads made the collection
    assert mongo.shop.list_collection_names() == ["items"]


def test_create_and_create_indexes_make_the_namespace(mongo):
    mongo.made.create_collection("plain")
    mongo.made.indexed.create_index("x")
    assert "made" in mongo.list_database_names()
    assert sorted(mongo.made.list_collection_names()) == ["indexed", "plain"]


def test_reads_of_the_embedded_client_create_nothing(client):
    coll = client.get_db("d").collection("c")
    assert coll.find({}) == [] and coll.find_one({}) is None
    assert coll.count_documents({}) == 0 and coll.list_indexes() == []
    assert coll.storage_stats()["count"] == 0
    assert client.get_db("d").list_collection_names() == []
    client.get_db("d").create_collection("c")
    assert client.get_db("d").list_collection_names() == ["c"]


SCRATCH_READS = {
    "db_stats": lambda db: db.command("dbStats"),
    "find_one": lambda db: db.orders.find_one(),
    "count_documents": lambda db: db.orders.count_documents({}),
    "index_information": lambda db: db.orders.index_information(),
    "coll_stats": lambda db: db.command("collStats", "orders"),
    "list_databases": lambda db: list(db.client.list_databases()),
    "delete_no_match": lambda db: db.orders.delete_one({"nobody": True}),
}


@pytest.mark.parametrize("read", SCRATCH_READS)
def test_dropping_a_database_that_was_only_read_keeps_the_others(mongo, read):
    mongo.shop.orders.insert_many([{"n": i} for i in range(5)])
    SCRATCH_READS[read](mongo.scratch)
    mongo.drop_database("scratch")
    assert mongo.shop.orders.count_documents({}) == 5
    assert "shop" in mongo.list_database_names()
    assert "scratch" not in mongo.list_database_names()


def test_dropping_a_database_keeps_the_collection_of_that_name_of_another(mongo):
    mongo.shop.orders.insert_many([{"n": i} for i in range(5)])
    mongo.scratch.orders.insert_one({"n": 5})
    mongo.scratch.tmp.insert_one({"t": 1})
    mongo.drop_database("scratch")
    assert sorted(d["n"] for d in mongo.shop.orders.find()) == list(range(5))
    assert "tmp" not in mongo.shop.list_collection_names()
    assert "scratch" not in mongo.list_database_names()


def test_a_dropped_collection_leaves_no_database_name_behind(mongo):
    mongo.shop.orders.insert_one({})
    mongo.scratch.orders.insert_one({})
    mongo.shop.orders.drop()
    assert mongo.list_database_names() == ["scratch"]
    mongo.scratch.orders.drop()
    assert mongo.list_database_names() == []
    mongo.shop.orders.insert_one({})
    assert mongo.list_database_names() == ["shop"]


def test_a_collection_written_in_a_transaction_belongs_to_its_database(mongo):
    with mongo.start_session() as session, session.start_transaction():
        mongo.shop.orders.insert_one({"n": 1}, session=session)
    assert mongo.list_database_names() == ["shop"]
    mongo.drop_database("scratch")
    assert mongo.shop.orders.count_documents({}) == 1


def test_list_databases_over_thousands_of_databases(tmp_path):
    """5,000 databases, each with a collection of its own, and as many created and dropped: the
    full listing names each live database once with the size of what it holds. Listing sizes
    used to cost every database a look at every collection."""
    from pymongo import MongoClient
    from wire_harness import running_server

    live, dropped = 5000, 1000
    client = core.TarnLocalClient(str(tmp_path))
    client.wire_txn_begin()  # one commit makes them all
    for i in range(live + dropped):
        client.get_db(f"db{i}").collection(f"c{i}").insert_one({"_id": i, "pad": "p" * (i % 50)})
    client.wire_txn_commit()
    for i in range(live, live + dropped):
        client.get_db(f"db{i}").drop_collection(f"c{i}")
    sizes = {f"db{i}": client.get_db(f"db{i}").collection(f"c{i}").storage_stats()
             for i in range(live)}
    client.close()
    del client

    with running_server(tmp_path) as server, \
            MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as mongo:
        reply = mongo.admin.command("listDatabases")
        names = [d["name"] for d in reply["databases"]]
        assert sorted(names) == sorted(sizes)
        for d in reply["databases"]:
            stats = sizes[d["name"]]
            assert d["sizeOnDisk"] == stats["storageSize"] + stats["dataSize"], d
            assert d["empty"] is False
        assert reply["totalSize"] == sum(d["sizeOnDisk"] for d in reply["databases"])
        assert sorted(mongo.list_database_names()) == sorted(sizes)
